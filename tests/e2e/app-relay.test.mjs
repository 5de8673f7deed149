// The whole chain: the window's page with its real scripts, inside a stand-in
// of the shell's script interface, against a real kelmo-relay with extensions
// on their own sockets. What the user sees follows the relay alone.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, UI_DIR, artifactPath, recordToasts } from './lib/browser.mjs';
import { startRelay, connectExtension, waitUntil } from './lib/relay.mjs';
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
    await page.evaluate(recordToasts);
    await page.fill('#launch-url', LINK);
    await page.press('#launch-url', 'Enter');
    await waitInPage(page, () => window.__toasts.some(([text, error]) => error && text === 'No hay ningún perfil conectado para abrirlo.'), undefined, DEADLINE);
    await page.screenshot({ path: artifactPath('app-relay.png') });
    await context.close();
    assert.deepEqual(errors, []);
  });
});

describe('a rename from the extension while the popover is open', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // The popover is open with the focus in its untouched name field when the
  // extension renames the profile; then the field is left one way or another.
  for (const [how, leave, typed] of [
    ['the close button', (page) => page.click('#pop-close'), null],
    ['Escape', (page) => page.press('#pop-name', 'Escape'), null],
    ['the close button after typing', (page) => page.click('#pop-close'), 'Mío'],
  ]) {
    it(`${typed ? 'gives way to a typed name' : 'is kept'} when the name field is left by ${how}`, async () => {
      const relay = await startRelay();
      const origin = `http://127.0.0.1:${relay.port}`;
      const errors = [];
      const { context, page, sockets } = await openBridgePage(browser, {
        origin,
        shell: { port: relay.port, error: null, clipboard: '' },
        before: (p) => p.on('pageerror', (error) => errors.push(error.message)),
        realApp: true,
      });
      const extension = await connectExtension(relay.port, 'perfil-casa-0001');
      try {
        const pill = () => page.evaluate(() => document.querySelector('#layer-clones .pill-text').textContent);
        // The clone flies out to its place first; a click aims at where it stands.
        await waitInPage(page, () => document.querySelector('#layer-clones .clone')?.getAttribute('transform') === 'translate(830.0, 300.0)', undefined, DEADLINE);
        const before = await pill();
        const clickClone = async () => {
          const box = await page.locator('#layer-clones .clone-hit').boundingBox();
          await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        };

        await clickClone();
        await page.focus('#pop-name');
        extension.send({ action: 'SET_NAME', name: 'Nombre nuevo' });
        await waitInPage(page, () => document.querySelector('#layer-clones .pill-text').textContent === 'Nombre nuevo', undefined, DEADLINE);
        assert.equal(await page.inputValue('#pop-name'), before);
        if (typed) await page.fill('#pop-name', typed);
        await leave(page);

        // Identify goes out on the same socket after any rename, so once the
        // extension has it, the relay has handled whatever the page sent before.
        await clickClone();
        await page.click('#pop-identify');
        await extension.waitFor((m) => m.action === 'IDENTIFY', 'IDENTIFY');
        const want = typed ?? 'Nombre nuevo';
        const renames = sockets.flatMap((s) => s.sent).filter((f) => f.includes('"rename"'));
        const names = extension.messages.filter((m) => m.action === 'NAME').map((m) => m.name);
        if (typed) {
          assert.ok(renames.length >= 1 && renames.every((f) => JSON.parse(f).name === typed), renames.join(' '));
          assert.equal(names.at(-1), typed);
        } else {
          assert.deepEqual(renames, []);
          assert.deepEqual(names, [before, 'Nombre nuevo']);
        }
        await waitInPage(page, (w) => document.querySelector('#layer-clones .pill-text').textContent === w, want, DEADLINE);
        const file = path.join(relay.dataDir, 'profiles.json');
        const saved = () => {
          try {
            return JSON.stringify(JSON.parse(fs.readFileSync(file, 'utf8')).map((p) => [p.id, p.name]));
          } catch {
            return null; // not written yet, or caught mid-write
          }
        };
        await waitUntil(() => saved() === JSON.stringify([['perfil-casa-0001', want]]), `profiles.json to name ${want}`, DEADLINE);
      } finally {
        await extension.close();
        await context.close();
        await relay.stop();
      }
      assert.deepEqual(errors, []);
    });
  }
});
