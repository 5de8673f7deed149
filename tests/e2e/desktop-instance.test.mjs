// One running instance of the real desktop program per user.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { join } from 'node:path';
import {
  freePort, kelmoWindows, serves, skipWithoutDesktop, startDesktop, visibleWindow, waitFor,
  waitForTrayItem,
} from './lib/desktop.mjs';

const MiB = 1 << 20;

// Writes `data` to the running instance's hand-over socket, as the same user, until it closes.
function send(desktop, data) {
  const socketPath = join(desktop.folders.run, `com.quendral.kelmo-siw-${process.getuid()}`);
  return new Promise((resolve) => {
    const peer = connect(socketPath, () => peer.end(data));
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
