'use strict';
// install.js: copying the scripts, editing ~/.claude/settings.json, uninstalling, and help.

const assert = require('assert/strict');
const fs = require('fs');
const path = require('path');
const { describe, it, before, after } = require('node:test');

const S = require('../testing/support');

let box;
before(() => { box = S.scratch(); });
after(() => box.cleanup());

function freshHome() {
  const home = fs.mkdtempSync(path.join(box.dir, 'home'));
  return {
    home,
    hooksDir: path.join(home, '.claude', 'hooks'),
    settings: path.join(home, '.claude', 'settings.json'),
    backup: path.join(home, '.claude', 'settings.json.bak'),
  };
}

function writeSettings(h, value) {
  fs.mkdirSync(path.dirname(h.settings), { recursive: true });
  fs.writeFileSync(h.settings, typeof value === 'string' ? value : JSON.stringify(value, null, 4));
}

const installer = (h, args = [], env = {}) => S.run(S.INSTALL, args, { home: h.home, env });
const read = (file) => fs.readFileSync(file, 'utf8');
const readJSON = (file) => JSON.parse(read(file));

// Our entries as the table gives them, for a hooks folder.
function ours(hooksDir) {
  const cmd = (arg) => ({ type: 'command', command: `node ${hooksDir}/notify-remote.js ${arg}` });
  const e = (matcher, hook) => ({ matcher, hooks: [hook] });
  return {
    fetch: e('', { type: 'command', command: `node ${hooksDir}/fetch-files.js` }),
    start: e('', cmd('start')),
    stop: e('', cmd('stop')),
    question: e('AskUserQuestion', cmd('question')),
    permission: e('permission_prompt', cmd('permission_prompt')),
    idle: e('idle_prompt', cmd('idle_prompt')),
    compact: e('', cmd('pre_compact')),
  };
}

function fullTable(hooksDir) {
  const o = ours(hooksDir);
  return {
    UserPromptSubmit: [o.fetch, o.start],
    Stop: [o.stop],
    PreToolUse: [o.question],
    Notification: [o.permission, o.idle],
    PreCompact: [o.compact],
  };
}

const userStop = { matcher: '', hooks: [{ type: 'command', command: 'say done' }] };

const INSTALL_OUT = (h) => [
  'zentrill installer',
  '==================',
  '',
  '1. Installing hook scripts...',
  `   Copied to ${h.hooksDir}/notify-remote.js`,
  `   Copied to ${h.hooksDir}/fetch-files.js`,
  '',
  '2. Updating Claude Code settings...',
];

describe('install', () => {
  it('on empty settings gives exactly the table, and says so', async () => {
    const h = freshHome();
    const r = await installer(h, [], { ZENTRILL_PORT: '6000' });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    assert.equal(r.stdout, [
      ...INSTALL_OUT(h),
      '   No settings.json found, creating one...',
      `   Updated ${h.settings}`,
      '',
      'Next steps:',
      '  1. Restart any running Claude Code sessions for the hooks to take effect',
      '  2. Connect with an SSH reverse tunnel:',
      '       ssh -R 6000:localhost:6000 your-server',
      '  3. Or add to ~/.ssh/config for automatic tunneling:',
      '       Host your-server',
      '           RemoteForward 6000 localhost:6000',
      '',
    ].join('\n'));
    const text = read(h.settings);
    assert.equal(text, `${JSON.stringify({ hooks: fullTable(h.hooksDir) }, null, 2)}\n`);
    // Key order matters to the reader, so compare the text's order too.
    assert.deepEqual(Object.keys(JSON.parse(text).hooks), ['UserPromptSubmit', 'Stop', 'PreToolUse', 'Notification', 'PreCompact']);
    for (const name of ['notify-remote.js', 'fetch-files.js']) {
      const installed = path.join(h.hooksDir, name);
      assert.equal(read(installed), read(path.join(S.ROOT, 'hooks', name)));
      assert.equal(fs.statSync(installed).mode & 0o777, 0o755);
    }
    assert.equal(fs.existsSync(h.backup), false);
  });

  const hints = [
    ['no port: 5775', {}, '5775'],
    ['empty port: 5775', { ZENTRILL_PORT: '' }, '5775'],
  ];
  for (const [name, env, port] of hints) {
    it(`tunnel hint, ${name}`, async () => {
      const r = await installer(freshHome(), [], env);
      assert.ok(r.stdout.endsWith(`       ssh -R ${port}:localhost:${port} your-server\n`
        + '  3. Or add to ~/.ssh/config for automatic tunneling:\n'
        + '       Host your-server\n'
        + `           RemoteForward ${port} localhost:${port}\n`), r.stdout);
    });
  }

  it('ZENTRILL_NO_TUNNEL_HINT ends the output with the one step left, and no "Done!"', async () => {
    const r = await installer(freshHome(), [], { ZENTRILL_NO_TUNNEL_HINT: '1', ZENTRILL_PORT: '6000' });
    assert.ok(r.stdout.endsWith('\n\nNext: restart any running Claude Code sessions for the hooks to take effect\n'), r.stdout);
    assert.ok(!r.stdout.includes('Done!'), r.stdout);
  });

  // The backup is the user's file from before Zentrill ever changed it: a second deployment (or a
  // third, after the user changed the file) never replaces it. A run that changes nothing says so.
  it('the first backup is kept across installs; an install that changes nothing is already up to date', async () => {
    const h = freshHome();
    writeSettings(h, { model: 'opus', hooks: { Stop: [userStop] } });
    const original = read(h.settings);
    const env = { ZENTRILL_NO_TUNNEL_HINT: '1' };
    const first = await installer(h, [], env);
    assert.equal(first.code, 0, first.stderr);
    assert.equal(read(h.backup), original);
    assert.ok(first.stdout.includes(`   Backup saved to ${h.backup}\n   Updated ${h.settings}\n`), first.stdout);
    const afterFirst = read(h.settings);

    const second = await installer(h, [], env);
    assert.equal(second.code, 0, second.stderr);
    assert.equal(read(h.settings), afterFirst);
    assert.equal(read(h.backup), original);
    assert.equal(second.stdout, [
      'zentrill installer',
      '==================',
      '',
      '1. Installing hook scripts...',
      `   Already up to date: ${h.hooksDir}/notify-remote.js`,
      `   Already up to date: ${h.hooksDir}/fetch-files.js`,
      '',
      '2. Updating Claude Code settings...',
      `   Already up to date: ${h.settings}`,
      '',
      'Nothing changed: the hooks were installed already.',
      '',
    ].join('\n'));

    // The user changes the file; the next install updates it and still keeps the first backup.
    writeSettings(h, { ...JSON.parse(afterFirst), model: 'sonnet' });
    const third = await installer(h, [], env);
    assert.equal(third.code, 0, third.stderr);
    assert.ok(third.stdout.includes(`   Backup kept from before the first installation: ${h.backup}\n   Updated ${h.settings}\n`),
      third.stdout);
    assert.equal(readJSON(h.settings).model, 'sonnet');
    assert.equal(read(h.backup), original);
  });

  it('a changed hook script is copied again, the settings left as they are', async () => {
    const h = freshHome();
    assert.equal((await installer(h, [], { ZENTRILL_NO_TUNNEL_HINT: '1' })).code, 0);
    fs.writeFileSync(path.join(h.hooksDir, 'fetch-files.js'), '// an older version\n');
    const r = await installer(h, [], { ZENTRILL_NO_TUNNEL_HINT: '1' });
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.stdout.includes(`   Already up to date: ${h.hooksDir}/notify-remote.js\n`
      + `   Copied to ${h.hooksDir}/fetch-files.js\n`), r.stdout);
    assert.ok(r.stdout.includes(`   Already up to date: ${h.settings}\n`), r.stdout);
    assert.ok(r.stdout.endsWith('Next: restart any running Claude Code sessions for the hooks to take effect\n'), r.stdout);
    assert.equal(read(path.join(h.hooksDir, 'fetch-files.js')), read(path.join(S.ROOT, 'hooks', 'fetch-files.js')));
  });

  it('user entries stay before ours; entries that mention our scripts are replaced', async () => {
    const h = freshHome();
    const oldFolder = { matcher: '', hooks: [{ type: 'command', command: 'node /old/place/notify-remote.py stop' }] };
    const mixed = { matcher: 'x', hooks: [{ type: 'command', command: 'echo hi' }, { type: 'command', command: 'node fetch-files.mjs' }] };
    const userPrompt = { matcher: '', hooks: [{ type: 'command', command: 'log-prompt' }] };
    writeSettings(h, { hooks: { Stop: [userStop, oldFolder], UserPromptSubmit: [userPrompt, mixed] } });
    const r = await installer(h);
    assert.equal(r.code, 0, r.stderr);
    const o = ours(h.hooksDir);
    assert.deepEqual(readJSON(h.settings).hooks, {
      Stop: [userStop, o.stop],
      UserPromptSubmit: [o.fetch, userPrompt, o.start],
      PreToolUse: [o.question],
      Notification: [o.permission, o.idle],
      PreCompact: [o.compact],
    });
  });

  it('other keys keep their order and values; hooks comes last when new', async () => {
    const h = freshHome();
    const settings = { zeta: 1, env: { A: 'b', nested: [1, 2.5, null, true] }, alpha: 'x', permissions: { allow: ['Bash(ls)'] } };
    writeSettings(h, settings);
    const r = await installer(h);
    assert.equal(r.code, 0, r.stderr);
    const got = readJSON(h.settings);
    assert.deepEqual(Object.keys(got), ['zeta', 'env', 'alpha', 'permissions', 'hooks']);
    assert.deepEqual({ ...got, hooks: undefined }, { ...settings, hooks: undefined });
  });

  it('empty lists disappear; other events and non-list values are left alone', async () => {
    const h = freshHome();
    writeSettings(h, { hooks: { SessionStart: [], SubagentStop: [userStop], Custom: { keep: true } } });
    const r = await installer(h);
    assert.equal(r.code, 0, r.stderr);
    const hooks = readJSON(h.settings).hooks;
    assert.deepEqual(Object.keys(hooks), ['SubagentStop', 'Custom', 'UserPromptSubmit', 'Stop', 'PreToolUse', 'Notification', 'PreCompact']);
    assert.deepEqual(hooks.Custom, { keep: true });
  });

  const emptyHooks = [null, false, {}, ''];
  for (const value of emptyHooks) {
    it(`hooks ${JSON.stringify(value)} is replaced by the table`, async () => {
      const h = freshHome();
      writeSettings(h, { hooks: value, other: 1 });
      const r = await installer(h);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(readJSON(h.settings), { hooks: fullTable(h.hooksDir), other: 1 });
    });
  }

  // Each of these stops the run before the settings file is changed.
  const refused = [
    ['not JSON', '{"hooks": {', /is not valid JSON/],
    ['a JSON list', '[1, 2]', /does not hold a JSON object/],
    ['JSON null', 'null', /does not hold a JSON object/],
    ['hooks that is a list', '{"hooks": [1]}', /"hooks" in .* is not a JSON object/],
    ['hooks that is a text', '{"hooks": "x"}', /"hooks" in .* is not a JSON object/],
    ['an event of the table that is not a list', '{"hooks": {"Stop": {"a": 1}}}', /"hooks\.Stop" in .* is not a list/],
  ];
  for (const [name, text, message] of refused) {
    it(`settings holding ${name} stop the install unchanged`, async () => {
      const h = freshHome();
      writeSettings(h, text);
      const r = await installer(h);
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, message);
      assert.equal(read(h.settings), text);
      // The scripts were copied before the settings were read.
      assert.ok(fs.existsSync(path.join(h.hooksDir, 'notify-remote.js')));
      assert.ok(!r.stdout.includes('Updated'));
    });
  }

  it('a missing source script stops the run with an error', async () => {
    const src = fs.mkdtempSync(path.join(box.dir, 'src'));
    fs.copyFileSync(S.INSTALL, path.join(src, 'install.js'));
    fs.mkdirSync(path.join(src, 'hooks'));
    fs.copyFileSync(S.NOTIFY, path.join(src, 'hooks', 'notify-remote.js'));
    const h = freshHome();
    const r = await S.run(path.join(src, 'install.js'), [], { home: h.home });
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /fetch-files\.js/);
    assert.equal(fs.existsSync(h.settings), false);
  });

  it('a settings file that is a link stays a link, and keeps its mode', async () => {
    const h = freshHome();
    const real = path.join(h.home, 'dotfiles-settings.json');
    fs.writeFileSync(real, '{"model":"x"}', { mode: 0o600 });
    fs.chmodSync(real, 0o600);
    fs.mkdirSync(path.dirname(h.settings), { recursive: true });
    fs.symlinkSync(real, h.settings);
    const r = await installer(h);
    assert.equal(r.code, 0, r.stderr);
    assert.ok(fs.lstatSync(h.settings).isSymbolicLink());
    assert.deepEqual(Object.keys(readJSON(real)), ['model', 'hooks']);
    assert.equal(fs.statSync(real).mode & 0o777, 0o600);
    assert.deepEqual(fs.readdirSync(h.home).sort(), ['.claude', 'dotfiles-settings.json']);
  });

  it('a home folder with a space, quotes and dollars still gives commands a shell can run', async () => {
    const server = await S.recorder();
    try {
      const h = freshHome();
      const home = path.join(h.home, 'John Smith $HOME "q" `x`');
      fs.mkdirSync(home);
      const r = await S.run(S.INSTALL, [], { home });
      assert.equal(r.code, 0, r.stderr);
      const hooks = readJSON(path.join(home, '.claude', 'settings.json')).hooks;
      const start = hooks.UserPromptSubmit[1].hooks[0].command;
      assert.ok(start.includes('notify-remote.'));
      // Run the command the way Claude Code does: through a shell.
      const sh = await S.spawnAsync('sh', ['-c', start], {
        input: '{"prompt":"from the shell"}',
        env: { PATH: process.env.PATH, HOME: home, ZENTRILL_PORT: String(server.port) },
        cwd: home,
      });
      assert.deepEqual([sh.code, sh.stdout, sh.stderr], [0, '', '']);
      assert.equal(server.requests.length, 1);
      assert.equal(server.requests[0].body.toString(), '{"event_name":"start","project":"unknown","message":"from the shell"}');
    } finally {
      await server.close();
    }
  });
});

describe('script paths in commands', () => {
  const { scriptRef } = require('../install.js');
  const cases = [
    ['/home/u/.claude/hooks', '/home/u/.claude/hooks/notify-remote.js'],
    ['C:\\Users\\u\\.claude\\hooks', 'C:/Users/u/.claude/hooks/notify-remote.js'],
    ['C:\\Users\\John Smith\\.claude\\hooks', '"C:/Users/John Smith/.claude/hooks/notify-remote.js"'],
    ['/home/a$b`c"d/.claude/hooks', '"/home/a\\$b\\`c\\"d/.claude/hooks/notify-remote.js"'],
  ];
  for (const [dir, want] of cases) {
    it(dir, () => assert.equal(scriptRef(dir, 'notify-remote.js'), want));
  }
});

describe('uninstall', () => {
  const UNINSTALL_HEAD = (h, found) => [
    'zentrill uninstaller',
    '====================',
    '',
    '1. Removing hook scripts...',
    ...['notify-remote.js', 'fetch-files.js'].map((n) => (found ? `   Removed ${h.hooksDir}/${n}` : `   Not found: ${h.hooksDir}/${n}`)),
    '',
    '2. Cleaning Claude Code settings...',
  ];

  it('removes only our entries and the scripts; no backup', async () => {
    const h = freshHome();
    writeSettings(h, { model: 'opus', hooks: { Stop: [userStop] } });
    assert.equal((await installer(h)).code, 0);
    fs.rmSync(h.backup);
    const r = await installer(h, ['--uninstall']);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, [
      ...UNINSTALL_HEAD(h, true),
      `   Cleaned ${h.settings}`,
      '',
      'Done! Restart any running Claude Code sessions for changes to take effect.',
      '',
    ].join('\n'));
    assert.equal(read(h.settings), `${JSON.stringify({ model: 'opus', hooks: { Stop: [userStop] } }, null, 2)}\n`);
    assert.deepEqual(fs.readdirSync(h.hooksDir), []);
    assert.equal(fs.existsSync(h.backup), false);
  });

  it('drops hooks altogether when only ours were there', async () => {
    const h = freshHome();
    writeSettings(h, { theme: 'dark' });
    await installer(h);
    const r = await installer(h, ['--uninstall']);
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(readJSON(h.settings), { theme: 'dark' });
  });

  it('an empty list goes only when something of ours went too', async () => {
    const h = freshHome();
    const noneOfOurs = '{"hooks": {"Stop": [], "SessionStart": [{"matcher": "", "hooks": []}]}}';
    writeSettings(h, noneOfOurs);
    const r = await installer(h, ['--uninstall']);
    assert.equal(r.code, 0, r.stderr);
    assert.ok(r.stdout.includes('   No Zentrill entries found in settings.json\n'));
    assert.equal(read(h.settings), noneOfOurs);

    const o = ours('/elsewhere');
    writeSettings(h, { hooks: { Stop: [], PreCompact: [o.compact] } });
    const r2 = await installer(h, ['--uninstall']);
    assert.equal(r2.code, 0, r2.stderr);
    assert.deepEqual(readJSON(h.settings), {});
  });

  const nothingToClean = [
    ['no settings file', null, '   No settings.json found, nothing to clean.'],
    ['no hooks', '{"a": 1}', '   No hooks in settings.json, nothing to clean.'],
    ['null hooks', '{"hooks": null}', '   No hooks in settings.json, nothing to clean.'],
    ['empty hooks', '{"hooks": {}}', '   No hooks in settings.json, nothing to clean.'],
  ];
  for (const [name, text, line] of nothingToClean) {
    it(`nothing to clean: ${name}`, async () => {
      const h = freshHome();
      if (text !== null) writeSettings(h, text);
      const r = await installer(h, ['--uninstall']);
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stdout, [...UNINSTALL_HEAD(h, false), line, '', 'Done.', ''].join('\n'));
      if (text !== null) assert.equal(read(h.settings), text);
      else assert.equal(fs.existsSync(h.settings), false);
    });
  }

  it('settings that are not JSON stop the uninstall unchanged', async () => {
    const h = freshHome();
    writeSettings(h, '{oops');
    const r = await installer(h, ['--uninstall']);
    assert.notEqual(r.code, 0);
    assert.match(r.stderr, /is not valid JSON/);
    assert.equal(read(h.settings), '{oops');
  });
});

describe('help', () => {
  const HELP = [
    'Usage: node install.js [options]',
    '',
    'Install or remove Zentrill hooks for Claude Code.',
    '',
    'Options:',
    '  --uninstall   Remove hooks and clean settings.json',
    '  --help        Show this help message',
    '',
    'Files modified:',
    '  ~/.claude/hooks/notify-remote.js   Notification hook script',
    '  ~/.claude/hooks/fetch-files.js     File fetch hook script',
    '  ~/.claude/settings.json            Claude Code hook configuration',
    '',
    'Safe to run multiple times (idempotent).',
    '',
  ].join('\n');

  for (const args of [['--help'], ['-h'], ['--uninstall', '--help'], ['-h', '--uninstall', 'extra']]) {
    it(`${args.join(' ')} prints help and changes nothing`, async () => {
      const h = freshHome();
      await installer(h);
      const settings = read(h.settings);
      const r = await installer(h, args);
      assert.deepEqual([r.code, r.stdout, r.stderr], [0, HELP, '']);
      assert.equal(read(h.settings), settings);
      assert.ok(fs.existsSync(path.join(h.hooksDir, 'notify-remote.js')));
      assert.equal(fs.existsSync(h.backup), false);
    });
  }

  it('other arguments are ignored', async () => {
    const h = freshHome();
    const r = await installer(h, ['--force', 'x'], { ZENTRILL_NO_TUNNEL_HINT: 'y' });
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(readJSON(h.settings).hooks, fullTable(h.hooksDir));
  });
});
