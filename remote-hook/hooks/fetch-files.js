#!/usr/bin/env node
// Claude Code UserPromptSubmit hook: fetches files that the prompt names but that do not exist on
// this machine from Zentrill's /file, saves them in <tmp>/zentrill-files and tells Claude Code
// where the copies are. Prints nothing, or exactly one JSON line; always ends with status 0.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const TAG = '[fetch]';
const IDLE_LIMIT_MS = 10000;

let debugOn = false;

function debug(text) {
  if (!debugOn) return;
  // Synchronous on purpose; a log that cannot be written ends the run quietly like any error.
  fs.appendFileSync(path.join(os.homedir(), 'zentrill_hooks.log'),
    `[${new Date().toISOString()}] ${TAG} ${text}\n`, { mode: 0o600 });
}

// Ends the process at once, status 0, nothing printed; the error goes to the debug log if it can.
function quietExit(err) {
  try {
    debug(`main error: ${err && err.message}`);
  } catch { /* the log is what failed */ }
  process.exit(0);
}

// ---- client configuration (kept identical in notify-remote.js; each script is installed alone) ----

function parseConfig(text) {
  const cfg = {};
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line[0] === '#') continue;
    const eq = line.indexOf('=');
    if (eq < 1) continue;
    cfg[line.slice(0, eq).trim()] = line.slice(eq + 1).trim();
  }
  return cfg;
}

function readConfigFile(home) {
  try {
    return parseConfig(fs.readFileSync(path.join(home, '.zentrill.config'), 'utf8'));
  } catch {
    return {};
  }
}

function pick(env, envKey, file, fileKey) {
  const e = env[envKey];
  if (e !== undefined && e !== '') return e;
  const f = Object.prototype.hasOwnProperty.call(file, fileKey) ? file[fileKey] : undefined;
  if (f !== undefined && f !== '') return f;
  return undefined;
}

function effectiveSettings(env, file, defaultProject) {
  const portText = pick(env, 'ZENTRILL_PORT', file, 'PORT');
  const port = portText === undefined ? NaN : parseInt(portText, 10);
  const debugText = pick(env, 'ZENTRILL_DEBUG', file, 'DEBUG');
  const dir = env.CLAUDE_PROJECT_DIR;
  const project = dir ? path.basename(dir) : '';
  return {
    address: pick(env, 'ZENTRILL_ADDRESS', file, 'ADDRESS') || '127.0.0.1',
    port: Number.isNaN(port) || port === 0 ? 5775 : port,
    token: pick(env, 'ZENTRILL_TOKEN', file, 'TOKEN') || '',
    // 1, true, yes or on, in any case (and with blanks around).
    debug: debugText !== undefined && ['1', 'true', 'yes', 'on'].includes(debugText.trim().toLowerCase()),
    project: project || defaultProject,
  };
}

function readStdin() {
  try {
    return Promise.resolve(fs.readFileSync(0, 'utf8'));
  } catch (err) {
    if (!err || err.code !== 'EAGAIN') return Promise.resolve('');
  }
  // Non-blocking stdin: read it as a stream.
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// ---- candidate paths ----

// A path character is anything but white space, quotes, parentheses and angle brackets.
const P = `[^\\s"'()<>]`;
const SHAPE_A = `~/${P}+`;
const SHAPE_B = `/[A-Za-z]${P}*/${P}*\\.[A-Za-z0-9]+`;
const SHAPE_C = `[A-Za-z]:[/\\\\]${P}*[/\\\\]${P}*\\.[A-Za-z0-9]+`;

// Greedy quantifiers give the longest match at each starting point: the last "." that is followed
// by a letter or digit ends the match, and no later end exists.
function scan(re, text) {
  const found = [];
  re.lastIndex = 0;
  for (let m = re.exec(text); m !== null; m = re.exec(text)) found.push(m[0]);
  return found;
}

function findCandidates(prompt) {
  const all = scan(new RegExp(`${SHAPE_A}|${SHAPE_B}`, 'g'), prompt)
    .concat(scan(new RegExp(SHAPE_C, 'g'), prompt));
  return [...new Set(all)];
}

// ---- local names ----

function exists(p) {
  try {
    fs.lstatSync(p); // a dangling link counts: writing through it would land elsewhere
    return true;
  } catch {
    return false;
  }
}

function splitName(name) {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? [name, ''] : [name.slice(0, dot), name.slice(dot)];
}

// Yields notes.txt, notes_1.txt, notes_2.txt, ... skipping names taken in dir.
function* localNames(dir, name) {
  const [stem, ext] = splitName(name);
  for (let i = 0; ; i++) {
    const candidate = path.join(dir, i === 0 ? name : `${stem}_${i}${ext}`);
    if (!exists(candidate)) yield candidate;
  }
}

function chooseLocalName(dir, name) {
  return localNames(dir, name).next().value;
}

// Writes data under the first free name; never follows a link and never replaces a file that a
// concurrent run has just made.
function writeNew(dir, name, data) {
  for (const candidate of localNames(dir, name)) {
    try {
      fs.writeFileSync(candidate, data, { flag: 'wx' });
      return candidate;
    } catch (err) {
      if (!err || err.code !== 'EEXIST') throw err;
    }
  }
  return null; // not reached
}

// The fetched-files folder, made private to this user; null when a folder of that name belongs
// to someone else or is a link, since its files could then be swapped under Claude Code.
function filesDir() {
  const dir = path.join(os.tmpdir(), 'zentrill-files');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const st = fs.lstatSync(dir);
  if (!st.isDirectory()) return null;
  if (typeof process.getuid === 'function' && st.uid !== process.getuid()) return null;
  return dir;
}

// ---- fetching ----

function fetchFile(settings, filePath) {
  const http = require('http');
  const query = new URLSearchParams({ path: filePath });
  if (settings.project) query.set('project', settings.project);
  const headers = {};
  if (settings.token) headers.ZENTRILL_TOKEN = settings.token;
  return new Promise((resolve) => {
    let done = false;
    const finish = (v) => {
      if (!done) {
        done = true;
        resolve(v);
      }
    };
    const req = http.request({
      host: settings.address,
      port: settings.port,
      path: `/file?${query}`,
      method: 'GET',
      headers,
      agent: false,
      timeout: IDLE_LIMIT_MS,
    }, (res) => {
      if (res.statusCode !== 200) {
        res.on('error', () => finish(null));
        res.on('end', () => finish(null));
        res.resume();
        return;
      }
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', () => finish(null));
      res.on('aborted', () => finish(null));
      res.on('end', () => finish(res.complete ? Buffer.concat(chunks) : null));
    });
    req.on('timeout', () => {
      req.destroy(new Error('timeout'));
      finish(null);
    });
    req.on('error', () => finish(null));
    req.end();
  });
}

function contextLine(mappings) {
  const context = [
    "Files referenced in the prompt have been fetched from the user's local machine:",
    ...mappings,
    'Use the paths on the right side (->) to access these files.',
  ].join('\n');
  return JSON.stringify({
    hookSpecificOutput: { hookEventName: 'UserPromptSubmit', additionalContext: context },
  });
}

async function main() {
  const settings = effectiveSettings(process.env, readConfigFile(os.homedir()), '');
  debugOn = settings.debug;
  try {
    debug('Hook invoked');
    const stdinText = await readStdin();
    debug(`Stdin: ${stdinText.slice(0, 500)}`);
    let input;
    try {
      input = JSON.parse(stdinText);
    } catch (err) {
      debug(`JSON parse error: ${err.message}`);
      return;
    }
    const prompt = input !== null && typeof input === 'object' ? input.prompt : undefined;
    if (typeof prompt !== 'string' || prompt === '') {
      debug('No prompt field, exiting');
      return;
    }
    debug(`Prompt (truncated): ${prompt.slice(0, 200)}`);
    const candidates = findCandidates(prompt);
    debug(`Found ${candidates.length} local paths: ${JSON.stringify(candidates)}`);
    if (candidates.length === 0) return;

    const dir = filesDir();
    if (dir === null) {
      debug(`${path.join(os.tmpdir(), 'zentrill-files')} is not a folder of this user, exiting`);
      return;
    }
    const mappings = [];
    for (const candidate of candidates) {
      if (fs.existsSync(candidate)) {
        debug(`Skipping ${candidate} (exists locally)`);
        continue;
      }
      const name = path.basename(candidate);
      debug(`Fetching ${candidate} -> ${chooseLocalName(dir, name)}`);
      const body = await fetchFile(settings, candidate);
      if (body === null) {
        debug(`Fetch FAILED: ${candidate}`);
        continue;
      }
      const local = writeNew(dir, name, body);
      debug(`Fetched OK: ${candidate}`);
      mappings.push(`- ${candidate} -> ${local}`);
    }
    debug(`Successful mappings: ${mappings.length}`);
    if (mappings.length === 0) return;
    const line = contextLine(mappings);
    debug(`Output: ${line}`);
    process.stdout.write(`${line}\n`);
  } catch (err) {
    debug(`main error: ${err && err.message}`);
  }
}

if (require.main === module) {
  process.on('uncaughtException', quietExit);
  process.on('unhandledRejection', quietExit);
  main().catch(quietExit);
} else {
  module.exports = { parseConfig, effectiveSettings, findCandidates, chooseLocalName, contextLine };
}
