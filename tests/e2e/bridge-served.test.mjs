// The relay bridge outside the window. On a page whose port is 45678 it
// connects to its own host; the page and its socket are both answered by the
// browser's router there, so nothing on this machine's port 45678 is touched.
// Anywhere else without the shell it stays out and leaves the simulator be.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { launchBrowser, UI_DIR } from './lib/browser.mjs';
import { RELAY_DEFAULT_PORT } from './lib/static-server.mjs';
import { openBridgePage, waitInPage, recorded, useBrowserAndUi } from './lib/bridge-page.mjs';
import { waitUntil } from './lib/relay.mjs';

const ORIGIN = `http://127.0.0.1:${RELAY_DEFAULT_PORT}`;
const LOST = 'Se ha perdido la conexión con Kelmo. Reintentando…';

describe('relay bridge on a page served on port 45678', () => {
  let browser;
  let view;
  const connections = [];

  before(async () => {
    browser = await launchBrowser();
    view = await openBridgePage(browser, {
      origin: ORIGIN,
      contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] },
      before: (page) => page.routeWebSocket(/.*/, (ws) => {
        const connection = { url: ws.url(), received: [], socket: ws };
        connections.push(connection);
        ws.onMessage((message) => connection.received.push(message));
      }),
    });
  });

  after(async () => { await browser?.close(); });

  it('connects to ws://{its own host}/ui and asks for the snapshot once it is open', async () => {
    await waitUntil(() => connections[0]?.received.length > 0, 'the snapshot request');
    assert.equal(connections[0].url, `ws://127.0.0.1:${RELAY_DEFAULT_PORT}/ui`);
    assert.deepEqual(connections[0].received, ['{"action":"snapshot"}']);
  });

  it('hands only JSON objects with a "type" to the listeners of that type', async () => {
    const ws = connections[0].socket;
    for (const frame of ['no es json', 'null', '42', '"larkbell"', '[{"type":"larkbell"}]', '{"status":"connected"}',
      '{"type":7}', '{"type":"toString"}', '{"type":"sin-oyentes"}', '{"type":"larkbell","status":"connected"', '{"type":"__proto__"}']) {
      ws.send(frame);
    }
    ws.send(Buffer.from('{"type":"larkbell","status":"binary"}'));
    ws.send('{"status":"disconnected","type":"larkbell","extra":[1]}');
    await waitInPage(view.page, () => window.__events.length >= 1);
    assert.deepEqual(await recorded(view.page), [{ status: 'disconnected', type: 'larkbell', extra: [1] }]);
  });

  it('reads the clipboard through the browser', async () => {
    const text = await view.page.evaluate(async () => {
      await navigator.clipboard.writeText('https://www.carrefour.es/consola-edicion-oled/p');
      return KelmoBridge.readClipboard();
    });
    assert.equal(text, 'https://www.carrefour.es/consola-edicion-oled/p');
  });

  it('on a close gives the fixed text, holds actions, and on the next open sends the snapshot request before them', async () => {
    const { page } = view;
    await connections[0].socket.close();
    await waitInPage(page, () => window.__events.some((e) => e.type === 'server'));
    await page.evaluate(() => KelmoBridge.send('test'));
    assert.deepEqual((await recorded(page)).at(-1), { type: 'server', status: 'error', message: LOST });
    await waitUntil(() => connections[1]?.received.length >= 2, 'the second connection\'s first frames');
    assert.deepEqual(connections[1].received, ['{"action":"snapshot"}', '{"action":"test"}']);
  });
});

describe('relay bridge elsewhere without the shell', () => {
  const ui = useBrowserAndUi();

  const PLACES = [
    ['a page opened from a file', () => pathToFileURL(path.join(UI_DIR, 'index.html')).href],
    ['a page served on another port', () => ui.server.url('/index.html')],
  ];
  for (const [what, url] of PLACES) {
    it(`${what} gets no KelmoBridge from the relay bridge and opens no socket`, async () => {
      const context = await ui.browser.newContext();
      const page = await context.newPage();
      const sockets = [];
      page.on('websocket', (ws) => sockets.push(ws.url()));
      await page.goto(url());
      // The one there is the simulator's, which has no clipboard read.
      assert.deepEqual(await page.evaluate(() => Object.keys(window.KelmoBridge)), ['on', 'send']);
      assert.deepEqual(sockets, []);
      await context.close();
    });
  }
});
