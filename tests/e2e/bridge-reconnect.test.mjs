// The relay bridge when its socket closes: the "server" error event of each
// close with the right text, a new attempt 2 s later without end, actions
// held until the next open, and the snapshot again after it. The relay is the
// real kelmo-relay; a loopback proxy between page and relay cuts and refuses
// connections while the relay keeps its state.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { launchBrowser } from './lib/browser.mjs';
import { startRelay, startCutProxy, connectExtension, freePort } from './lib/relay.mjs';
import { openBridgePage, waitInPage, recorded } from './lib/bridge-page.mjs';

const LOST = 'Se ha perdido la conexión con Kelmo. Reintentando…';
const LINK = 'https://www.vans.es/calzado/zapatillas-lona-41235.html';
const QUEUED_LINK = 'https://www.alcampo.es/juguetes/set-construccion-espacial/p/123456';

function serverErrors(events) {
  return events.filter((e) => e.type === 'server' && e.status === 'error');
}

describe('relay bridge across a lost connection', () => {
  let relay;
  let proxy;
  let browser;
  let extension;

  before(async () => {
    relay = await startRelay();
    proxy = await startCutProxy(relay.port);
    browser = await launchBrowser();
  });

  after(async () => {
    await extension?.close();
    await browser?.close();
    await proxy?.close();
    await relay?.stop();
  });

  it('reports each close, retries every 2 s, then sends snapshot and the held actions in order and gets the drops again as replays', async () => {
    // The page keeps the relay's origin; its socket goes through the proxy.
    const { page, sockets } = await openBridgePage(browser, {
      origin: `http://127.0.0.1:${relay.port}`,
      shell: { port: proxy.port, error: null },
    });
    extension = await connectExtension(relay.port, 'perfil-beta-00001');
    await waitInPage(page, () => window.__events.some((e) => e.type === 'profile' && e.profile.connected));
    await page.evaluate((url) => KelmoBridge.send('launch', { url }), LINK);
    const open = await extension.waitFor((m) => m.action === 'OPEN_URL', 'OPEN_URL');
    extension.send({ action: 'DROP_ACK', dropId: open.dropId });
    await waitInPage(page, () => window.__events.some((e) => e.type === 'ack'));

    // Cut, and refuse the next attempts: one error event per close.
    proxy.refusing = true;
    proxy.cut();
    await waitInPage(page, () => window.__events.filter((e) => e.type === 'server' && e.status === 'error').length >= 2);
    const held = await page.evaluate((url) => KelmoBridge.send('launch', { url }), QUEUED_LINK);
    assert.equal(held, undefined);
    const times = await page.evaluate(() => window.__times.filter((t, i) => window.__events[i].status === 'error'));
    // A timer may fire a hair early against the wall clock.
    assert.ok(times[1] - times[0] >= 1990, `retried after ${times[1] - times[0]} ms`);

    proxy.refusing = false;
    await waitInPage(page, (url) => window.__events.some((e) => e.type === 'drop' && e.drop.url === url), QUEUED_LINK);
    const events = await recorded(page);

    // Every accepted connection but the open one closed, and each close made one event.
    assert.equal(serverErrors(events).length, proxy.accepted - 1);
    assert.ok(serverErrors(events).every((e) => e.message === LOST));
    assert.equal((await page.evaluate(() => window.__shell.calls)).filter((c) => c === 'server_error').length,
      proxy.accepted - 1);

    // The new socket: its own snapshot request first, then the held launch.
    const last = sockets.at(-1);
    assert.deepEqual(last.sent, ['{"action":"snapshot"}', `{"action":"launch","url":${JSON.stringify(QUEUED_LINK)}}`]);

    // After the reopening: the whole picture again, the old drop replayed with its ack, then the held launch.
    const reopened = events.slice(events.findLastIndex((e) => e.type === 'server' && e.status === 'error') + 1);
    assert.deepEqual(reopened.slice(0, 2).map((e) => e.type), ['server', 'larkbell']);
    const replay = reopened.find((e) => e.type === 'drop' && e.replay === true);
    assert.equal(replay.drop.id, open.dropId);
    assert.deepEqual(Object.keys(replay.drop.acks), ['perfil-beta-00001']);
    const live = reopened.find((e) => e.type === 'drop' && e.replay === undefined);
    assert.equal(live.drop.url, QUEUED_LINK);
    assert.ok(reopened.indexOf(replay) < reopened.indexOf(live));
    await extension.waitFor((m) => m.action === 'OPEN_URL' && m.url === QUEUED_LINK, 'the held launch at the extension');
    await page.context().close();
  });
});

describe('relay bridge: the lost-connection text', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // What server_error answers, and the text the page then shows.
  const CASES = [
    ['a failure text', { error: 'El puerto 1 está ocupado por otro programa.' }, 'El puerto 1 está ocupado por otro programa.'],
    ['null', { error: null }, LOST],
    ['an empty text', { error: '' }, LOST],
    ['a failed call', { errorFails: true }, LOST],
  ];
  for (const [what, shell, expected] of CASES) {
    it(`server_error answering ${what} gives "${expected}"`, async () => {
      const port = await freePort();
      const { page, context } = await openBridgePage(browser, {
        origin: `http://127.0.0.1:${port}`,
        shell: { port, ...shell },
      });
      await waitInPage(page, () => window.__events.length >= 1);
      assert.deepEqual((await recorded(page))[0], { type: 'server', status: 'error', message: expected });
      await context.close();
    });
  }

  it('with the port taken by another program, the relay\'s own failure text comes with every attempt', async () => {
    const other = http.createServer((req, res) => res.writeHead(404).end());
    const port = await new Promise((resolve) => other.listen(0, '127.0.0.1', () => resolve(other.address().port)));
    try {
      const failed = await startRelay({ port, expectFailure: true });
      assert.equal(failed.exitCode, 1);
      const text = failed.stderr.trim();
      assert.ok(text.length > 0);
      const { page, context } = await openBridgePage(browser, {
        origin: `http://127.0.0.1:${port}`,
        shell: { port, error: text },
      });
      await waitInPage(page, () => window.__events.length >= 2);
      const events = (await recorded(page)).slice(0, 2);
      assert.deepEqual(events, [
        { type: 'server', status: 'error', message: text },
        { type: 'server', status: 'error', message: text },
      ]);
      await context.close();
    } finally {
      other.closeAllConnections();
      await new Promise((resolve) => other.close(resolve));
    }
  });

  // An attempt that ends before a socket exists makes no event and no retry.
  const DEAD_ENDS = [
    ['server_port fails', { portFails: true }],
    ['the WebSocket constructor refuses the address', { port: 'no-es-un-puerto' }],
  ];
  for (const [what, shell] of DEAD_ENDS) {
    it(`when ${what}, the bridge stays silent and does not try again`, async () => {
      const origin = `http://127.0.0.1:${await freePort()}`;
      const { page, sockets, context } = await openBridgePage(browser, {
        origin,
        shell,
        before: (p) => p.clock.install(),
      });
      await page.clock.runFor(10000);
      assert.deepEqual(await page.evaluate(() => window.__shell.calls), ['server_port']);
      assert.deepEqual(await recorded(page), []);
      assert.equal(sockets.length, 0);
      assert.equal(await page.evaluate(() => typeof KelmoBridge.send), 'function');
      await context.close();
    });
  }
});
