// The preview simulator in a plain browser page: the picture its snapshot
// invents, its answers to the window's actions, its acknowledgements, the
// simulator bar and the automatic demo. The page's clock is Playwright's fake
// one and Math.random answers from `window.__rand` (0.5 once it runs dry), so
// every timer and every random choice is the test's.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { RECORDER, openBridgePage, recorded, useBrowserAndUi } from './lib/bridge-page.mjs';

const T = Date.UTC(2026, 2, 14, 18, 30, 0);
const MIN = 60000;
const LARKBELL_NOTICE = { text: 'Larkbell no está conectado: no puede avisar de drops.', error: true };

function seededRandom() {
  window.__rand = [];
  Math.random = () => (window.__rand.length ? window.__rand.shift() : 0.5);
}

async function openSimulator(browser, server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.clock.install({ time: T - 10 * MIN });
  await page.addInitScript(seededRandom);
  await page.route('**/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: RECORDER }));
  await page.goto(server.url('/index.html'));
  await page.clock.pauseAt(T);
  return { context, page };
}

// Runs send() in the page; tells how many events came before it returned.
function send(page, action, data) {
  return page.evaluate(([a, d]) => {
    const before = window.__events.length;
    const promise = KelmoBridge.send(a, d);
    const sync = window.__events.length - before;
    return promise.then((answer) => ({ answer, sync, events: window.__events.slice(before) }));
  }, [action, data]);
}

function click(page, text) {
  return page.locator('#simbar').getByRole('button', { name: text, exact: true }).click();
}

const since = (events, index) => events.slice(index);

describe('preview simulator', () => {
  const ui = useBrowserAndUi();
  let page;
  let context;

  beforeEach(async () => { ({ page, context } = await openSimulator(ui.browser, ui.server)); });
  afterEach(async () => { await context?.close(); });

  it('installs on and send only, and its snapshot invents the whole picture at once', async () => {
    assert.deepEqual(await page.evaluate(() => Object.keys(KelmoBridge)), ['on', 'send']);
    const first = await send(page, 'snapshot');
    assert.equal(first.answer, undefined);
    assert.equal(first.sync, 9);
    const profile = (id, name, extra) => ({
      profile: { id, name, version: '1.5.0', legacy: false, connected: true, received: 0, avgMs: 0, ...extra },
    });
    const replay = (id, kind, profileId, at, targets, acks) => ({
      replay: true,
      drop: { id, url: first.events[6 + Number(id.slice(1)) - 1].drop.url, at, source: { kind, profileId }, targets, missed: [], acks },
    });
    assert.deepEqual(first.events, [
      { status: 'listening', port: 45678 },
      { status: 'connected' },
      profile('p1', 'Principal', { since: T - 42 * MIN, received: 14, avgMs: 71 }),
      profile('p2', 'Secundario', { since: T - 40 * MIN, received: 13, avgMs: 94 }),
      profile('p3', 'Chrome #3', { version: '1.4.9', legacy: true, since: T - 25 * MIN, received: 6 }),
      profile('p4', 'Perfil 4', { connected: false, since: T - 6 * MIN, received: 9, avgMs: 122 }),
      replay('d1', 'monitor', undefined, T - 38 * MIN, ['p1', 'p2', 'p3', 'p4'], { p1: 47, p2: 76, p4: 119 }),
      replay('d2', 'larkbell', 'p1', T - 27 * MIN, ['p2', 'p3', 'p4'], { p2: 88, p4: 140 }),
      replay('d3', 'profile', 'p2', T - 11 * MIN, ['p1', 'p3', 'p4'], { p1: 58, p4: 131 }),
    ]);
    // The replays are the 3rd, 2nd and 1st sample links: El Corte Inglés, GAME, Carrefour.
    assert.deepEqual(first.events.slice(6).map((e) => new URL(e.drop.url).hostname),
      ['www.elcorteingles.es', 'www.game.es', 'www.carrefour.es']);

    // A second snapshot adds four more profiles; its drops still name p1 to p4.
    const second = await send(page, 'snapshot');
    assert.deepEqual(second.events.slice(2, 6).map((e) => [e.profile.id, e.profile.name, e.profile.legacy]),
      [['p5', 'Principal', false], ['p6', 'Secundario', false], ['p7', 'Chrome #7', true], ['p8', 'Perfil 4', false]]);
    assert.deepEqual(second.events.slice(6).map((e) => [e.drop.id, e.drop.targets]),
      [['d4', ['p1', 'p2', 'p3', 'p4']], ['d5', ['p2', 'p3', 'p4']], ['d6', ['p1', 'p3', 'p4']]]);
  });

  it('answers the window\'s actions as the table says, with their events delivered before send returns', async () => {
    await send(page, 'snapshot');
    // Each row: action, data, answer, the events it causes at once.
    const CASES = [
      ['identify', { id: 'p1' }, { ok: true }, []],
      ['sin-accion', { id: 'p1' }, undefined, []],
      ['rename', { id: 'p9', name: 'Nadie' }, undefined, []],
      ['rename', { id: 'p2', name: '  Un nombre de perfil demasiado largo  ' }, undefined,
        [{ profile: { id: 'p2', name: '  Un nombre de perfil demasiado largo  ', version: '1.5.0', legacy: false,
          connected: true, since: T - 40 * MIN, received: 13, avgMs: 94 } }]],
      ['forget', { id: 'desconocido' }, undefined, [{ id: 'desconocido' }]],
      ['forget', { id: 'p4' }, undefined, [{ id: 'p4' }]],
    ];
    for (const [action, data, answer, events] of CASES) {
      const result = await send(page, action, data);
      assert.deepEqual([result.answer, result.events], [answer, events], `${action} ${JSON.stringify(data)}`);
      assert.equal(result.sync, events.length);
    }

    // A launch is not checked: any link goes to the connected profiles.
    const launch = await send(page, 'launch', { url: 'no es un enlace' });
    assert.deepEqual(launch.answer, { ok: true, count: 3 });
    assert.deepEqual(launch.events[0].drop, {
      id: 'd4', url: 'no es un enlace', at: T, source: { kind: 'manual', profileId: undefined },
      targets: ['p1', 'p2', 'p3'], missed: [],
    });
  });

  it('acknowledges each non-legacy target after as many ms as it reports, and never the legacy one', async () => {
    const snapshot = await send(page, 'snapshot');
    await click(page, 'Demo automática');
    // rnd(35, 240) of u = 0 and u = 0.999 gives 35 and 240 ms.
    await page.evaluate(() => { window.__rand = [0, 0.999]; });
    const test = await send(page, 'test');
    assert.equal(test.answer, 3);
    assert.deepEqual(test.events, [
      { drop: { id: 'd4', url: undefined, at: T, source: { kind: 'test', profileId: undefined }, targets: ['p1', 'p2', 'p3'], missed: ['p4'] } },
      { profile: { ...snapshot.events[4].profile, received: 7 } },
    ]);
    const mark = (await recorded(page)).length;
    await page.clock.runFor(34);
    assert.equal((await recorded(page)).length, mark);
    await page.clock.runFor(1);
    await page.clock.runFor(205);
    await page.clock.runFor(1000);
    const later = since(await recorded(page), mark);
    assert.deepEqual(later.map((e) => e.ms ?? [e.profile.id, e.profile.received, e.profile.avgMs]), [
      35, ['p1', 15, 64], // round(0.8 × 71 + 0.2 × 35)
      240, ['p2', 14, 123], // round(0.8 × 94 + 0.2 × 240)
    ]);
    assert.deepEqual(later[0], { dropId: 'd4', profileId: 'p1', ms: 35 });
    // What the page received before stays as it was.
    assert.equal((await recorded(page))[2].profile.received, 14);

    // With only the legacy profile connected a test reaches it alone, unanswered.
    await send(page, 'forget', { id: 'p1' });
    await send(page, 'forget', { id: 'p2' });
    const alone = await send(page, 'test');
    assert.equal(alone.answer, 1);
    assert.deepEqual(alone.events[0].drop.targets, ['p3']);
    await page.clock.runFor(5000);
    const all = await recorded(page);
    const rest = since(all, all.findIndex((e) => e.drop?.id === 'd5'));
    assert.deepEqual(rest.map((e) => Object.keys(e)[0]), ['drop', 'profile']);
  });

  it('has eight sample links, one per shop of the window in its order, all but the fifth with a product slug', async () => {
    const SHOP_HOSTS = [/(^|\.)carrefour\./, /(^|\.)game\./, /(^|\.)elcorteingles\./, /(^|\.)zara\./,
      /(^|\.)hm\.com$/, /(^|\.)vans\./, /(^|\.)futbolemotion\./, /(^|\.)alcampo\./];
    const links = [];
    for (let k = 0; k < 8; k++) {
      await page.evaluate((u) => { window.__rand = [u]; }, (k + 0.5) / 8);
      const mark = (await recorded(page)).length;
      await click(page, 'Drop de monitor');
      links.push((await recorded(page))[mark].drop.url);
    }
    links.forEach((link, k) => {
      const url = new URL(link);
      assert.equal(url.protocol, 'https:');
      assert.match(url.hostname.replace(/^www\d*\./, ''), SHOP_HOSTS[k], link);
      const slugs = url.pathname.split('/').map((p) => p.replace(/\.html?$/, '')).filter((p) => /[a-z]/i.test(p) && p.includes('-'));
      assert.equal(slugs.length > 0, k !== 4, link);
    });
  });

  it('fills the simulator bar, whose buttons trigger the events by hand', async () => {
    const bar = await page.evaluate(() => [...document.getElementById('simbar').children].map((el) => [
      el.tagName, el.className || el.type, el.textContent, el.getAttribute('aria-pressed')]));
    assert.deepEqual(bar, [
      ['SPAN', 'simbar-label', 'Simulador (solo en la maqueta)', null],
      ['BUTTON', 'button', 'Demo automática', 'true'],
      ['BUTTON', 'button', 'Stock en un perfil', null],
      ['BUTTON', 'button', 'Drop de Larkbell', null],
      ['BUTTON', 'button', 'Drop de monitor', null],
      ['BUTTON', 'button', '+ Perfil', null],
      ['BUTTON', 'button', '+ Perfil antiguo', null],
      ['BUTTON', 'button', 'Dormir / despertar', null],
      ['BUTTON', 'button', 'Estado Larkbell', null],
      ['BUTTON', 'button', 'Vaciar / restaurar', 'false'],
    ]);
    await send(page, 'snapshot');
    const step = async (text) => {
      const start = (await recorded(page)).length;
      await click(page, text);
      return since(await recorded(page), start);
    };

    // "Stock en un perfil" from a random connected profile (u = 0.4 picks p2 of p1, p2, p3).
    await page.evaluate(() => { window.__rand = [0.1, 0.4]; });
    const stock = await step('Stock en un perfil');
    assert.deepEqual([stock[0].drop.source, stock[0].drop.targets], [{ kind: 'profile', profileId: 'p2' }, ['p1', 'p3']]);
    // Larkbell drops come from the first connected non-legacy profile, while Larkbell is connected.
    assert.deepEqual((await step('Drop de Larkbell'))[0].drop.source, { kind: 'larkbell', profileId: 'p1' });
    assert.deepEqual(await step('Estado Larkbell'), [{ status: 'disconnected' }]);
    assert.deepEqual(await step('Drop de Larkbell'), [LARKBELL_NOTICE]);
    assert.deepEqual(await step('Estado Larkbell'), [{ status: 'disabled' }]);
    assert.deepEqual(await step('Estado Larkbell'), [{ status: 'connected' }]);

    const added = await step('+ Perfil');
    assert.deepEqual([added[0].profile.id, added[0].profile.name, added[0].profile.version], ['p5', 'Perfil 5', '1.5.0']);
    const old = await step('+ Perfil antiguo');
    assert.deepEqual([old[0].profile.id, old[0].profile.name, old[0].profile.version, old[0].profile.legacy],
      ['p6', 'Chrome #6', '1.4.9', true]);
    await page.evaluate(() => { window.__rand = [0.99]; });
    const slept = await step('Dormir / despertar');
    assert.deepEqual([slept[0].profile.id, slept[0].profile.connected, slept[0].profile.since], ['p6', false, T]);

    // "Vaciar / restaurar" twice: every profile leaves, then all come back under their ids.
    const emptied = await step('Vaciar / restaurar');
    assert.deepEqual(emptied, ['p1', 'p2', 'p3', 'p4', 'p5', 'p6'].map((id) => ({ id })));
    assert.equal(await page.locator('#simbar button', { hasText: 'Vaciar' }).getAttribute('aria-pressed'), 'true');
    const monitor = await step('Stock en un perfil');
    assert.deepEqual([monitor[0].drop.source.kind, monitor[0].drop.targets], ['monitor', []]);
    const restored = await step('Vaciar / restaurar');
    assert.deepEqual(restored.map((e) => e.profile.id), ['p1', 'p2', 'p3', 'p4', 'p5', 'p6']);
    assert.equal(await page.locator('#simbar button', { hasText: 'Vaciar' }).getAttribute('aria-pressed'), 'false');
  });

  it('runs the automatic demo 2.5 s after the snapshot and then every 5.5 to 8.5 s until its button stops it', async () => {
    await send(page, 'snapshot');
    const drops = async () => (await recorded(page)).filter((e) => e.drop && !e.replay).length;
    // r = 0.95: a monitor drop; then the next delay rnd(5500, 8500) of u = 0.5 is 7000 ms.
    await page.evaluate(() => { window.__rand = [0.95]; });
    await page.clock.runFor(2499);
    assert.equal(await drops(), 0);
    await page.clock.runFor(1);
    assert.equal(await drops(), 1);
    await page.clock.runFor(6999);
    assert.equal(await drops(), 1);
    await page.evaluate(() => { window.__rand = [0.7]; });
    await page.clock.runFor(1);
    assert.equal(await drops(), 2);

    await click(page, 'Demo automática');
    assert.equal(await page.locator('#simbar button', { hasText: 'Demo' }).getAttribute('aria-pressed'), 'false');
    await page.clock.runFor(30000);
    assert.equal(await drops(), 2);
    await click(page, 'Demo automática');
    assert.equal(await page.locator('#simbar button', { hasText: 'Demo' }).getAttribute('aria-pressed'), 'true');
    await page.evaluate(() => { window.__rand = [0.95]; });
    await page.clock.runFor(800);
    assert.equal(await drops(), 3);
  });
});

describe('preview simulator beside the active relay bridge', () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  it('defines nothing and leaves the simulator bar empty inside the window', async () => {
    // A shell whose port cannot be read: the relay bridge installs itself and opens nothing.
    const { page, context } = await openBridgePage(browser, {
      origin: 'http://127.0.0.1:9',
      shell: { portFails: true },
    });
    assert.deepEqual(await page.evaluate(() => Object.keys(KelmoBridge)), ['on', 'send', 'readClipboard']);
    assert.equal(await page.evaluate(() => document.getElementById('simbar').childNodes.length), 0);
    await context.close();
  });
});
