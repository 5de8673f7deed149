// The preview as a user sees it: the page with all its real scripts in a
// plain browser, where the simulator stands in for the relay. The page's
// clock is held still, so the automatic demo does not move the picture.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowserAndUi } from './lib/bridge-page.mjs';

describe('preview page with the simulator', () => {
  const ui = useBrowserAndUi();

  it('right after the window\'s snapshot shows four profiles, three acknowledged drops and Larkbell connected', async () => {
    const context = await ui.browser.newContext({ viewport: { width: 1180, height: 760 } });
    const page = await context.newPage();
    // A minute between the two calls, so a busy machine cannot carry the clock past the pause.
    await page.clock.install({ time: Date.UTC(2026, 2, 14, 18, 29, 1) });
    await page.clock.pauseAt(Date.UTC(2026, 2, 14, 18, 30, 1));
    await page.goto(ui.server.url('/index.html'));

    const view = await page.evaluate(() => ({
      server: document.getElementById('server-chip').dataset.state,
      larkbell: document.getElementById('lb-chip').dataset.state,
      clones: document.querySelectorAll('#layer-clones .clone').length,
      shops: [...document.querySelectorAll('#drop-list .drop .drop-shop')].map((n) => n.textContent),
      chips: [...document.querySelectorAll('#drop-list .drop')].map((li) => li.querySelector('.drop-chips').textContent),
      feedEmpty: document.getElementById('feed-empty').hidden,
      simbar: document.getElementById('simbar').children.length,
    }));
    assert.equal(view.server, 'listening');
    assert.equal(view.larkbell, 'connected');
    assert.equal(view.clones, 4);
    // Newest first: the 1st, 2nd and 3rd sample links, on their shops.
    assert.deepEqual(view.shops, ['Carrefour', 'GAME', 'El Corte Inglés']);
    for (const [row, times] of [[0, ['58 ms', '131 ms']], [1, ['88 ms', '140 ms']], [2, ['47 ms', '76 ms', '119 ms']]]) {
      for (const t of times) assert.ok(view.chips[row].includes(t), `${t} in row ${row}: ${view.chips[row]}`);
    }
    assert.equal(view.feedEmpty, true);
    assert.equal(view.simbar, 10);
    await context.close();
  });
});
