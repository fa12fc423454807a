'use strict';
// The hook scripts against the real server: build/zentrill -no-tray, started here with a scratch
// configuration and HOME, stopped by its process id.

const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { describe, it, before, after } = require('node:test');

const S = require('../testing/support');

const BINARY = path.resolve(S.ROOT, '..', 'build', 'zentrill');
const haveBinary = fs.existsSync(BINARY);
const skip = haveBinary ? false : `${BINARY} is not built (cmake --build build --target zentrill)`;

// Starts the server on a free loopback port with its own HOME and configuration file.
async function startServer(box, { token = '' } = {}) {
  const port = await S.closedPort();
  const config = path.join(box.dir, 'config.json');
  fs.writeFileSync(config, JSON.stringify({
    port,
    soundsEnabled: false,
    notificationsEnabled: false,
    whitelistEnabled: true,
    whitelistIPs: ['127.0.0.1', '::1'],
    // At least one pack, or the file does not count as a current configuration and defaults apply.
    activePackId: 'quiet',
    soundPacks: [{ id: 'quiet', name: 'Quiet', mappings: [] }],
    fileAccessEnabled: true,
    allowedExtensions: ['md', 'txt'],
    allowedFolders: ['~/Documents'],
    authToken: token,
    localhostOnly: true,
    projectSettings: [],
  }, null, 2));
  const output = [];
  const child = spawn(BINARY, ['-no-tray', '-port', String(port), '-config', config], {
    env: { PATH: process.env.PATH, HOME: box.home, XDG_CONFIG_HOME: path.join(box.dir, 'xdg'), TMPDIR: box.tmp },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (c) => output.push(c));
  child.stderr.on('data', (c) => output.push(c));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const deadline = Date.now() + 15000;
  while ((await S.health(port)) !== 200) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`zentrill did not answer /health on ${port}: ${Buffer.concat(output)}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    port,
    config,
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

const projectNames = (config) => (JSON.parse(fs.readFileSync(config, 'utf8')).projectSettings || []).map((p) => p.projectName);

// Starts the server for the enclosing suite over a scratch HOME holding `files` (path -> text) and
// stops it after; `use` receives the scratch box and the server once they exist.
function serverForSuite(files, options, use) {
  let box;
  let server;
  before(async () => {
    box = S.scratch();
    for (const [rel, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(box.home, rel)), { recursive: true });
      fs.writeFileSync(path.join(box.home, rel), text);
    }
    server = await startServer(box, options);
    use(box, server);
  });
  after(async () => {
    if (server) await server.stop();
    if (box) box.cleanup();
  });
}

describe('against zentrill', { skip }, () => {
  let box;
  let server;
  // The server serves files only to callers that hold its token.
  serverForSuite({ 'Documents/notes.md': '# Notes\nfrom the desktop\n', 'secret.md': 'not in an allowed folder' },
    { token: 'e2e-files' }, (b, s) => { box = b; server = s; });

  const env = (extra = {}) => ({
    ZENTRILL_PORT: String(server.port), ZENTRILL_DEBUG: 'true', ZENTRILL_TOKEN: 'e2e-files', ...extra,
  });

  it('notify-remote posts every event and the server records the project', async () => {
    const transcript = path.join(box.dir, 't.jsonl');
    fs.writeFileSync(transcript, `${JSON.stringify({ message: { role: 'assistant', content: [{ type: 'text', text: 'Done' }] } })}\n`);
    const events = [
      ['start', { prompt: `${'x'.repeat(199)}\u{1F600} cut inside an emoji` }],
      ['stop', { transcript_path: transcript }],
      ['question', { tool_input: { questions: [{ question: 'Proceed?' }] } }],
      ['permission_prompt', {}],
      ['idle_prompt', {}],
      ['pre_compact', {}],
      ['installed', { message: 'Hooks installed on local' }],
    ];
    for (const [event, input] of events) {
      const home = fs.mkdtempSync(path.join(box.dir, 'h'));
      const r = await S.run(S.NOTIFY, [event], {
        home, tmp: box.tmp, input: JSON.stringify(input), env: env({ CLAUDE_PROJECT_DIR: '/src/e2e-api' }),
      });
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
      assert.deepEqual(S.logTexts(home), [
        `[notify] sending ${event} to 127.0.0.1:${server.port}`, `[notify] ${event}: 200`]);
    }
    assert.ok(projectNames(server.config).includes('e2e-api'));
  });

  it('an event the server refuses stays quiet', async () => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const r = await S.run(S.NOTIFY, ['Stop'], { home, tmp: box.tmp, input: '{}', env: env() });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
    assert.equal(S.logTexts(home)[1], '[notify] Stop: 400');
  });

  it('fetch-files fetches a file from ~/Documents and tells Claude Code where it is', async () => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const r = await S.run(S.FETCH, [], {
      home, tmp, input: JSON.stringify({ prompt: 'summarise ~/Documents/notes.md and ~/secret.md' }),
      env: env({ CLAUDE_PROJECT_DIR: '/src/e2e-api' }),
    });
    assert.equal(r.code, 0);
    assert.equal(r.stderr, '');
    const local = path.join(tmp, 'zentrill-files', 'notes.md');
    assert.equal(fs.readFileSync(local, 'utf8'), '# Notes\nfrom the desktop\n');
    assert.equal(r.stdout, `${JSON.stringify({
      hookSpecificOutput: {
        hookEventName: 'UserPromptSubmit',
        additionalContext: "Files referenced in the prompt have been fetched from the user's local machine:\n"
          + `- ~/Documents/notes.md -> ${local}\n`
          + 'Use the paths on the right side (->) to access these files.',
      },
    })}\n`);
    // The file outside the allowed folders was refused.
    assert.ok(S.logTexts(home).includes('[fetch] Fetch FAILED: ~/secret.md'));
    assert.deepEqual(fs.readdirSync(path.join(tmp, 'zentrill-files')), ['notes.md']);
  });
});

describe('against zentrill without a token', { skip }, () => {
  let box;
  let server;
  serverForSuite({ 'Documents/plan.txt': 'the plan' }, {}, (b, s) => { box = b; server = s; });

  it('events are still accepted, and no file goes out', async () => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    const env = { ZENTRILL_PORT: String(server.port), ZENTRILL_DEBUG: 'true' };
    const n = await S.run(S.NOTIFY, ['stop'], { home, tmp: box.tmp, input: '{}', env });
    assert.deepEqual([n.code, n.stdout, n.stderr], [0, '', '']);
    assert.equal(S.logTexts(home)[1], '[notify] stop: 200');
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const f = await S.run(S.FETCH, [], { home, tmp, input: '{"prompt":"read ~/Documents/plan.txt"}', env });
    assert.deepEqual([f.code, f.stdout, f.stderr], [0, '', '']);
    assert.ok(S.logTexts(home).includes('[fetch] Fetch FAILED: ~/Documents/plan.txt'));
    assert.ok(!fs.existsSync(path.join(tmp, 'zentrill-files', 'plan.txt')));
  });
});

describe('against zentrill with a token', { skip }, () => {
  let box;
  let server;
  serverForSuite({ 'Documents/plan.txt': 'the plan' }, { token: 'e2e-token' }, (b, s) => { box = b; server = s; });

  // The token reaches the scripts the way the deployer leaves it: in ~/.zentrill.config.
  const homeWithToken = (token) => {
    const home = fs.mkdtempSync(path.join(box.dir, 'h'));
    fs.writeFileSync(path.join(home, '.zentrill.config'), `PORT=${server.port}\nTOKEN=${token}\nDEBUG=true\n`, { mode: 0o600 });
    return home;
  };

  it('the right token: the event is accepted and the file fetched', async () => {
    const home = homeWithToken('e2e-token');
    const n = await S.run(S.NOTIFY, ['stop'], { home, tmp: box.tmp, input: '{}' });
    assert.deepEqual([n.code, n.stdout, n.stderr], [0, '', '']);
    assert.equal(S.logTexts(home)[1], '[notify] stop: 200');
    const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
    const f = await S.run(S.FETCH, [], { home, tmp, input: '{"prompt":"read ~/Documents/plan.txt"}' });
    assert.equal(f.code, 0);
    assert.match(f.stdout, /^\{"hookSpecificOutput":.*plan\.txt.*\}\n$/);
    assert.equal(fs.readFileSync(path.join(tmp, 'zentrill-files', 'plan.txt'), 'utf8'), 'the plan');
  });

  for (const [name, token] of [['a wrong token', 'not-it'], ['no token', '']]) {
    it(`${name}: the event is refused and the fetch fails quietly`, async () => {
      const home = homeWithToken(token);
      const n = await S.run(S.NOTIFY, ['stop'], { home, tmp: box.tmp, input: '{}' });
      assert.deepEqual([n.code, n.stdout, n.stderr], [0, '', '']);
      assert.equal(S.logTexts(home)[1], '[notify] stop: 401');
      const tmp = fs.mkdtempSync(path.join(box.dir, 'tmp'));
      const f = await S.run(S.FETCH, [], { home, tmp, input: '{"prompt":"read ~/Documents/plan.txt"}' });
      assert.deepEqual([f.code, f.stdout, f.stderr], [0, '', '']);
      assert.ok(S.logTexts(home).includes('[fetch] Fetch FAILED: ~/Documents/plan.txt'));
    });
  }
});
