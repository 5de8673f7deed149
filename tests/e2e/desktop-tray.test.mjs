// The real desktop program's tray item, read and driven over D-Bus as a panel would, and the
// relay it starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import WebSocket from 'ws';
import {
  connectPage, freePort, kelmoWindows, startDesktop, tooltip, visibleWindow, waitFor,
  waitForTrayItem, skipWithoutDesktop,
} from './lib/desktop.mjs';

const GREEN = [0x4a, 0xde, 0x80];
const RED = [0xf8, 0x71, 0x71];

function near(colour, expected) {
  return colour.slice(0, 3).every((c, i) => Math.abs(c - expected[i]) <= 24);
}

async function tooltipBecomes(desktop, text) {
  return waitFor(async () => (await tooltip(desktop)) === text, { what: `tooltip "${text}"` });
}

// An extension of the test: a WebSocket with a chrome-extension origin that says HELLO.
async function extension(port, profileId) {
  const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin: 'chrome-extension://abcdefghijklmnop' });
  await new Promise((resolve, reject) => { socket.on('open', resolve); socket.on('error', reject); });
  socket.send(JSON.stringify({ action: 'HELLO', profileId, version: '2.0.0' }));
  return socket;
}

async function withTray(body, { port } = {}) {
  const desktop = await startDesktop();
  try {
    const relayPort = port ?? await freePort();
    const kelmo = await desktop.startKelmo({ port: relayPort });
    await waitForTrayItem(desktop);
    await body({ desktop, kelmo, port: relayPort });
  } finally {
    await desktop.close();
  }
}

test('the tooltip starts, settles on no profile, then counts the connected profiles', { skip: skipWithoutDesktop }, async () => {
  await withTray(async ({ desktop, port }) => {
    const first = await tooltip(desktop);
    assert.ok(['Kelmo · arrancando…', 'Kelmo · ningún perfil conectado'].includes(first), first);
    await tooltipBecomes(desktop, 'Kelmo · ningún perfil conectado');
    assert.ok(near(await desktop.panel('icon_dot'), RED));

    const one = await extension(port, 'perfil-uno-0001');
    await tooltipBecomes(desktop, 'Kelmo · 1 perfil conectado');
    assert.ok(near(await desktop.panel('icon_dot'), GREEN));
    const two = await extension(port, 'perfil-dos-0002');
    await tooltipBecomes(desktop, 'Kelmo · 2 perfiles conectados');
    two.close();
    await tooltipBecomes(desktop, 'Kelmo · 1 perfil conectado');
    one.close();
    await tooltipBecomes(desktop, 'Kelmo · ningún perfil conectado');
    assert.ok(near(await desktop.panel('icon_dot'), RED));
  });
});

test('with the port held by another program the tray says so and server_error gives the text', { skip: skipWithoutDesktop }, async () => {
  const holder = createServer((socket) => socket.destroy());
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  const port = holder.address().port;
  try {
    await withTray(async ({ desktop, kelmo }) => {
      await tooltipBecomes(desktop, 'Kelmo · no ha podido arrancar');
      assert.ok(near(await desktop.panel('icon_dot'), RED));
      const page = await connectPage(kelmo);
      try {
        const text = await waitFor(() => page.evaluate("KelmoShell.core.invoke('server_error')"));
        assert.equal(text, `El puerto ${port} lo está usando otro programa. Ciérralo y vuelve a abrir Kelmo.`);
      } finally {
        page.close();
      }
    }, { port });
  } finally {
    holder.close();
  }
});

test('closing hides the window while the relay serves; activation and "Abrir Kelmo" bring the same page back; "Cerrar Kelmo" exits 0', { skip: skipWithoutDesktop }, async () => {
  await withTray(async ({ desktop, kelmo, port }) => {
    const menu = await desktop.panel('menu');
    assert.deepEqual(menu.filter((i) => i.visible).map((i) => [i.label, i.enabled, i.type]),
      [['Abrir Kelmo', true, 'standard'], ['Cerrar Kelmo', true, 'standard']]);

    const window = await visibleWindow(desktop);
    const page = await connectPage(kelmo);
    try {
      await page.evaluate('window.keptState = 42');
      const bringBack = [
        ['activation', () => desktop.panel('activate')],
        ['"Abrir Kelmo"', () => desktop.panel('click', { label: 'Abrir Kelmo' })],
      ];
      for (const [how, action] of bringBack) {
        await desktop.sh('wmctrl', ['-c', 'Kelmo']);
        await waitFor(async () => (await kelmoWindows(desktop, { visible: true })).length === 0, { what: 'the hidden window' });
        const status = await (await fetch(`http://127.0.0.1:${port}/status`)).json();
        assert.equal(typeof status, 'object', 'the relay keeps serving');
        await action();
        assert.equal(await visibleWindow(desktop), window, how);
        assert.equal(await page.evaluate('window.keptState'), 42, `${how}: same page, not reloaded`);
      }

      // A minimised window is restored by a click on the tray as well.
      await desktop.sh('xdotool', ['windowminimize', '--sync', window]);
      // The program must have seen the minimising before the click: on a busy machine it may
      // not have yet, and a restore then finds nothing to undo.
      await waitFor(async () => await page.evaluate('document.visibilityState') === 'hidden', { what: 'the page hidden by the minimising' });
      await desktop.panel('activate');
      await waitFor(async () => {
        const state = await desktop.sh('xprop', ['-id', window, '_NET_WM_STATE']);
        return !state.includes('_NET_WM_STATE_HIDDEN');
      }, { what: 'the restored window' });
    } finally {
      page.close();
    }

    await desktop.panel('click', { label: 'Cerrar Kelmo' });
    const { code } = await kelmo.exited;
    assert.equal(code, 0);
  });
});
