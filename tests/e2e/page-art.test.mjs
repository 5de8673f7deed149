// The mascot: KelmoArt's markup, its shape in its own coordinates, and the
// looks and motions the stylesheet gives it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { drawMascot, useUiPage } from './lib/ui-page.mjs';

// Children of each part as tag.class, in paint order.
const LIMB = ['path.limb-out', 'path.limb-in'];
const EYES_FACE = ['g.kelmo-eyes', 'ellipse.blush', 'ellipse.blush', 'path.mouth', 'path.tongue'];
const PARTS = [
  ['', ['ellipse.kelmo-shadow', 'g.kelmo-bob']],
  ['.kelmo-bob', ['g.kelmo-squash']],
  ['.kelmo-squash', ['g.antenna', 'g', 'g', 'g.kelmo-arm-wave', 'g', 'path.kelmo-body', 'path.kelmo-shade',
    'path.kelmo-shine', 'path.kelmo-outline', 'g.face.face-happy', 'g.face.face-sleep', 'g.face.face-wow']],
  ['.antenna', ['path.antenna-stalk', 'circle.antenna-glow', 'circle.antenna-light']],
  ['.kelmo-squash > g:nth-child(2)', LIMB],
  ['.kelmo-arm-wave', LIMB],
  ['.face-happy', EYES_FACE],
  ['.face-happy .kelmo-eyes', ['circle', 'circle', 'circle.eye-shine', 'circle.eye-shine']],
  ['.face-sleep', ['path.lid', 'path.lid', 'ellipse.blush.soft', 'ellipse.blush.soft', 'path.lid']],
  ['.face-wow', EYES_FACE],
];

// Extents in mascot units, strokes included: [min x, min y, max x, max y].
const EXTENTS = [
  ['without antenna', false, [-87, -98, 72, 93]],
  ['with antenna', true, [-87, -141, 72, 93]],
];

describe('the mascot art', () => {
  const fx = useUiPage();

  it('publishes KelmoArt alone, whose only member is markup', async () => {
    const context = await fx.browser.newContext();
    const blank = await context.newPage();
    // A page of the same origin holding nothing but the script.
    await blank.route('**/blank.html', (route) => route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html>' }));
    await blank.goto(fx.server.url('/blank.html'));
    const before = await blank.evaluate(() => Object.keys(window));
    await blank.addScriptTag({ url: fx.server.url('/kelmo-art.js') });
    const found = await blank.evaluate((keys) => ({
      added: Object.keys(window).filter((k) => !keys.includes(k)),
      members: Object.keys(window.KelmoArt),
      body: document.body.innerHTML,
    }), before);
    await context.close();
    assert.deepEqual(found.added, ['KelmoArt']);
    assert.deepEqual(found.members, ['markup']);
    assert.doesNotMatch(found.body, /kelmo-/, 'loading the script draws nothing');
  });

  it('gives one text without antenna for no argument, {} and {antenna:false}, and another with it', async () => {
    const texts = await fx.page.evaluate(() => [
      KelmoArt.markup(), KelmoArt.markup({}), KelmoArt.markup({ antenna: false }),
      KelmoArt.markup(undefined), KelmoArt.markup({ antenna: true }), KelmoArt.markup({ antenna: true }),
    ]);
    const [plain, ...rest] = texts;
    assert.deepEqual(rest.slice(0, 3), [plain, plain, plain]);
    assert.equal(texts[4], texts[5]);
    assert.notEqual(texts[4], plain);
    assert.doesNotMatch(plain, /antenna/);
    assert.doesNotMatch(plain, /<svg|class="kelmo"/, 'no enclosing svg or holding group');
  });

  it('holds its parts in paint order, the antenna first in the squash group', async () => {
    await drawMascot(fx.page, { id: 'parts', face: 'happy', antenna: true });
    const outline = await fx.page.evaluate((rows) => {
      const k = document.getElementById('parts');
      return rows.map(([sel]) => {
        const el = sel ? k.querySelector(sel) : k;
        return [sel, el ? [...el.children].map((c) => c.localName
          + [...c.classList].map((x) => `.${x}`).join('')) : null];
      });
    }, PARTS);
    assert.deepEqual(outline, PARTS);
  });

  it('keeps the figure within its extents, and the body at its anchor points', async () => {
    for (const [name, antenna, expected] of EXTENTS) {
      const id = `extent-${antenna}`;
      await drawMascot(fx.page, { id, face: 'happy', antenna });
      const box = await fx.page.evaluate((mascotId) => {
        const k = document.getElementById(mascotId);
        const b = [Infinity, Infinity, -Infinity, -Infinity];
        for (const el of k.querySelectorAll('path, circle, ellipse')) {
          const style = getComputedStyle(el);
          if (style.display === 'none' || el.closest('.face:not(.face-happy)')) continue;
          const r = el.getBBox();
          const half = style.stroke === 'none' ? 0 : parseFloat(style.strokeWidth) / 2;
          b[0] = Math.min(b[0], r.x - half);
          b[1] = Math.min(b[1], r.y - half);
          b[2] = Math.max(b[2], r.x + r.width + half);
          b[3] = Math.max(b[3], r.y + r.height + half);
        }
        return b;
      }, id);
      box.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) <= 1.5, `${name}: ${box} near ${expected}`));
    }

    const body = await fx.page.evaluate(() => {
      const k = document.getElementById('extent-false');
      const b = k.querySelector('.kelmo-body').getBBox();
      return [b.x, b.y, b.x + b.width, b.y + b.height];
    });
    assert.deepEqual(body, [-58, -95, 58, 56]);
  });

  it('keeps the shade and the shine inside the rim', async () => {
    const outside = await fx.page.evaluate(() => {
      const k = document.getElementById('extent-false');
      const body = k.querySelector('.kelmo-body');
      const rim = k.querySelector('.kelmo-outline');
      const out = [];
      for (const part of k.querySelectorAll('.kelmo-shade, .kelmo-shine')) {
        const length = part.getTotalLength();
        for (let i = 0; i <= 100; i++) {
          const p = part.getPointAtLength((length * i) / 100);
          if (!body.isPointInFill(p) && !rim.isPointInStroke(p)) out.push([part.getAttribute('class'), p.x, p.y]);
        }
      }
      return out;
    });
    assert.deepEqual(outside, []);
  });

  it('shows only the face that data-face names, and none for any other value', async () => {
    const cases = [['happy', ['face-happy']], ['sleep', ['face-sleep']], ['wow', ['face-wow']],
      ['angry', []], [undefined, []]];
    for (const [face, shown] of cases) {
      const id = `face-${face}`;
      await drawMascot(fx.page, { id, face });
      const visible = await fx.page.evaluate((mascotId) => [...document.querySelectorAll(`#${mascotId} .face`)]
        .filter((f) => getComputedStyle(f).display !== 'none').map((f) => f.classList[1]), id);
      assert.deepEqual(visible, shown, String(face));
    }
    const sleepEyes = await fx.page.evaluate(() => document.querySelectorAll('#face-sleep .face-sleep .kelmo-eyes').length);
    assert.equal(sleepEyes, 0, 'a sleeping face has no eyes to blink');
  });

  it('lights the antenna by data-lb: green and blinking, red, or grey', async () => {
    const GREY = 'rgb(138, 143, 153)';
    const NONE = 'rgba(0, 0, 0, 0)';
    const cases = [
      ['connected', 'rgb(74, 222, 128)', 'rgba(74, 222, 128, 0.35)', 'antenna-blink', 'url("#glow")'],
      ['disconnected', 'rgb(255, 71, 87)', NONE, 'none', 'none'],
      ['disabled', GREY, NONE, 'none', 'none'],
      ['unknown', GREY, NONE, 'none', 'none'],
      [undefined, GREY, NONE, 'none', 'none'],
    ];
    for (const [lb, light, glow, blink, filter] of cases) {
      const id = `lb-${lb}`;
      await drawMascot(fx.page, { id, face: 'happy', antenna: true, lb });
      const got = await fx.page.evaluate((mascotId) => {
        const k = document.getElementById(mascotId);
        const g = getComputedStyle(k.querySelector('.antenna-glow'));
        return [getComputedStyle(k.querySelector('.antenna-light')).fill, g.fill, g.animationName, g.filter];
      }, id);
      assert.deepEqual(got, [light, glow, blink, filter], String(lb));
    }
  });

  it('paints the body in --c, grey on a disconnected clone, with rims and face unchanged', async () => {
    await drawMascot(fx.page, { id: 'awake', face: 'happy', parent: '#layer-clones', wrapClasses: ['clone'] });
    await drawMascot(fx.page, { id: 'asleep', face: 'sleep', parent: '#layer-clones', wrapClasses: ['clone', 'is-off'] });
    const paint = await fx.page.evaluate(() => ['awake', 'asleep'].map((id) => {
      const k = document.getElementById(id);
      const s = (sel) => getComputedStyle(k.querySelector(sel));
      return {
        body: s('.kelmo-body').fill,
        limb: s('.limb-in').stroke,
        rim: s('.limb-out').stroke,
        outline: s('.kelmo-outline').stroke,
        shade: s('.kelmo-shade').fill,
        breath: s('.kelmo-bob').animationDuration,
      };
    }));
    const rims = { rim: 'rgb(23, 24, 28)', outline: 'rgb(23, 24, 28)' };
    assert.deepEqual(paint, [
      { body: 'rgb(243, 182, 63)', limb: 'rgb(243, 182, 63)', ...rims, shade: 'rgba(150, 70, 0, 0.2)', breath: '3.6s' },
      { body: 'rgb(108, 112, 121)', limb: 'rgb(108, 112, 121)', ...rims, shade: 'rgba(0, 0, 0, 0.18)', breath: '6s' },
    ]);
  });

  it('breathes, blinks, waves and squashes about the right points, the shadow standing still', async () => {
    await drawMascot(fx.page, { id: 'moving', x: 500, y: 300, face: 'happy', classes: ['is-waving'] });
    // [animated part, moment of its animation in ms, part measured, a point of it, where it is then]
    const cases = [
      ['.kelmo-bob', 1800, '.kelmo-bob', [0, 0], [0, -4]],
      ['.kelmo-bob', 1800, '.kelmo-shadow', [0, 86], [0, 86]],
      ['.kelmo-eyes', 5280, '.kelmo-eyes', [17, -22.5], [17, -29.25]],
      ['.kelmo-eyes', 5170, '.kelmo-eyes', [17, -22.5], [17, -22.5]],
      ['.kelmo-arm-wave', 450, '.kelmo-arm-wave', [-78, -46], [-91.55, -31.7]],
    ];
    const moved = await fx.page.evaluate((rows) => {
      const k = document.getElementById('moving');
      const animations = k.getAnimations({ subtree: true });
      animations.forEach((a) => a.pause());
      return rows.map(([animated, t, measured, [x, y]]) => {
        animations.forEach((a) => { a.currentTime = 0; });
        k.querySelector(animated).getAnimations().forEach((a) => { a.currentTime = t; });
        const p = new DOMPoint(x, y).matrixTransform(k.querySelector(measured).getScreenCTM())
          .matrixTransform(k.getScreenCTM().inverse());
        return [Math.round(p.x * 100) / 100, Math.round(p.y * 100) / 100];
      });
    }, cases);
    assert.deepEqual(moved, cases.map((row) => row[4]));

    // The stage's jumps scale the squash group from the feet up.
    const feet = await fx.page.evaluate(() => {
      const k = document.getElementById('moving');
      const sq = k.querySelector('.kelmo-squash');
      const y = () => new DOMPoint(-33, 80).matrixTransform(sq.getScreenCTM()).y;
      const top = () => new DOMPoint(0, -95).matrixTransform(sq.getScreenCTM()).y;
      const before = [y(), top()];
      sq.style.transform = 'scale(1.06, 0.93)';
      const after = [y(), top()];
      sq.style.transform = '';
      return { feet: Math.abs(after[0] - before[0]), head: after[1] - before[1] };
    });
    assert.ok(feet.feet < 0.01, `feet stay on the ground (${feet.feet})`);
    assert.ok(feet.head > 10, `the head comes down (${feet.head})`);
  });
});
