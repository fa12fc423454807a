import { describe, expect, it } from 'vitest';
import {
  forwardingOf,
  headerLines,
  idleMinutes,
  newTarget,
  testPassed,
  toggledEvent,
  withTarget,
  withoutTarget,
} from './forward';
import type { AppConfig, ForwardSettings } from './types';

const settings: ForwardSettings = {
  when: 'always',
  idleMinutes: 10,
  targets: [
    newTarget('ntfy', 'a', []),
    { ...newTarget('webhook', 'b', []), url: 'https://chat.example/h' },
  ],
};

describe('forwardingOf', () => {
  it('gives the defaults for a configuration from before forwarding', () => {
    expect(forwardingOf({} as AppConfig)).toEqual({ when: 'away', idleMinutes: 5, targets: [] });
    expect(forwardingOf(null)).toEqual({ when: 'away', idleMinutes: 5, targets: [] });
  });
  it('keeps what is stored', () => {
    expect(forwardingOf({ forwarding: settings } as AppConfig)).toEqual(settings);
  });
});

describe('targets', () => {
  it('changes only the target named', () => {
    const out = withTarget(settings, 'b', (t) => ({ ...t, enabled: false }));
    expect(out.targets.map((t) => t.enabled)).toEqual([true, false]);
    expect(settings.targets[1].enabled).toBe(true);
    expect(out.when).toBe('always');
  });
  it('removes only the target named', () => {
    expect(withoutTarget(settings, 'a').targets.map((t) => t.id)).toEqual(['b']);
    expect(withoutTarget(settings, 'zz').targets).toHaveLength(2);
  });
  it.each([
    ['ntfy', [], 'Phone'],
    ['ntfy', ['Phone'], 'Phone 2'],
    ['ntfy', ['Phone', 'Phone 2'], 'Phone 3'],
    ['webhook', ['Phone'], 'Webhook'],
  ] as const)('a new %s target beside %j is named %s', (kind, names, want) => {
    const existing = names.map((n, i) => ({ ...newTarget('ntfy', `x${i}`, []), name: n }));
    const t = newTarget(kind, 'new', existing);
    expect(t.name).toBe(want);
    expect(t.events).toEqual(['stop', 'question', 'permission_prompt']);
    expect(t.enabled).toBe(true);
  });
});

describe('toggledEvent', () => {
  it.each([
    [['stop'], 'start', ['start', 'stop']],
    [['stop', 'question'], 'stop', ['question']],
    [['pre_compact'], 'permission_prompt', ['permission_prompt', 'pre_compact']],
    [[], 'idle_prompt', ['idle_prompt']],
  ])('%j with %s switched gives %j', (events, event, want) => {
    expect(toggledEvent(events, event)).toEqual(want);
  });
});

describe('headerLines and idleMinutes', () => {
  it.each([
    ['X-A: 1\n\n  Y: 2  \n', ['X-A: 1', 'Y: 2']],
    ['', []],
    ['\n \n', []],
  ])('%j gives %j', (text, want) => {
    expect(headerLines(text)).toEqual(want);
  });
  it.each([
    ['5', 5],
    [' 0 ', 0],
    ['2.5', 2.5],
    ['1440', 1440],
    ['1441', null],
    ['-1', null],
    ['', null],
    ['five', null],
  ])('%j minutes is %j', (text, want) => {
    expect(idleMinutes(text)).toBe(want);
  });
});

describe('testPassed', () => {
  it.each([
    ['HTTP 200: {"id":"x"}', true],
    ['HTTP 204', true],
    ['failed: HTTP 403: bad key', false],
    ['failed: no answer from https://ntfy.sh within 10000 ms', false],
  ])('%s', (text, want) => {
    expect(testPassed(text)).toBe(want);
  });
});
