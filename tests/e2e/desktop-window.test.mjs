// The real desktop program's window and page, under Xvfb with openbox.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { WebSocketServer } from 'ws';
import {
  ARTIFACTS, SOURCE_DIR, connectPage, freePort, kelmoWindows, pixel, startDesktop,
  visibleWindow, waitFor, windowGeometry, skipWithoutDesktop,
} from './lib/desktop.mjs';

const WEB_FILES = [
  ['index.html', 'text/html; charset=utf-8'],
  ['styles.css', 'text/css; charset=utf-8'],
  ['kelmo-art.js', 'text/javascript; charset=utf-8'],
  ['bridge-ws.js', 'text/javascript; charset=utf-8'],
  ['mock-bridge.js', 'text/javascript; charset=utf-8'],
  ['app.js', 'text/javascript; charset=utf-8'],
];

// A same-origin GET from the page (Qt 6.4's fetch() refuses custom schemes; XHR does not).
function pageGet(page, path) {
  return page.evaluate(`new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('GET', ${JSON.stringify(path)});
    xhr.responseType = 'arraybuffer';
    xhr.onload = () => {
      let binary = '';
      for (const byte of new Uint8Array(xhr.response)) binary += String.fromCharCode(byte);
      resolve({ status: xhr.status, type: xhr.getResponseHeader('content-type'),
                csp: xhr.getResponseHeader('content-security-policy'), base64: btoa(binary) });
    };
    xhr.onerror = () => resolve({ status: -1 });
    xhr.send();
  })`);
}

async function withKelmo(body) {
  const desktop = await startDesktop();
  try {
    const port = await freePort();
    const kelmo = await desktop.startKelmo({ port });
    const window = await visibleWindow(desktop);
    const page = await connectPage(kelmo);
    try {
      await body({ desktop, kelmo, port, window, page });
    } finally {
      page.close();
    }
  } finally {
    await desktop.close();
  }
}

test('the window "Kelmo" opens centred at 1180 × 760, shows the page on #16171b and keeps its minimum size', { skip: skipWithoutDesktop }, async () => {
  await withKelmo(async ({ desktop, window, page }) => {
    const geometry = await windowGeometry(desktop, window);
    assert.equal(geometry.WIDTH, 1180);
    assert.equal(geometry.HEIGHT, 760);
    assert.ok(Math.abs(geometry.X + 590 - 700) <= 2, `centred across: ${geometry.X}`);

    // A corner of the stage frame, off its dot grid, shows the page's own background.
    const stage = await page.evaluate(
      "(() => { const r = document.getElementById('stage-wrap').getBoundingClientRect(); return { x: r.left, y: r.top }; })()");
    const cornerX = geometry.X + Math.ceil(stage.x) + 2;
    const cornerY = geometry.Y + Math.ceil(stage.y) + 2;
    mkdirSync(ARTIFACTS, { recursive: true });
    const shot = join(ARTIFACTS, 'desktop-window.png');
    // The page paints a moment after it loads: wait until the launcher's yellow button shows.
    const button = await page.evaluate(
      "(() => { const r = document.querySelector('button').getBoundingClientRect(); return { x: r.left + 8, y: r.top + r.height / 2 }; })()");
    await waitFor(async () => {
      await desktop.sh('import', ['-window', 'root', shot]);
      const painted = await pixel(desktop, shot, geometry.X + Math.round(button.x), geometry.Y + Math.round(button.y));
      return painted !== '22,23,27' && painted;
    }, { what: 'the painted page' });
    assert.equal(await pixel(desktop, shot, cornerX, cornerY), '22,23,27');

    await desktop.sh('xdotool', ['windowsize', '--sync', window, '500', '400']).catch(() => {});
    await waitFor(async () => {
      const shrunk = await windowGeometry(desktop, window);
      return shrunk.WIDTH === 900 && shrunk.HEIGHT === 600;
    }, { what: 'the window held at 900 × 600' });
  });
});

test('the page reaches the commands through KelmoShell, and only the granted ones', { skip: skipWithoutDesktop }, async () => {
  await withKelmo(async ({ port, page }) => {
    assert.equal(await page.evaluate("KelmoShell.core.invoke('server_port')"), port);
    assert.equal(await page.evaluate("KelmoShell.core.invoke('server_port', { ignored: true })"), port);
    for (const name of ['server_ports', 'Server_Port', 'clipboard.read_image', 'plugin:clipboard|read_text']) {
      const outcome = await page.evaluate(
        `KelmoShell.core.invoke(${JSON.stringify(name)}).then((v) => ['resolved', v], (e) => ['rejected', String(e)])`);
      assert.equal(outcome[0], 'rejected', name);
    }
    await page.evaluate("KelmoShell.clipboard.writeText('https://tienda.es/zapatilla?talla=42 ñ')");
    assert.equal(await page.evaluate('KelmoShell.clipboard.readText()'), 'https://tienda.es/zapatilla?talla=42 ñ');

    // A call made the moment KelmoShell appears, before its channel is up, waits and is answered.
    await page.send('Page.enable');
    await page.send('Page.reload', { scriptToEvaluateOnLoad: `
      Object.defineProperty(window, 'KelmoShell', { configurable: true, get() { return undefined; }, set(shell) {
        Object.defineProperty(window, 'KelmoShell', { value: shell });
        window.earlyPort = shell.core.invoke('server_port');
      } });` });
    assert.equal(await waitFor(() => page.evaluate('window.earlyPort'), { what: 'the early call' }), port);

  });
});

test('the embedded files are served byte for byte, an unknown path gives the page, and no policy header', { skip: skipWithoutDesktop }, async () => {
  await withKelmo(async ({ page }) => {
    const index = readFileSync(join(SOURCE_DIR, 'ui/index.html')).toString('base64');
    for (const [name, type] of WEB_FILES) {
      const reply = await pageGet(page, `/${name}`);
      assert.equal(reply.status, 200, name);
      assert.equal(reply.type, type, name);
      assert.equal(reply.csp, null, name);
      assert.equal(reply.base64, readFileSync(join(SOURCE_DIR, 'ui', name)).toString('base64'), name);
    }
    for (const path of ['/', '/index', '/no/such/file.js', '/README.md', '/../CMakeLists.txt']) {
      const reply = await pageGet(page, path);
      assert.equal(reply.type, 'text/html; charset=utf-8', path);
      assert.equal(reply.base64, index, path);
    }
  });
});

test('the page\'s WebSocket carries Origin "kelmo://localhost", one of SHELL_ORIGINS', { skip: skipWithoutDesktop }, async () => {
  const origins = readFileSync(join(SOURCE_DIR, 'src/server/origins.h'), 'utf8');
  assert.match(origins, /"kelmo:\/\/localhost"/);
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.on('listening', resolve));
  const seen = new Promise((resolve) => server.on('connection', (_socket, request) => resolve(request.headers.origin)));
  try {
    await withKelmo(async ({ page }) => {
      await page.evaluate(`new WebSocket('ws://127.0.0.1:${server.address().port}/ui') && true`);
      assert.equal(await seen, 'kelmo://localhost');
    });
  } finally {
    server.close();
  }
});

test('F12, Ctrl+Shift+I and Ctrl with the wheel neither open developer tools nor zoom', { skip: skipWithoutDesktop }, async () => {
  await withKelmo(async ({ desktop, kelmo, window, page }) => {
    const pid = String(kelmo.child.pid);
    const windowsBefore = await desktop.sh('xdotool', ['search', '--pid', pid, '--name', '.']);
    await desktop.sh('xdotool', ['windowactivate', '--sync', window]);
    await desktop.sh('xdotool', ['key', 'F12', 'ctrl+shift+i', 'ctrl+shift+j', 'ctrl+plus']);
    const geometry = await windowGeometry(desktop, window);
    await desktop.sh('xdotool', ['mousemove', String(geometry.X + 400), String(geometry.Y + 400),
      'keydown', 'ctrl', 'click', '4', 'click', '4', 'keyup', 'ctrl']);
    // The page has seen the keys and the wheel by the time it answers a round trip of them.
    await page.evaluate('new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)))');
    assert.equal(await page.evaluate('devicePixelRatio'), 1);
    assert.equal(await desktop.sh('xdotool', ['search', '--pid', pid, '--name', '.']), windowsBefore);
    const targets = await (await fetch(`http://127.0.0.1:${kelmo.debugPort}/json`)).json();
    assert.deepEqual(targets.filter((t) => t.type === 'page').map((t) => t.url), ['kelmo://localhost/index.html']);
    assert.deepEqual(await kelmoWindows(desktop, { visible: true }), [window]);
  });
});

test('the window never leaves its page: navigations elsewhere and new windows are refused, its own reload is not', { skip: skipWithoutDesktop }, async () => {
  // Somewhere to go: a navigation that got through would ask it for the page.
  const asked = [];
  const elsewhere = createServer((request, response) => { asked.push(request.url); response.end('<p>fuera</p>'); });
  await new Promise((resolve) => elsewhere.listen(0, '127.0.0.1', resolve));
  const away = `http://127.0.0.1:${elsewhere.address().port}`;
  try {
    await withKelmo(async ({ kelmo, page }) => {
      await page.evaluate('window.kept = 42');
      await page.send('Page.enable');
      const { frameTree } = (await page.send('Page.getFrameTree')).result;
      const stopped = (from) => waitFor(() => page.events.slice(from).some(
        (e) => e.method === 'Page.frameStoppedLoading' && e.params.frameId === frameTree.frame.id), { what: 'the navigation to end' });

      for (const script of [
        `location.href = '${away}/script'`,
        `document.body.appendChild(Object.assign(document.createElement('a'), { href: '${away}/link' })).click()`,
      ]) {
        const from = page.events.length;
        await page.evaluate(`${script}; true`);
        await stopped(from);
        assert.deepEqual(await page.evaluate('[location.href, window.kept]'), ['kelmo://localhost/index.html', 42], script);
      }
      // Nor does it open another window: Qt's page makes none unless asked to, so window.open
      // and a link to a new window make no page and ask for nothing (checked once the typed
      // navigation and the reload below have come and gone).
      await page.send('Target.setDiscoverTargets', { discover: true });
      for (const script of [
        `window.open('${away}/opened')`,
        `document.body.appendChild(Object.assign(document.createElement('a'), { href: '${away}/blank', target: '_blank' })).click()`,
      ]) await page.evaluate(`${script}; true`);
      const navigated = await page.send('Page.navigate', { url: `${away}/typed` });
      assert.equal(navigated.result.errorText, 'net::ERR_ABORTED');
      assert.deepEqual(asked, []);
      assert.equal(await page.evaluate('window.kept'), 42);
      const targets = await (await fetch(`http://127.0.0.1:${kelmo.debugPort}/json`)).json();
      assert.deepEqual(targets.filter((t) => t.type === 'page').map((t) => t.url), ['kelmo://localhost/index.html']);

      // Its own page may load again: a reload comes back to a working page.
      const from = page.events.length;
      await page.send('Page.reload');
      await waitFor(() => page.events.slice(from).some((e) => e.method === 'Page.loadEventFired'), { what: 'the reload' });
      assert.deepEqual(await page.evaluate("[location.href, 'kept' in window, typeof KelmoShell]"), ['kelmo://localhost/index.html', false, 'object']);
      assert.deepEqual(asked, []);
      const created = page.events.filter((e) => e.method === 'Target.targetCreated').map((e) => e.params.targetInfo.url);
      assert.deepEqual(created.filter((url) => !url.startsWith('kelmo://localhost/')), [], created.join(' '));
      const after = await (await fetch(`http://127.0.0.1:${kelmo.debugPort}/json`)).json();
      assert.deepEqual(after.filter((t) => t.type === 'page').map((t) => t.url), ['kelmo://localhost/index.html']);
    });
  } finally {
    elsewhere.close();
  }
});
