'use strict';
// fetch-files.js: finding paths in a prompt, naming the local copies, fetching from /file and the
// one line of additional context it gives Claude Code.

const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, it, before, after } = require('node:test');

const S = require('../testing/support');
const fetch = require('../hooks/fetch-files.js');

describe('candidate paths in a prompt', () => {
  const cases = [
    ['comma after a home path is a path character', 'see ~/notes.txt, then', ['~/notes.txt,']],
    ['full stop after an absolute path is dropped', 'open /home/u/report.pdf.', ['/home/u/report.pdf']],
    ['drive with backslashes', 'read C:\\Users\\u\\a.txt please', ['C:\\Users\\u\\a.txt']],
    ['drive with slashes gives both shapes', 'read C:/Users/u/a.txt', ['/Users/u/a.txt', 'C:/Users/u/a.txt']],
    ['relative path', 'check docs/guide/intro.md', ['/guide/intro.md']],
    ['web address', 'see https://example.com/files/a.pdf', ['/example.com/files/a.pdf', 's://example.com/files/a.pdf']],
    ['two paths joined by a comma are one', '~/a.txt,~/b.txt', ['~/a.txt,~/b.txt']],
    ['file directly under the root is not a path', 'cat /etc.conf and /x.txt', []],
    ['quotes, parentheses and angle brackets end a path', `"~/q.txt" (/a/b.md) </c/d.js> '~/s.txt'`, ['~/q.txt', '/a/b.md', '/c/d.js', '~/s.txt']],
    ['duplicates removed, first place kept', '~/x.txt /a/b.c ~/x.txt /a/b.c', ['~/x.txt', '/a/b.c']],
    ['home path takes every path character', '~/dir/no-extension', ['~/dir/no-extension']],
    ['extension must be letters or digits', '/a/b.t_t /c/d.e-', ['/a/b.t', '/c/d.e']],
    ['longest match takes the last extension', '/srv/app/archive.tar.gz!', ['/srv/app/archive.tar.gz']],
    ['a letter must follow the first slash', '/1/x.txt //a/b.c', ['/a/b.c']],
    ['no paths', 'just words, nothing else', []],
  ];
  for (const [name, prompt, want] of cases) {
    it(name, () => assert.deepEqual(fetch.findCandidates(prompt), want));
  }
});

describe('local names', () => {
  let box;
  before(() => { box = S.scratch(); });
  after(() => box.cleanup());

  const cases = [
    ['free name', [], 'notes.txt', 'notes.txt'],
    ['taken once', ['notes.txt'], 'notes.txt', 'notes_1.txt'],
    ['taken twice', ['notes.txt', 'notes_1.txt'], 'notes.txt', 'notes_2.txt'],
    ['gap is reused', ['notes.txt', 'notes_2.txt'], 'notes.txt', 'notes_1.txt'],
    ['extension from the last dot', ['a.tar.gz'], 'a.tar.gz', 'a.tar_1.gz'],
    ['no extension', ['Makefile'], 'Makefile', 'Makefile_1'],
    ['leading dot only: no extension', ['.bashrc'], '.bashrc', '.bashrc_1'],
    ['dotfile with an extension', ['.env.local'], '.env.local', '.env_1.local'],
    ['a folder of that name is taken too', ['docs.md/'], 'docs.md', 'docs_1.md'],
  ];
  for (const [name, existing, wanted, want] of cases) {
    it(name, () => {
      const dir = fs.mkdtempSync(path.join(box.dir, 'n'));
      for (const e of existing) {
        if (e.endsWith('/')) fs.mkdirSync(path.join(dir, e));
        else fs.writeFileSync(path.join(dir, e), '');
      }
      assert.equal(fetch.chooseLocalName(dir, wanted), path.join(dir, want));
    });
  }

  it('a dangling link counts as taken', () => {
    const dir = fs.mkdtempSync(path.join(box.dir, 'n'));
    fs.symlinkSync(path.join(box.dir, 'nowhere'), path.join(dir, 'a.txt'));
    assert.equal(fetch.chooseLocalName(dir, 'a.txt'), path.join(dir, 'a_1.txt'));
  });
});

// ---- against a loopback server ----

const HEAD = "Files referenced in the prompt have been fetched from the user's local machine:";
const TAIL = 'Use the paths on the right side (->) to access these files.';
const expectedOutput = (mappings) => `${JSON.stringify({
  hookSpecificOutput: { hookEventName: 'UserPromptSubmit', additionalContext: [HEAD, ...mappings, TAIL].join('\n') },
})}\n`;

describe('fetching', () => {
  let box;
  let server;
  const files = new Map([
    ['~/Documents/notes.txt', 'home notes\n'],
    ['/home/u/work/notes.txt', 'work notes\n'],
    ['/home/u/report.pdf', '%PDF-1.4 \u00ff\u0000 bytes'],
    ['~/ünï cøde.md', 'x'],
  ]);
  const stalled = new Set();
  before(async () => {
    box = S.scratch();
    server = await S.recorder((req, body, res) => {
      const u = new URL(req.url, 'http://x');
      if (stalled.has(u.searchParams.get('path'))) return; // never answers
      const content = u.pathname === '/file' ? files.get(u.searchParams.get('path')) : undefined;
      if (content === undefined) {
        res.statusCode = 404;
        res.end('{"error":"File not found"}\n');
        return;
      }
      res.setHeader('Content-Type', 'application/octet-stream');
      res.end(Buffer.from(content, 'latin1'));
    });
  });
  after(async () => {
    await server.close();
    box.cleanup();
  });

  // A fresh home and temporary folder per run, so the local names do not depend on test order.
  const runFetch = async (input, env = {}) => {
    const home = fs.mkdtempSync(path.join(box.dir, 'home'));
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const before = server.requests.length;
    const r = await S.run(S.FETCH, [], {
      home, tmp, input, env: { ZENTRILL_PORT: String(server.port), ZENTRILL_DEBUG: 'true', ...env },
    });
    return { ...r, home, tmp, files: path.join(tmp, 'zentrill-files'), requests: server.requests.slice(before) };
  };
  const query = (req) => Object.fromEntries(new URL(req.url, 'http://x').searchParams);

  it('two files named notes.txt become notes.txt and notes_1.txt', async () => {
    const prompt = 'compare ~/Documents/notes.txt with /home/u/work/notes.txt';
    const r = await runFetch(JSON.stringify({ prompt }), { CLAUDE_PROJECT_DIR: '/src/api', ZENTRILL_TOKEN: 'tok' });
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
    const a = path.join(r.files, 'notes.txt');
    const b = path.join(r.files, 'notes_1.txt');
    assert.equal(r.stdout, expectedOutput([`- ~/Documents/notes.txt -> ${a}`, `- /home/u/work/notes.txt -> ${b}`]));
    assert.equal(fs.readFileSync(a, 'utf8'), 'home notes\n');
    assert.equal(fs.readFileSync(b, 'utf8'), 'work notes\n');
    assert.deepEqual(r.requests.map(query), [
      { path: '~/Documents/notes.txt', project: 'api' }, { path: '/home/u/work/notes.txt', project: 'api' }]);
    for (const req of r.requests) {
      assert.equal(req.method, 'GET');
      assert.equal(req.headers.zentrill_token, 'tok');
    }
    assert.deepEqual(S.logTexts(r.home), [
      '[fetch] Hook invoked',
      `[fetch] Stdin: ${JSON.stringify({ prompt })}`,
      `[fetch] Prompt (truncated): ${prompt}`,
      '[fetch] Found 2 local paths: ["~/Documents/notes.txt","/home/u/work/notes.txt"]',
      `[fetch] Fetching ~/Documents/notes.txt -> ${a}`,
      '[fetch] Fetched OK: ~/Documents/notes.txt',
      `[fetch] Fetching /home/u/work/notes.txt -> ${b}`,
      '[fetch] Fetched OK: /home/u/work/notes.txt',
      '[fetch] Successful mappings: 2',
      `[fetch] Output: ${r.stdout.trimEnd()}`,
    ]);
  });

  it('binary content arrives byte for byte; names with spaces and non-ASCII are encoded', async () => {
    const r = await runFetch(JSON.stringify({ prompt: 'see /home/u/report.pdf and ~/ünï' }));
    assert.equal(r.code, 0);
    assert.deepEqual(fs.readFileSync(path.join(r.files, 'report.pdf')), Buffer.from(files.get('/home/u/report.pdf'), 'latin1'));
    // "~/ünï" stops at the space: it is fetched (and fails), the query carries it encoded.
    assert.match(r.requests[1].url, /^\/file\?path=%7E%2F%C3%BCn%C3%AF$/);
  });

  it('no project parameter without CLAUDE_PROJECT_DIR, no token header without a token', async () => {
    const r = await runFetch(JSON.stringify({ prompt: '/home/u/report.pdf' }));
    assert.deepEqual(r.requests.map(query), [{ path: '/home/u/report.pdf' }]);
    assert.equal(r.requests[0].headers.zentrill_token, undefined);
  });

  it('a failed file is counted as failed and the others are still tried', async () => {
    const r = await runFetch(JSON.stringify({ prompt: '/missing/a.txt then /home/u/report.pdf' }));
    assert.equal(r.requests.length, 2);
    assert.equal(r.stdout, expectedOutput([`- /home/u/report.pdf -> ${path.join(r.files, 'report.pdf')}`]));
    assert.ok(S.logTexts(r.home).includes('[fetch] Fetch FAILED: /missing/a.txt'));
    assert.deepEqual(fs.readdirSync(r.files), ['report.pdf']);
  });

  it('a path that exists here is skipped without a request', async () => {
    const local = path.join(box.dir, 'exists.txt');
    fs.writeFileSync(local, 'here');
    const r = await runFetch(JSON.stringify({ prompt: `${local} and /home/u/report.pdf` }));
    assert.deepEqual(r.requests.map((q) => query(q).path), ['/home/u/report.pdf']);
    assert.ok(S.logTexts(r.home).includes(`[fetch] Skipping ${local} (exists locally)`));
  });

  it('every path existing here: the folder is made, nothing printed', async () => {
    const local = path.join(box.dir, 'exists.txt');
    fs.writeFileSync(local, 'here');
    const r = await runFetch(JSON.stringify({ prompt: `look at ${local}` }));
    assert.deepEqual([r.code, r.stdout, r.stderr, r.requests.length], [0, '', '', 0]);
    assert.ok(fs.statSync(r.files).isDirectory());
  });

  const nothing = [
    ['no prompt field', '{"session_id":"x"}', '[fetch] No prompt field, exiting'],
    ['empty prompt', '{"prompt":""}', '[fetch] No prompt field, exiting'],
    ['prompt that is not text', '{"prompt":["~/a.txt"]}', '[fetch] No prompt field, exiting'],
    ['no paths in the prompt', '{"prompt":"hello there"}', '[fetch] Found 0 local paths: []'],
    ['input that is not JSON', '~/a.txt', null],
    ['empty input', '', null],
    ['binary garbage', Buffer.from([0xff, 0x00, 0xfe, 0x7e, 0x2f, 0x61, 0x2e, 0x74]), null],
    ['every fetch fails', '{"prompt":"/no/such.txt ~/nope.md"}', '[fetch] Successful mappings: 0'],
  ];
  for (const [name, input, lastLine] of nothing) {
    it(`prints nothing: ${name}`, async () => {
      const r = await runFetch(input);
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      const texts = S.logTexts(r.home);
      if (lastLine) assert.equal(texts.at(-1), lastLine);
      else assert.match(texts.at(-1), /^\[fetch\] JSON parse error: /);
    });
  }

  it('server down: quiet, nothing printed', async () => {
    const port = await S.closedPort();
    const r = await runFetch('{"prompt":"/home/u/report.pdf"}', { ZENTRILL_PORT: String(port) });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    assert.ok(S.logTexts(r.home).includes('[fetch] Fetch FAILED: /home/u/report.pdf'));
  });

  it('a debug log that cannot be written ends the run quietly', async () => {
    const home = fs.mkdtempSync(path.join(box.dir, 'home'));
    fs.mkdirSync(path.join(home, 'zentrill_hooks.log'));
    const r = await S.run(S.FETCH, [], {
      home, tmp: box.tmp, input: '{"prompt":"/home/u/report.pdf"}', env: { ZENTRILL_PORT: String(server.port), ZENTRILL_DEBUG: 'true' },
    });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
  });

  it('a link planted in the folder is not written through', async () => {
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const dir = path.join(tmp, 'zentrill-files');
    fs.mkdirSync(dir, { mode: 0o700 });
    const victim = path.join(box.dir, 'victim.pdf');
    fs.symlinkSync(victim, path.join(dir, 'report.pdf'));
    const home = fs.mkdtempSync(path.join(box.dir, 'home'));
    const r = await S.run(S.FETCH, [], {
      home, tmp, input: '{"prompt":"/home/u/report.pdf"}', env: { ZENTRILL_PORT: String(server.port) },
    });
    assert.equal(r.stdout, expectedOutput([`- /home/u/report.pdf -> ${path.join(dir, 'report_1.pdf')}`]));
    assert.equal(fs.existsSync(victim), false);
  });

  it("a folder of another user's is not used", async (t) => {
    if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
      t.skip('needs root to make a folder owned by another user');
      return;
    }
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const dir = path.join(tmp, 'zentrill-files');
    fs.mkdirSync(dir, { mode: 0o777 });
    fs.chownSync(dir, 4242, 4242);
    const home = fs.mkdtempSync(path.join(box.dir, 'home'));
    const r = await S.run(S.FETCH, [], {
      home, tmp, input: '{"prompt":"/home/u/report.pdf"}', env: { ZENTRILL_PORT: String(server.port) },
    });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  it('a file whose server stays silent is given up after the idle limit; the next is still fetched', async () => {
    stalled.add('/stall/slow.txt');
    try {
      const r = await runFetch(JSON.stringify({ prompt: '/stall/slow.txt /home/u/report.pdf' }));
      assert.equal(r.code, 0);
      assert.equal(r.stdout, expectedOutput([`- /home/u/report.pdf -> ${path.join(r.files, 'report.pdf')}`]));
      assert.ok(S.logTexts(r.home).includes('[fetch] Fetch FAILED: /stall/slow.txt'));
    } finally {
      stalled.delete('/stall/slow.txt');
    }
  });
});
