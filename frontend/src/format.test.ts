import { describe, expect, it } from 'vitest';
import {
  parseGapSeconds,
  parseTimeOfDay,
  copyPack,
  eventLabel,
  formatLongDate,
  packEdited,
  portErrorText,
  soundDisplayName,
  volumePercent,
} from './format';
import type { SoundPack } from './types';

describe('soundDisplayName', () => {
  it.each([
    [undefined, 'None'],
    [null, 'None'],
    ['', 'None'],
    ['bundle:stop.wav', 'stop'],
    ['bundle:nature/stop.wav', 'stop'],
    ['/home/u/sounds/permission_prompt.wav', 'permission prompt'],
    ['/home/u/my.sounds/ding.tar.gz', 'ding.tar'],
    // no "/" and no extension: only the underscores change
    ['system_bell_ding', 'system bell ding'],
    // a hidden file keeps its whole name
    ['/home/u/.wav', '.wav'],
    ['bundle:.hidden_one.mp3', '.hidden one'],
    // "bundle:" only counts at the start
    ['/tmp/bundle:x.wav', 'bundle:x'],
    ['/home/u/folder.d/', ''],
    ['trailing.', 'trailing'],
  ])('%j shows as %j', (ref, shown) => {
    expect(soundDisplayName(ref)).toBe(shown);
  });
});

describe('portErrorText', () => {
  it.each([
    ['Error: listen on 0.0.0.0:80: permission denied', 'listen on 0.0.0.0:80: permission denied'],
    ['Error:listen on :1: x', 'listen on :1: x'],
    ['Error:   \tlisten on x', 'listen on x'],
    ['listen on 0.0.0.0:5775: address already in use', 'listen on 0.0.0.0:5775: address already in use'],
    // only a leading "Error:" goes
    ['listen: Error: busy', 'listen: Error: busy'],
    ['error: lower case stays', 'error: lower case stays'],
    ['Error:', ''],
  ])('%j → %j', (msg, shown) => {
    expect(portErrorText(msg)).toBe(shown);
  });
});

describe('formatLongDate', () => {
  it.each([
    ['2026-02-26T16:57:55Z', 'en-US', 'UTC', 'February 26, 2026'],
    ['2026-02-26T16:57:55Z', 'de-DE', 'UTC', '26. Februar 2026'],
    ['2026-02-26T16:57:55Z', 'fr-FR', 'UTC', '26 février 2026'],
    ['2026-02-26T16:57:55Z', 'en-GB', 'UTC', '26 February 2026'],
    // the date is the user's: late evening UTC is the next day further east
    ['2026-12-31T23:30:00Z', 'en-US', 'Asia/Tokyo', 'January 1, 2027'],
    ['not a date', 'en-US', 'UTC', 'not a date'],
  ])('%s in %s (%s) reads %j', (iso, locale, tz, shown) => {
    expect(formatLongDate(iso, locale, tz)).toBe(shown);
  });
});

describe('eventLabel and volumePercent', () => {
  it.each([
    ['start', 'Start'],
    ['permission_prompt', 'Permission Prompt'],
    ['idle_prompt', 'Idle Prompt'],
    ['pre_compact', 'Pre-Compact'],
    ['installed', 'installed'],
    ['toString', 'toString'],
  ])('event %s is labelled %s', (ev, label) => {
    expect(eventLabel(ev)).toBe(label);
  });

  it.each([
    [0, '0%'],
    [0.05, '5%'],
    [0.35000000000000003, '35%'],
    [0.555, '56%'],
    [1, '100%'],
  ])('volume %f shows %s', (v, shown) => {
    expect(volumePercent(v)).toBe(shown);
  });
});

describe('copyPack', () => {
  it('shares no list with the pack it copies', () => {
    const p: SoundPack = {
      id: 'P',
      name: 'n',
      mappings: [{ id: 'M', event: 'stop', sounds: ['a', 'a'], enabled: true, volume: 0.5 }],
    };
    const c = copyPack(p);
    c.mappings[0].sounds.splice(0, 1);
    c.mappings[0].volume = 1;
    c.mappings.pop();
    expect(p.mappings).toEqual([{ id: 'M', event: 'stop', sounds: ['a', 'a'], enabled: true, volume: 0.5 }]);
  });
});

describe('packEdited', () => {
  const pack: SoundPack = {
    id: 'P',
    name: 'Rain',
    description: null,
    defaultSound: 'bundle:stop.wav',
    mappings: [
      { id: 'M1', event: 'stop', sounds: ['a', 'b'], enabled: true, volume: 0.5 },
      { id: 'M2', event: 'start', sounds: [], enabled: false, volume: 1 },
    ],
    repositoryPackId: 'r',
  };
  const withMapping = (i: number, change: object): SoundPack => ({
    ...copyPack(pack),
    mappings: pack.mappings.map((m, k) => (k === i ? { ...m, ...change } : { ...m })),
  });
  it.each<[string, SoundPack, boolean]>([
    ['an untouched copy', copyPack(pack), false],
    ['a description typed and erased again', { ...copyPack(pack), description: '' }, false],
    ['an absent description left out', { ...copyPack(pack), description: undefined }, false],
    ['the name', { ...copyPack(pack), name: 'Rain 2' }, true],
    ['a description', { ...copyPack(pack), description: 'drops' }, true],
    ['the default sound cleared', { ...copyPack(pack), defaultSound: undefined }, true],
    ['a sound removed', withMapping(0, { sounds: ['a'] }), true],
    ['sounds reordered', withMapping(0, { sounds: ['b', 'a'] }), true],
    ['a mapping switched on', withMapping(1, { enabled: true }), true],
    ['a volume', withMapping(0, { volume: 0.85 }), true],
    ['a mapping made anew with another id', withMapping(1, { id: 'other' }), false],
  ])('%s', (_what, draft, edited) => {
    expect(packEdited(pack, draft)).toBe(edited);
  });
});

describe('parseGapSeconds', () => {
  it.each([
    ['2', 2],
    ['0', 0],
    ['0.5', 0.5],
    [' 3 ', 3],
    ['3600', 3600],
    ['3600.5', null],
    ['-1', null],
    ['', null],
    ['1e2', null],
    ['two', null],
    ['.5', null],
  ])('%j -> %j', (text, want) => expect(parseGapSeconds(text)).toBe(want));
});

describe('parseTimeOfDay', () => {
  it.each([
    ['22:00', '22:00'],
    ['7:05', '07:05'],
    ['00:00', '00:00'],
    ['23:59', '23:59'],
    ['24:00', null],
    ['12:60', null],
    ['12:5', null],
    ['', null],
    ['noon', null],
  ])('%j -> %j', (text, want) => expect(parseTimeOfDay(text)).toBe(want));
});
