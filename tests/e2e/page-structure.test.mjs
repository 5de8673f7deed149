// The window's page before any script has run: its files, its skeleton of
// regions and ids, and its resting state.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { UI_DIR } from './lib/browser.mjs';
import { useUiPage } from './lib/ui-page.mjs';

// Every id of the page: element, attributes, and text where it has one.
const IDS = [
  ['brand-kelmo', 'g', { class: 'kelmo', 'data-face': 'happy' }, ''],
  ['server-chip', 'span', { class: 'status-chip', 'data-state': 'starting' }, 'Arrancando\u2026'],
  ['lb-chip', 'span', { class: 'status-chip', 'data-state': 'disabled' }, 'Larkbell desactivado'],
  ['stage-wrap', 'div', { class: 'stage-wrap' }],
  ['stage', 'svg', {
    viewBox: '0 0 1000 620', preserveAspectRatio: 'xMidYMid meet',
    role: 'img', 'aria-label': 'Kelmo y tus perfiles de Chrome',
  }],
  ['glow', 'filter', { x: '-150%', y: '-150%', width: '400%', height: '400%' }],
  ['halo', 'radialGradient', {}],
  ['orbit', 'ellipse', { cx: '500', cy: '300', rx: '330', ry: '205' }],
  ['layer-cables', 'g', {}, ''],
  ['layer-fx-back', 'g', {}, ''],
  ['layer-clones', 'g', {}, ''],
  ['layer-main', 'g', {}, ''],
  ['layer-fx-front', 'g', {}, ''],
  ['server-banner', 'div', { class: 'server-banner', role: 'alert', hidden: '' }, ''],
  ['speech', 'div', { class: 'speech', hidden: '' }, ''],
  ['stage-hint', 'p', { class: 'stage-hint', hidden: '' }, 'Pulsa en un perfil para ponerle nombre'],
  ['popover', 'div', { class: 'popover', role: 'dialog', 'aria-label': 'Perfil', hidden: '' }],
  ['pop-dot', 'i', { class: 'pop-dot' }, ''],
  ['pop-name', 'input', {
    type: 'text', maxlength: '24', 'aria-label': 'Nombre del perfil',
    placeholder: 'Ponle un nombre', spellcheck: 'false',
  }],
  ['pop-close', 'button', { class: 'icon-btn', type: 'button', 'aria-label': 'Cerrar' }, '\u00d7'],
  ['pop-info', 'dl', { class: 'pop-info' }, ''],
  ['pop-note', 'p', { class: 'pop-note', hidden: '' }, ''],
  ['pop-identify', 'button', { class: 'btn', type: 'button' }, 'Identificar en Chrome'],
  ['pop-forget', 'button', { class: 'btn btn-ghost', type: 'button', hidden: '' }, 'Olvidar perfil'],
  ['launcher', 'form', { class: 'launcher', autocomplete: 'off' }],
  ['launch-url', 'input', {
    type: 'url', placeholder: 'Pega un link y envíaselo a todos tus perfiles',
    'aria-label': 'Link', spellcheck: 'false',
  }, ''],
  ['launch-clipboard', 'button', {
    class: 'btn btn-clipboard', type: 'button', 'aria-label': 'Lanzar link copiado',
    title: 'Lanza a todos los perfiles el enlace que tengas copiado',
  }, 'Lanzar link copiado'],
  ['test-sync', 'button', { class: 'btn', type: 'button' }, 'Probar sync'],
  ['launcher-hint', 'p', { class: 'launcher-hint' }, ''],
  ['stat-profiles', 'span', { class: 'stat-value' }, '0'],
  ['stat-drops', 'span', { class: 'stat-value' }, '0'],
  ['stat-ms', 'span', { class: 'stat-value' }, '\u2013'],
  ['drop-list', 'ol', { class: 'drop-list' }, ''],
  ['feed-empty', 'p', { class: 'feed-empty' }, 'Todavía no hay actividad.'],
  ['monitor-url', 'code', {}, 'http://127.0.0.1:45678/launch?url='],
  ['copy-monitor', 'button', { class: 'btn btn-small', type: 'button' }, 'Copiar'],
  ['simbar', 'div', { class: 'simbar' }, ''],
  ['toasts', 'div', { class: 'toasts', 'aria-live': 'polite' }, ''],
];

// The regions in their order: each element's children as tag#id.class.
const OUTLINE = [
  ['body', ['div.app', 'div#toasts.toasts', 'script', 'script', 'script', 'script']],
  ['.app', ['header.topbar', 'main.main', 'div#simbar.simbar']],
  ['.topbar', ['div.brand', 'div.status']],
  ['.brand', ['svg.brand-mark', 'div']],
  ['.brand-mark', ['g#brand-kelmo.kelmo']],
  ['.brand > div', ['h1', 'p']],
  ['.status', ['span#server-chip.status-chip', 'span#lb-chip.status-chip']],
  ['#server-chip', ['i', 'span']],
  ['#lb-chip', ['i', 'span']],
  ['.main', ['section.stage-col', 'aside.feed']],
  ['.stage-col', ['div#stage-wrap.stage-wrap', 'form#launcher.launcher']],
  ['#stage-wrap', ['svg#stage', 'div#server-banner.server-banner', 'div#speech.speech',
    'p#stage-hint.stage-hint', 'div#popover.popover']],
  ['#stage', ['defs', 'ellipse#orbit', 'g#layer-cables', 'g#layer-fx-back', 'g#layer-clones',
    'g#layer-main', 'g#layer-fx-front']],
  ['defs', ['filter#glow', 'radialGradient#halo']],
  ['#glow', ['feGaussianBlur', 'feMerge']],
  ['#glow feMerge', ['feMergeNode', 'feMergeNode']],
  ['#halo', ['stop', 'stop']],
  ['#popover', ['div.pop-head', 'dl#pop-info.pop-info', 'p#pop-note.pop-note', 'div.pop-actions']],
  ['.pop-head', ['i#pop-dot.pop-dot', 'label.pop-name', 'button#pop-close.icon-btn']],
  ['.pop-name', ['input#pop-name', 'svg']],
  ['.pop-actions', ['button#pop-identify.btn', 'button#pop-forget.btn.btn-ghost']],
  ['#launcher', ['div.launcher-row', 'p#launcher-hint.launcher-hint']],
  ['.launcher-row', ['input#launch-url', 'button.btn.btn-primary',
    'button#launch-clipboard.btn.btn-clipboard', 'button#test-sync.btn']],
  ['#launch-clipboard', ['svg']],
  ['.feed', ['div.stats', 'h2', 'ol#drop-list.drop-list', 'p#feed-empty.feed-empty', 'div.monitor']],
  ['.stats', ['div.stat', 'div.stat', 'div.stat']],
  ['.monitor', ['span', 'div.monitor-row']],
  ['.monitor-row', ['code#monitor-url', 'button#copy-monitor.btn.btn-small']],
];

// Fixed texts that have no id.
const TEXTS = [
  ['title', ['Kelmo']],
  ['.brand h1', ['Kelmo']],
  ['.brand p', ['Envía los links a tus perfiles de Chrome']],
  ['.launcher-row button[type="submit"]', ['Enviar a todos']],
  ['.stat-label', ['perfiles conectados', 'drops hoy', 'respuesta media']],
  ['.feed h2', ['Actividad']],
  ['.monitor > span', ['Para monitores externos (beta)']],
];

describe('the page skeleton', () => {
  const fx = useUiPage();

  it('keeps every web file as UTF-8 with CRLF line ends', () => {
    const files = fs.readdirSync(UI_DIR).filter((f) => /\.(html|css|js)$/.test(f));
    assert.ok(files.includes('index.html') && files.includes('styles.css') && files.includes('kelmo-art.js'));
    for (const f of files) {
      const bytes = fs.readFileSync(path.join(UI_DIR, f));
      assert.doesNotThrow(() => new TextDecoder('utf-8', { fatal: true }).decode(bytes), f);
      const text = bytes.toString('latin1');
      assert.ok(text.endsWith('\r\n'), `${f} ends with CRLF`);
      assert.equal(text.replace(/\r\n/g, '').search(/[\r\n]/), -1, `${f} has only CRLF line ends`);
      assert.notEqual(bytes[0], 0xef, `${f} has no byte order mark`);
    }
  });

  it('serves the page itself with nothing but markup: no inline style or script, no images', async () => {
    const found = await fx.page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      head: [...document.head.children].map((e) => e.localName),
      links: [...document.querySelectorAll('link')].map((l) => `${l.rel} ${l.getAttribute('href')}`),
      styled: document.querySelectorAll('[style], style, img, picture, iframe').length,
      scripts: [...document.scripts].map((s) => ({
        src: s.getAttribute('src'), async: s.async, defer: s.defer, type: s.type, inline: s.text.length,
      })),
    }));
    assert.deepEqual(found, {
      lang: 'es',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1',
      head: ['meta', 'meta', 'title', 'link'],
      links: ['stylesheet styles.css'],
      styled: 0,
      scripts: ['kelmo-art.js', 'bridge-ws.js', 'mock-bridge.js', 'app.js'].map((src) => ({
        src, async: false, defer: false, type: '', inline: 0,
      })),
    });
  });

  it('lays out the regions in their order', async () => {
    const outline = await fx.page.evaluate((rows) => rows.map(([sel]) => {
      const el = document.querySelector(sel);
      return [sel, el ? [...el.children].map((c) => c.localName + (c.id ? `#${c.id}` : '')
        + [...c.classList].map((k) => `.${k}`).join('')) : null];
    }), OUTLINE);
    assert.deepEqual(outline, OUTLINE);
  });

  it('has every id once, with its element, attributes and text', async () => {
    const seen = await fx.page.evaluate((rows) => ({
      all: [...document.querySelectorAll('[id]')].map((e) => e.id),
      rows: rows.map(([id, , attrs, text]) => {
        const el = document.getElementById(id);
        if (!el) return [id, null];
        const got = Object.fromEntries(Object.keys(attrs).map((a) => [a, el.getAttribute(a)]));
        return [id, el.localName, got, text === undefined ? undefined : el.textContent.trim()];
      }),
    }), IDS);
    assert.deepEqual(seen.all.slice().sort(), IDS.map(([id]) => id).sort());
    assert.deepEqual(seen.rows, IDS.map(([id, tag, attrs, text]) => [id, tag, attrs, text]));
  });

  it('writes the fixed texts and the stage definitions exactly', async () => {
    const texts = await fx.page.evaluate((rows) => rows.map(([sel]) => [sel,
      [...document.querySelectorAll(sel)].map((e) => e.textContent.trim())]), TEXTS);
    assert.deepEqual(texts, TEXTS);

    const defs = await fx.page.evaluate(() => ({
      blur: ['in', 'stdDeviation', 'result'].map((a) => document.querySelector('#glow feGaussianBlur').getAttribute(a)),
      merge: [...document.querySelectorAll('#glow feMergeNode')].map((n) => n.getAttribute('in')),
      halo: [...document.querySelectorAll('#halo stop')].map((s) => [
        Number(s.getAttribute('offset')), s.getAttribute('stop-color'), Number(s.getAttribute('stop-opacity'))]),
      brandViewBox: document.querySelector('.brand-mark').getAttribute('viewBox'),
      brandHidden: document.querySelector('.brand-mark').getAttribute('aria-hidden'),
      simbarNodes: document.getElementById('simbar').childNodes.length,
    }));
    assert.deepEqual(defs, {
      blur: ['SourceGraphic', '3.5', 'blur'],
      merge: ['blur', 'SourceGraphic'],
      halo: [[0, '#4ade80', 0.5], [1, '#4ade80', 0]],
      brandViewBox: '-92 -112 184 204',
      brandHidden: 'true',
      simbarNodes: 0,
    });
  });

  it('shows a complete resting state before any script has run', async () => {
    const state = await fx.page.evaluate(() => {
      const shown = (id) => document.getElementById(id).checkVisibility();
      const chip = (id) => {
        const el = document.getElementById(id);
        return [el.dataset.state, el.lastElementChild.textContent];
      };
      return {
        chips: [chip('server-chip'), chip('lb-chip')],
        stats: ['stat-profiles', 'stat-drops', 'stat-ms'].map((id) => document.getElementById(id).textContent),
        feedEmpty: shown('feed-empty'),
        dropItems: document.getElementById('drop-list').children.length,
        hiddenShown: ['server-banner', 'speech', 'stage-hint', 'popover', 'pop-note', 'pop-forget'].filter(shown),
        monitor: document.getElementById('monitor-url').textContent,
        simbarHeight: document.getElementById('simbar').getBoundingClientRect().height,
      };
    });
    assert.deepEqual(state, {
      chips: [['starting', 'Arrancando\u2026'], ['disabled', 'Larkbell desactivado']],
      stats: ['0', '0', '\u2013'],
      feedEmpty: true,
      dropItems: 0,
      hiddenShown: [],
      monitor: 'http://127.0.0.1:45678/launch?url=',
      simbarHeight: 0,
    });
  });

  it('lets the hidden attribute alone show and hide every optional element', async () => {
    const flips = await fx.page.evaluate(() => ['server-banner', 'speech', 'stage-hint', 'popover',
      'pop-note', 'pop-forget', 'feed-empty'].map((id) => {
      const el = document.getElementById(id);
      const was = el.hidden;
      el.hidden = false;
      const open = getComputedStyle(el).display;
      el.hidden = true;
      const closed = getComputedStyle(el).display;
      el.hidden = was;
      return [id, open !== 'none', closed];
    }));
    assert.deepEqual(flips, flips.map(([id]) => [id, true, 'none']));
  });

  it('shows the simulator bar only once something is put into it', async () => {
    const heights = await fx.page.evaluate(() => {
      const bar = document.getElementById('simbar');
      const h = () => bar.getBoundingClientRect().height;
      const empty = h();
      bar.append(document.createTextNode(' '));
      const withSpace = h();
      bar.textContent = '';
      return [empty, withSpace > 0, h()];
    });
    assert.deepEqual(heights, [0, true, 0]);
  });

  it('keeps the browser checking the link field, while an empty field still submits', async () => {
    const cases = [['', true], ['hola', false], ['https://tienda.example/zapatillas-rojas', true]];
    for (const [value, valid] of cases) {
      await fx.page.fill('#launch-url', value);
      assert.equal(await fx.page.evaluate(() => document.getElementById('launcher').checkValidity()), valid, value);
    }
    await fx.page.fill('#launch-url', '');
  });
});
