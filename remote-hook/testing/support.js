'use strict';
// Shared helpers for the hook tests: scratch folders, running a script as Claude Code does, and a
// loopback HTTP server that records what the hooks send.

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const ROOT = path.resolve(__dirname, '..');
const NOTIFY = path.join(ROOT, 'hooks', 'notify-remote.js');
const FETCH = path.join(ROOT, 'hooks', 'fetch-files.js');
const INSTALL = path.join(ROOT, 'install.js');

// A scratch folder with home/ and tmp/; removed by cleanup().
function scratch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentrill-hooktest-'));
  const home = path.join(dir, 'home');
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(home);
  fs.mkdirSync(tmp);
  return { dir, home, tmp, cleanup: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Runs `node script args` with stdin text and an environment made only of PATH, HOME, TMPDIR and
// `env` (so the caller's ZENTRILL_* never leak in). Resolves to { code, stdout, stderr }.
function run(script, args, { home, tmp, env = {}, input = '', cwd } = {}) {
  const fullEnv = { PATH: process.env.PATH, HOME: home, TMPDIR: tmp || os.tmpdir(), ...env };
  return spawnAsync(process.execPath, [script, ...args], { env: fullEnv, cwd: cwd || home, input });
}

// Runs a program without blocking this process's own servers.
function spawnAsync(program, args, { env, cwd, input = '' }) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    const err = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => err.push(c));
    child.on('error', reject);
    child.on('close', (code, signal) => resolve({
      code, signal, stdout: Buffer.concat(out).toString('utf8'), stderr: Buffer.concat(err).toString('utf8'),
    }));
    child.stdin.on('error', () => {}); // a script may end before reading all of it
    child.stdin.end(input);
  });
}

// Loopback HTTP server. `handler(req, body, res)` answers; requests are recorded in `requests`
// as { method, url, headers, body } (body a Buffer).
async function recorder(handler = (req, body, res) => res.end('{"status":"ok"}\n')) {
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      handler(req, body, res);
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    requests,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

// A listener that accepts connections and never says anything.
async function silentListener() {
  const net = require('net');
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    connections: () => sockets.size,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

// A loopback port that nothing listens on (bound, then released).
async function closedPort() {
  const net = require('net');
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function readLog(home) {
  try {
    return fs.readFileSync(path.join(home, 'zentrill_hooks.log'), 'utf8');
  } catch {
    return '';
  }
}

// The texts of the debug log's lines, without the time stamp.
function logTexts(home) {
  return readLog(home).split('\n').filter(Boolean).map((l) => l.replace(/^\[[^\]]*\] /, ''));
}

// Status of GET /health on a loopback port; 0 when nothing answers within a second.
function health(port) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/health', agent: false, timeout: 1000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(0));
  });
}

module.exports = {
  ROOT, NOTIFY, FETCH, INSTALL, scratch, run, spawnAsync, recorder, silentListener, closedPort, health, readLog, logTexts,
};
