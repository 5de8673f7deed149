// The window's page with its real app.js behind a stand-in KelmoBridge of
// the test's own: the test plays the relay's events into the page and reads
// the actions that the page sends back.
import { before, after } from 'node:test';
import { launchBrowser, stubScripts, UI_DIR } from './browser.mjs';
import { startStaticServer } from './static-server.mjs';

// The real bridge and the preview simulator stay out of the way.
export const BRIDGE_SCRIPTS_STUBBED = ['bridge-ws.js', 'mock-bridge.js'];

// Runs in the page before its own scripts. `window.__kelmoTest` is the test's
// handle: `emit(type, fields)` calls the listeners as the bridge would (with
// the whole message, "type" included), `sent` collects the actions, and
// `clipboard` is what readClipboard answers ({ text } or { fail: true }).
function installStandInBridge(options) {
  const listeners = {};
  const probe = {
    sent: [],
    clipboard: { text: '' },
    emit(type, fields) {
      for (const fn of listeners[type] || []) fn(Object.assign({ type }, fields));
    },
  };
  window.__kelmoTest = probe;
  const bridge = {
    on(type, fn) {
      (listeners[type] = listeners[type] || []).push(fn);
    },
    send(action, data) {
      probe.sent.push(Object.assign({ action }, data || {}));
      return Promise.resolve();
    },
  };
  if (options.readClipboard) {
    bridge.readClipboard = () => (probe.clipboard.fail
      ? Promise.reject(new Error('clipboard refused'))
      : Promise.resolve(probe.clipboard.text));
  }
  window.KelmoBridge = bridge;
}

// A Profile as the relay describes it.
export function profile(id, fields = {}) {
  return {
    id, name: `Perfil ${id}`, version: '1.5.0', legacy: false, connected: true,
    since: Date.now(), received: 0, avgMs: 0, ...fields,
  };
}

// A DropRecord as the relay describes it.
export function dropRecord(id, fields = {}) {
  return {
    id, url: 'https://www.example.com/p/caja-regalo', at: Date.now(),
    source: { kind: 'monitor', profileId: null }, targets: [], missed: [], acks: {}, ...fields,
  };
}

const CLOCK_START = Date.UTC(2026, 2, 14, 17, 0, 0);

export class AppPage {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    // Every uncaught exception of the page's scripts; closing fails on any.
    this.errors = [];
    page.on('pageerror', (error) => this.errors.push(error.message));
  }

  emit(type, fields = {}) {
    return this.page.evaluate(([t, f]) => window.__kelmoTest.emit(t, f), [type, fields]);
  }

  async emitAll(events) {
    await this.page.evaluate((list) => {
      for (const [t, f] of list) window.__kelmoTest.emit(t, f);
    }, events);
  }

  profiles(...list) {
    return this.emitAll(list.map((p) => ['profile', { profile: p }]));
  }

  sent() {
    return this.page.evaluate(() => window.__kelmoTest.sent.slice());
  }

  clearSent() {
    return this.page.evaluate(() => { window.__kelmoTest.sent.length = 0; });
  }

  setClipboard(value) {
    return this.page.evaluate((v) => { window.__kelmoTest.clipboard = v; }, value);
  }

  // Moves the held clock on, firing the page's timers and frames on the way.
  runFor(ms) {
    return this.page.clock.runFor(ms);
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  // Waits, up to a deadline, until fn(arg) in the page is truthy.
  until(fn, arg, timeout = 30000) {
    return this.page.waitForFunction(fn, arg, { timeout, polling: 'raf' });
  }

  // Waits until the clones stand exactly on these transforms, in stage order.
  clonesAt(transforms) {
    return this.until((want) => {
      const got = [...document.querySelectorAll('#layer-clones .clone')].map((c) => c.getAttribute('transform'));
      return JSON.stringify(got) === JSON.stringify(want);
    }, transforms);
  }

  // A real mouse click on the i-th clone. (Playwright's own click waits for a
  // still element, which a sleeping clone with its moving z's never is.)
  async clickClone(i) {
    const box = await this.page.locator('#layer-clones .clone-hit').nth(i).boundingBox();
    await this.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }

  async close() {
    await this.context.close();
    if (this.errors.length) throw new Error(`the page threw: ${this.errors.join('; ')}`);
  }
}

export async function openApp(browser, server, options = {}) {
  const {
    viewport = { width: 1180, height: 760 },
    timezoneId = 'Europe/Madrid',
    readClipboard = true,
    permissions = [],
    initScript = null,
    // Hold the page's timers (and frames) on Playwright's clock: a timed look then lasts
    // until the test moves the clock on (`app.page.clock.runFor`), however slow the machine.
    clock = false,
  } = options;
  const context = await browser.newContext({ viewport, timezoneId, deviceScaleFactor: 1, permissions });
  const page = await context.newPage();
  const app = new AppPage(context, page);
  await stubScripts(page, BRIDGE_SCRIPTS_STUBBED);
  await page.addInitScript(installStandInBridge, { readClipboard });
  if (initScript) await page.addInitScript(initScript);
  if (clock) {
    // Paused before the page loads: a pause after it would have to lie ahead of a load that
    // a busy machine can stretch past any margin. The minute covers the two calls on the blank page.
    await page.clock.install({ time: CLOCK_START - 60000 });
    await page.clock.pauseAt(CLOCK_START);
  }
  await page.goto(server.url('/index.html'));
  return app;
}

// Registers before/after hooks that serve ui/ and run one browser; each test
// opens its own page with `fixture.open(options)`.
export function useApp() {
  const fixture = {};
  before(async () => {
    fixture.server = await startStaticServer(UI_DIR);
    fixture.browser = await launchBrowser();
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.close();
  });
  fixture.open = (options) => openApp(fixture.browser, fixture.server, options);
  return fixture;
}
