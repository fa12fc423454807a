import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  activityEventName,
  agoText,
  dayLabel,
  groupByDay,
  MAX_PAGE,
  mergeReload,
  PAGE_SIZE,
  projectName,
  reloadLimit,
  waitingPhrase,
  withOlder,
} from './activity';
import type { ActivityEvent } from './types';

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

function ev(id: number, time: number, project = 'api'): ActivityEvent {
  return { id, time, project, event: 'stop', message: '', client: '127.0.0.1', muted: false };
}

describe('waitingPhrase', () => {
  it.each([
    ['stop', 'finished'],
    ['question', 'asks a question'],
    ['permission_prompt', 'needs permission'],
    ['idle_prompt', 'is waiting for input'],
    // not a waiting event: its own name
    ['start', 'start'],
    ['constructor', 'constructor'],
  ])('%s → %j', (event, phrase) => {
    expect(waitingPhrase(event)).toBe(phrase);
  });
});

describe('activityEventName and projectName', () => {
  it.each([
    ['start', 'Start'],
    ['permission_prompt', 'Permission Prompt'],
    ['pre_compact', 'Pre-Compact'],
    ['installed', 'Hooks Installed'],
    ['something_new', 'something_new'],
  ])('event %s reads %j', (event, name) => {
    expect(activityEventName(event)).toBe(name);
  });
  it.each([
    ['', '(no project)'],
    ['api-server', 'api-server'],
    [' ', ' '],
  ])('project %j reads %j', (project, name) => {
    expect(projectName(project)).toBe(name);
  });
});

describe('agoText', () => {
  const now = 1_800_000_000_000;
  it.each([
    [0, 'just now'],
    [59 * SEC + 999, 'just now'],
    [MIN, '1 min ago'],
    [3 * MIN + 59 * SEC, '3 min ago'],
    [HOUR - 1, '59 min ago'],
    [HOUR, '1 h ago'],
    [23 * HOUR + 59 * MIN, '23 h ago'],
    [DAY, '1 d ago'],
    [40 * DAY, '40 d ago'],
    // a clock that went back
    [-5 * MIN, 'just now'],
  ])('%d ms ago reads %j', (age, text) => {
    expect(agoText(now, now - age)).toBe(text);
  });
});

describe('dayLabel', () => {
  // Local times, so the cases hold in any time zone the tests run in.
  const now = new Date(2026, 1, 26, 9, 30).getTime(); // Thursday, February 26, 2026
  it.each([
    [new Date(2026, 1, 26, 0, 0), 'Today'],
    [new Date(2026, 1, 26, 9, 29), 'Today'],
    // later today than now (a clock set back) is still today
    [new Date(2026, 1, 26, 23, 59), 'Today'],
    [new Date(2026, 1, 25, 23, 59), 'Yesterday'],
    [new Date(2026, 1, 25, 0, 0), 'Yesterday'],
    [new Date(2026, 1, 24, 23, 59), 'Tuesday, February 24'],
    [new Date(2026, 0, 1, 12, 0), 'Thursday, January 1'],
    [new Date(2025, 11, 31, 12, 0), 'Wednesday, December 31, 2025'],
  ])('%s reads %j', (time, label) => {
    expect(dayLabel(time.getTime(), now, 'en-US')).toBe(label);
  });

  it('names the day in the given locale', () => {
    expect(dayLabel(new Date(2026, 1, 20, 12).getTime(), now, 'de-DE')).toBe('Freitag, 20. Februar');
  });

  it('counts "Yesterday" from the first of the month and the first of the year', () => {
    expect(dayLabel(new Date(2026, 1, 28, 8).getTime(), new Date(2026, 2, 1, 8).getTime(), 'en-US')).toBe('Yesterday');
    expect(dayLabel(new Date(2025, 11, 31, 8).getTime(), new Date(2026, 0, 1, 0, 5).getTime(), 'en-US')).toBe(
      'Yesterday',
    );
  });

  describe('across a change of the clocks', () => {
    let zone: string | undefined;
    beforeEach(() => {
      zone = process.env.TZ;
      process.env.TZ = 'Europe/Berlin';
    });
    afterEach(() => {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    });
    // Local times made in the test, once the zone is set: [month, day, hour, minute] of 2026.
    const at = ([mo, d, h, mi]: readonly number[]) => new Date(2026, mo, d, h, mi).getTime();
    // March 29, 2026 has 23 hours there: 24 hours before half past midnight on the 30th is the 28th.
    it.each([
      [[2, 29, 12, 0], [2, 30, 0, 30], 'Yesterday'],
      [[2, 28, 23, 45], [2, 30, 0, 30], 'Saturday, March 28'],
      // October 25 has 25 hours
      [[9, 25, 0, 10], [9, 25, 23, 50], 'Today'],
      [[9, 24, 23, 50], [9, 25, 23, 50], 'Yesterday'],
    ])('%j seen at %j reads %j', (time, seen, label) => {
      expect(new Date(at(seen)).getTimezoneOffset()).toBe(seen[0] === 2 ? -120 : -60);
      expect(dayLabel(at(time), at(seen), 'en-US')).toBe(label);
    });
  });
});

describe('groupByDay', () => {
  const now = new Date(2026, 1, 26, 9, 30).getTime();
  const t = (d: number, h: number, m = 0) => new Date(2026, 1, d, h, m).getTime();

  it.each([
    ['no events', [], []],
    ['one day', [ev(3, t(26, 9)), ev(2, t(26, 8)), ev(1, t(26, 0))], [['Today', [3, 2, 1]]]],
    [
      'three days, newest first',
      [ev(5, t(26, 9)), ev(4, t(25, 23, 59)), ev(3, t(25, 0, 1)), ev(2, t(23, 12)), ev(1, t(23, 11))],
      [
        ['Today', [5]],
        ['Yesterday', [4, 3]],
        ['Monday, February 23', [2, 1]],
      ],
    ],
    // a clock set back: the day's events stay in one group, in the order they came
    [
      'a day met again',
      [ev(3, t(26, 9)), ev(2, t(25, 9)), ev(1, t(26, 8))],
      [
        ['Today', [3, 1]],
        ['Yesterday', [2]],
      ],
    ],
  ] as const)('%s', (_, events, want) => {
    const days = groupByDay(events, now, 'en-US');
    expect(days.map((d) => [d.label, d.events.map((e) => e.id)])).toEqual(want);
  });
});

describe('reloadLimit', () => {
  it.each([
    [0, PAGE_SIZE],
    [7, 7 + PAGE_SIZE],
    [PAGE_SIZE, 2 * PAGE_SIZE],
    [120, 120 + PAGE_SIZE],
    [MAX_PAGE - PAGE_SIZE, MAX_PAGE],
    [MAX_PAGE, MAX_PAGE],
    [MAX_PAGE + 400, MAX_PAGE],
  ])('%d shown → ask for %d', (shown, limit) => {
    expect(reloadLimit(shown)).toBe(limit);
  });
});

describe('mergeReload', () => {
  const ids = (...list: number[]) => list.map((id) => ev(id, id));
  it.each([
    // (case, shown: ids and more, answer: ids and more, after: ids and more)
    ['nothing shown yet: the answer', null, [[9, 8, 7], true], [[9, 8, 7], true]],
    ['an empty list: the answer', [[], false], [[9, 8], false], [[9, 8], false]],
    ['new events on top, cut back to the oldest shown', [[7, 6], true], [[9, 8, 7, 6, 5, 4], true], [[9, 8, 7, 6], true]],
    ['the whole record, cut back', [[7, 6], false], [[9, 8, 7, 6, 5], false], [[9, 8, 7, 6], true]],
    ['the whole record, as shown', [[7, 6], false], [[9, 8, 7, 6], false], [[9, 8, 7, 6], false]],
    // an older page arrived after the reload was asked for: it stays
    ['an older page loaded meanwhile', [[9, 8, 7, 6, 5, 4], true], [[10, 9, 8], true], [[10, 9, 8, 7, 6, 5, 4], true]],
    ['the older page reached the start', [[9, 8, 7, 6], false], [[10, 9, 8], true], [[10, 9, 8, 7, 6], false]],
    // more new events than the answer holds: what was shown below them stays
    ['a burst of new events', [[3, 2, 1], false], [[40, 39, 38], true], [[40, 39, 38, 3, 2, 1], false]],
    // the record was cleared: nothing of the old list stays
    ['cleared', [[9, 8, 7], true], [[], false], [[], false]],
    ['cleared, then new events', [[9, 8, 7], true], [[12, 11], false], [[12, 11], false]],
    // the oldest shown went past the record's bounds
    ['pruned below', [[9, 8, 7], true], [[10, 9, 8], false], [[10, 9, 8], false]],
  ] as const)('%s', (_, shown, answer, want) => {
    const got = mergeReload(
      shown && { events: ids(...shown[0]), hasMore: shown[1] },
      { events: ids(...answer[0]), hasMore: answer[1] },
    );
    expect([got.events.map((e) => e.id), got.hasMore]).toEqual([want[0], want[1]]);
  });
});

describe('withOlder', () => {
  const list = [ev(90, 9), ev(80, 8), ev(70, 7)];
  it.each([
    ['appends the page', list, 70, [ev(60, 6), ev(50, 5)], [90, 80, 70, 60, 50]],
    ['an empty page changes nothing', list, 70, [], [90, 80, 70]],
    // what the list already holds is not shown twice
    ['drops what is not older', list, 70, [ev(70, 7), ev(65, 6)], [90, 80, 70, 65]],
    ['a list that ends elsewhere now', list, 80, [ev(60, 6)], null],
    ['an empty list', [], 70, [ev(60, 6)], null],
  ] as const)('%s', (_, current, before, page, want) => {
    const got = withOlder(current, before, page);
    expect(got === null ? null : got.map((e) => e.id)).toEqual(want);
  });
});
