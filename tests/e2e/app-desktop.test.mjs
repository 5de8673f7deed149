// The window script inside the real desktop program, under Xvfb: it reaches
// its relay, and its clipboard controls work in the program's web view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { recordToasts } from './lib/browser.mjs';
import { connectPage, freePort, startDesktop, visibleWindow, waitFor, skipWithoutDesktop } from './lib/desktop.mjs';

const toasts = 'window.__toasts';

test('the window shows its relay\'s port, and "Copiar" and "Lanzar link copiado" use the real clipboard', { skip: skipWithoutDesktop }, async () => {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port });
    await visibleWindow(desktop);
    const page = await connectPage(kelmo);
    try {
      await waitFor(() => page.evaluate("document.getElementById('server-chip').dataset.state === 'listening'"),
        { what: 'the chip "En marcha"', timeout: 30000 });
      assert.equal(await page.evaluate("document.getElementById('monitor-url').textContent"),
        `http://127.0.0.1:${port}/launch?url=`);

      await page.evaluate(`(${recordToasts})(); true`);
      await page.evaluate("document.getElementById('copy-monitor').click()");
      await waitFor(() => page.evaluate('window.__toasts.length === 1'), { what: 'the copy toast' });
      assert.deepEqual(await page.evaluate(toasts), [['Enlace para monitores copiado.', false]]);
      assert.equal(await page.evaluate('KelmoShell.clipboard.readText()'), `http://127.0.0.1:${port}/launch?url=`);

      // The copied link goes to the relay, which has no profile to open it in.
      await page.evaluate("KelmoShell.clipboard.writeText(' https://www.zara.com/es/es/abrigo-largo-p01234567.html\\n')");
      await page.evaluate("document.getElementById('launch-clipboard').click()");
      await waitFor(() => page.evaluate("document.querySelectorAll('#drop-list > li').length === 1"), { what: 'the drop' });
      assert.deepEqual(await page.evaluate(
        "[...document.querySelectorAll('#drop-list .drop-shop, #drop-list .drop-title, #drop-list .drop-origin')].map((e) => e.textContent)"),
      ['Zara', 'Abrigo largo', 'Lanzado a mano desde Kelmo']);
      await waitFor(async () => (await page.evaluate(toasts))
        .some(([text, error]) => text === 'No hay ningún perfil conectado para abrirlo.' && error), { what: 'the notice' });
    } finally {
      page.close();
    }
  } finally {
    await desktop.close();
  }
});
