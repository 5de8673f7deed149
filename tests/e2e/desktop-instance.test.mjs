// One running instance of the real desktop program per user.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { join } from 'node:path';
import {
  freePort, kelmoWindows, skipWithoutDesktop, startDesktop, visibleWindow, waitFor, waitForTrayItem,
} from './lib/desktop.mjs';

test('a second start hands over, exits 0 without a window or tray of its own, and shows the first window; other peers are ignored', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const first = await desktop.startKelmo({ port });
    await waitForTrayItem(desktop);
    const window = await visibleWindow(desktop);
    await desktop.sh('wmctrl', ['-c', 'Kelmo']);
    await waitFor(async () => (await kelmoWindows(desktop, { visible: true })).length === 0, { what: 'the hidden window' });

    // Whatever else reaches the hand-over socket is dropped: no crash, no window.
    const socketPath = join(desktop.folders.run, `com.quendral.kelmo-siw-${process.getuid()}`);
    for (const junk of ['not json\n', '{"args":7,"cwd":[]}\n', '[]\n', Buffer.alloc(3 << 20, 0x41)]) {
      await new Promise((resolve) => {
        const peer = connect(socketPath, () => peer.end(junk));
        peer.on('error', resolve);
        peer.on('close', resolve);
        peer.resume();
      });
    }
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
  } finally {
    await desktop.close();
  }
});

test('the lock and socket of a killed instance do not stop the next start', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const killed = await desktop.startKelmo({ port });
    await waitForTrayItem(desktop);
    killed.child.kill('SIGKILL');
    await killed.exited;
    await waitFor(() => desktop.events.some((e) => e.event === 'unregistered'), { what: 'the tray item gone' });

    const next = await desktop.startKelmo({ port });
    await waitFor(() => desktop.events.filter((e) => e.event === 'registered').length === 2, { what: 'a new tray item' });
    await visibleWindow(desktop);
    assert.equal(next.child.exitCode, null);
  } finally {
    await desktop.close();
  }
});
