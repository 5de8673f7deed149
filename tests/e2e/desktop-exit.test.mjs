// The real desktop program's exit with extensions connected: through the tray's "Cerrar Kelmo"
// and through the signals that end a program, also while it is still starting. The
// single-instance lock goes last, so a start that finds it gone also finds the port free and
// profiles.json written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, watch } from 'node:fs';
import { connect } from 'node:net';
import { constants } from 'node:os';
import { dirname, join } from 'node:path';
import WebSocket from 'ws';
import {
  freePort, serves, skipWithoutDesktop, startDesktop, waitFor, waitForTrayItem,
} from './lib/desktop.mjs';

// A bound extension of the test: resolves once the relay has answered its HELLO with NAME.
function extension(port, profileId) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin: 'chrome-extension://abcdefghijklmnop' });
    socket.on('error', reject);
    socket.on('open', () => socket.send(JSON.stringify({ action: 'HELLO', profileId, version: '2.0.0' })));
    socket.on('message', (data) => {
      if (JSON.parse(data).action !== 'NAME') return;
      socket.off('error', reject);
      socket.on('error', () => {});  // the relay's exit cuts it
      resolve(socket);
    });
  });
}

async function connectExtensions(port, count) {
  const sockets = [];
  for (let start = 0; start < count; start += 50) {
    const batch = [];
    for (let n = start; n < Math.min(count, start + 50); n++) batch.push(extension(port, `perfil-salida-${String(n).padStart(4, '0')}`));
    sockets.push(...await Promise.all(batch));
  }
  return sockets;
}

// The single-instance lock and socket, wherever the program keeps them (the temporary folder
// or the runtime folder).
function instanceFiles(desktop) {
  const lock = [];
  const socket = [];
  for (const folder of [desktop.folders.tmp, desktop.folders.run]) {
    for (const name of readdirSync(folder)) {
      if (/-sim-.*\.lock$/.test(name)) lock.push(join(folder, name));
      if (/-siw-/.test(name)) socket.push(join(folder, name));
    }
  }
  return { lock, socket };
}

// True when a connection to the port is refused (nothing listens), false when it is taken.
function refuses(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.on('connect', () => { socket.destroy(); resolve(false); });
    socket.on('error', (error) => resolve(error.code === 'ECONNREFUSED'));
  });
}

function profilesFile(desktop) {
  return join(desktop.folders.data, 'profiles.json');
}

// Every profile of the file is one of `ids`, with its `since` from `from` on (and up to `to`).
function assertAllSince(text, ids, from, to = Infinity) {
  const profiles = JSON.parse(text);
  assert.deepEqual(profiles.map((p) => p.id).sort(), [...ids].sort());
  for (const p of profiles) assert.ok(p.since >= from && p.since <= to, `${p.id}: since ${p.since} not in [${from}, ${to}]`);
}

test('"Cerrar Kelmo" with many extensions: when the lock goes, the port is free and profiles.json final, and a start made then serves', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const first = await desktop.startKelmo({ port });
    await waitForTrayItem(desktop);
    const sockets = await connectExtensions(port, 300);
    const ids = JSON.parse(readFileSync(profilesFile(desktop), 'utf8')).map((p) => p.id);
    assert.equal(ids.length, 300);
    const { lock } = instanceFiles(desktop);
    assert.equal(lock.length, 1, 'one lock file');

    // At the lock's removal, the conditions are read before anything else can change them.
    let atRemoval;
    const removed = new Promise((resolve) => {
      const watcher = watch(dirname(lock[0]), () => {
        if (atRemoval || existsSync(lock[0])) return;
        atRemoval = { file: readFileSync(profilesFile(desktop), 'utf8') };
        watcher.close();
        resolve();
      });
    });
    const quitAt = Date.now();
    await desktop.panel('click', { label: 'Cerrar Kelmo' });
    await removed;
    atRemoval.refuses = await refuses(port);
    const next = await desktop.startKelmo({ port });

    assert.equal(atRemoval.refuses, true, 'the port refuses connections once the lock is gone');
    assertAllSince(atRemoval.file, ids, quitAt);
    assert.equal((await first.exited).code, 0);
    assert.equal(readFileSync(profilesFile(desktop), 'utf8'), atRemoval.file, 'profiles.json was final');
    await waitFor(() => serves(port), { what: 'the next start serving' });
    assert.equal(next.child.exitCode, null, 'the next start runs (it did not hand over)');
    for (const socket of sockets) socket.terminate();
  } finally {
    await desktop.close();
  }
});

test('SIGTERM, SIGINT and SIGHUP end the program as "Cerrar Kelmo" does, and the next start serves', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    let kelmo = await desktop.startKelmo({ port });
    let registered = 1;
    await waitForTrayItem(desktop);
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      await waitFor(() => serves(port), { what: `the relay serving before ${signal}` });
      const sockets = await connectExtensions(port, 20);
      const ids = JSON.parse(readFileSync(profilesFile(desktop), 'utf8')).map((p) => p.id);
      assert.equal(ids.length, 20);

      const signalled = Date.now();
      kelmo.child.kill(signal);
      const outcome = await kelmo.exited;
      const ended = Date.now();
      assert.deepEqual(outcome, { code: 0, signal: null }, signal);
      assertAllSince(readFileSync(profilesFile(desktop), 'utf8'), ids, signalled, ended);
      assert.deepEqual(instanceFiles(desktop), { lock: [], socket: [] }, `${signal}: no lock or socket left`);
      for (const socket of sockets) socket.terminate();

      kelmo = await desktop.startKelmo({ port });
      registered += 1;
      await waitFor(() => desktop.events.filter((e) => e.event === 'registered').length === registered, { what: `the tray item of the start after ${signal}` });
    }
    await waitFor(() => serves(port), { what: 'the last start serving' });
    assert.equal(kelmo.child.exitCode, null);
  } finally {
    await desktop.close();
  }
});

// The process's thread count and the signals it catches and ignores, from /proc; null once
// it is gone.
function signalState(pid) {
  let status;
  try {
    status = readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
  const field = (name) => new RegExp(`^${name}:\\s*(\\S+)`, 'm').exec(status)[1];
  const set = (name) => BigInt(`0x${field(name)}`);
  const has = (mask, signal) => (mask & (1n << BigInt(constants.signals[signal] - 1))) !== 0n;
  const caught = set('SigCgt');
  const ignored = set('SigIgn');
  return {
    threads: Number(field('Threads')),
    catches: (signal) => has(caught, signal),
    ignores: (signal) => has(ignored, signal),
  };
}

// Moments of a start at which SIGTERM lands: points of its progress, and delays after its
// handler shows, which land wherever a loaded machine has got to by then. The configuration is
// built on a thread of its own, so a second thread means the start-up work has begun; the
// lock file comes before any window.
const EARLY_MOMENTS = [
  { moment: 'as soon as the handler shows', ready: (state) => state.catches('SIGTERM') },
  { moment: 'once the start-up work runs on a second thread', ready: (state) => state.threads > 1 },
  { moment: 'once the lock file exists', ready: (state, desktop) => instanceFiles(desktop).lock.length > 0 },
  ...[150, 400, 1000].map((delay) => ({
    moment: `${delay} ms after the handler shows`, ready: (state) => state.catches('SIGTERM'), delay,
  })),
];

test('SIGTERM in the first moments of a start ends it with 0 and no lock left, and the next start serves', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    for (const { moment, ready, delay = 0 } of EARLY_MOMENTS) {
      const kelmo = await desktop.startKelmo({ port });
      // The state at the moment, or null when the process ended before it.
      const state = await waitFor(() => {
        const now = signalState(kelmo.child.pid);
        if (!now || kelmo.child.exitCode !== null) return { gone: true };
        return ready(now, desktop) && now;
      }, { interval: 1, what: `the moment "${moment}"` });
      const handled = !state.gone && state.catches('SIGTERM');
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      kelmo.child.kill('SIGTERM');
      const outcome = await kelmo.exited;
      assert.deepEqual({ handled, outcome, left: instanceFiles(desktop) },
        { handled: true, outcome: { code: 0, signal: null }, left: { lock: [], socket: [] } }, moment);

      const next = await desktop.startKelmo({ port });
      await waitFor(() => serves(port), { what: `the start after SIGTERM ${moment} serving`, timeout: 30000 });
      next.child.kill('SIGTERM');
      assert.deepEqual(await next.exited, { code: 0, signal: null }, `the start after SIGTERM ${moment}`);
    }
  } finally {
    await desktop.close();
  }
});

test('A quit signal ignored when the program starts (nohup) stays ignored; the others still quit', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port, wrapper: ['nohup'] });
    await waitFor(() => serves(port), { what: 'the relay serving', timeout: 30000 });
    const state = signalState(kelmo.child.pid);
    assert.deepEqual(
      { ignoresHup: state.ignores('SIGHUP'), catchesHup: state.catches('SIGHUP'), catchesTerm: state.catches('SIGTERM'), catchesInt: state.catches('SIGINT') },
      { ignoresHup: true, catchesHup: false, catchesTerm: true, catchesInt: true });
    kelmo.child.kill('SIGTERM');
    assert.deepEqual(await kelmo.exited, { code: 0, signal: null });
    assert.deepEqual(instanceFiles(desktop), { lock: [], socket: [] });
  } finally {
    await desktop.close();
  }
});
