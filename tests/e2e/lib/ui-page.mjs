// Opening the window's page (ui/index.html) in a browser, and drawing
// mascots into it the way the window's script does.
import { before, after } from 'node:test';
import { launchBrowser, stubScripts, UI_DIR } from './browser.mjs';
import { startStaticServer } from './static-server.mjs';

// The preview simulator and the window script would fill the page at once;
// a test of the page itself answers them with empty scripts.
export const PAGE_SCRIPTS_STUBBED = ['mock-bridge.js', 'app.js'];

export async function openUiPage(browser, server, options = {}) {
  const {
    viewport = { width: 1180, height: 760 },
    reducedMotion = 'no-preference',
    stub = PAGE_SCRIPTS_STUBBED,
  } = options;
  const context = await browser.newContext({ viewport, reducedMotion, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await stubScripts(page, stub);
  await page.goto(server.url('/index.html'));
  return { context, page };
}

// Adds a mascot group of class "kelmo" with id `mascot.id`, KelmoArt's
// markup inside, under `mascot.parent` (a selector; by default the stage's
// main layer), optionally inside a wrapper group such as a clone.
export function drawMascot(page, mascot) {
  return page.evaluate((s) => {
    const NS = 'http://www.w3.org/2000/svg';
    const holder = document.createElementNS(NS, 'g');
    holder.setAttribute('transform', `translate(${s.x || 0} ${s.y || 0})`);
    const g = document.createElementNS(NS, 'g');
    g.setAttribute('class', ['kelmo', ...(s.classes || [])].join(' '));
    if (s.face !== undefined) g.setAttribute('data-face', s.face);
    if (s.lb !== undefined) g.setAttribute('data-lb', s.lb);
    g.setAttribute('transform', `scale(${s.scale || 1})`);
    g.innerHTML = KelmoArt.markup({ antenna: !!s.antenna });
    holder.appendChild(g);
    let target = document.querySelector(s.parent || '#layer-main');
    if (s.wrapClasses) {
      const wrap = document.createElementNS(NS, 'g');
      wrap.setAttribute('class', s.wrapClasses.join(' '));
      target.appendChild(wrap);
      target = wrap;
    }
    target.appendChild(holder);
    g.id = s.id;
  }, mascot);
}

// Registers before/after hooks for a suite that serves ui/, runs one browser
// and opens the page once; the returned object fills in when the suite starts.
export function useUiPage(options = {}) {
  const fixture = {};
  before(async () => {
    fixture.server = await startStaticServer(UI_DIR);
    fixture.browser = await launchBrowser();
    ({ context: fixture.context, page: fixture.page } = await openUiPage(fixture.browser, fixture.server, options));
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.close();
  });
  return fixture;
}
