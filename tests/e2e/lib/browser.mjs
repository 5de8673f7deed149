// Launching Debian's Chromium through playwright-core, and small helpers
// shared by the browser tests.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const SOURCE_DIR = process.env.KELMO_SOURCE_DIR
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const UI_DIR = path.join(SOURCE_DIR, 'ui');
export const ARTIFACTS_DIR = path.join(SOURCE_DIR, 'tests', 'artifacts');

export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A browser with a fresh profile of its own.
export function launchBrowser(options = {}) {
  const { args = [], ...rest } = options;
  return chromium.launch({ executablePath: CHROMIUM_PATH, ...rest, args: [...CHROMIUM_ARGS, ...args] });
}

// A browser context on a named profile folder (one per simulated Chrome profile).
export function launchPersistent(folder, options = {}) {
  const { args = [], ...rest } = options;
  return chromium.launchPersistentContext(folder, {
    executablePath: CHROMIUM_PATH, ...rest, args: [...CHROMIUM_ARGS, ...args],
  });
}

// Answers requests for the named scripts (e.g. 'app.js') with an empty script.
export async function stubScripts(page, names) {
  for (const name of names) {
    await page.route(`**/${name}`, (route) => route.fulfill({
      status: 200, contentType: 'text/javascript', body: '',
    }));
  }
}

// Where a test keeps a screenshot or another artefact (git-ignored).
export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return path.join(ARTIFACTS_DIR, name);
}

// Runs in the page: keeps every toast as it appears, as [text, is an error], in
// window.__toasts. A toast is gone after 3.5 s, which a slow machine may let pass
// before it looks.
export function recordToasts() {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const t of r.addedNodes) window.__toasts.push([t.textContent, t.classList.contains('is-error')]);
    }
  }).observe(document.getElementById('toasts'), { childList: true });
}
