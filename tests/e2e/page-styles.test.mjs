// The stylesheet at work: the window's layout at its sizes and breakpoints,
// the state looks of the status chips, reduced motion, and the painted page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PNG } from 'pngjs';
import { artifactPath } from './lib/browser.mjs';
import { drawMascot, useUiPage } from './lib/ui-page.mjs';

// Everything the layout cases look at, measured in the page.
function measure() {
  const r = (sel) => document.querySelector(sel).getBoundingClientRect();
  const cs = (sel) => getComputedStyle(document.querySelector(sel));
  const app = r('.app');
  const col = r('.stage-col');
  const feed = r('.feed');
  const wrap = r('#stage-wrap');
  const stage = r('#stage');
  const row = r('.launcher-row');
  const url = r('#launch-url');
  const buttons = [...document.querySelectorAll('.launcher-row .btn')].map((b) => b.getBoundingClientRect());
  return {
    appHeight: app.height,
    stageColWidth: col.width,
    feedWidth: feed.width,
    sideBySide: feed.top === col.top && feed.left === col.right,
    stageFillsFrame: [stage.left, stage.top, stage.width, stage.height].join()
      === [wrap.left, wrap.top, wrap.width, wrap.height].join(),
    frameRatio: Math.round((wrap.height / wrap.width) * 100) / 100,
    frameHeight: wrap.height,
    launcherAtBottom: r('#launcher').bottom === app.bottom,
    monitorAtBottom: r('.monitor').bottom === feed.bottom,
    hintHeight: r('#launcher-hint').height,
    subtitle: cs('.brand p').display,
    feedBorders: [cs('.feed').borderLeftWidth, cs('.feed').borderTopWidth],
    listOverflow: cs('#drop-list').overflowY,
    pageHeight: document.scrollingElement.scrollHeight,
    urlOwnLine: url.width === row.width,
    buttonsShareLine: buttons.every((b) => b.top === buttons[0].top && b.top > url.bottom
      && Math.abs(b.width - buttons[0].width) < 1),
  };
}

const LAYOUTS = [
  [1180, 760, {
    appHeight: 760, stageColWidth: 840, feedWidth: 340, sideBySide: true, stageFillsFrame: true,
    launcherAtBottom: true, monitorAtBottom: true, hintHeight: 17, subtitle: 'block',
    feedBorders: ['1px', '0px'], listOverflow: 'auto', pageHeight: 760, urlOwnLine: false,
  }],
  [901, 700, { stageColWidth: 561, feedWidth: 340, sideBySide: true, subtitle: 'block', pageHeight: 700 }],
  [900, 700, {
    feedWidth: 900, sideBySide: false, frameRatio: 0.62, stageFillsFrame: true, subtitle: 'none',
    feedBorders: ['0px', '1px'], listOverflow: 'visible', urlOwnLine: false,
  }],
  // Lower than 560 px: the container stays 560 px high and the page scrolls.
  [1180, 500, { appHeight: 560, pageHeight: 560, sideBySide: true }],
  [561, 700, { urlOwnLine: false }],
  [560, 700, { urlOwnLine: true, buttonsShareLine: true }],
  [360, 640, { frameHeight: 260, urlOwnLine: true, buttonsShareLine: true }],
];

describe('the stylesheet', () => {
  const fx = useUiPage({ reducedMotion: 'no-preference' });

  it('lays the window out in three rows and, above 900 px, two columns', async () => {
    for (const [width, height, expected] of LAYOUTS) {
      await fx.page.setViewportSize({ width, height });
      const got = await fx.page.evaluate(measure);
      const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, got[k]]));
      assert.deepEqual(picked, expected, `${width} × ${height}`);
    }
  });

  it('cuts a long subtitle, monitor address and feed title on one line with an ellipsis', async () => {
    await fx.page.setViewportSize({ width: 1180, height: 760 });
    const cut = await fx.page.evaluate(() => {
      // A feed row shaped as the feed script builds it.
      const row = document.createElement('li');
      row.className = 'drop';
      row.innerHTML = '<div class="drop-top"><span class="avatar">ZA</span><div class="drop-main">'
        + '<div class="drop-line"><span class="drop-shop">Zara</span><time>14:05:09</time></div>'
        + '<div class="drop-title"></div></div></div>';
      document.getElementById('drop-list').append(row);
      const result = ['.brand p', '#monitor-url', '.drop-title'].map((sel) => {
        const el = document.querySelector(sel);
        const was = el.textContent;
        el.textContent = 'x';
        const lineHeight = el.getBoundingClientRect().height;
        el.textContent = 'Zapatillas de running edición limitada '.repeat(12);
        const box = el.getBoundingClientRect();
        const parent = el.parentElement.getBoundingClientRect();
        const look = [sel, box.height === lineHeight, el.scrollWidth > el.clientWidth,
          getComputedStyle(el).textOverflow, box.right <= parent.right];
        el.textContent = was;
        return look;
      });
      row.remove();
      return result;
    });
    assert.deepEqual(cut, cut.map(([sel]) => [sel, true, true, 'ellipsis', true]));
  });

  it('colours the status chips by data-state', async () => {
    const NEUTRAL = ['rgb(154, 158, 168)', 'rgba(255, 255, 255, 0.13)', 'rgb(107, 111, 121)', 'none'];
    const GREEN = ['rgb(189, 245, 208)', 'rgba(74, 222, 128, 0.35)', 'rgb(74, 222, 128)', 'rgb(74, 222, 128) 0px 0px 8px 0px'];
    const RED = ['rgb(255, 179, 187)', 'rgba(255, 71, 87, 0.4)', 'rgb(255, 71, 87)', 'rgb(255, 71, 87) 0px 0px 8px 0px'];
    const cases = [['starting', NEUTRAL], ['disabled', NEUTRAL], ['listening', GREEN], ['connected', GREEN],
      ['error', RED], ['disconnected', RED]];
    const got = await fx.page.evaluate((states) => {
      const chip = document.getElementById('server-chip');
      const was = chip.dataset.state;
      const looks = states.map(([state]) => {
        chip.dataset.state = state;
        const c = getComputedStyle(chip);
        const dot = getComputedStyle(chip.querySelector('i'));
        return [state, [c.color, c.borderTopColor, dot.backgroundColor, dot.boxShadow]];
      });
      chip.dataset.state = was;
      return looks;
    }, cases);
    assert.deepEqual(got, cases);
  });

  it('stops breathing, blinking, sleeping letters and the antenna blink under reduced motion, not waving', async () => {
    await fx.page.setViewportSize({ width: 1180, height: 760 });
    await drawMascot(fx.page, { id: 'rm-main', x: 500, y: 300, face: 'happy', antenna: true, lb: 'connected', classes: ['is-waving'] });
    await fx.page.evaluate(() => {
      const NS = 'http://www.w3.org/2000/svg';
      const clone = document.createElementNS(NS, 'g');
      clone.setAttribute('class', 'clone is-off');
      const zzz = document.createElementNS(NS, 'g');
      zzz.setAttribute('class', 'zzz');
      for (const t of ['z', 'z', 'Z']) {
        const text = document.createElementNS(NS, 'text');
        text.textContent = t;
        zzz.appendChild(text);
      }
      clone.appendChild(zzz);
      document.getElementById('layer-clones').appendChild(clone);
    });
    const cases = [
      ['#rm-main .kelmo-bob', 'bob', 'none'],
      ['#rm-main .face-happy .kelmo-eyes', 'blink', 'none'],
      ['#rm-main .antenna-glow', 'antenna-blink', 'none'],
      ['.zzz text:nth-child(3)', 'zzz', 'none'],
      ['#rm-main .kelmo-arm-wave', 'wave', 'wave'],
    ];
    for (const [mode, column] of [['no-preference', 1], ['reduce', 2]]) {
      await fx.page.emulateMedia({ reducedMotion: mode });
      const names = await fx.page.evaluate((rows) => rows.map(([sel]) => getComputedStyle(document.querySelector(sel)).animationName), cases);
      assert.deepEqual(names, cases.map((c) => c[column]), mode);
    }
    const letters = await fx.page.evaluate(() => [...document.querySelectorAll('.zzz text')].map((t) => getComputedStyle(t).opacity));
    assert.deepEqual(letters, ['0', '0', '0'], 'still letters are not shown at all');
    await fx.page.emulateMedia({ reducedMotion: 'no-preference' });
  });

  it('paints the page at 1180 × 760 with a mascot of each face on the stage', async () => {
    const page = fx.page;
    await page.setViewportSize({ width: 1180, height: 760 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate(() => {
      for (const layer of document.querySelectorAll('#stage g[id^="layer-"]')) layer.replaceChildren();
      document.getElementById('brand-kelmo').innerHTML = KelmoArt.markup();
    });
    await drawMascot(page, { id: 'shot-happy', x: 500, y: 300, face: 'happy', antenna: true, lb: 'connected' });
    await drawMascot(page, { id: 'shot-sleep', x: 240, y: 330, scale: 0.6, face: 'sleep', parent: '#layer-clones', wrapClasses: ['clone', 'is-off'] });
    await drawMascot(page, { id: 'shot-wow', x: 760, y: 330, scale: 0.6, face: 'wow', parent: '#layer-clones', wrapClasses: ['clone'] });

    const points = await page.evaluate(() => {
      const wrap = document.getElementById('stage-wrap').getBoundingClientRect();
      const onBody = (id) => new DOMPoint(-25, 20).matrixTransform(document.getElementById(id).getScreenCTM());
      const happy = onBody('shot-happy');
      const wow = onBody('shot-wow');
      return [
        ['stage frame corner', wrap.left + 3, wrap.top + 3, '#16171b'],
        ['top bar', 600, 12, '#1d1f24'],
        ['main mascot body', happy.x, happy.y, '#f3b63f'],
        ['wow clone body', wow.x, wow.y, '#f3b63f'],
      ];
    });
    const file = artifactPath('page-1180x760.png');
    await page.screenshot({ path: file });
    const png = PNG.sync.read(fs.readFileSync(file));
    assert.deepEqual([png.width, png.height], [1180, 760]);
    for (const [name, x, y, hex] of points) {
      const i = (Math.round(y) * png.width + Math.round(x)) * 4;
      const got = [png.data[i], png.data[i + 1], png.data[i + 2]];
      const want = [1, 3, 5].map((k) => parseInt(hex.slice(k, k + 2), 16));
      assert.ok(got.every((v, k) => Math.abs(v - want[k]) <= 2), `${name} at (${x}, ${y}) is ${hex}, got ${got}`);
    }
  });
});
