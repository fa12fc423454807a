'use strict';
// notify-remote.js: message extraction, the transcript walk from the file's end, the request it
// sends, and that no failure ever reaches Claude Code.

const assert = require('assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { describe, it, before, after } = require('node:test');

const S = require('../testing/support');
const notify = require('../hooks/notify-remote.js');

const ELLIPSIS = '\u2026';

describe('start message', () => {
  const cases = [
    ['short prompt', 'fix the tests', 'fix the tests'],
    ['first line only, trimmed', '  fix the tests  \nand more\nlines', 'fix the tests'],
    ['carriage return before the line feed', 'hello\r\nworld', 'hello'],
    ['prompt beginning with a line feed', '\nhello', ''],
    ['exactly 200 units', 'a'.repeat(200), 'a'.repeat(200)],
    ['250 characters', 'b'.repeat(250), 'b'.repeat(200) + ELLIPSIS],
    ['length measured after trimming', `   ${'c'.repeat(200)}   `, 'c'.repeat(200)],
    ['a pair of surrogates across the cut is not split', `${'d'.repeat(199)}\u{1F600}tail`, 'd'.repeat(199) + ELLIPSIS],
    ['a pair of surrogates before the cut stays whole', `${'e'.repeat(198)}\u{1F600}tail`, `${'e'.repeat(198)}\u{1F600}${ELLIPSIS}`],
    ['absent prompt', undefined, ''],
    ['prompt that is not text', 42, ''],
  ];
  for (const [name, prompt, want] of cases) {
    it(name, () => assert.equal(notify.promptMessage(prompt), want));
  }
});

describe('message per event', () => {
  const q = (tool_input) => JSON.stringify({ tool_input });
  const cases = [
    ['start', JSON.stringify({ prompt: 'hi\nthere' }), 'hi'],
    ['question', q({ questions: [{ question: 'Which one?' }, { question: 'second' }] }), 'Which one?'],
    ['question', q({ questions: [] }), ''],
    ['question', q({ questions: [null] }), ''],
    ['question', q({}), ''],
    ['question', JSON.stringify({}), ''],
    ['question', q({ questions: [{ question: 7 }] }), ''],
    ['installed', JSON.stringify({ message: 'Hooks installed on local' }), 'Hooks installed on local'],
    ['installed', JSON.stringify({}), ''],
    ['permission_prompt', JSON.stringify({ message: 'x', prompt: 'y' }), ''],
    ['idle_prompt', JSON.stringify({ message: 'x' }), ''],
    ['unknown', JSON.stringify({ message: 'x' }), ''],
    ['start', 'not json', ''],
    ['start', '', ''],
    ['start', 'null', ''],
    ['installed', '"a text"', ''],
    ['stop', JSON.stringify({}), ''],
    ['stop', JSON.stringify({ transcript_path: '/nonexistent/zentrill/transcript.jsonl' }), ''],
  ];
  for (const [event, input, want] of cases) {
    it(`${event} with ${input || '(empty input)'}`, () => assert.equal(notify.extractMessage(event, input), want));
  }
});

// ---- transcripts ----

const user = (text) => JSON.stringify({ type: 'user', message: { role: 'user', content: [{ type: 'text', text }] } });
const assistant = (...content) => JSON.stringify({ type: 'assistant', message: { role: 'assistant', content } });
const text = (t) => ({ type: 'text', text: t });
const toolUse = { type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'ls' } };

// The walk exactly as described for the hook: whole file, trimmed, split, last line first.
function referenceWalk(file) {
  let all;
  try {
    all = fs.readFileSync(file, 'utf8');
  } catch {
    return '';
  }
  const lines = all.trim().split('\n');
  for (let i = lines.length - 1; i >= 0; i--) {
    let entry;
    try {
      entry = JSON.parse(lines[i]);
    } catch {
      continue;
    }
    const m = entry && entry.message;
    if (!m || m.role !== 'assistant' || !Array.isArray(m.content)) continue;
    for (let j = m.content.length - 1; j >= 0; j--) {
      const b = m.content[j];
      if (b && b.type === 'text' && typeof b.text === 'string' && b.text.trim() !== '') {
        return b.text.split('\n').slice(0, 5).join('\n');
      }
    }
  }
  return '';
}

const CHUNK_SIZES = [1, 2, 3, 5, 7, 16, 61, 4096, 1 << 16];

describe('last assistant text of a transcript', () => {
  let box;
  before(() => { box = S.scratch(); });
  after(() => box.cleanup());

  const SIX = 'l1\nl2\nl3\nl4\nl5\nl6';
  const cases = [
    ['last entry only a tool call, previous one two text blocks',
      [user('go'), assistant(text('first block'), text(`second ${SIX}`)), assistant(toolUse)].join('\n') + '\n',
      'second l1\nl2\nl3\nl4\nl5'],
    ['whitespace-only text block is passed over',
      [assistant(text('kept')), assistant(text('real'), text(' \n\t '))].join('\n'), 'real'],
    ['text is not trimmed', assistant(text('  indented\n')), '  indented\n'],
    ['user entries after the assistant do not count',
      [assistant(text('answer')), user('thanks'), user('more')].join('\n'), 'answer'],
    ['no assistant text at all', [user('a'), assistant(toolUse)].join('\n'), ''],
    ['content that is not a list', JSON.stringify({ message: { role: 'assistant', content: 'plain' } }), ''],
    ['broken lines are skipped', [assistant(text('ok')), '{"message":', 'garbage'].join('\n'), 'ok'],
    ['role written with an escape', '{"message":{"role":"\\u0061ssistant","content":[{"type":"text","text":"esc"}]}}', 'esc'],
    ['block type written with an escape', '{"message":{"role":"assistant","content":[{"type":"t\\u0065xt","\\u0074ext":"esc2"}]}}', 'esc2'],
    ['CRLF line ends', [assistant(text('crlf')), user('x')].join('\r\n') + '\r\n', 'crlf'],
    ['byte order mark before the first line', `\uFEFF${assistant(text('bom'))}`, 'bom'],
    ['no-break space after the last line', `${assistant(text('nbsp'))}\u00A0\n \n`, 'nbsp'],
    ['no-break space before the first line, after blank lines', `\n\n\u00A0${assistant(text('lead'))}\n${user('x')}`, 'lead'],
    ['multi-byte text', assistant(text('grüße 👋\nzweite')), 'grüße 👋\nzweite'],
    ['only white space', ' \n\n\u3000\n', ''],
    ['empty file', '', ''],
  ];
  for (const [name, content, want] of cases) {
    it(name, () => {
      const file = path.join(box.dir, 'transcript.jsonl');
      fs.writeFileSync(file, content);
      assert.equal(referenceWalk(file), want, 'fixture expectation');
      for (const size of CHUNK_SIZES) {
        assert.equal(notify.lastAssistantMessage(file, size), want, `chunk size ${size}`);
      }
    });
  }

  it('agrees with the whole-file walk on random transcripts', () => {
    let seed = 12345;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pool = [
      () => user('question'),
      () => assistant(text(`answer ${rand(1000)}\nline two\n3\n4\n5\n6\n7`)),
      () => assistant(toolUse),
      () => assistant(text('   ')),
      () => assistant(text('x'.repeat(3000 + rand(3000)))),
      () => assistant(text('ünïcødé ✓ 😀'), toolUse),
      () => '{"message":{"role":"\\u0061ssistant","content":[{"type":"text","text":"escaped"}]}}',
      () => '{"message":{"role":"assistant","content":[{"type":"\\u0074ext","text":"escaped type"}]}}',
      () => JSON.stringify({ message: { role: 'assistant', content: 'no list' } }),
      () => '{"message":{"role":"assistant"',
      () => '',
      () => '   ',
      () => '\u00A0',
      () => '\r',
      () => 'null',
    ];
    const edges = ['', '', '\n', '\uFEFF', '\u00A0', ' \n\u3000', '\u2028', '\n\n\t'];
    const file = path.join(box.dir, 'random.jsonl');
    for (let round = 0; round < 150; round++) {
      const lines = [];
      const n = rand(12);
      for (let i = 0; i < n; i++) lines.push(pool[rand(pool.length)]());
      const content = edges[rand(edges.length)] + lines.join(rand(3) === 0 ? '\r\n' : '\n') + edges[rand(edges.length)];
      fs.writeFileSync(file, content);
      const want = referenceWalk(file);
      for (const size of [1, 3, 64, 1 << 16]) {
        assert.equal(notify.lastAssistantMessage(file, size), want, `round ${round}, chunk ${size}: ${JSON.stringify(content.slice(0, 200))}`);
      }
    }
  });

  it('a missing file, a folder and a non-text path give an empty message', () => {
    assert.equal(notify.lastAssistantMessage(path.join(box.dir, 'missing.jsonl')), '');
    assert.equal(notify.lastAssistantMessage(box.dir), '');
    assert.equal(notify.lastAssistantMessage(undefined), '');
    assert.equal(notify.lastAssistantMessage(5), '');
  });
});

// ---- the request ----

describe('request to /notify', () => {
  let box;
  let server;
  before(async () => {
    box = S.scratch();
    server = await S.recorder((req, body, res) => {
      res.setHeader('Content-Type', 'application/json');
      res.end('{"event_name":"x","status":"ok"}\n');
    });
  });
  after(async () => {
    await server.close();
    box.cleanup();
  });

  const transcript = () => {
    const file = path.join(box.dir, 't.jsonl');
    fs.writeFileSync(file, [user('go'), assistant(text('All done.\nTests pass.')), assistant(toolUse)].join('\n'));
    return file;
  };
  const cases = [
    { name: 'start with a project folder', args: ['start'], input: () => JSON.stringify({ prompt: 'Refactor <a> & b\nmore' }),
      env: { CLAUDE_PROJECT_DIR: '/work/api/' }, body: { event_name: 'start', project: 'api', message: 'Refactor <a> & b' } },
    { name: 'stop reads the transcript', args: ['stop'], input: () => JSON.stringify({ transcript_path: transcript() }),
      env: {}, body: { event_name: 'stop', project: 'unknown', message: 'All done.\nTests pass.' } },
    { name: 'question', args: ['question'], input: () => JSON.stringify({ tool_input: { questions: [{ question: 'Ünïcode?' }] } }),
      env: { CLAUDE_PROJECT_DIR: '/x/web' }, body: { event_name: 'question', project: 'web', message: 'Ünïcode?' } },
    { name: 'installed test event', args: ['installed'], input: () => '{"message":"Hooks installed on local"}',
      env: {}, body: { event_name: 'installed', project: 'unknown', message: 'Hooks installed on local' } },
    { name: 'permission prompt has no message', args: ['permission_prompt'], input: () => '{"message":"ignored"}',
      env: {}, body: { event_name: 'permission_prompt', project: 'unknown', message: '' } },
    { name: 'missing argument is unknown', args: [], input: () => '{}',
      env: {}, body: { event_name: 'unknown', project: 'unknown', message: '' } },
    { name: 'input that is not JSON still sends the event', args: ['start'], input: () => 'this is not json',
      env: {}, body: { event_name: 'start', project: 'unknown', message: '' } },
    { name: 'empty input', args: ['stop'], input: () => '',
      env: {}, body: { event_name: 'stop', project: 'unknown', message: '' } },
    { name: 'binary garbage on stdin', args: ['start'], input: () => Buffer.from([0xff, 0xfe, 0x00, 0x80, 0x7b, 0xc3]),
      env: {}, body: { event_name: 'start', project: 'unknown', message: '' } },
    { name: 'missing transcript', args: ['stop'], input: () => JSON.stringify({ transcript_path: path.join(box.dir, 'none.jsonl') }),
      env: {}, body: { event_name: 'stop', project: 'unknown', message: '' } },
    { name: 'unreadable transcript (a folder)', args: ['stop'], input: () => JSON.stringify({ transcript_path: box.dir }),
      env: {}, body: { event_name: 'stop', project: 'unknown', message: '' } },
    { name: 'token header', args: ['idle_prompt'], input: () => '{}',
      env: { ZENTRILL_TOKEN: 's3cret' }, token: 's3cret', body: { event_name: 'idle_prompt', project: 'unknown', message: '' } },
    { name: 'inside tmux: the terminal goes along, with this machine\'s name', args: ['question'], input: () => '{}',
      env: { TMUX: '/tmp/tmux-0/default,123,0', TMUX_PANE: '%3', TERM_PROGRAM: 'tmux' },
      body: { event_name: 'question', project: 'unknown', message: '',
        terminal: { tmux: '/tmp/tmux-0/default,123,0', tmuxPane: '%3', termProgram: 'tmux', host: os.hostname() } } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const before = server.requests.length;
      const r = await S.run(S.NOTIFY, c.args, {
        home: box.home, tmp: box.tmp, input: c.input(), env: { ZENTRILL_PORT: String(server.port), ...c.env },
      });
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      assert.equal(server.requests.length, before + 1);
      const req = server.requests[before];
      assert.equal(req.method, 'POST');
      assert.equal(req.url, '/notify');
      assert.equal(req.headers['content-type'], 'application/json');
      assert.equal(Number(req.headers['content-length']), req.body.length);
      // Keys in this order, all three always present.
      assert.equal(req.body.toString('utf8'), JSON.stringify(c.body));
      assert.equal(req.headers.zentrill_token, c.token);
    });
  }
});

describe('the terminal object', () => {
  const cases = [
    ['nothing known: no object', {}, undefined],
    ['empty values are left out', { TMUX: '', WINDOWID: '' }, undefined],
    ['a plain X11 terminal', { WINDOWID: '4194317' }, { windowId: '4194317', host: 'box' }],
    ['kitty', { KITTY_WINDOW_ID: '2', KITTY_LISTEN_ON: 'unix:/tmp/kitty-1' },
      { kittyWindowId: '2', kittyListenOn: 'unix:/tmp/kitty-1', host: 'box' }],
    ['WezTerm', { WEZTERM_PANE: '7', TERM_PROGRAM: 'WezTerm' }, { weztermPane: '7', termProgram: 'WezTerm', host: 'box' }],
    ['other variables are not sent', { HOME: '/root', ZENTRILL_TOKEN: 'x', TMUX_PANE: '%1' }, { tmuxPane: '%1', host: 'box' }],
  ];
  for (const [name, env, want] of cases) {
    it(name, () => assert.deepEqual(notify.terminalInfo(env, 'box'), want));
  }
});

// ---- a message too long for the server ----

describe('body within the server\'s limit', () => {
  const LIMIT = notify.BODY_LIMIT;
  const bytes = (t) => Buffer.byteLength(t);
  // The body the message gives when it fits, measured without the hook's own code.
  const plain = (m) => JSON.stringify({ event_name: 'stop', project: 'api', message: m });
  const room = LIMIT - bytes(plain(''));  // bytes the message itself may take

  it('is the server\'s body limit, 1 MiB', () => assert.equal(LIMIT, 1048576));

  const unchanged = [
    ['short', 'All done.\nTests pass.'],
    ['exactly at the limit', 'a'.repeat(room)],
    ['at the limit with escapes', '"'.repeat(room / 2)],
    ['at the limit with four-byte characters', '\u{1F600}'.repeat(room / 4)],
  ];
  for (const [name, message] of unchanged) {
    it(`${name}: sent as it is`, () => assert.equal(notify.notifyBody('stop', 'api', message), plain(message)));
  }

  const cut = [
    ['one byte over', 'a'.repeat(room + 1)],
    ['2 MiB on one line', 'x'.repeat(2 * LIMIT)],
    ['quotes and line feeds, two bytes each', '"\n'.repeat(LIMIT)],
    ['control characters, six bytes each', '\u0001'.repeat(LIMIT)],
    ['four-byte characters, a pair never split', `a${'\u{1F600}'.repeat(LIMIT / 2)}`],
    ['three-byte characters', '\u65e5'.repeat(LIMIT)],
    ['a lone surrogate in the text', `${'\ud800'.repeat(LIMIT / 4)}b`],
  ];
  for (const [name, message] of cut) {
    it(`${name}: cut at a character with an ellipsis, as long as fits`, () => {
      const body = notify.notifyBody('stop', 'api', message);
      assert.ok(bytes(body) <= LIMIT, `${bytes(body)} bytes`);
      const sent = JSON.parse(body);
      assert.deepEqual(Object.keys(sent), ['event_name', 'project', 'message']);
      assert.equal(sent.event_name, 'stop');
      assert.equal(sent.project, 'api');
      assert.ok(sent.message.endsWith(ELLIPSIS));
      const kept = sent.message.slice(0, -ELLIPSIS.length);
      assert.ok(message.startsWith(kept));
      const last = kept.charCodeAt(kept.length - 1);
      if (message.charCodeAt(kept.length) >= 0xdc00 && message.charCodeAt(kept.length) <= 0xdfff) {
        assert.ok(!(last >= 0xd800 && last <= 0xdbff), 'half a surrogate pair kept');
      }
      // One more character would not have fitted.
      const next = String.fromCodePoint(message.codePointAt(kept.length));
      assert.ok(bytes(plain(kept + next + ELLIPSIS)) > LIMIT);
    });
  }

  it('a stop whose last text is a 1.5 MiB line still arrives', async () => {
    const box = S.scratch();
    const server = await S.recorder();
    try {
      const long = `Summary: ${'z'.repeat(1.5 * LIMIT)}`;
      const file = path.join(box.dir, 't.jsonl');
      fs.writeFileSync(file, [user('go'), assistant(text(long))].join('\n'));
      const r = await S.run(S.NOTIFY, ['stop'], {
        home: box.home, tmp: box.tmp, input: JSON.stringify({ transcript_path: file }),
        env: { ZENTRILL_PORT: String(server.port) },
      });
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      assert.equal(server.requests.length, 1);
      const req = server.requests[0];
      assert.ok(req.body.length <= LIMIT, `${req.body.length} bytes`);
      assert.equal(Number(req.headers['content-length']), req.body.length);
      const sent = JSON.parse(req.body.toString('utf8'));
      assert.ok(sent.message.startsWith('Summary: zzz'));
      assert.ok(sent.message.endsWith(ELLIPSIS));
      assert.ok(req.body.length > LIMIT - 8, 'cut shorter than it had to be');
    } finally {
      await server.close();
      box.cleanup();
    }
  });
});

// ---- never disturbing Claude Code ----

describe('failures stay quiet', () => {
  let box;
  before(() => { box = S.scratch(); });
  after(() => box.cleanup());

  const debugEnv = (port) => ({ ZENTRILL_PORT: String(port), ZENTRILL_DEBUG: 'true' });

  it('server down', async () => {
    const port = await S.closedPort();
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const r = await S.run(S.NOTIFY, ['start'], { home, tmp: box.tmp, input: '{"prompt":"x"}', env: debugEnv(port) });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    assert.deepEqual(S.logTexts(home), [
      `[notify] sending start to 127.0.0.1:${port}`,
      `[notify] start error: connect ECONNREFUSED 127.0.0.1:${port}`,
    ]);
  });

  it('a listener that never answers is given up after the idle limit', async () => {
    const silent = await S.silentListener();
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    try {
      const started = Date.now();
      const r = await S.run(S.NOTIFY, ['stop'], { home, tmp: box.tmp, input: '{}', env: debugEnv(silent.port) });
      const waited = Date.now() - started;
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      const texts = S.logTexts(home);
      assert.equal(texts[1], '[notify] stop timeout');
      // It really waited for the limit rather than failing early.
      assert.ok(waited >= 1900, `ended after ${waited} ms`);
    } finally {
      await silent.close();
    }
  });

  it('server answering 500', async () => {
    const server = await S.recorder((req, body, res) => {
      res.statusCode = 500;
      res.end('{"error":"boom"}\n');
    });
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    try {
      const r = await S.run(S.NOTIFY, ['pre_compact'], { home, tmp: box.tmp, input: '{}', env: debugEnv(server.port) });
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      assert.equal(server.requests.length, 1);
      assert.deepEqual(S.logTexts(home).slice(1), ['[notify] pre_compact: 500']);
    } finally {
      await server.close();
    }
  });

  const broken = [
    ['debug log that cannot be written', (home) => fs.mkdirSync(path.join(home, 'zentrill_hooks.log')), { ZENTRILL_DEBUG: 'TRUE' }],
    ['token that cannot be a header value', () => {}, { ZENTRILL_TOKEN: 'a\nb', ZENTRILL_DEBUG: 'true' }],
    ['port out of range', () => {}, { ZENTRILL_PORT: '70000', ZENTRILL_DEBUG: 'true' }],
  ];
  for (const [name, prepare, env] of broken) {
    it(name, async () => {
      const home = fs.mkdtempSync(path.join(box.dir, 'h'));
      prepare(home);
      const r = await S.run(S.NOTIFY, ['start'], { home, tmp: box.tmp, input: '{"prompt":"x"}', env });
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    });
  }
});

// ---- the deployer's test event ----

describe('the test event reports why it failed', () => {
  let box;
  before(() => { box = S.scratch(); });
  after(() => box.cleanup());

  const answering = (status, body = '{}\n') => async () => {
    const server = await S.recorder((req, got, res) => {
      res.statusCode = status;
      res.end(body);
    });
    return { port: server.port, close: server.close };
  };
  const closed = async () => ({ port: await S.closedPort(), close: async () => {} });
  // What an SSH tunnel does when nothing listens at its far end: accept, then hang up.
  const hangingUp = async () => {
    const server = require('net').createServer((sock) => sock.destroy());
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
  };
  // [name, target maker, stderr of `installed` (null: success)]
  const cases = [
    ['accepted', answering(200), null],
    ['wrong token', answering(401), 'server answered 401 (the access token does not match)\n'],
    // The server's reason, where its answer gives one, in place of the guess from the status.
    ['no token, as the server says', answering(401, '{"error":"missing ZENTRILL_TOKEN header"}\n'),
      'server answered 401 (missing ZENTRILL_TOKEN header)\n'],
    ['wrong token, as the server says', answering(401, '{"error":"ZENTRILL_TOKEN does not match"}\n'),
      'server answered 401 (ZENTRILL_TOKEN does not match)\n'],
    ['an answer that is not JSON', answering(401, '<html>401</html>'), 'server answered 401 (the access token does not match)\n'],
    ['address not allowed', answering(403), 'server answered 403 (this address is not allowed)\n'],
    ['server error', answering(500), 'server answered 500\n'],
    ['nothing listening', closed, (port) => `connection refused by 127.0.0.1:${port}\n`],
    ['never answers', S.silentListener, (port) => `timed out after 2000 ms waiting for 127.0.0.1:${port}\n`],
    ['hangs up', hangingUp, (port) => `127.0.0.1:${port} closed the connection without answering\n`],
  ];
  for (const [name, make, want] of cases) {
    it(name, async () => {
      const target = await make();
      try {
        const env = { ZENTRILL_PORT: String(target.port) };
        const home = fs.mkdtempSync(path.join(box.dir, 'h'));
        const r = await S.run(S.NOTIFY, ['installed'], { home, tmp: box.tmp, input: '{"message":"m"}', env });
        const line = typeof want === 'function' ? want(target.port) : want;
        assert.deepEqual([r.code, r.stdout, r.stderr], line === null ? [0, '', ''] : [1, '', line]);
        // Claude Code's events stay quiet whatever the server does.
        const quiet = await S.run(S.NOTIFY, ['stop'], { home, tmp: box.tmp, input: '{}', env });
        assert.deepEqual([quiet.code, quiet.stdout, quiet.stderr], [0, '', '']);
      } finally {
        await target.close();
      }
    });
  }

  it('a request that cannot even be made is reported too', async () => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const r = await S.run(S.NOTIFY, ['installed'], { home, tmp: box.tmp, input: '{}', env: { ZENTRILL_PORT: '70000' } });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^hook error: .*70000.*\n$/);
  });
});
