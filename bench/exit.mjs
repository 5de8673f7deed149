// Exit benchmark: how long kelmo-relay takes from SIGTERM to the end of its process with N
// extensions connected, each bound to a saved profile of its own (HELLO answered with NAME).
//
//   node bench/exit.mjs [--counts=100,1000] [--runs=5] [--relay=PATH]
//
// Each run starts a fresh relay with a fresh data folder, connects the extensions, waits until
// every one has its NAME, then sends SIGTERM and times the process's end. It prints the median
// and the range over the runs for each N, and the ratio of the medians of the largest and the
// smallest N. It only reports.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const options = Object.fromEntries(process.argv.slice(2).map((arg) => {
  const [key, value = ''] = arg.replace(/^--/, '').split('=');
  return [key, value];
}));
const relayPath = options.relay || path.join(process.env.KELMO_BINARY_DIR || path.join(SOURCE_DIR, 'build'), 'src/relay/kelmo-relay');
const counts = (options.counts || '100,1000').split(',').map(Number);
const runs = Number(options.runs || 5);

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function statusAnswers(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let text = '';
    socket.on('connect', () => socket.write('GET /status HTTP/1.0\r\n\r\n'));
    socket.on('data', (chunk) => { text += chunk; });
    socket.on('error', () => resolve(false));
    socket.on('close', () => resolve(/^HTTP\/1\.[01] 200/.test(text)));
  });
}

async function until(check, what) {
  const end = Date.now() + 60000;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// One bound extension: resolves once the relay has answered its HELLO with NAME.
function extension(port, n) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin: 'chrome-extension://benchbenchbenchbench' });
    socket.on('error', reject);
    socket.on('open', () => socket.send(JSON.stringify({ action: 'HELLO', profileId: `bench-exit-${String(n).padStart(5, '0')}`, version: '2.0.0' })));
    socket.on('message', (data) => {
      if (JSON.parse(data).action === 'NAME') resolve(socket);
    });
  });
}

// Milliseconds from SIGTERM to the process's end, with `count` bound extensions.
async function oneExit(count) {
  const port = await freePort();
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelmo-bench-exit-'));
  const child = spawn(relayPath, [], {
    env: { ...process.env, KELMO_PORT: String(port), KELMO_DATA_DIR: dataDir },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((resolve) => child.on('exit', () => resolve(process.hrtime.bigint())));
  try {
    await until(() => statusAnswers(port), 'the relay');
    const sockets = [];
    for (let start = 0; start < count; start += 50) {
      const batch = [];
      for (let n = start; n < Math.min(count, start + 50); n++) batch.push(extension(port, n));
      sockets.push(...await Promise.all(batch));
    }
    for (const socket of sockets) socket.on('error', () => {});
    const signalled = process.hrtime.bigint();
    child.kill('SIGTERM');
    const ended = await exited;
    for (const socket of sockets) socket.terminate();
    return Number(ended - signalled) / 1e6;
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    fs.rmSync(dataDir, { recursive: true, force: true });
  }
}

const medians = new Map();
console.log(`relay ${relayPath}, ${runs} runs per count, load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
for (const count of counts) {
  const times = [];
  for (let run = 0; run < runs; run++) times.push(await oneExit(count));
  times.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  medians.set(count, median);
  console.log(`N=${count}: exit ${median.toFixed(1)} ms median (${times[0].toFixed(1)} to ${times[times.length - 1].toFixed(1)} ms)`);
}
if (counts.length > 1) {
  const smallest = Math.min(...counts);
  const largest = Math.max(...counts);
  console.log(`N=${largest} / N=${smallest}: ${(medians.get(largest) / medians.get(smallest)).toFixed(2)}x`);
}
