// The window's controls: the launcher, the copied link, the profile popover,
// the feed's chips, the monitor box and the toasts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { useApp, profile, dropRecord } from './lib/app-page.mjs';

const NOT_URL = 'Pega un enlace completo, que empiece por https://';
const IMAGE = 'Eso es una imagen: Kelmo solo reparte enlaces de producto.';

function launcherState() {
  const field = document.getElementById('launch-url');
  const hint = document.getElementById('launcher-hint');
  return { value: field.value, invalid: field.classList.contains('is-invalid'), hint: hint.textContent,
    error: hint.classList.contains('is-error') };
}

function toasts() {
  return [...document.querySelectorAll('#toasts .toast')].map((t) => [t.textContent, t.classList.contains('is-error')]);
}

function popoverState() {
  const q = (id) => document.getElementById(id);
  return {
    open: !q('popover').hidden,
    name: q('pop-name').value,
    info: [...q('pop-info').children].map((c) => c.textContent),
    note: q('pop-note').hidden ? null : q('pop-note').textContent,
    identifyDisabled: q('pop-identify').disabled,
    forgetShown: !q('pop-forget').hidden,
    dot: q('pop-dot').style.background,
  };
}

describe('launcher, profile popover, feed and toasts', () => {
  const fx = useApp();

  it('checks a typed link before launching it', async () => {
    const app = await fx.open();
    await app.profiles(profile('a'), profile('b'));
    const cases = [
      ['', NOT_URL],
      ['ftp://example.com/file', NOT_URL],
      ['https://example.com/fotos/zapatilla.JPG?size=big', IMAGE],
      ['https://example.com/p/zapatilla?img=a.png', { url: 'https://example.com/p/zapatilla?img=a.png' }],
      ['  HTTPS://Tienda.Example.COM  ', { url: 'https://tienda.example.com/' }],
    ];
    for (const [typed, want] of cases) {
      await app.clearSent();
      await app.page.fill('#launch-url', typed);
      await app.page.press('#launch-url', 'Enter');
      const got = await app.page.evaluate(launcherState);
      if (typeof want === 'string') {
        assert.deepEqual(got, { value: typed, invalid: true, hint: want, error: true }, typed);
        assert.deepEqual(await app.sent(), []);
      } else {
        assert.deepEqual(got, { value: '', invalid: false, hint: 'Se abrirá en tus 2 perfiles conectados.', error: false }, typed);
        assert.deepEqual(await app.sent(), [{ action: 'launch', ...want }]);
      }
    }
    // A refused link keeps its error through other events until the field changes.
    await app.page.fill('#launch-url', '');
    await app.page.click('.launcher .btn-primary');
    await app.profiles(profile('b', { connected: false }));
    assert.equal((await app.page.evaluate(launcherState)).hint, NOT_URL);
    await app.page.type('#launch-url', 'h');
    assert.deepEqual(await app.page.evaluate(launcherState),
      { value: 'h', invalid: false, hint: 'Se abrirá en tu perfil conectado.', error: false });
    await app.close();
  });

  it('launches the copied link, or tells why not', async () => {
    // On the held clock a toast stays until it has been read.
    const app = await fx.open({ clock: true });
    const cases = [
      [{ text: ' \n https://example.com/a-b \t\n' }, null, 'https://example.com/a-b'],
      [{ text: ' \n\t ' }, 'No tienes nada copiado.'],
      [{ text: '' }, 'No tienes nada copiado.'],
      [{ text: 'https://example.com/a.webp' }, 'Lo copiado es una imagen: Kelmo solo reparte enlaces de producto.'],
      [{ text: 'zapatillas rojas' }, 'Lo copiado no es un enlace. Copia el enlace completo de la ficha del producto.'],
      [{ text: 'mailto:yo@example.com' }, 'Lo copiado no es un enlace. Copia el enlace completo de la ficha del producto.'],
      [{ fail: true }, 'No se pudo leer el portapapeles. Permite el acceso o pega el enlace en la caja.'],
    ];
    // The field's own refused text stays, but its mark goes with a good launch.
    await app.page.fill('#launch-url', 'ftp://x');
    await app.page.press('#launch-url', 'Enter');
    for (const [clipboard, toast, url] of cases) {
      await app.clearSent();
      await app.setClipboard(clipboard);
      const before = (await app.page.evaluate(toasts)).length;
      await app.page.click('#launch-clipboard');
      if (toast) {
        await app.until((n) => document.querySelectorAll('#toasts .toast').length > n, before);
        assert.deepEqual((await app.page.evaluate(toasts)).at(-1), [toast, true], JSON.stringify(clipboard));
        assert.deepEqual(await app.sent(), []);
      } else {
        await app.until(() => window.__kelmoTest.sent.length > 0);
        assert.deepEqual(await app.sent(), [{ action: 'launch', url }]);
        assert.deepEqual(await app.page.evaluate(launcherState),
          { value: 'ftp://x', invalid: false, hint: 'No hay ningún perfil conectado ahora mismo.', error: false });
      }
    }
    await app.close();
  });

  it('sends the test and shows the relay\'s notices as toasts that go away', async () => {
    const app = await fx.open({ clock: true });
    await app.page.click('#test-sync');
    assert.deepEqual((await app.sent()).slice(1), [{ action: 'test' }]);
    await app.emit('notice', { text: 'No hay perfiles conectados con una versión que entienda la prueba.', error: true });
    await app.emit('notice', { text: '<b>texto</b>', error: false });
    assert.deepEqual(await app.page.evaluate(toasts), [
      ['No hay perfiles conectados con una versión que entienda la prueba.', true],
      ['<b>texto</b>', false],
    ]);
    // Each shows for 3200 ms, then fades for 320 ms.
    const shown = () => app.page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => t.classList.contains('is-hiding')));
    await app.runFor(3199);
    assert.deepEqual(await shown(), [false, false]);
    await app.runFor(1);
    assert.deepEqual(await shown(), [true, true]);
    await app.runFor(320);
    assert.deepEqual(await shown(), []);
    await app.close();
  });

  it('fills the popover with the profile\'s details and its actions', async () => {
    const app = await fx.open();
    const since = new Date('2026-03-02T08:05:00Z').getTime(); // 09:05 in Madrid
    const cases = [
      [{ connected: true, since, version: '1.5.0', received: 14, avgMs: 71 },
        ['Estado', 'Conectado', 'Conectado desde', '09:05', 'Extensión', 'v1.5.0', 'Drops recibidos', '14', 'Respuesta media', '71 ms'],
        { identifyDisabled: false, forgetShown: false, note: null }],
      [{ connected: false, since: 0, version: '', received: 0, avgMs: 0 },
        ['Estado', 'Desconectado', 'Visto por última vez', '–', 'Extensión', '–', 'Drops recibidos', '0', 'Respuesta media', '–'],
        { identifyDisabled: true, forgetShown: true, note: null }],
      [{ connected: true, legacy: true, since, version: '1.4.9', received: 3, avgMs: 0 },
        ['Estado', 'Conectado', 'Conectado desde', '09:05', 'Extensión', 'v1.4.9', 'Drops recibidos', '3', 'Respuesta media', '–'],
        { identifyDisabled: false, forgetShown: false, note: 'Este perfil tiene una versión antigua de Quendral: recibe los drops, pero no confirma cuándo abre la pestaña. Actualízala para ver los tiempos.' }],
    ];
    await app.profiles(profile('a', { name: 'Ana' }));
    await app.clonesAt(['translate(830.0, 300.0)']);
    await app.clickClone(0);
    for (const [fields, info, rest] of cases) {
      await app.profiles(profile('a', { name: 'Ana', legacy: false, ...fields }));
      const got = await app.page.evaluate(popoverState);
      assert.deepEqual({ open: got.open, name: got.name, info: got.info, note: got.note,
        identifyDisabled: got.identifyDisabled, forgetShown: got.forgetShown },
      { open: true, name: 'Ana', info, ...rest }, JSON.stringify(fields));
      assert.equal(got.dot, 'rgb(255, 138, 122)');
    }
    await app.close();
  });

  it('renames on Enter and on leaving the field, keeps a name being typed, and resets on Escape', async () => {
    const app = await fx.open();
    await app.profiles(profile('a', { name: 'Ana' }), profile('b', { name: 'Bea' }));
    await app.clonesAt(['translate(830.0, 300.0)', 'translate(170.0, 300.0)']);
    await app.clickClone(0);
    await app.page.fill('#pop-name', '  Casa  ');
    // The extension renames the profile meanwhile: the typed name stays, the rest is refreshed.
    await app.profiles(profile('a', { name: 'Otro', received: 9 }));
    let got = await app.page.evaluate(popoverState);
    assert.equal(got.name, '  Casa  ');
    assert.equal(got.info[7], '9');
    await app.clearSent();
    await app.page.press('#pop-name', 'Enter');
    assert.deepEqual(await app.sent(), [{ action: 'rename', id: 'a', name: 'Casa' }, { action: 'rename', id: 'a', name: 'Casa' }]);

    // Escape puts the current name back, leaves the field and closes the popover, sending nothing.
    await app.clearSent();
    await app.page.fill('#pop-name', 'Nada');
    await app.page.press('#pop-name', 'Escape');
    got = await app.page.evaluate(popoverState);
    assert.deepEqual([got.open, got.name], [false, 'Otro']);
    assert.deepEqual(await app.sent(), []);

    // Switching to another clone saves the first one's change.
    await app.clickClone(0);
    await app.page.fill('#pop-name', 'Trabajo');
    await app.clickClone(1);
    got = await app.page.evaluate(popoverState);
    assert.deepEqual([got.open, got.name], [true, 'Bea']);
    const sent = await app.sent();
    assert.ok(sent.length >= 1 && sent.every((a) => a.action === 'rename' && a.id === 'a' && a.name === 'Trabajo'), JSON.stringify(sent));

    // A click outside closes it; so does the close button; Escape elsewhere too.
    await app.page.click('.feed h2');
    assert.equal((await app.page.evaluate(popoverState)).open, false);
    await app.clickClone(1);
    await app.page.click('#pop-close');
    assert.equal((await app.page.evaluate(popoverState)).open, false);
    await app.page.locator('#layer-clones .clone >> nth=1').focus();
    await app.page.keyboard.press('Enter');
    assert.equal((await app.page.evaluate(popoverState)).open, true);
    await app.page.keyboard.press('Escape');
    assert.equal((await app.page.evaluate(popoverState)).open, false);
    await app.close();
  });

  it('identifies and forgets through the relay, closing only when the profile goes', async () => {
    const app = await fx.open({ clock: true });
    await app.profiles(profile('a', { name: '<i>Ana</i>' }), profile('b', { name: 'Bea', connected: false }));
    await app.runFor(3000);
    await app.clonesAt(['translate(830.0, 300.0)', 'translate(170.0, 300.0)']);
    await app.clickClone(0);
    await app.clearSent();
    await app.page.click('#pop-identify');
    assert.deepEqual(await app.sent(), [{ action: 'identify', id: 'a' }]);
    assert.deepEqual(await app.page.evaluate(toasts),
      [['En el Chrome de «<i>Ana</i>» aparecerá un aviso para que sepas cuál es.', false]]);
    const waving = () => app.page.evaluate(() => document.querySelector('#layer-clones .kelmo').classList.contains('is-waving'));
    assert.equal(await waving(), true);
    await app.runFor(2399);
    assert.equal(await waving(), true);
    await app.runFor(1);
    assert.equal(await waving(), false);

    await app.clickClone(1);
    await app.clearSent();
    await app.page.click('#pop-forget');
    assert.deepEqual(await app.sent(), [{ action: 'forget', id: 'b' }]);
    assert.equal((await app.page.evaluate(popoverState)).open, true);
    await app.emit('profile-remove', { id: 'b' });
    assert.equal((await app.page.evaluate(popoverState)).open, false);
    await app.close();
  });

  it('keeps the popover inside the stage frame, beside its clone', async () => {
    const cases = [
      // A clone on the right: the popover opens to its left.
      [{ width: 1180, height: 760 }, 0, 'left'],
      [{ width: 1180, height: 760 }, 1, 'right'],
      // A frame too low for the tall popover of a legacy profile: the top margin holds.
      [{ width: 280, height: 600 }, 0, 'tall'],
    ];
    for (const [viewport, index, side] of cases) {
      const app = await fx.open({ viewport });
      await app.profiles(profile('a', { legacy: side === 'tall' }), profile('b'));
      await app.clonesAt(['translate(830.0, 300.0)', 'translate(170.0, 300.0)']);
      await app.clickClone(index);
      const got = await app.page.evaluate((i) => {
        const frame = document.getElementById('stage-wrap').getBoundingClientRect();
        const pop = document.getElementById('popover').getBoundingClientRect();
        const clone = document.querySelectorAll('#layer-clones .clone')[i].querySelector('.clone-hit').getBoundingClientRect();
        return { W: frame.width, H: frame.height, left: pop.left - frame.left, top: pop.top - frame.top,
          w: pop.width, h: pop.height, cloneX: (clone.left + clone.right) / 2 - frame.left };
      }, index);
      const msg = JSON.stringify({ viewport, index, got });
      if (side === 'tall') {
        assert.ok(got.left >= 12 && got.left + got.w <= got.W - 12, msg);
        assert.equal(got.top, 12, msg);
        assert.ok(got.top + got.h > got.H - 12, msg);
      } else {
        assert.ok(got.left >= 12 && got.left + got.w <= got.W - 12, msg);
        assert.ok(got.top >= 12 && got.top + got.h <= got.H - 12, msg);
        assert.ok(side === 'left' ? got.left + got.w < got.cloneX : got.left > got.cloneX, msg);
      }
      await app.close();
    }
  });

  it('draws a feed row per drop with its origin and one chip per profile involved', async () => {
    const app = await fx.open();
    await app.profiles(profile('s', { name: 'Sara' }), profile('t1', { name: 'Tomás' }),
      profile('t2', { name: 'Viejo', legacy: true }), profile('t3', { name: '<b>Tres</b>' }), profile('m', { name: 'Mar', connected: false }));
    const row = (i) => app.page.evaluate((n) => {
      const li = document.querySelectorAll('#drop-list > li')[n];
      return {
        origin: li.querySelector('.drop-origin').innerHTML,
        chips: [...li.querySelectorAll('.chip')].map((c) => [c.className, c.textContent, c.querySelector('i').style.background]),
      };
    }, i);
    await app.emit('drop', { drop: dropRecord('d1', {
      source: { kind: 'profile', profileId: 's' }, targets: ['t1', 't2', 't3', 'zz'], missed: ['m'], acks: { t1: 40 },
    }), replay: true });
    assert.deepEqual(await row(0), {
      origin: 'Stock detectado en <b>Sara</b>',
      chips: [
        ['chip is-source', 'Sara origen', 'rgb(255, 138, 122)'],
        ['chip is-ok', 'Tomás 40 ms', 'rgb(110, 198, 255)'],
        ['chip', 'Viejo enviado', 'rgb(181, 156, 255)'],
        ['chip', '<b>Tres</b> …', 'rgb(255, 178, 122)'],
        ['chip', 'Perfil …', 'rgb(107, 111, 121)'],
        ['chip is-off', 'Mar desconectado', 'rgb(255, 143, 199)'],
      ],
    });
    // A rename leaves the row as drawn until the drop's next ack redraws its chips.
    await app.profiles(profile('t1', { name: 'Tom' }));
    assert.equal((await row(0)).chips[1][1], 'Tomás 40 ms');
    await app.emit('ack', { dropId: 'd1', profileId: 't3', ms: 65 });
    assert.deepEqual((await row(0)).chips.slice(1, 4).map((c) => c[1]), ['Tom 40 ms', 'Viejo enviado', '<b>Tres</b> 65 ms']);

    // Origins by kind; a sender the window does not hold reads "un perfil" with a grey "Perfil" chip.
    const origins = [
      [{ kind: 'larkbell', profileId: 's' }, 'Larkbell de Discord en <b>Sara</b>'],
      [{ kind: 'shortcut', profileId: 't3' }, 'Compartido con Alt+P desde <b>&lt;b&gt;Tres&lt;/b&gt;</b>'],
      [{ kind: 'profile', profileId: 'gone' }, 'Stock detectado en <b>un perfil</b>'],
      [{ kind: 'monitor', profileId: null }, 'Aviso de un monitor externo'],
      [{ kind: 'test', profileId: null }, 'Prueba lanzada desde Kelmo'],
      [{ kind: 'manual', profileId: null }, 'Lanzado a mano desde Kelmo'],
      [{ kind: 'otra cosa', profileId: null }, 'Lanzado a mano desde Kelmo'],
    ];
    for (const [i, [source, origin]] of origins.entries()) {
      await app.emit('drop', { drop: dropRecord(`o${i}`, { source }), replay: true });
      const got = await row(0);
      assert.equal(got.origin, origin, JSON.stringify(source));
      if (source.profileId === 'gone') assert.deepEqual(got.chips, [['chip is-source', 'Perfil origen', 'rgb(107, 111, 121)']]);
    }
    await app.close();
  });

  it('copies the monitor link with the relay\'s port', async () => {
    const app = await fx.open({ clock: true, permissions: ['clipboard-read', 'clipboard-write'] });
    await app.emit('server', { status: 'listening', port: 5222 });
    await app.page.click('#copy-monitor');
    await app.until(() => document.querySelectorAll('#toasts .toast').length === 1);
    assert.deepEqual(await app.page.evaluate(toasts), [['Enlace para monitores copiado.', false]]);
    assert.equal(await app.page.evaluate(() => navigator.clipboard.readText()), 'http://127.0.0.1:5222/launch?url=');
    await app.close();

    const refused = await fx.open({
      clock: true,
      initScript: () => {
        navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
      },
    });
    await refused.page.click('#copy-monitor');
    await refused.until(() => document.querySelectorAll('#toasts .toast').length === 1);
    assert.deepEqual(await refused.page.evaluate(toasts), [['No se pudo copiar. Selecciónalo y cópialo a mano.', true]]);
    await refused.close();
  });

  it('reads the copied link through the page when the bridge cannot', async () => {
    const app = await fx.open({ readClipboard: false, permissions: ['clipboard-read', 'clipboard-write'] });
    await app.page.evaluate(() => navigator.clipboard.writeText('https://example.com/x-y'));
    await app.page.click('#launch-clipboard');
    await app.until(() => window.__kelmoTest.sent.length > 1);
    assert.deepEqual((await app.sent()).slice(1), [{ action: 'launch', url: 'https://example.com/x-y' }]);
    await app.close();
  });
});
