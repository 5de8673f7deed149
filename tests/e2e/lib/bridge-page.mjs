// Opening the window's page with its real bridge scripts under an origin of
// the test's choice (the relay's own, or port 45678 with a routed socket),
// optionally with a stand-in for the desktop shell's script interface. The
// window script is replaced by a recorder of every event the bridge hands out.
import fs from 'node:fs';
import path from 'node:path';
import { before, after } from 'node:test';
import { launchBrowser, UI_DIR } from './browser.mjs';
import { startStaticServer } from './static-server.mjs';

export const EVENT_TYPES = ['server', 'larkbell', 'profile', 'profile-remove', 'drop', 'ack', 'notice'];

// Stands where app.js would: subscribes to every event type, as the window does.
export const RECORDER = `(function () {
  'use strict';
  window.__events = [];
  window.__times = [];
  if (!window.KelmoBridge) return;
  ${JSON.stringify(EVENT_TYPES)}.forEach(function (type) {
    KelmoBridge.on(type, function (message) {
      window.__events.push(message);
      window.__times.push(Date.now());
    });
  });
})();`;

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// The desktop shell's interface as the page sees it: `KelmoShell.core.invoke`
// answers server_port and server_error from `window.__shell`, which a test may
// change; `clipboard.readText` answers `__shell.clipboard`. Calls are recorded.
// server_port answers only once the document is parsed: the router that serves
// the later scripts can be slower than the relay on its real socket, and the
// first snapshot would then reach a page whose app.js has not subscribed yet.
function installShell(config) {
  const shell = Object.assign({ calls: [] }, config);
  window.__shell = shell;
  const parsed = new Promise((resolve) => {
    if (document.readyState !== 'loading') resolve();
    else document.addEventListener('DOMContentLoaded', () => resolve(), { once: true });
  });
  window.KelmoShell = {
    core: {
      invoke(name, args) {
        shell.calls.push(name);
        if (name === 'server_port') {
          return parsed.then(() => (shell.portFails ? Promise.reject(new Error('no port')) : shell.port));
        }
        if (name === 'server_error') {
          return shell.errorFails ? Promise.reject(new Error('no error')) : Promise.resolve(shell.error);
        }
        return Promise.reject(new Error(`command ${name} not found`));
      },
    },
    clipboard: {
      readText() {
        shell.calls.push('clipboard.readText');
        return shell.clipboardFails ? Promise.reject(new Error('clipboard refused')) : Promise.resolve(shell.clipboard);
      },
      writeText() { return Promise.resolve(); },
    },
  };
}

// Serves ui/ under `origin` through the browser's router (nothing listens
// there unless the test says so); app.js is the recorder unless `realApp`.
export async function serveUiAt(page, origin, { realApp = false } = {}) {
  await page.route(`${origin}/**`, (route) => {
    const name = new URL(route.request().url()).pathname.replace(/^\/+/, '') || 'index.html';
    if (name === 'app.js' && !realApp) {
      return route.fulfill({ status: 200, contentType: 'text/javascript', body: RECORDER });
    }
    const file = path.join(UI_DIR, path.basename(name));
    if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({
      status: 200,
      headers: { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' },
      body: fs.readFileSync(file),
    });
  });
}

// Opens index.html under `origin`. `shell` (an object of __shell fields) adds
// the stand-in shell; `before(page)` runs before the page loads. The result's
// `sockets` lists the page's WebSockets with the text frames each sent.
export async function openBridgePage(browser, { origin, shell = null, before = null, contextOptions = {}, realApp = false }) {
  const context = await browser.newContext(contextOptions);
  // A routed page has no address of its own, so Chromium would treat it as
  // public and block its socket to loopback; the real window is local.
  await context.grantPermissions(['local-network-access']);
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => {
    const entry = { url: ws.url(), sent: [], closed: false };
    sockets.push(entry);
    ws.on('framesent', (frame) => entry.sent.push(frame.payload));
    ws.on('close', () => { entry.closed = true; });
  });
  if (shell) await page.addInitScript(installShell, shell);
  await serveUiAt(page, origin, { realApp });
  if (before) await before(page);
  await page.goto(`${origin}/index.html`);
  return { context, page, sockets };
}

// Waits, with a deadline, until `fn(arg)` run in the page is truthy.
export function waitInPage(page, fn, arg, timeout = 10000) {
  return page.waitForFunction(fn, arg, { timeout, polling: 20 });
}

export function recorded(page) {
  return page.evaluate(() => window.__events || []);
}

// Before/after hooks for a suite with one browser and ui/ on a static
// loopback port; the returned object fills in when the suite starts.
export function useBrowserAndUi() {
  const fixture = {};
  before(async () => {
    fixture.browser = await launchBrowser();
    fixture.server = await startStaticServer(UI_DIR);
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.close();
  });
  return fixture;
}
