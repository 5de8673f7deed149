// One running instance of the real desktop program per user.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import {
  KELMO, freePort, kelmoWindows, serves, skipWithoutDesktop, startDesktop, visibleWindow, waitFor,
  waitForTrayItem,
} from './lib/desktop.mjs';

const MiB = 1 << 20;

function socketPath(desktop) {
  return join(desktop.folders.run, `com.quendral.kelmo-siw-${process.getuid()}`);
}

// Writes `data` to the running instance's hand-over socket, as the same user, until it closes.
function send(desktop, data) {
  return new Promise((resolve) => {
    const peer = connect(socketPath(desktop), () => peer.end(data));
    peer.on('error', resolve);
    peer.on('close', resolve);
    peer.resume();
  });
}

// One desktop with a first start that has made its tray item; the desktop is closed afterwards.
async function withFirst(body) {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const first = await desktop.startKelmo({ port });
    await waitForTrayItem(desktop);
    await body({ desktop, port, first });
  } finally {
    await desktop.close();
  }
}

async function hide(desktop) {
  await desktop.sh('wmctrl', ['-c', 'Kelmo']);
  await waitFor(async () => (await kelmoWindows(desktop, { visible: true })).length === 0, { what: 'the hidden window' });
}

test('a second start hands over, exits 0 without a window or tray of its own, and shows the first window; other peers are ignored', { skip: skipWithoutDesktop }, () => withFirst(async ({ desktop, port, first }) => {
  const window = await visibleWindow(desktop);
  await hide(desktop);

  // Whatever else reaches the hand-over socket is dropped: no crash, no window.
  for (const junk of ['not json\n', '{"args":7,"cwd":[]}\n', '[]\n']) await send(desktop, junk);
  assert.equal(first.child.exitCode, null);
  assert.deepEqual(await kelmoWindows(desktop, { visible: true }), []);

  const windowsBefore = await kelmoWindows(desktop);
  const second = await desktop.startKelmo({ port });
  let code;
  second.exited.then((outcome) => { code = outcome.code; });
  await waitFor(() => code !== undefined, { what: 'the second start to end', timeout: 20000 });
  assert.equal(code, 0);
  assert.equal(await visibleWindow(desktop), window);
  assert.deepEqual(await kelmoWindows(desktop), windowsBefore);
  assert.equal(desktop.events.filter((e) => e.event === 'registered').length, 1);
  assert.equal(first.child.exitCode, null);
}));

test('the lock and socket of a killed instance do not stop the next start', { skip: skipWithoutDesktop }, () => withFirst(async ({ desktop, port, first: killed }) => {
  killed.child.kill('SIGKILL');
  await killed.exited;
  await waitFor(() => desktop.events.some((e) => e.event === 'unregistered'), { what: 'the tray item gone' });

  const next = await desktop.startKelmo({ port });
  await waitFor(() => desktop.events.filter((e) => e.event === 'registered').length === 2, { what: 'a new tray item' });
  await visibleWindow(desktop);
  assert.equal(next.child.exitCode, null);
}));

test('a hand-over of its own user too long to read whole still shows the window', { skip: skipWithoutDesktop }, () => withFirst(async ({ desktop, first }) => {
  const window = await visibleWindow(desktop);
  for (const size of [MiB + 10, Math.round(1.8 * MiB)]) {
    for (const newline of [true, false]) {
      await hide(desktop);
      const head = '{"args":["kelmo","';
      const tail = '"],"cwd":"/"}' + (newline ? '\n' : '');
      await send(desktop, head + 'a'.repeat(size - head.length - tail.length) + tail);
      assert.equal(await visibleWindow(desktop), window, `${size} bytes, newline: ${newline}`);
    }
  }
  assert.equal(first.child.exitCode, null);
}));

test('starts made while the running instance quits from the tray leave exactly one Kelmo serving', { skip: skipWithoutDesktop }, () => withFirst(async ({ desktop, port, first }) => {
  await waitFor(() => serves(port), { what: 'the first start serving' });
  // A start takes about a third of a second to reach the lock: those made just before the
  // click reach it during the quit, those made after find it over or ending.
  const starts = [];
  const startSome = async (count) => {
    for (let n = 0; n < count; n++) {
      starts.push(await desktop.startKelmo({ port }));
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
  };
  await startSome(10);
  await desktop.panel('click', { label: 'Cerrar Kelmo' });
  await startSome(10);
  assert.deepEqual(await first.exited, { code: 0, signal: null });
  const outcomes = new Map();
  for (const start of starts) start.exited.then((outcome) => outcomes.set(start, outcome));
  // Those that handed over end once their instance has answered; one is left running.
  await waitFor(async () => outcomes.size === starts.length - 1 && serves(port),
    { what: 'one start left serving', timeout: 60000 });
  const running = starts.filter((start) => !outcomes.has(start));
  assert.equal(running.length, 1);
  for (const [start, outcome] of outcomes) assert.deepEqual(outcome, { code: 0, signal: null }, start.stderr());
  await waitFor(() => desktop.events.filter((e) => e.event === 'registered').length === 2, { what: 'the tray item of the start left' });
  assert.equal(running[0].child.exitCode, null);
}));

// How many connections wait in the kernel for the running instance to take them: those of
// later starts waiting for their answer while it is stopped. Qt binds the socket in a folder
// of its own inside the runtime folder, then moves it to its name: the kernel lists it, and
// each connection not yet taken (state 02), by the first name.
function waitingStarts(desktop) {
  return readFileSync('/proc/net/unix', 'utf8').split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields[5] === '02' && fields[7]?.startsWith(`${desktop.folders.run}/`))
    .length;
}

// The processes of this build's kelmo, the web engine's helpers aside.
function kelmoProcesses() {
  return readdirSync('/proc').filter((pid) => {
    try {
      return /^\d+$/.test(pid) && readlinkSync(`/proc/${pid}/exe`) === KELMO;
    } catch {
      return false;
    }
  });
}

// The running instance stopped (a busy machine, a long paint), told to quit, and a start made:
// once it goes on, it quits without answering, and the start takes its place.
test('a start that reaches an instance told to quit while it was held takes its place', { skip: skipWithoutDesktop }, () => withFirst(async ({ desktop, port, first }) => {
  await waitFor(() => serves(port), { what: 'the first start serving' });
  first.child.kill('SIGSTOP');
  let later;
  try {
    first.child.kill('SIGTERM');
    later = await desktop.startKelmo({ port });
    await waitFor(() => waitingStarts(desktop) > 0, { what: 'the later start waiting for its answer' });
  } finally {
    first.child.kill('SIGCONT');
  }
  assert.deepEqual(await first.exited, { code: 0, signal: null });
  await waitFor(async () => later.child.exitCode !== null || (await serves(port)),
    { what: 'the later start serving or ending', timeout: 30000 });
  assert.equal(later.child.exitCode, null, `the later start ended: ${later.stderr()}`);
  await waitFor(() => desktop.events.filter((e) => e.event === 'registered').length === 2, { what: 'the tray item of the later start' });
  assert.deepEqual(kelmoProcesses(), [String(later.child.pid)]);
}));

test('a start waiting for an instance that does not answer ends with 0 at once on SIGTERM; the instance serves on', { skip: skipWithoutDesktop }, (t) => withFirst(async ({ desktop, port, first }) => {
  await waitFor(() => serves(port), { what: 'the first start serving' });
  first.child.kill('SIGSTOP');
  try {
    const later = await desktop.startKelmo({ port });
    await waitFor(() => waitingStarts(desktop) > 0, { what: 'the later start waiting for its answer' });
    let outcome;
    later.exited.then((o) => { outcome = o; });
    const signalled = Date.now();
    later.child.kill('SIGTERM');
    // Its waits look for the signal every 100 ms; the margin is for a loaded machine.
    await waitFor(() => outcome, { what: 'the waiting start to end on SIGTERM', timeout: 3000 });
    t.diagnostic(`the waiting start ended ${Date.now() - signalled} ms after SIGTERM`);
    assert.deepEqual(outcome, { code: 0, signal: null }, later.stderr());
  } finally {
    first.child.kill('SIGCONT');
  }
  // The socket is still the first's: the next start hands over to it.
  await waitFor(() => serves(port), { what: 'the first start serving again' });
  const next = await desktop.startKelmo({ port });
  assert.deepEqual(await next.exited, { code: 0, signal: null }, next.stderr());
  assert.equal(first.child.exitCode, null);
  assert.deepEqual(kelmoProcesses(), [String(first.child.pid)]);
}));
