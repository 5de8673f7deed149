// The stage: clones on the orbit, their drawing, the empty stage, and a
// drop's play with its pulses, faces and bubbles.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { artifactPath } from './lib/browser.mjs';
import { useApp, profile, dropRecord } from './lib/app-page.mjs';

const EMPTY_TEXT = 'Abre Chrome con Quendral y tus perfiles aparecerán aquí';
const ids = (n) => Array.from({ length: n }, (_, i) => `p${i + 1}`);

// Records, from now on, every bubble that appears over a clone and every
// orb that starts, with the time it appeared.
function watchEffects() {
  window.__effects = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        const ack = node.querySelector && node.querySelector('.ack');
        if (ack) window.__effects.push({ bubble: ack.textContent, style: ack.getAttribute('class'), at: performance.now() });
        if (node.querySelector && node.querySelector('.orb-core')) window.__effects.push({ orb: true, at: performance.now() });
      }
    }
  }).observe(document.getElementById('layer-fx-front'), { childList: true });
}

const bubbles = (app) => app.page.evaluate(() => window.__effects.filter((e) => e.bubble).map((e) => e.bubble));

describe('stage layout and drop animation', () => {
  const fx = useApp();

  it('places the clones on the orbit by their number, crowding from the ninth', async () => {
    const app = await fx.open();
    const layouts = [
      [1, ['translate(830.0, 300.0)']],
      [2, ['translate(830.0, 300.0)', 'translate(170.0, 300.0)']],
      [3, ['translate(785.8, 197.5)', 'translate(500.0, 505.0)', 'translate(214.2, 197.5)']],
      [4, ['translate(733.3, 155.0)', 'translate(733.3, 445.0)', 'translate(266.7, 445.0)', 'translate(266.7, 155.0)']],
    ];
    for (const [n, transforms] of layouts) {
      await app.profiles(profile(`p${n}`));
      await app.clonesAt(transforms);
    }
    const geometry = () => app.page.evaluate(() => ({
      orbit: ['rx', 'ry', 'opacity'].map((a) => document.getElementById('orbit').getAttribute(a)),
      scales: [...new Set([...document.querySelectorAll('#layer-clones .kelmo')].map((k) => k.getAttribute('transform')))],
    }));
    assert.deepEqual(await geometry(), { orbit: ['330', '205', '1'], scales: ['scale(0.46)'] });
    await app.profiles(...ids(9).slice(4).map((id) => profile(id)));
    await app.until(() => document.querySelector('#layer-clones .clone').getAttribute('transform') === 'translate(623.1, 91.4)');
    assert.deepEqual(await geometry(), { orbit: ['360', '222', '1'], scales: ['scale(0.38)'] });
    await app.emit('profile-remove', { id: 'p9' });
    await app.until(() => document.querySelectorAll('#layer-clones .clone').length === 8);
    assert.deepEqual(await geometry(), { orbit: ['330', '205', '1'], scales: ['scale(0.46)'] });
    // The single clone's cable sags from under the mascot.
    for (const id of ids(8).slice(1)) await app.emit('profile-remove', { id });
    await app.clonesAt(['translate(830.0, 300.0)']);
    await app.until(() => document.querySelectorAll('#layer-cables .cable').length === 1);
    assert.equal(await app.page.locator('#layer-cables .cable').getAttribute('d'), 'M500,308 Q665.0,346.0 830.0,300.0');
    await app.close();
  });

  it('draws a clone from its profile: state classes, face, sub-line and a pill fitted to the name', async () => {
    const app = await fx.open();
    const cases = [
      [{ connected: true }, '', 'happy', '', 'Ana, conectado. Ver detalles'],
      [{ connected: false }, 'is-off', 'sleep', 'Desconectado', 'Ana, desconectado. Ver detalles'],
      [{ connected: true, legacy: true }, 'is-legacy', 'happy', 'Extensión antigua', 'Ana, conectado. Ver detalles'],
      [{ connected: false, legacy: true }, 'is-legacy is-off', 'sleep', 'Desconectado', 'Ana, desconectado. Ver detalles'],
      [{ connected: true, name: 'Un nombre mucho más largo' }, '', 'happy', '', 'Un nombre mucho más largo, conectado. Ver detalles'],
    ];
    await app.profiles(profile('a', { name: 'Ana' }));
    await app.clonesAt(['translate(830.0, 300.0)']);
    for (const [fields, classes, face, sub, label] of cases) {
      await app.profiles(profile('a', { name: 'Ana', legacy: false, ...fields }));
      const got = await app.page.evaluate(() => {
        const root = document.querySelector('#layer-clones .clone');
        const name = root.querySelector('.pill-text');
        const w = name.getComputedTextLength() + 34;
        return {
          classes: [...root.classList].filter((c) => c !== 'clone').sort().join(' '),
          cableOff: document.querySelector('#layer-cables .cable').classList.contains('is-off'),
          face: root.querySelector('.kelmo').getAttribute('data-face'),
          sub: root.querySelector('.clone-sub').textContent,
          label: root.getAttribute('aria-label'),
          pill: [Number(root.querySelector('.pill').getAttribute('width')), Number(root.querySelector('.pill').getAttribute('x'))],
          wantPill: [w, -w / 2],
          transform: root.getAttribute('transform'),
        };
      });
      assert.deepEqual([got.classes, got.face, got.sub, got.label], [classes, face, sub, label], JSON.stringify(fields));
      assert.equal(got.cableOff, !fields.connected);
      assert.deepEqual(got.pill, got.wantPill);
      // A profile that changes keeps its place.
      assert.equal(got.transform, 'translate(830.0, 300.0)');
    }
    await app.close();
  });

  it('brings back the waving and the empty text when the last profile goes', async () => {
    const app = await fx.open({ clock: true });
    const look = () => app.page.evaluate(() => ({
      speech: document.getElementById('speech').hidden ? null : document.getElementById('speech').textContent,
      waving: document.querySelector('#layer-main .kelmo').classList.contains('is-waving'),
      orbit: document.getElementById('orbit').getAttribute('opacity'),
    }));
    // At start the orbit keeps the page's own look; only a layout sets its opacity.
    assert.deepEqual(await look(), { speech: EMPTY_TEXT, waving: true, orbit: null });
    await app.profiles(profile('a'));
    assert.deepEqual(await look(), { speech: null, waving: false, orbit: '1' });
    await app.emit('profile-remove', { id: 'a' });
    assert.deepEqual(await look(), { speech: EMPTY_TEXT, waving: true, orbit: '0' });
    await app.until(() => document.querySelectorAll('#layer-clones .clone, #layer-cables .cable').length === 0);
    // A drop on the empty stage speaks for 2400 ms, then the empty text returns and stays.
    await app.emit('drop', { drop: dropRecord('d1', { url: 'https://www.zara.com/es/x' }) });
    await app.runFor(2399);
    assert.equal((await look()).speech, 'Un monitor avisa: drop en Zara');
    await app.runFor(1);
    assert.deepEqual(await look(), { speech: EMPTY_TEXT, waving: true, orbit: '0' });
    await app.runFor(5000);
    assert.deepEqual(await look(), { speech: EMPTY_TEXT, waving: true, orbit: '0' });
    await app.close();
  });

  it('plays a drop: the sender\'s alert, then a pulse per target and a bubble once pulse and ack have both come', async () => {
    const app = await fx.open({ clock: true });
    await app.profiles(profile('s', { name: 'Ana' }), profile('t1'), profile('t2', { legacy: true }), profile('t3'));
    await app.runFor(3000);
    await app.clonesAt(['translate(733.3, 155.0)', 'translate(733.3, 445.0)', 'translate(266.7, 445.0)', 'translate(266.7, 155.0)']);
    await app.page.evaluate(watchEffects);
    // t1's ack comes before its pulse arrives, t3's only later.
    await app.emitAll([
      ['drop', { drop: dropRecord('d1', {
        url: 'https://www.carrefour.es/x', source: { kind: 'profile', profileId: 's' }, targets: ['t1', 't2', 't3', 'gone'],
      }) }],
      ['ack', { dropId: 'd1', profileId: 't1', ms: 47 }],
    ]);
    const faces = () => app.page.evaluate(() => [...document.querySelectorAll('#layer-clones .kelmo')].map((k) => k.dataset.face));
    assert.equal(await app.text('#speech'), '¡Stock en Carrefour! Lo ha visto Ana');
    assert.deepEqual(await faces(), ['wow', 'happy', 'happy', 'happy']);
    assert.deepEqual(await bubbles(app), ['¡Stock!']);
    // The sender's pulse in (420 ms), then each target's out (560 ms, 45 ms apart): all
    // have arrived, and the sender's 1500 ms alert face still shows.
    await app.runFor(1300);
    assert.deepEqual(await faces(), ['wow', 'wow', 'wow', 'wow']);
    assert.deepEqual(await bubbles(app), ['¡Stock!', '✓ 47 ms', 'Enviado']);
    await app.emit('ack', { dropId: 'd1', profileId: 't3', ms: 88 });
    await app.emit('ack', { dropId: 'd1', profileId: 't3', ms: 90 });
    assert.deepEqual(await bubbles(app), ['¡Stock!', '✓ 47 ms', 'Enviado', '✓ 88 ms']);
    // Transient elements all go away by themselves (bubbles and rings when their animations end).
    await app.runFor(3000);
    assert.deepEqual(await faces(), ['happy', 'happy', 'happy', 'happy']);
    await app.until(() => document.querySelectorAll('#layer-fx-front > *, #layer-fx-back > *, .cable.is-live').length === 0);
    await app.close();
  });

  it('starts the shockwave at once for a sender that is not connected, and staggers the outward pulses by 45 ms', async () => {
    const app = await fx.open({ clock: true });
    const targets = ids(12);
    await app.profiles(profile('s', { connected: false }), ...targets.map((id) => profile(id)));
    await app.page.evaluate(watchEffects);
    const atOnce = await app.page.evaluate(() => {
      window.__kelmoTest.emit('drop', { drop: {
        id: 'd1', url: 'https://example.com/a', at: Date.now(), source: { kind: 'shortcut', profileId: 's' },
        targets: ['p1', 'p2', 'p3', 'p4', 'p5', 'p6', 'p7', 'p8', 'p9', 'p10', 'p11', 'p12'], missed: [], acks: {},
      } });
      return {
        shock: document.querySelectorAll('#layer-fx-back .shock').length,
        speech: document.getElementById('speech').textContent,
        mainFace: document.querySelector('#layer-main .kelmo').dataset.face,
      };
    });
    assert.deepEqual(atOnce, { shock: 1, speech: 'Perfil s comparte example.com con Alt+P', mainFace: 'wow' });
    const orbs = () => app.page.evaluate(() => window.__effects.filter((e) => e.orb).length);
    assert.equal(await orbs(), 1);
    await app.runFor(494);
    assert.equal(await orbs(), 11);
    await app.runFor(1);
    assert.equal(await orbs(), 12);
    assert.equal((await bubbles(app)).length, 0);
    await app.close();
  });

  it('jumps a clone only when it reconnects, and keeps a "wow" face through a redraw', async () => {
    const app = await fx.open({ clock: true });
    await app.profiles(profile('a', { connected: false }), profile('b'));
    // The jump runs on the animation timeline, not the held clock: read it in the same task.
    const jumpsAfter = (list) => app.page.evaluate((l) => {
      for (const p of l) window.__kelmoTest.emit('profile', { profile: p });
      return [...document.querySelectorAll('#layer-clones .kelmo-squash')].map((s) => s.getAnimations().length);
    }, list);
    assert.deepEqual(await jumpsAfter([profile('b', { connected: false }), profile('a', { connected: false, name: 'Ana' })]), [0, 0]);
    assert.deepEqual(await jumpsAfter([profile('a', { connected: true, name: 'Ana' })]), [1, 0]);

    // The pulse arrives after 560 ms; the "wow" face then lasts 900 ms, a redraw included.
    await app.emit('drop', { drop: dropRecord('d1', { targets: ['a'] }) });
    const face = () => app.page.evaluate(() => document.querySelector('#layer-clones .kelmo').dataset.face);
    await app.runFor(600);
    assert.equal(await face(), 'wow');
    await app.profiles(profile('a', { name: 'Ana María' }));
    assert.equal(await face(), 'wow');
    await app.runFor(900);
    assert.equal(await face(), 'happy');
    await app.close();
  });

  it('draws the window in a state a user would see', async () => {
    const app = await fx.open();
    await app.emitAll([
      ['server', { status: 'listening', port: 45678 }],
      ['larkbell', { status: 'connected' }],
      ['profile', { profile: profile('p1', { name: 'Principal', received: 14, avgMs: 71 }) }],
      ['profile', { profile: profile('p2', { name: 'Secundario', received: 13, avgMs: 94 }) }],
      ['profile', { profile: profile('p3', { name: 'Chrome #3', legacy: true, version: '1.4.9' }) }],
      ['profile', { profile: profile('p4', { name: 'Perfil 4', connected: false }) }],
      ['drop', { drop: dropRecord('r1', { url: 'https://www.game.es/juegos/mando-inalambrico-edicion-especial-p01234567',
        targets: ['p1', 'p2', 'p3'], missed: ['p4'], acks: { p1: 47, p2: 76 } }), replay: true }],
      ['drop', { drop: dropRecord('r2', { url: 'https://www2.hm.com/es_es/productos/sudadera-oversize-1234567.html',
        source: { kind: 'larkbell', profileId: 'p1' }, targets: ['p2', 'p3'], acks: { p2: 88 } }), replay: true }],
    ]);
    await app.clonesAt(['translate(733.3, 155.0)', 'translate(733.3, 445.0)', 'translate(266.7, 445.0)', 'translate(266.7, 155.0)']);
    await app.clickClone(0);
    await app.page.screenshot({ path: artifactPath('app-window.png') });
    assert.equal(await app.page.locator('#popover').isVisible(), true);
    await app.close();
  });
});
