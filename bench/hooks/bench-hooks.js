#!/usr/bin/env node
// Wall time of `node notify-remote.js stop` against a running zentrill -no-tray, for a small and a
// 200 MB transcript, beside bare Node.js start-up (`node -e ''`) measured in the same run.
//
//   node bench/hooks/bench-hooks.js [--runs N] [--binary build/zentrill] [--mb 200]
//
// Prints medians and spreads; never passes or fails. Targets: the small case (also with the terminal
// object a hook inside tmux sends) within 1.3x of bare start-up, the 200 MB case under 300 ms.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const REPO = path.resolve(__dirname, '..', '..');
const NOTIFY = path.join(REPO, 'remote-hook', 'hooks', 'notify-remote.js');
const { closedPort: freePort, health } = require(path.join(REPO, 'remote-hook', 'testing', 'support.js'));

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const RUNS = Number(option('--runs', '20'));
const BINARY = path.resolve(option('--binary', path.join(REPO, 'build', 'zentrill')));
const BIG_MB = Number(option('--mb', '200'));

const entry = (role, content) => JSON.stringify({ type: role, message: { role, content } });
const text = (t) => ({ type: 'text', text: t });
const toolUse = (i) => ({ type: 'tool_use', id: `toolu_${i}`, name: 'Bash', input: { command: `grep -rn pattern src/${i}` } });
const toolResult = (i, size) => ({ type: 'tool_result', tool_use_id: `toolu_${i}`, content: 'r'.repeat(size) });

// A transcript of about `bytes` bytes: rounds of prompt, tool calls with large results and
// assistant answers, ending like a real stop: an answer followed by one more tool call.
function writeTranscript(file, bytes, { answers = true } = {}) {
  const fd = fs.openSync(file, 'w');
  let written = 0;
  let i = 0;
  while (written < bytes) {
    const block = [
      entry('user', [text(`please look at module ${i}`)]),
      entry('assistant', answers ? [text('Let me look.'), toolUse(i)] : [toolUse(i)]),
      entry('user', [toolResult(i, 6000 + (i % 7) * 1000)]),
      answers ? entry('assistant', [text(`Module ${i} is fine.\nDetails follow.\nOne\nTwo\nThree\nFour`)])
        : entry('assistant', [toolUse(`${i}b`)]),
    ].join('\n') + '\n';
    written += fs.writeSync(fd, block);
    i++;
  }
  if (answers) fs.writeSync(fd, `${entry('assistant', [text('All done.\nThe tests pass.'), toolUse(i)])}\n`);
  fs.writeSync(fd, `${entry('assistant', [toolUse(i + 1)])}\n`);
  fs.closeSync(fd);
  return fs.statSync(file).size;
}

async function startServer(dir, home) {
  const port = await freePort();
  const config = path.join(dir, 'config.json');
  fs.writeFileSync(config, JSON.stringify({
    port, soundsEnabled: false, notificationsEnabled: false, whitelistEnabled: true,
    whitelistIPs: ['127.0.0.1', '::1'], localhostOnly: true, projectSettings: [],
    // At least one pack, or the file does not count as a current configuration and defaults apply.
    activePackId: 'quiet', soundPacks: [{ id: 'quiet', name: 'Quiet', mappings: [] }],
  }));
  const child = spawn(BINARY, ['-no-tray', '-port', String(port), '-config', config], {
    env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: path.join(dir, 'xdg') }, stdio: 'ignore',
  });
  const deadline = Date.now() + 15000;
  while ((await health(port)) !== 200) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`${BINARY} did not answer /health on port ${port}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, child };
}

// Wall time in ms of one process run, from spawn to exit.
function timeRun(args, input, env) {
  const start = process.hrtime.bigint();
  const r = spawnSync(process.execPath, args, { input, env, stdio: ['pipe', 'ignore', 'ignore'] });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (r.status !== 0) throw new Error(`${args.join(' ')} exited with ${r.status}`);
  return ms;
}

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { median: q(0.5), min: s[0], p90: q(0.9) };
}

function row(label, st, extra = '') {
  const f = (v) => v.toFixed(1).padStart(7);
  console.log(`${label.padEnd(34)} ${f(st.median)} ${f(st.min)} ${f(st.p90)}  ${extra}`);
}

async function main() {
  if (!fs.existsSync(BINARY)) {
    console.error(`${BINARY} not found: build it with cmake --build build --target zentrill`);
    process.exit(1);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentrill-bench-hooks-'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(home);
  let server;
  try {
    const small = path.join(dir, 'small.jsonl');
    const big = path.join(dir, 'big.jsonl');
    const smallSize = writeTranscript(small, 20 * 1024);
    const bigSize = writeTranscript(big, BIG_MB * 1024 * 1024);
    // Worst case: no assistant text anywhere, so the walk goes back to the first line.
    const none = path.join(dir, 'none.jsonl');
    writeTranscript(none, BIG_MB * 1024 * 1024, { answers: false });
    server = await startServer(dir, home);

    const env = { PATH: process.env.PATH, HOME: home, ZENTRILL_PORT: String(server.port) };
    // The same hook inside tmux in an X11 terminal: the terminal object goes along.
    const termEnv = {
      ...env, TMUX: '/tmp/tmux-0/default,4242,0', TMUX_PANE: '%3', WINDOWID: '4194317', TERM_PROGRAM: 'tmux',
    };
    const cases = {
      bare: () => timeRun(['-e', ''], '', env),
      small: () => timeRun([NOTIFY, 'stop'], JSON.stringify({ transcript_path: small }), env),
      terminal: () => timeRun([NOTIFY, 'stop'], JSON.stringify({ transcript_path: small }), termEnv),
      big: () => timeRun([NOTIFY, 'stop'], JSON.stringify({ transcript_path: big }), env),
      none: () => timeRun([NOTIFY, 'stop'], JSON.stringify({ transcript_path: none }), env),
    };
    for (const run of Object.values(cases)) run(); // warm the page cache and the server
    const samples = { bare: [], small: [], terminal: [], big: [], none: [] };
    for (let i = 0; i < RUNS; i++) {
      for (const [name, run] of Object.entries(cases)) samples[name].push(run());
    }

    // The transcript reader alone, in this process, beside reading the whole file as text.
    const { lastAssistantMessage } = require(NOTIFY);
    const inProcess = [];
    const whole = [];
    for (let i = 0; i < 5; i++) {
      let t = process.hrtime.bigint();
      lastAssistantMessage(big);
      inProcess.push(Number(process.hrtime.bigint() - t) / 1e6);
      t = process.hrtime.bigint();
      fs.readFileSync(big, 'utf8').trim().split('\n');
      whole.push(Number(process.hrtime.bigint() - t) / 1e6);
    }

    const st = {
      bare: stats(samples.bare), small: stats(samples.small), terminal: stats(samples.terminal), big: stats(samples.big),
      none: stats(samples.none),
    };
    console.log(`node ${process.version}, ${os.cpus().length} CPUs, ${RUNS} runs each (interleaved), server ${path.relative(REPO, BINARY)} on 127.0.0.1:${server.port}`);
    console.log(`transcripts: small ${(smallSize / 1024).toFixed(1)} KiB, big ${(bigSize / 1048576).toFixed(1)} MiB`);
    console.log(`${'wall time, ms'.padEnd(34)} ${'median'.padStart(7)} ${'min'.padStart(7)} ${'p90'.padStart(7)}`);
    row("node -e ''", st.bare);
    row('notify-remote.js stop, small', st.small, `ratio to bare ${(st.small.median / st.bare.median).toFixed(2)}x (target <= 1.30x)`);
    row('... small, with the terminal object', st.terminal, `ratio to bare ${(st.terminal.median / st.bare.median).toFixed(2)}x (target <= 1.30x)`);
    row(`notify-remote.js stop, ${BIG_MB} MB`, st.big, `target < 300 ms`);
    row(`... ${BIG_MB} MB, no assistant text`, st.none, 'worst case: the walk reaches the first line');
    row(`reader alone, ${BIG_MB} MB, in process`, stats(inProcess));
    row(`whole-file read+split, ${BIG_MB} MB`, stats(whole), '(for contrast; not used)');
  } finally {
    if (server) {
      server.child.kill('SIGTERM');
      await new Promise((r) => (server.child.exitCode !== null ? r() : server.child.on('exit', r)));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
