// The whole chain: the window's page with its real scripts, inside a stand-in
// of the shell's script interface, against a real kelmo-relay with extensions
// on their own sockets. What the user sees follows the relay alone.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, UI_DIR, artifactPath } from './lib/browser.mjs';
import { startRelay, connectExtension } from './lib/relay.mjs';
import { openBridgePage, waitInPage } from './lib/bridge-page.mjs';

// Deadlines for the page under a loaded machine; a passing run never waits them out.
const DEADLINE = 30000;
const LINK = 'https://www.elcorteingles.es/moda/A12345678-zapatillas-retro/';

describe('the window against the real relay', () => {
  let relay;
  let browser;
  const extensions = [];

  before(async () => {
    relay = await startRelay();
    browser = await launchBrowser();
  });

  after(async () => {
    for (const e of extensions) await e.close();
    await browser?.close();
    await relay?.stop();
  });

  it('shows extensions as clones, renames one, and plays drops to them with their response times', async () => {
    const origin = `http://127.0.0.1:${relay.port}`;
    const errors = [];
    const { context, page } = await openBridgePage(browser, {
      origin,
      shell: { port: relay.port, error: null, clipboard: '' },
      // The window's own script in place of the bridge tests' recorder.
      before: (p) => p.on('pageerror', (error) => errors.push(error.message)).route(`${origin}/app.js`, (route) => route.fulfill({
        status: 200, contentType: 'text/javascript; charset=utf-8', body: fs.readFileSync(path.join(UI_DIR, 'app.js')),
      })),
    });
    const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
    await waitInPage(page, () => document.querySelector('#server-chip').dataset.state === 'listening', undefined, DEADLINE);
    assert.equal(await text('monitor-url'), `http://127.0.0.1:${relay.port}/launch?url=`);

    extensions.push(await connectExtension(relay.port, 'perfil-casa-0001'), await connectExtension(relay.port, 'perfil-oficina-01'));
    await waitInPage(page, () => document.getElementById('stat-profiles').textContent === '2/2', undefined, DEADLINE);
    assert.equal(await text('launcher-hint'), 'Se abrirá en tus 2 perfiles conectados.');

    // Renaming goes to the relay; the clone shows the name only when it comes back.
    const box = await page.locator('#layer-clones .clone-hit').first().boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.fill('#pop-name', 'Casa');
    await page.press('#pop-name', 'Enter');
    await waitInPage(page, () => document.querySelector('#layer-clones .pill-text').textContent === 'Casa', undefined, DEADLINE);
    await page.keyboard.press('Escape');

    // A monitoring tool's drop reaches both extensions; their acks come back as times.
    const reply = await fetch(`${origin}/drop`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ url: LINK }),
    });
    assert.equal(reply.status, 200);
    for (const [i, e] of extensions.entries()) {
      const open = await e.waitFor((m) => m.action === 'OPEN_URL' && m.url === LINK, 'OPEN_URL');
      e.send({ action: 'DROP_ACK', dropId: open.dropId, result: { opened: true, n: i } });
    }
    await waitInPage(page, () => document.querySelectorAll('#drop-list .chip.is-ok').length === 2, undefined, DEADLINE);
    const row = await page.evaluate(() => {
      const li = document.querySelector('#drop-list > li');
      return [li.querySelector('.drop-shop').textContent, li.querySelector('.drop-title').textContent,
        li.querySelector('.drop-origin').textContent];
    });
    assert.deepEqual(row, ['El Corte Inglés', 'Zapatillas retro', 'Aviso de un monitor externo']);
    assert.match(await text('stat-ms'), /^\d+ ms$/);
    assert.equal(await text('stat-drops'), '1');

    // The launcher sends the normalised link; the sync test reaches both as KELMO_TEST.
    await page.fill('#launch-url', 'HTTPS://WWW.ZARA.COM/es/es/chaqueta-acolchada-p12345678.html');
    await page.press('#launch-url', 'Enter');
    await page.click('#test-sync');
    for (const e of extensions) {
      await e.waitFor((m) => m.action === 'OPEN_URL' && m.url === 'https://www.zara.com/es/es/chaqueta-acolchada-p12345678.html', 'the launch');
      await e.waitFor((m) => m.action === 'KELMO_TEST', 'the test');
    }
    await waitInPage(page, () => document.querySelectorAll('#drop-list > li').length === 3, undefined, DEADLINE);
    assert.equal(await text('stat-drops'), '2');

    // A disconnected extension's clone sleeps; the relay refuses a launch with nobody to reach.
    for (const e of extensions) await e.close();
    await waitInPage(page, () => document.getElementById('stat-profiles').textContent === '0/2', undefined, DEADLINE);
    await page.fill('#launch-url', LINK);
    await page.press('#launch-url', 'Enter');
    await waitInPage(page, () => [...document.querySelectorAll('#toasts .toast.is-error')]
      .some((t) => t.textContent === 'No hay ningún perfil conectado para abrirlo.'), undefined, DEADLINE);
    await page.screenshot({ path: artifactPath('app-relay.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });
});
