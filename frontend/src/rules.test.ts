import { describe, expect, it } from 'vitest';
import {
  type DeployForm,
  EMPTY_DEPLOY_FORM,
  checkRepositoryURL,
  deployHeading,
  deployTarget,
  formComplete,
  hexToken,
  isErrorLine,
  isInstalled,
  isStale,
  listEditorAdd,
  listing,
  sizeText,
  tagEditorAdd,
  without,
} from './rules';
import type { RepositoryEntry, SoundPack } from './types';

describe('sizeText', () => {
  it.each([
    [undefined, '0 B'],
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    // no unit above GB: the number grows instead
    [2048 * 1024 ** 3, '2048.0 GB'],
  ])('%j bytes read %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe('isInstalled', () => {
  const entry = { packId: 'rain' } as RepositoryEntry;
  const packs = (...ids: Array<string | null | undefined>) => ids.map((r) => ({ repositoryPackId: r }) as SoundPack);
  it('matches repositoryPackId exactly', () => {
    expect(isInstalled(entry, packs(null, 'rain'))).toBe(true);
    expect(isInstalled(entry, packs('Rain', 'rain2', undefined))).toBe(false);
    expect(isInstalled(entry, undefined)).toBe(false);
  });
});

describe('checkRepositoryURL', () => {
  const list = ['https://a.example/index.json'];
  it.each([
    ['', { error: 'URL cannot be empty' }],
    ['   ', { error: 'URL cannot be empty' }],
    ['ftp://a.example/index.json', { error: 'URL must start with http:// or https://' }],
    ['HTTPS://a.example/x', { error: 'URL must start with http:// or https://' }],
    ['a.example/index.json', { error: 'URL must start with http:// or https://' }],
    ['https://', { error: 'Invalid URL' }],
    ['http://a b/index.json', { error: 'Invalid URL' }],
    ['https://a.example/index.json', { error: 'URL already added' }],
    ['  https://a.example/index.json  ', { error: 'URL already added' }],
    ['  http://127.0.0.1:8080/index.json ', { url: 'http://127.0.0.1:8080/index.json' }],
  ])('%j → %j', (typed, want) => {
    expect(checkRepositoryURL(typed, list)).toEqual(want);
  });
});

describe('list and tag editors', () => {
  it.each([
    [['10.0.0.1'], '  10.0.0.2 ', { list: ['10.0.0.1', '10.0.0.2'], clear: true }],
    [['10.0.0.1'], '10.0.0.1', { clear: true }],
    [['10.0.0.1'], '   ', { clear: true }],
  ])('list %j + %j', (list, typed, want) => {
    expect(listEditorAdd(list, typed)).toEqual(want);
  });
  it.each([
    [['txt'], '.WAV', { list: ['txt', 'wav'], clear: true }],
    [['txt'], ' Md ', { list: ['txt', 'md'], clear: true }],
    [['txt'], '.', { clear: true }],
    [['txt'], '.TXT', { clear: true }],
    // only spaces: the field stays as it was
    [['txt'], '   ', { clear: false }],
    // only one dot goes
    [['txt'], '..gz', { list: ['txt', '.gz'], clear: true }],
  ])('tags %j + %j', (list, typed, want) => {
    expect(tagEditorAdd(list, typed)).toEqual(want);
  });
  it('removes every equal entry', () => {
    expect(without(['a', 'b', 'a'], 'a')).toEqual(['b']);
  });
});

describe('hexToken', () => {
  it('writes two lower-case digits a byte', () => {
    expect(hexToken(new Uint8Array([0, 1, 0xab, 0xff]))).toBe('0001abff');
    expect(hexToken(new Uint8Array(16).fill(0xc3))).toMatch(/^(c3){16}$/);
  });
});

describe('deploy form', () => {
  const base = EMPTY_DEPLOY_FORM;
  const cases: Array<[string, Partial<DeployForm>, boolean, object, string]> = [
    ['local', {}, true, { type: 'local', host: '', containerName: '', containerUser: '' }, 'Deploying locally'],
    ['local docker without container', { docker: true }, false, { type: 'docker-local' }, 'Deploying to container '],
    [
      'local docker',
      { docker: true, container: 'web', containerUser: 'root' },
      true,
      { type: 'docker-local', host: '', containerName: 'web', containerUser: 'root' },
      'Deploying to container web',
    ],
    ['ssh without address', { mode: 'ssh', address: '  ' }, false, { type: 'ssh', host: '' }, 'Deploying to '],
    [
      'ssh',
      { mode: 'ssh', address: ' me@box ', container: 'stale', containerUser: 'x' },
      true,
      { type: 'ssh', host: 'me@box', containerName: '', containerUser: '' },
      'Deploying to me@box',
    ],
    [
      'docker over ssh',
      { mode: 'ssh', address: 'me@box', docker: true, container: 'db', containerUser: 'app' },
      true,
      { type: 'docker-remote', host: 'me@box', containerName: 'db', containerUser: 'app' },
      'Deploying to container db on me@box',
    ],
    ['docker over ssh without user', { mode: 'ssh', address: 'me@box', docker: true, container: 'db' }, false, {}, ''],
    [
      'wsl',
      { mode: 'wsl', docker: true, container: 'db', distro: 'Debian', distroUser: 'me' },
      true,
      { type: 'wsl', host: '', containerName: '', containerUser: 'me', distroName: 'Debian' },
      'Deploying to WSL Debian',
    ],
    ['wsl without user', { mode: 'wsl', distro: 'Debian' }, false, {}, ''],
  ];
  it.each(cases)('%s', (_, change, complete, target, heading) => {
    const form = { ...base, ...change };
    expect(formComplete(form)).toBe(complete);
    const t = deployTarget(form, 7777);
    expect(t).toMatchObject({ ...target, port: 7777 });
    expect(t).not.toHaveProperty('authToken');
    if (heading) expect(deployHeading(t)).toBe(heading);
  });
  it('marks error lines', () => {
    const p = (line: string, isError = false) => ({ line, isError, done: false, success: false });
    expect(isErrorLine(p('ERROR: boom'))).toBe(true);
    expect(isErrorLine(p('Error: not marked'))).toBe(false);
    expect(isErrorLine(p(' ERROR: indented'))).toBe(false);
    expect(isErrorLine(p('anything', true))).toBe(true);
  });
});

describe('listing', () => {
  const ok = (list: string[]) => () => Promise.resolve(list);
  const fail = () => Promise.reject(new Error('unknown operation: ListUsers'));
  it.each([
    ['keeps a choice still listed', ok(['a', 'b']), 'b', [], { list: ['a', 'b'], chosen: 'b' }],
    ['chooses the first otherwise', ok(['a', 'b']), 'gone', [], { list: ['a', 'b'], chosen: 'a' }],
    ['chooses the first when none was chosen', ok(['a']), '', [], { list: ['a'], chosen: 'a' }],
    ['an empty answer clears the choice', ok([]), 'x', [], { list: [], chosen: '' }],
    ['failed containers: a former choice is cleared', fail, 'x', [], { list: [], chosen: '' }],
    ['failed users: root alone, chosen', fail, 'me', ['root'], { list: ['root'], chosen: 'root' }],
    ['failed containers: empty, nothing new chosen', fail, '', [], { list: [], chosen: '' }],
  ])('%s', async (_, fetch, chosen, fallback, want) => {
    expect(await listing(fetch, chosen, fallback)).toEqual(want);
  });
});

describe('isStale', () => {
  it.each<[number | null, number | undefined, boolean]>([
    // nothing numbered shown yet: anything is taken
    [null, undefined, false],
    [null, 1, false],
    // older than what is shown: dropped
    [7, 6, true],
    [7, 0, true],
    // the same or later: taken
    [7, 7, false],
    [7, 8, false],
    // without a number (not from the program): taken as it comes
    [7, undefined, false],
  ])('shown %j, arriving %j: %j', (shown, incoming, stale) => {
    expect(isStale(shown, incoming)).toBe(stale);
  });
});
