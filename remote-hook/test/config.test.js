'use strict';
// The client configuration file ~/.zentrill.config and the effective settings, which both hook
// scripts compute the same way.

const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { describe, it, before, after } = require('node:test');

const S = require('../testing/support');
const notify = require('../hooks/notify-remote.js');
const fetch = require('../hooks/fetch-files.js');

describe('configuration file parsing', () => {
  const cases = [
    ['key and value', 'PORT=6000', { PORT: '6000' }],
    ['spaces around key, equals sign and value', '   PORT   =   6000   ', { PORT: '6000' }],
    ['carriage return at the end of a line', 'PORT=6000\r\nTOKEN=abc\r\n', { PORT: '6000', TOKEN: 'abc' }],
    ['line beginning with the equals sign is ignored', '=PORT=1\nTOKEN=t', { TOKEN: 't' }],
    ['comment line is ignored', '# PORT=1\n  #TOKEN=x\nADDRESS=h', { ADDRESS: 'h' }],
    ['line without equals sign is ignored', 'PORT 6000\nDEBUG', {}],
    ['value may hold equals signs and be empty', 'TOKEN=a=b==\nADDRESS=', { TOKEN: 'a=b==', ADDRESS: '' }],
    ['later line wins', 'PORT=1\nPORT=2', { PORT: '2' }],
    ['keys are case-sensitive', 'port=1\nPORT=2', { port: '1', PORT: '2' }],
    ['empty text', '', {}],
  ];
  for (const [name, text, want] of cases) {
    it(name, () => {
      assert.deepEqual(notify.parseConfig(text), want);
      assert.deepEqual(fetch.parseConfig(text), want);
    });
  }
});

describe('effective settings', () => {
  const defaults = { address: '127.0.0.1', port: 5775, token: '', debug: false };
  const cases = [
    ['nothing set', {}, {}, defaults],
    ['environment wins over the file', { ZENTRILL_ADDRESS: 'a.example', ZENTRILL_PORT: '7000', ZENTRILL_TOKEN: 'envtok', ZENTRILL_DEBUG: 'true' },
      { ADDRESS: 'b', PORT: '8000', TOKEN: 'filetok', DEBUG: 'false' },
      { address: 'a.example', port: 7000, token: 'envtok', debug: true }],
    ['file used where the environment is empty', { ZENTRILL_ADDRESS: '', ZENTRILL_PORT: '', ZENTRILL_TOKEN: '' },
      { ADDRESS: '10.0.0.2', PORT: '8000', TOKEN: 'filetok', DEBUG: 'True' },
      { address: '10.0.0.2', port: 8000, token: 'filetok', debug: true }],
    ['unusable ZENTRILL_PORT gives 5775 without consulting the file', { ZENTRILL_PORT: 'abc' }, { PORT: '6000' }, defaults],
    ['port 0 gives 5775', {}, { PORT: '0' }, defaults],
    ['port read like a C integer', { ZENTRILL_PORT: '  +6001xyz' }, {}, { ...defaults, port: 6001 }],
    ['empty file values fall to defaults', {}, { ADDRESS: '', PORT: '', TOKEN: '', DEBUG: '' }, defaults],
    ['debug ignores case', {}, { DEBUG: 'TRUE' }, { ...defaults, debug: true }],
    // ZENTRILL_DEBUG=1 as well as true, yes and on, in any case; anything else is off, and the
    // environment's value is the one that counts.
    ...[['1', true], ['true', true], ['yes', true], ['on', true], ['YES', true], ['On', true], [' on ', true],
      ['0', false], ['false', false], ['no', false], ['off', false], ['2', false], ['enabled', false]]
      .map(([v, on]) => [`ZENTRILL_DEBUG=${JSON.stringify(v)}`, { ZENTRILL_DEBUG: v }, { DEBUG: on ? 'false' : 'true' },
        { ...defaults, debug: on }]),
    ...[['1', true], ['Yes', true], ['ON', true], ['off', false]]
      .map(([v, on]) => [`DEBUG=${v} in the file`, {}, { DEBUG: v }, { ...defaults, debug: on }]),
  ];
  for (const [name, env, file, want] of cases) {
    it(name, () => {
      for (const script of [notify, fetch]) {
        const got = script.effectiveSettings(env, file, 'p');
        assert.deepEqual({ address: got.address, port: got.port, token: got.token, debug: got.debug }, want);
      }
    });
  }

  const projects = [
    [{ CLAUDE_PROJECT_DIR: '/home/u/work/api' }, 'api', 'api'],
    [{ CLAUDE_PROJECT_DIR: '/home/u/work/api//' }, 'api', 'api'],
    [{ CLAUDE_PROJECT_DIR: '' }, 'unknown', ''],
    [{}, 'unknown', ''],
  ];
  for (const [env, forNotify, forFetch] of projects) {
    it(`project from ${JSON.stringify(env)}`, () => {
      assert.equal(notify.effectiveSettings(env, {}, 'unknown').project, forNotify);
      assert.equal(fetch.effectiveSettings(env, {}, '').project, forFetch);
    });
  }
});

describe('the scripts read ~/.zentrill.config', () => {
  let box;
  let server;
  before(async () => {
    box = S.scratch();
    server = await S.recorder();
  });
  after(async () => {
    await server.close();
    box.cleanup();
  });

  it('port, token and debug from the file, written with CRLF and odd spacing', async () => {
    fs.writeFileSync(path.join(box.home, '.zentrill.config'),
      `# written by hand\r\n PORT = ${server.port}\r\nTOKEN= filetok \r\nDEBUG=True\r\n`);
    const r = await S.run(S.NOTIFY, ['start'], { home: box.home, tmp: box.tmp, input: '{"prompt":"hi"}' });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    const req = server.requests.at(-1);
    assert.equal(req.headers.zentrill_token, 'filetok');
    assert.deepEqual(S.logTexts(box.home), [
      `[notify] sending start to 127.0.0.1:${server.port}`, '[notify] start: 200']);
    // Each line: [ISO time in UTC with milliseconds] [notify] text
    for (const line of S.readLog(box.home).trim().split('\n')) {
      assert.match(line, /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] \[notify\] /);
    }
  });

  // Port 5775 may be taken on this machine's loopback; in a network namespace of our own it is ours.
  // Runs a listener on 127.0.0.1:5775 there and the hook beside it; gives what the listener received.
  function hookIn5775Namespace(t, home, env) {
    if (spawnSync('unshare', ['-n', 'true']).status !== 0) {
      t.skip('needs a network namespace (unshare -n, as root)');
      return null;
    }
    const listener = `
      const http = require('http');
      const { spawn } = require('child_process');
      const got = [];
      const srv = http.createServer((req, res) => {
        let body = '';
        req.on('data', (c) => body += c);
        req.on('end', () => {
          got.push({ url: req.url, headers: req.headers, body });
          res.end('{}');
        });
      });
      srv.listen(5775, '127.0.0.1', () => {
        const child = spawn(process.execPath, [${JSON.stringify(S.NOTIFY)}, 'start'], { stdio: ['pipe', 'inherit', 'inherit'] });
        child.on('exit', () => {
          console.log(JSON.stringify(got));
          srv.close();
        });
        child.stdin.end('{"prompt":"hello"}');
      });`;
    const r = spawnSync('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$0" -e "$1"', process.execPath, listener], {
      env: { PATH: process.env.PATH, HOME: home, ...env }, encoding: 'utf8', timeout: 20000,
    });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    return JSON.parse(r.stdout.trim());
  }

  it('with no file and no environment the event goes to 127.0.0.1:5775 without a token', (t) => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const got = hookIn5775Namespace(t, home, {});
    if (got === null) return;
    assert.equal(got.length, 1);
    assert.equal(got[0].url, '/notify');
    assert.equal(got[0].headers.host, '127.0.0.1:5775');
    assert.equal(got[0].headers.zentrill_token, undefined);
    assert.equal(got[0].body, '{"event_name":"start","project":"unknown","message":"hello"}');
  });

  it('ZENTRILL_PORT set to a text without digits ignores the file and uses 5775', (t) => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    fs.writeFileSync(path.join(home, '.zentrill.config'), 'PORT=6000\nTOKEN=t\n');
    const got = hookIn5775Namespace(t, home, { ZENTRILL_PORT: 'none' });
    if (got === null) return;
    assert.equal(got.length, 1);
    assert.equal(got[0].headers.host, '127.0.0.1:5775');
    assert.equal(got[0].headers.zentrill_token, 't');
  });
});
