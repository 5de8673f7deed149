// The window script's picture of the relay: what each event changes, the
// statistics, and the shop names and titles that the feed derives from links.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useApp, profile, dropRecord } from './lib/app-page.mjs';

const EMPTY_TEXT = 'Abre Chrome con Quendral y tus perfiles aparecerán aquí';

// The chips, banner, monitor link and statistics, read at once.
function readout() {
  const q = (id) => document.getElementById(id);
  return {
    server: [q('server-chip').dataset.state, q('server-chip').lastElementChild.textContent, q('server-chip').title],
    banner: q('server-banner').hidden ? null : q('server-banner').textContent,
    monitor: q('monitor-url').textContent,
    larkbell: [q('lb-chip').dataset.state, q('lb-chip').lastElementChild.textContent,
      document.querySelector('#layer-main .kelmo').getAttribute('data-lb')],
    stats: [q('stat-profiles').textContent, q('stat-drops').textContent, q('stat-ms').textContent],
    stageHint: !q('stage-hint').hidden,
    hint: q('launcher-hint').textContent,
    speech: q('speech').hidden ? null : q('speech').textContent,
  };
}

describe('window state and events', () => {
  const fx = useApp();

  it('draws the resting state and asks for the snapshot, before any event', async () => {
    const app = await fx.open();
    const got = await app.page.evaluate(readout);
    assert.deepEqual(got.server, ['starting', 'Arrancando…', 'Escuchando en 127.0.0.1:45678']);
    assert.equal(got.banner, null);
    assert.equal(got.monitor, 'http://127.0.0.1:45678/launch?url=');
    assert.deepEqual(got.larkbell, ['disabled', 'Larkbell desactivado', 'disabled']);
    assert.deepEqual(got.stats, ['0', '0', '–']);
    assert.equal(got.speech, EMPTY_TEXT);
    assert.equal(got.hint, 'No hay ningún perfil conectado ahora mismo.');
    assert.equal(await app.page.locator('#feed-empty').isVisible(), true);
    assert.deepEqual(await app.sent(), [{ action: 'snapshot' }]);
    await app.close();
  });

  it('follows the server and Larkbell events, keeping the port through a lost connection', async () => {
    const app = await fx.open();
    const lost = 'Se ha perdido la conexión con Kelmo. Reintentando…';
    const steps = [
      [['server', { status: 'listening', port: 5123 }],
        { server: ['listening', 'En marcha', 'Escuchando en 127.0.0.1:5123'], banner: null, port: 5123 }],
      [['server', { status: 'error', message: lost }],
        { server: ['error', 'No se pudo arrancar', lost], banner: lost, port: 5123 }],
      [['server', { status: 'listening', port: 5123 }],
        { server: ['listening', 'En marcha', 'Escuchando en 127.0.0.1:5123'], banner: null, port: 5123 }],
    ];
    for (const [event, want] of steps) {
      await app.emit(...event);
      const got = await app.page.evaluate(readout);
      assert.deepEqual(got.server, want.server, JSON.stringify(event));
      assert.equal(got.banner, want.banner);
      assert.equal(got.monitor, `http://127.0.0.1:${want.port}/launch?url=`);
    }
    const larkbell = [
      ['connected', 'Larkbell conectado'],
      ['disconnected', 'Larkbell desconectado'],
      ['disabled', 'Larkbell desactivado'],
    ];
    for (const [status, text] of larkbell) {
      await app.emit('larkbell', { status });
      assert.deepEqual((await app.page.evaluate(readout)).larkbell, [status, text, status]);
    }
    await app.close();

    // An error without a message shows no banner and an empty tooltip.
    const bare = await fx.open();
    await bare.emit('server', { status: 'error' });
    const got = await bare.page.evaluate(readout);
    assert.deepEqual(got.server, ['error', 'No se pudo arrancar', '']);
    assert.equal(got.banner, null);
    assert.equal(got.monitor, 'http://127.0.0.1:45678/launch?url=');
    await bare.close();
  });

  it('gives each profile the first free colour, and the eleventh the colour at index 0', async () => {
    const app = await fx.open();
    const colours = () => app.page.evaluate(() => [...document.querySelectorAll('#layer-clones .clone')]
      .map((c) => [c.querySelector('.pill-text').textContent, c.querySelector('.pill-dot').getAttribute('fill')]));
    const ids = Array.from({ length: 10 }, (_, i) => `p${i + 1}`);
    await app.profiles(...ids.map((id) => profile(id, { name: id })));
    const first = await colours();
    assert.deepEqual(first.map((c) => c[1]), [
      '#ff8a7a', '#6ec6ff', '#b59cff', '#ffb27a', '#ff8fc7', '#7ad7e0', '#e6d27a', '#a0a8ff', '#f5a3a3', '#9fd5ff',
    ]);
    // p3 goes and comes back: a new entry at the end, with the freed colour.
    await app.emit('profile-remove', { id: 'p3' });
    await app.profiles(profile('p3', { name: 'p3 again' }));
    await app.profiles(profile('p11', { name: 'p11' }));
    await app.until(() => document.querySelectorAll('#layer-clones .clone').length === 11);
    const after = await colours();
    assert.deepEqual(after.slice(-2), [['p3 again', '#b59cff'], ['p11', '#ff8a7a']]);
    await app.close();
  });

  it('counts connected profiles and shows the stage hint only for default names', async () => {
    const app = await fx.open();
    await app.profiles(profile('a', { connected: false }), profile('b', { connected: false }),
      profile('c', { connected: false, name: 'Casa' }));
    let got = await app.page.evaluate(readout);
    assert.deepEqual([got.stats[0], got.hint], ['0/3', 'No hay ningún perfil conectado ahora mismo.']);
    await app.profiles(profile('a', { connected: true }));
    got = await app.page.evaluate(readout);
    assert.deepEqual([got.stats[0], got.hint], ['1/3', 'Se abrirá en tu perfil conectado.']);
    await app.profiles(profile('b', { connected: true }));
    got = await app.page.evaluate(readout);
    assert.deepEqual([got.stats[0], got.hint], ['2/3', 'Se abrirá en tus 2 perfiles conectados.']);
    for (const id of ['a', 'b', 'c']) await app.emit('profile-remove', { id });
    assert.equal((await app.page.evaluate(readout)).stats[0], '0');

    const names = [
      [{ name: 'Perfil 12' }, true],
      [{ name: 'Perfil 12', legacy: true }, false],
      [{ name: 'Perfil 12b' }, false],
      [{ name: 'Perfil ' }, false],
      [{ name: 'Mi Perfil 1' }, false],
    ];
    for (const [fields, shown] of names) {
      await app.profiles(profile('x', fields));
      assert.equal((await app.page.evaluate(readout)).stageHint, shown, JSON.stringify(fields));
      await app.emit('profile-remove', { id: 'x' });
    }
    await app.close();
  });

  it('holds at most 40 drops, ignores repeated ids and acks for drops it no longer holds', async () => {
    const app = await fx.open();
    const drops = Array.from({ length: 41 }, (_, i) => ['drop', {
      drop: dropRecord(`r-${i + 1}`, { acks: i === 0 ? { a: 10 } : {} }), replay: true,
    }]);
    await app.emitAll(drops);
    const rows = () => app.page.evaluate(() => [...document.querySelectorAll('#drop-list > li')].length);
    assert.equal(await rows(), 40);
    assert.equal(await app.page.locator('#feed-empty').isHidden(), true);
    // The oldest (r-1, the only one with an ack) is gone, and so is its time.
    assert.deepEqual((await app.page.evaluate(readout)).stats.slice(1), ['40', '–']);
    await app.emit('ack', { dropId: 'r-1', profileId: 'a', ms: 50 });
    await app.emit('drop', { drop: dropRecord('r-41', { acks: { a: 99 } }), replay: true });
    assert.equal(await rows(), 40);
    assert.deepEqual((await app.page.evaluate(readout)).stats.slice(1), ['40', '–']);
    await app.emit('ack', { dropId: 'r-41', profileId: 'a', ms: 30 });
    assert.equal((await app.page.evaluate(readout)).stats[2], '30 ms');
    await app.close();
  });

  it('counts today\'s drops without tests and averages every held acknowledgement', async () => {
    const app = await fx.open();
    const twoDaysAgo = Date.now() - 2 * 24 * 3600 * 1000;
    await app.emitAll([
      ['drop', { drop: dropRecord('d1', { acks: { a: 80 } }) }],
      ['drop', { drop: dropRecord('d2', { source: { kind: 'test', profileId: null }, url: null, acks: { b: 81 } }) }],
      ['drop', { drop: dropRecord('d3', { at: twoDaysAgo, acks: { a: 80, b: 81 } }), replay: true }],
      ['drop', { drop: dropRecord('d4', { targets: [], missed: ['a'] }), replay: true }],
    ]);
    // d1 and d4 are today's; the test and the old drop are not. (80+81+80+81)/4 = 80.5 → 81.
    assert.deepEqual((await app.page.evaluate(readout)).stats.slice(1), ['2', '81 ms']);
    await app.close();
  });

  it('derives shop, title and avatar from each link', async () => {
    const app = await fx.open();
    const cases = [
      ['https://www.carrefour.es/juguetes/caja-coleccion-edicion-limitada-p01234567.html',
        'Carrefour', 'Caja coleccion edicion limitada', 'CA'],
      ['https://www2.elcorteingles.es/moda/A12345678-zapatillas-retro/', 'El Corte Inglés', 'Zapatillas retro', 'EC'],
      ['https://www2.hm.com/es_es/productos/camiseta.html', 'H&M', 'Ficha de producto', 'H&'],
      ['https://www.zara.com/es/es/vestido_largo--estampado-p02731345.html?v1=1', 'Zara', 'Vestido largo estampado', 'ZA'],
      ['https://tienda.game.es/juego-de%20mesa', 'GAME', 'Juego de mesa', 'GA'],
      ['https://tienda.game.es/juego-de-mesa%ZZ', 'GAME', 'https://tienda.game.es/juego-de-mesa%ZZ', 'GA'],
      ['https://www.futbolemotion.com/es/comprar/bota/nike-zoom', 'Fútbol Emotion', 'Nike zoom', 'FE'],
      ['https://shop.example.org/x', 'shop.example.org', 'Ficha de producto', 'SH'],
      ['https://www7.example.org/a-b', 'example.org', 'A b', 'EX'],
      ['https://wwwx.example.org/', 'wwwx.example.org', 'Ficha de producto', 'WW'],
      [null, 'Kelmo', 'Prueba de sincronización', 'KE'],
      ['no es un enlace', 'Enlace', 'no es un enlace', 'EN'],
    ];
    await app.emitAll(cases.map(([url], i) => ['drop', { drop: dropRecord(`s${i}`, { url }), replay: true }]));
    const rows = await app.page.evaluate(() => [...document.querySelectorAll('#drop-list > li')].reverse()
      .map((li) => [li.querySelector('.drop-shop').textContent, li.querySelector('.drop-title').textContent,
        li.querySelector('.avatar').textContent, li.querySelector('.drop-title').title]));
    for (const [i, [url, shop, title, avatar]] of cases.entries()) {
      assert.deepEqual(rows[i], [shop, title, avatar, url || ''], String(url));
    }
    await app.close();
  });

  it('keeps its whole picture through a lost connection and merges the next snapshot', async () => {
    const app = await fx.open();
    await app.emitAll([
      ['server', { status: 'listening', port: 6001 }],
      ['profile', { profile: profile('a', { name: 'Ana' }) }],
      ['profile', { profile: profile('b', { name: 'Bea' }) }],
      ['drop', { drop: dropRecord('k1', { targets: ['a'] }) }],
      ['server', { status: 'error', message: 'Se ha perdido la conexión con Kelmo. Reintentando…' }],
    ]);
    // The snapshot after reopening: b came back connected, a drop k1 already held
    // (with an ack the window ignores), and an unknown drop k0 as a replay.
    await app.emitAll([
      ['server', { status: 'listening', port: 6001 }],
      ['larkbell', { status: 'connected' }],
      ['profile', { profile: profile('a', { name: 'Ana', connected: false }) }],
      ['profile', { profile: profile('b', { name: 'Bea' }) }],
      ['drop', { drop: dropRecord('k0'), replay: true }],
      ['drop', { drop: dropRecord('k1', { targets: ['a'], acks: { a: 40 } }), replay: true }],
    ]);
    const got = await app.page.evaluate(readout);
    assert.deepEqual(got.server, ['listening', 'En marcha', 'Escuchando en 127.0.0.1:6001']);
    assert.equal(got.banner, null);
    assert.deepEqual(got.stats, ['1/2', '2', '–']);
    const rows = await app.page.evaluate(() => [...document.querySelectorAll('#drop-list > li')]
      .map((li) => li.className));
    assert.deepEqual(rows, ['drop', 'drop is-new']);
    await app.close();
  });
});
