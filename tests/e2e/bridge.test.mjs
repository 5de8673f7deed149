// The relay bridge inside the window (a stand-in for the shell's script
// interface) against the real kelmo-relay: its address, its own snapshot
// request, the actions it sends, the events it hands out, and the shell's
// clipboard. The page is served under the relay's own origin, which the
// relay's "/ui" check accepts; its WebSocket is real.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { startRelay, connectExtension } from './lib/relay.mjs';
import { openBridgePage, waitInPage, recorded } from './lib/bridge-page.mjs';

const LINK = 'https://www.zara.com/es/es/chaqueta-acolchada-p12345678.html';

describe('relay bridge inside the window', () => {
  let relay;
  let browser;
  let extension;
  let view;

  before(async () => {
    relay = await startRelay();
    browser = await launchBrowser();
    view = await openBridgePage(browser, {
      origin: `http://127.0.0.1:${relay.port}`,
      shell: { port: relay.port, error: null, clipboard: 'https://www.game.es/figura-edicion-limitada' },
    });
    await waitInPage(view.page, () => window.__events.length >= 2);
  });

  after(async () => {
    await extension?.close();
    await browser?.close();
    await relay?.stop();
  });

  it('asks the shell for the port, opens ws://127.0.0.1:{port}/ui and sends its own snapshot request', async () => {
    const { page, sockets } = view;
    assert.equal(sockets.length, 1);
    assert.equal(sockets[0].url, `ws://127.0.0.1:${relay.port}/ui`);
    assert.equal(sockets[0].sent[0], '{"action":"snapshot"}');
    assert.deepEqual((await page.evaluate(() => window.__shell.calls))[0], 'server_port');
    // The snapshot of a fresh relay, each message whole with its "type".
    assert.deepEqual(await recorded(page), [
      { type: 'server', status: 'listening', port: relay.port },
      { type: 'larkbell', status: 'disabled' },
    ]);
    // The simulator saw the real bridge and stayed out.
    assert.equal(await page.evaluate(() => typeof KelmoBridge.readClipboard), 'function');
    assert.equal(await page.evaluate(() => document.getElementById('simbar').childNodes.length), 0);
  });

  it('sends actions as {"action", then the given keys in their order}, ignores "snapshot", and passes on every relay event', async () => {
    const { page, sockets } = view;
    extension = await connectExtension(relay.port, 'perfil-alfa-0001');
    await waitInPage(page, () => window.__events.some((e) => e.type === 'profile' && e.profile.id === 'perfil-alfa-0001'));

    const answers = await page.evaluate(() => Promise.all([
      KelmoBridge.send('snapshot'),
      KelmoBridge.send('rename', { name: 'Casa', id: 'perfil-alfa-0001' }),
    ]));
    assert.deepEqual(answers, [undefined, undefined]);
    await waitInPage(page, () => window.__events.some((e) => e.type === 'profile' && e.profile.name === 'Casa'));
    await extension.waitFor((m) => m.action === 'NAME' && m.name === 'Casa', 'the new name at the extension');

    await page.evaluate((url) => KelmoBridge.send('launch', { url }), LINK);
    const open = await extension.waitFor((m) => m.action === 'OPEN_URL', 'OPEN_URL at the extension');
    assert.equal(open.url, LINK);
    extension.send({ action: 'DROP_ACK', dropId: open.dropId, result: { opened: true } });
    await waitInPage(page, () => window.__events.some((e) => e.type === 'ack'));

    const events = await recorded(page);
    const drop = events.find((e) => e.type === 'drop');
    assert.equal(drop.drop.id, open.dropId);
    assert.deepEqual(drop.drop.targets, ['perfil-alfa-0001']);
    assert.equal(drop.drop.source.kind, 'manual');
    const ack = events.find((e) => e.type === 'ack');
    assert.deepEqual([ack.dropId, ack.profileId, ack.result], [open.dropId, 'perfil-alfa-0001', { opened: true }]);
    // One snapshot request, one snapshot: send("snapshot") put nothing on the socket.
    assert.deepEqual(sockets[0].sent, [
      '{"action":"snapshot"}',
      '{"action":"rename","name":"Casa","id":"perfil-alfa-0001"}',
      `{"action":"launch","url":${JSON.stringify(LINK)}}`,
    ]);
    assert.equal(events.filter((e) => e.type === 'server').length, 1);
  });

  it('a notice reaches only its listeners, and a throwing listener stops the later ones without closing the socket', async () => {
    const { page, sockets } = view;
    await page.evaluate(() => {
      window.__late = [];
      KelmoBridge.on('notice', () => { throw new Error('listener failed'); });
      KelmoBridge.on('notice', (m) => window.__late.push(m));
      return KelmoBridge.send('launch', { url: 'ftp://example.es/catalogo' });
    });
    await waitInPage(page, () => window.__events.some((e) => e.type === 'notice'));
    assert.deepEqual((await recorded(page)).filter((e) => e.type === 'notice'),
      [{ type: 'notice', text: 'Ese enlace no es válido.', error: true }]);
    assert.deepEqual(await page.evaluate(() => window.__late), []);
    // Still the first socket, and it still carries actions both ways.
    await page.evaluate(() => KelmoBridge.send('test'));
    await waitInPage(page, () => window.__events.some((e) => e.type === 'drop' && e.drop.source.kind === 'test'));
    assert.equal(sockets.length, 1);
    assert.equal(sockets[0].closed, false);
  });

  it('reads the clipboard through the shell, and passes a refusal on as a rejection', async () => {
    const { page } = view;
    assert.equal(await page.evaluate(() => KelmoBridge.readClipboard()), 'https://www.game.es/figura-edicion-limitada');
    const refusal = await page.evaluate(() => {
      window.__shell.clipboardFails = true;
      return KelmoBridge.readClipboard().then(() => 'resolved', (e) => 'rejected: ' + e.message);
    });
    assert.equal(refusal, 'rejected: clipboard refused');
    assert.ok((await page.evaluate(() => window.__shell.calls)).includes('clipboard.readText'));
  });
});

describe('the window page with its own script behind the relay bridge', () => {
  let relay;
  let browser;
  let extension;
  before(async () => {
    relay = await startRelay();
    browser = await launchBrowser();
  });
  after(async () => {
    await extension?.close();
    await browser?.close();
    await relay?.stop();
  });

  it('shows the relay\'s state and profiles, and a link from the launcher reaches the extension', async () => {
    const { page, context } = await openBridgePage(browser, {
      origin: `http://127.0.0.1:${relay.port}`,
      shell: { port: relay.port, error: null },
      realApp: true,
    });
    await waitInPage(page, () => document.getElementById('server-chip').dataset.state === 'listening');
    assert.equal(await page.textContent('#monitor-url'), `http://127.0.0.1:${relay.port}/launch?url=`);
    extension = await connectExtension(relay.port, 'perfil-gamma-0001');
    await waitInPage(page, () => document.querySelectorAll('#layer-clones .clone').length === 1);

    await page.fill('#launch-url', LINK);
    await page.press('#launch-url', 'Enter');
    const open = await extension.waitFor((m) => m.action === 'OPEN_URL', 'OPEN_URL from the launcher');
    assert.equal(open.url, LINK);
    extension.send({ action: 'DROP_ACK', dropId: open.dropId });
    await waitInPage(page, () => /\d+ ms/.test(document.querySelector('#drop-list .drop .drop-chips')?.textContent || ''));
    assert.equal(await page.textContent('#drop-list .drop .drop-shop'), 'Zara');
    await context.close();
  });
});
