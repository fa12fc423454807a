#!/usr/bin/env node
// Installs Zentrill's hook scripts for Claude Code, or removes them (--uninstall).
// Copies hooks/*.js into ~/.claude/hooks and registers them in ~/.claude/settings.json.
// Running it again gives the same result as running it once.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const SCRIPTS = ['notify-remote.js', 'fetch-files.js'];

// A title and its underline, as long as the title.
function title(out, text) {
  out(text);
  out('='.repeat(text.length));
  out('');
}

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
];

// Claude Code event, matcher, argument for notify-remote.js.
const HOOK_TABLE = [
  ['UserPromptSubmit', '', 'start'],
  ['Stop', '', 'stop'],
  ['PreToolUse', 'AskUserQuestion', 'question'],
  ['Notification', 'permission_prompt', 'permission_prompt'],
  ['Notification', 'idle_prompt', 'idle_prompt'],
  ['PreCompact', '', 'pre_compact'],
];

function paths(home) {
  const claude = path.join(home, '.claude');
  const hooksDir = path.join(claude, 'hooks');
  const settings = path.join(claude, 'settings.json');
  return { hooksDir, settings, backup: `${settings}.bak` };
}

// A script as it appears in commands: the hooks folder with forward slashes (so the same command
// works where paths use backslashes) and the file name. Quoted only when the folder holds
// characters that a shell would split or expand, such as a space in the home folder's name.
function scriptRef(hooksDir, name) {
  const p = `${hooksDir.replace(/\\/g, '/')}/${name}`;
  if (/^[A-Za-z0-9_\-./:@%+,~]+$/.test(p)) return p;
  return `"${p.replace(/["$`]/g, '\\$&')}"`;
}

function entry(matcher, command) {
  return { matcher, hooks: [{ type: 'command', command }] };
}

function ourEntries(hooksDir) {
  const notify = scriptRef(hooksDir, 'notify-remote.js');
  return {
    rows: HOOK_TABLE.map(([event, matcher, arg]) => [event, entry(matcher, `node ${notify} ${arg}`)]),
    fetch: entry('', `node ${scriptRef(hooksDir, 'fetch-files.js')}`),
  };
}

function isOwn(e) {
  if (!e || typeof e !== 'object' || !Array.isArray(e.hooks)) return false;
  return e.hooks.some((h) => h && typeof h === 'object' && typeof h.command === 'string'
    && (h.command.includes('notify-remote.') || h.command.includes('fetch-files.')));
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isEmptyHooks = (h) => !h || (isPlainObject(h) && Object.keys(h).length === 0);

function readSettings(file) {
  const text = fs.readFileSync(file, 'utf8');
  let settings;
  try {
    settings = JSON.parse(text);
  } catch (err) {
    throw new Error(`${file} is not valid JSON: ${err.message}`);
  }
  // Anything else could not hold our keys; writing it back would silently drop them.
  if (!isPlainObject(settings)) throw new Error(`${file} does not hold a JSON object`);
  return settings;
}

// Removes our entries from every list under hooks; drops lists left empty. Returns how many went.
function removeOwn(hooks) {
  let removed = 0;
  for (const key of Object.keys(hooks)) {
    const list = hooks[key];
    if (!Array.isArray(list)) continue;
    const kept = list.filter((e) => !isOwn(e));
    removed += list.length - kept.length;
    if (kept.length === 0) delete hooks[key];
    else hooks[key] = kept;
  }
  return removed;
}

// Replaces the file through a temporary file and a rename, so a failed write leaves the old file;
// a settings file that is a link keeps being a link, and its mode is kept.
function writeWhole(file, text) {
  let target = file;
  let mode = 0o644;
  try {
    target = fs.realpathSync(file);
    mode = fs.statSync(target).mode & 0o7777;
  } catch { /* a new file */ }
  const tmp = `${target}.zentrill-${process.pid}.tmp`;
  try {
    fs.writeFileSync(tmp, text, { mode });
    fs.chmodSync(tmp, mode);
    fs.renameSync(tmp, target);
  } catch (err) {
    try { fs.unlinkSync(tmp); } catch { /* it was not made */ }
    throw err;
  }
}

const settingsText = (settings) => `${JSON.stringify(settings, null, 2)}\n`;

// Whether the file holds exactly these bytes and mode already.
function sameFile(file, bytes, mode) {
  try {
    return (fs.statSync(file).mode & 0o7777) === mode && fs.readFileSync(file).equals(bytes);
  } catch {
    return false;
  }
}

function install(home, sourceDir, env, out) {
  const p = paths(home);
  title(out, 'zentrill installer');
  out('1. Installing hook scripts...');
  fs.mkdirSync(p.hooksDir, { recursive: true });
  let changed = false;
  for (const name of SCRIPTS) {
    const dest = path.join(p.hooksDir, name);
    const bytes = fs.readFileSync(path.join(sourceDir, 'hooks', name));
    if (sameFile(dest, bytes, 0o755)) {
      out(`   Already up to date: ${dest}`);
      continue;
    }
    fs.copyFileSync(path.join(sourceDir, 'hooks', name), dest);
    fs.chmodSync(dest, 0o755);
    out(`   Copied to ${dest}`);
    changed = true;
  }

  out('');
  out('2. Updating Claude Code settings...');
  let settings = {};
  let before = null;
  if (fs.existsSync(p.settings)) {
    before = fs.readFileSync(p.settings, 'utf8');
    settings = readSettings(p.settings);
  }
  if (isEmptyHooks(settings.hooks)) settings.hooks = {};
  const hooks = settings.hooks;
  if (!isPlainObject(hooks)) throw new Error(`"hooks" in ${p.settings} is not a JSON object`);

  removeOwn(hooks);
  const ours = ourEntries(p.hooksDir);
  for (const [event, e] of ours.rows) {
    if (!hasOwn(hooks, event)) hooks[event] = [];
    if (!Array.isArray(hooks[event])) throw new Error(`"hooks.${event}" in ${p.settings} is not a list`);
    hooks[event].push(e);
  }
  hooks.UserPromptSubmit.unshift(ours.fetch);

  const text = settingsText(settings);
  if (text === before) {
    out(`   Already up to date: ${p.settings}`);
  } else {
    if (before === null) {
      out('   No settings.json found, creating one...');
    } else if (!fs.existsSync(p.backup)) {
      // The first backup is the file as it was before Zentrill ever changed it: never replaced.
      fs.copyFileSync(p.settings, p.backup);
      out(`   Backup saved to ${p.backup}`);
    } else {
      out(`   Backup kept from before the first installation: ${p.backup}`);
    }
    writeWhole(p.settings, text);
    out(`   Updated ${p.settings}`);
    changed = true;
  }

  const steps = [];
  if (changed) steps.push(['Restart any running Claude Code sessions for the hooks to take effect']);
  if (!env.ZENTRILL_NO_TUNNEL_HINT) {
    const port = env.ZENTRILL_PORT || '5775';
    steps.push(['Connect with an SSH reverse tunnel:', `     ssh -R ${port}:localhost:${port} your-server`]);
    steps.push(['Or add to ~/.ssh/config for automatic tunneling:', '     Host your-server',
      `         RemoteForward ${port} localhost:${port}`]);
  }
  out('');
  if (steps.length === 0) {
    out('Nothing changed: the hooks were installed already.');
  } else if (steps.length === 1) {
    out(`Next: ${steps[0][0].charAt(0).toLowerCase()}${steps[0][0].slice(1)}`);
  } else {
    out('Next steps:');
    steps.forEach(([first, ...rest], i) => {
      out(`  ${i + 1}. ${first}`);
      rest.forEach((line) => out(`  ${line}`));
    });
  }
}

function uninstall(home, out) {
  const p = paths(home);
  title(out, 'zentrill uninstaller');
  out('1. Removing hook scripts...');
  for (const name of SCRIPTS) {
    const file = path.join(p.hooksDir, name);
    if (fs.existsSync(file)) {
      fs.unlinkSync(file);
      out(`   Removed ${file}`);
    } else {
      out(`   Not found: ${file}`);
    }
  }

  out('');
  out('2. Cleaning Claude Code settings...');
  if (!fs.existsSync(p.settings)) {
    out('   No settings.json found, nothing to clean.');
    out('');
    out('Done.');
    return;
  }
  const settings = readSettings(p.settings);
  if (isEmptyHooks(settings.hooks)) {
    out('   No hooks in settings.json, nothing to clean.');
    out('');
    out('Done.');
    return;
  }
  let removed = 0;
  if (isPlainObject(settings.hooks)) {
    removed = removeOwn(settings.hooks);
    if (Object.keys(settings.hooks).length === 0) delete settings.hooks;
  }
  if (removed > 0) {
    writeWhole(p.settings, settingsText(settings));
    out(`   Cleaned ${p.settings}`);
  } else {
    out('   No Zentrill entries found in settings.json');
  }
  out('');
  out('Done! Restart any running Claude Code sessions for changes to take effect.');
}

function main(argv, env) {
  const out = (line) => process.stdout.write(`${line}\n`);
  if (argv.includes('--help') || argv.includes('-h')) {
    HELP.forEach((line) => out(line));
  } else if (argv.includes('--uninstall')) {
    uninstall(os.homedir(), out);
  } else {
    install(os.homedir(), __dirname, env, out);
  }
}

if (require.main === module) {
  try {
    main(process.argv.slice(2), process.env);
  } catch (err) {
    process.stderr.write(`Error: ${err && err.message}\n`);
    process.exitCode = 1;
  }
} else {
  module.exports = { scriptRef };
}
