#!/usr/bin/env node
// Claude Code hook: posts one event to Zentrill's /notify.
// Usage: node notify-remote.js <event>   (hook input JSON on stdin)
// Whatever goes wrong, the hook ends with status 0 and prints nothing: Claude Code waits for it
// and must never be disturbed by it. The one exception is the deployer's own test event
// `installed`: a deployment must learn when its hooks cannot reach Zentrill, so that event ends
// with status 1 and one line on stderr saying why.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');

const TAG = '[notify]';
const IDLE_LIMIT_MS = 2000;
const PROMPT_LIMIT = 200;

let debugOn = false;

function debug(text) {
  if (!debugOn) return;
  // Synchronous on purpose: the line must be on disk before the process may end. A log that
  // cannot be written throws like any other error and ends the run quietly.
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

// ---- client configuration (kept identical in fetch-files.js; each script is installed alone) ----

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
    return fs.readFileSync(0, 'utf8');
  } catch (err) {
    if (err && err.code === 'EAGAIN') return null; // non-blocking stdin: read it as a stream
    return '';
  }
}

function readStdinStream() {
  return new Promise((resolve) => {
    const chunks = [];
    process.stdin.on('data', (c) => chunks.push(c));
    process.stdin.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    process.stdin.on('error', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// ---- message extraction ----

function str(v) {
  return typeof v === 'string' ? v : '';
}

function promptMessage(prompt) {
  const first = str(prompt).split('\n')[0].trim();
  if (first.length <= PROMPT_LIMIT) return first;
  let cut = first.slice(0, PROMPT_LIMIT);
  // Never end on half a surrogate pair: a lone surrogate makes the body invalid JSON for the server.
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut + '\u2026';
}

function questionMessage(input) {
  const qs = input && input.tool_input && input.tool_input.questions;
  if (!Array.isArray(qs) || qs.length === 0 || !qs[0]) return '';
  return str(qs[0].question);
}

// The text of one transcript line when it is an assistant entry with usable text, else null.
function assistantText(lineText) {
  let entry;
  try {
    entry = JSON.parse(lineText);
  } catch {
    return null;
  }
  const msg = entry && entry.message;
  if (!msg || msg.role !== 'assistant' || !Array.isArray(msg.content)) return null;
  for (let i = msg.content.length - 1; i >= 0; i--) {
    const block = msg.content[i];
    if (block && block.type === 'text' && typeof block.text === 'string' && block.text.trim() !== '') {
      return block.text.split('\n').slice(0, 5).join('\n');
    }
  }
  return null;
}

const NEEDLE_ROLE = Buffer.from('assistant');
const NEEDLE_TEXT = Buffer.from('text');
const NEEDLE_ESCAPE = Buffer.from('\\u');

// Byte offset of the first character that String.prototype.trim would keep (size when none).
function trimmedStart(fd, size, chunkSize) {
  const { StringDecoder } = require('string_decoder');
  const dec = new StringDecoder('utf8');
  let wsBytes = 0;
  for (let pos = 0; pos < size;) {
    const buf = Buffer.alloc(Math.min(chunkSize, size - pos));
    const n = fs.readSync(fd, buf, 0, buf.length, pos);
    if (n <= 0) break;
    pos += n;
    const text = dec.write(buf.subarray(0, n));
    const kept = text.trimStart();
    wsBytes += Buffer.byteLength(text.slice(0, text.length - kept.length));
    if (kept !== '') return wsBytes;
  }
  const rest = dec.end();
  return rest.trimStart() !== '' ? wsBytes : size;
}

// Byte offset just after the last character that String.prototype.trim would keep (0 when none).
function trimmedEnd(fd, size, chunkSize) {
  let end = size;
  const step = Math.max(chunkSize, 4); // more than one character's continuation bytes: progress
  while (end > 0) {
    const start = Math.max(0, end - step);
    const buf = Buffer.alloc(end - start);
    const n = fs.readSync(fd, buf, 0, buf.length, start);
    if (n !== buf.length) throw new Error('short read');
    // Decode from a character boundary; bytes skipped here are read again with the previous chunk.
    let b = 0;
    if (start > 0) while (b < 3 && b < buf.length && (buf[b] & 0xc0) === 0x80) b++;
    const text = buf.subarray(b).toString('utf8');
    const kept = text.trimEnd();
    if (kept !== '') return end - Buffer.byteLength(text.slice(kept.length));
    if (b === 0 && start === 0) return 0;
    end = start + b;
  }
  return 0;
}

// The first five lines of the last assistant text in a transcript (JSON lines), or ''.
// Walks the file from its end in chunks; the result equals trimming the whole text, splitting it
// at line feeds and walking the lines from the last, without reading a large file whole.
function lastAssistantMessage(file, chunkSize = 1 << 16) {
  if (typeof file !== 'string' || file === '') return '';
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK || 0));
  } catch {
    return '';
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) return '';
    const first = trimmedStart(fd, st.size, chunkSize);
    const last = first < st.size ? trimmedEnd(fd, st.size, chunkSize) : 0;
    if (last <= first) return '';

    const consider = (line) => {
      // An assistant entry with a text block spells "assistant" and "text" in its raw bytes, unless
      // it writes letters as \u escapes. Lines without them cannot match and are not parsed.
      if (line.indexOf(NEEDLE_ESCAPE) < 0 && (line.indexOf(NEEDLE_ROLE) < 0 || line.indexOf(NEEDLE_TEXT) < 0)) return null;
      return assistantText(line.toString('utf8'));
    };

    // One buffer for every chunk: fresh large buffers cost more in page faults than the reading.
    const buf = Buffer.allocUnsafe(Math.min(chunkSize, last - first));
    let pos = last;
    let carry = []; // copies of the pieces of the line that continues into later chunks, in file order
    while (pos > first) {
      const start = Math.max(first, pos - buf.length);
      const len = pos - start;
      if (fs.readSync(fd, buf, 0, len, start) !== len) return '';
      let end = len;
      for (let nl = buf.lastIndexOf(10, end - 1); nl >= 0; nl = end > 0 ? buf.lastIndexOf(10, end - 1) : -1) {
        const piece = buf.subarray(nl + 1, end);
        const line = carry.length ? Buffer.concat([piece, ...carry]) : piece;
        carry = [];
        const text = consider(line);
        if (text !== null) return text;
        end = nl;
      }
      if (end > 0) carry.unshift(Buffer.from(buf.subarray(0, end)));
      pos = start;
    }
    const text = consider(carry.length === 1 ? carry[0] : Buffer.concat(carry));
    return text === null ? '' : text;
  } catch {
    return '';
  } finally {
    try { fs.closeSync(fd); } catch { /* nothing to do */ }
  }
}

function extractMessage(event, stdinText) {
  let input;
  try {
    input = JSON.parse(stdinText);
  } catch {
    return '';
  }
  if (input === null || typeof input !== 'object') return '';
  switch (event) {
    case 'start': return promptMessage(input.prompt);
    case 'stop': return lastAssistantMessage(input.transcript_path);
    case 'question': return questionMessage(input);
    case 'installed': return str(input.message);
    default: return '';
  }
}

// ---- the terminal ----

// What the hook knows of the terminal it runs in, from its environment, so that a click on the
// notification can bring this session to the front. Only present values go; the program checks
// each one itself. undefined when there is nothing to tell.
const TERMINAL_ENV = [
  ['tmux', 'TMUX'],
  ['tmuxPane', 'TMUX_PANE'],
  ['windowId', 'WINDOWID'],
  ['kittyWindowId', 'KITTY_WINDOW_ID'],
  ['kittyListenOn', 'KITTY_LISTEN_ON'],
  ['weztermPane', 'WEZTERM_PANE'],
  ['termProgram', 'TERM_PROGRAM'],
];

function terminalInfo(env, host) {
  const out = {};
  let any = false;
  for (const [key, name] of TERMINAL_ENV) {
    const v = env[name];
    if (typeof v === 'string' && v !== '') {
      out[key] = v;
      any = true;
    }
  }
  if (!any) return undefined;
  // A tunnelled event arrives from loopback too: the name tells the program whether it is this machine.
  out.host = host;
  return out;
}

// ---- sending ----

// The server reads at most this much of a body, and refuses an object that the limit cuts short.
const BODY_LIMIT = 1 << 20;

// The request body. A message that would make it longer than the server reads is cut at a
// character boundary and ends with "…", so the event still arrives; any other goes as it is.
function notifyBody(event, project, message, terminal) {
  const encode = (m) => JSON.stringify({ event_name: event, project, message: m, terminal });
  const whole = encode(message);
  if (Buffer.byteLength(whole) <= BODY_LIMIT) return whole;
  // Keep characters while their bytes in the body, as JSON.stringify writes them, still fit.
  const budget = BODY_LIMIT - Buffer.byteLength(encode('\u2026'));
  let used = 0;
  let i = 0;
  while (i < message.length) {
    const c = message.charCodeAt(i);
    const d = message.charCodeAt(i + 1);
    let units = 1;
    let cost;
    if (c === 0x22 || c === 0x5c || c === 0x08 || c === 0x09 || c === 0x0a || c === 0x0c || c === 0x0d) cost = 2;
    else if (c < 0x20) cost = 6; // \u00XX
    else if (c < 0x80) cost = 1;
    else if (c < 0x800) cost = 2;
    else if (c >= 0xd800 && c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff) { cost = 4; units = 2; } // a pair is one character
    else if (c >= 0xd800 && c <= 0xdfff) cost = 6; // a lone surrogate is written as \uDXXX
    else cost = 3;
    if (used + cost > budget) break;
    used += cost;
    i += units;
  }
  return encode(message.slice(0, i) + '\u2026');
}

// What the server's refusal means, for the one line a failed test event prints.
const STATUS_HINTS = {
  401: 'the access token does not match',
  403: 'this address is not allowed',
};

// The server's own reason in a refusal's JSON answer ({"error": "..."}), or ''.
function refusalReason(text) {
  try {
    const v = JSON.parse(text);
    return v && typeof v.error === 'string' ? v.error.slice(0, 200) : '';
  } catch {
    return '';
  }
}

// Why a request failed, as one line; '' when the server accepted the event.
function failureText(outcome, where) {
  if (outcome.status !== undefined) {
    if (outcome.status >= 200 && outcome.status < 300) return '';
    const hint = outcome.reason || STATUS_HINTS[outcome.status];
    return `server answered ${outcome.status}` + (hint ? ` (${hint})` : '');
  }
  if (outcome.timeout) return `timed out after ${IDLE_LIMIT_MS} ms waiting for ${where}`;
  const err = outcome.error || {};
  if (err.code === 'ECONNREFUSED') return `connection refused by ${where}`;
  // What a tunnel does when nothing answers at its far end.
  if (err.code === 'ECONNRESET') return `${where} closed the connection without answering`;
  return `cannot reach ${where}: ${String(err.message || err).split('\n')[0]}`;
}

// Resolves to { status } on an answer, { timeout: true } or { error } otherwise; never rejects.
function send(settings, event, message) {
  const http = require('http');
  const body = notifyBody(event, settings.project, message, terminalInfo(process.env, os.hostname()));
  const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
  if (settings.token) headers.ZENTRILL_TOKEN = settings.token;
  return new Promise((resolve) => {
    const req = http.request({
      host: settings.address,
      port: settings.port,
      path: '/notify',
      method: 'POST',
      headers,
      agent: false, // no keep-alive: the process ends as soon as the answer is read
      timeout: IDLE_LIMIT_MS,
    }, (res) => {
      debug(`${event}: ${res.statusCode}`);
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { if (text.length < 4096) text += chunk; });
      const done = () => resolve({ status: res.statusCode, reason: refusalReason(text) });
      res.on('error', done);
      res.on('end', done);
    });
    req.on('timeout', () => {
      debug(`${event} timeout`);
      resolve({ timeout: true }); // first: the teardown below reports an error as well
      req.destroy();
    });
    req.on('error', (err) => {
      debug(`${event} error: ${err.message}`);
      resolve({ error: err });
    });
    req.end(body);
  });
}

// The test event's failure: one line on stderr, status 1. Written synchronously so that the
// line is out before the process ends.
function reportTestFailure(text) {
  try {
    fs.writeSync(2, `${text.replace(/[\r\n]+/g, ' ')}\n`);
  } catch { /* nothing more to do */ }
  process.exit(1);
}

const TEST_EVENT = 'installed';

async function main() {
  const settings = effectiveSettings(process.env, readConfigFile(os.homedir()), 'unknown');
  debugOn = settings.debug;
  const event = process.argv[2] || 'unknown';
  try {
    let input = readStdin();
    if (input === null) input = await readStdinStream();
    const message = extractMessage(event, input);
    debug(`sending ${event} to ${settings.address}:${settings.port}`);
    const outcome = await send(settings, event, message);
    const failure = failureText(outcome, `${settings.address}:${settings.port}`);
    if (failure && event === TEST_EVENT) reportTestFailure(failure);
  } catch (err) {
    debug(`main error: ${err && err.message}`);
    if (event === TEST_EVENT) reportTestFailure(`hook error: ${err && err.message}`);
  }
}

if (require.main === module) {
  const testEvent = process.argv[2] === TEST_EVENT;
  const onStray = (err) => (testEvent ? reportTestFailure(`hook error: ${err && err.message}`) : quietExit(err));
  process.on('uncaughtException', onStray);
  process.on('unhandledRejection', onStray);
  main().catch(onStray);
} else {
  module.exports = {
    parseConfig, effectiveSettings, promptMessage, extractMessage, lastAssistantMessage, notifyBody, BODY_LIMIT,
    failureText, terminalInfo,
  };
}
