// Preview simulator: in a plain browser, without the program, it stands in
// for the relay behind the same KelmoBridge interface. It invents profiles,
// drops, acknowledgements and Larkbell changes, answers the page's actions
// and fills the simulator bar. When the real bridge is active it does nothing.
(function () {
  'use strict';

  if (window.KelmoBridge) return;

  // State
  // One link per shop of the window's table, in its order; all but the fifth
  // carry a product slug in their path.
  var PRODUCT_URLS = [
    'https://www.carrefour.es/consola-portatil-edicion-oled-blanca/VC4A-18324567/p',
    'https://www.game.es/juguetes/figura-coleccionista-edicion-limitada/123456',
    'https://www.elcorteingles.es/electronica/A48123456-auriculares-inalambricos-cancelacion-ruido/',
    'https://www.zara.com/es/es/zapatillas-deportivas-suela-gruesa-p12345678.html',
    'https://www2.hm.com/es_es/productpage.1234567001.html',
    'https://www.vans.es/calzado/zapatillas-clasicas-lona-negras-41235.html',
    'https://www.futbolemotion.com/es/comprar/botas-futbol/edicion-especial-terreno-firme',
    'https://www.alcampo.es/compra-online/juguetes/set-construccion-estacion-espacial/p/123456',
  ];
  var MINUTE = 60000;
  var LARKBELL_NEXT = { connected: 'disconnected', disconnected: 'disabled', disabled: 'connected' };

  var listeners = Object.create(null);
  var profiles = new Map();
  var profileSeq = 0;
  var dropSeq = 0;
  var larkbell = 'connected';
  var autoDemo = true;
  var autoTimer = null;
  var parked = null;

  function rnd(a, b) {
    return Math.round(a + Math.random() * (b - a));
  }

  function pick(list) {
    return list[Math.floor(Math.random() * list.length)];
  }

  function emit(type, payload) {
    var list = listeners[type];
    if (!list) return;
    for (var i = 0; i < list.length; i++) list[i](payload);
  }

  function allProfiles() {
    return Array.from(profiles.values());
  }

  // Profiles
  // The page gets a copy, so later changes here do not reach what it holds.
  function publish(profile) {
    emit('profile', { profile: Object.assign({}, profile) });
  }

  function addProfile(extra) {
    var n = ++profileSeq;
    var profile = {
      id: 'p' + n, name: 'Perfil ' + n, version: '1.5.0', legacy: false,
      connected: true, since: Date.now(), received: 0, avgMs: 0,
    };
    Object.assign(profile, extra);
    if (profile.legacy) {
      profile.version = '1.4.9';
      profile.name = extra && extra.name !== undefined ? extra.name : 'Chrome #' + n;
    }
    profiles.set(profile.id, profile);
    publish(profile);
    return profile;
  }

  // Drops
  // The acknowledgement comes after as many milliseconds as it reports.
  function acknowledge(dropId, profile) {
    var ms = rnd(35, 240);
    setTimeout(function () {
      profile.avgMs = profile.avgMs === 0 ? ms : Math.round(0.8 * profile.avgMs + 0.2 * ms);
      emit('ack', { dropId: dropId, profileId: profile.id, ms: ms });
      publish(profile);
    }, ms);
  }

  function fireDrop(kind, url, sourceId) {
    var all = allProfiles();
    var targets = all.filter(function (p) { return p.connected && p.id !== sourceId; });
    var missed = all.filter(function (p) { return !p.connected; });
    var id = 'd' + ++dropSeq;
    emit('drop', {
      drop: {
        id: id, url: url, at: Date.now(), source: { kind: kind, profileId: sourceId },
        targets: targets.map(function (p) { return p.id; }),
        missed: missed.map(function (p) { return p.id; }),
      },
    });
    targets.forEach(function (p) {
      p.received += 1;
      if (p.legacy) publish(p);
      else acknowledge(id, p);
    });
    return targets.length;
  }

  function replayDrop(kind, url, sourceId, minutesAgo, acks, targets) {
    emit('drop', {
      replay: true,
      drop: {
        id: 'd' + ++dropSeq, url: url, at: Date.now() - minutesAgo * MINUTE,
        source: { kind: kind, profileId: sourceId }, targets: targets, missed: [], acks: acks,
      },
    });
  }

  // The answer to "snapshot": every call adds four more profiles and three
  // more replayed drops, which always name p1 to p4.
  function seed() {
    var now = Date.now();
    emit('server', { status: 'listening', port: 45678 });
    emit('larkbell', { status: larkbell });
    addProfile({ name: 'Principal', since: now - 42 * MINUTE, received: 14, avgMs: 71 });
    addProfile({ name: 'Secundario', since: now - 40 * MINUTE, received: 13, avgMs: 94 });
    addProfile({ legacy: true, since: now - 25 * MINUTE, received: 6, avgMs: 0 });
    addProfile({ name: 'Perfil 4', connected: false, since: now - 6 * MINUTE, received: 9, avgMs: 122 });
    replayDrop('monitor', PRODUCT_URLS[2], undefined, 38, { p1: 47, p2: 76, p4: 119 }, ['p1', 'p2', 'p3', 'p4']);
    replayDrop('larkbell', PRODUCT_URLS[1], 'p1', 27, { p2: 88, p4: 140 }, ['p2', 'p3', 'p4']);
    replayDrop('profile', PRODUCT_URLS[0], 'p2', 11, { p1: 58, p4: 131 }, ['p1', 'p3', 'p4']);
    scheduleAuto(2500);
  }

  // Steps of the demo and of the bar
  function monitorDrop() {
    fireDrop('monitor', pick(PRODUCT_URLS), undefined);
  }

  function dropFromProfile() {
    var connected = allProfiles().filter(function (p) { return p.connected; });
    if (connected.length === 0) monitorDrop();
    else fireDrop('profile', pick(PRODUCT_URLS), pick(connected).id);
  }

  function dropFromLarkbell() {
    var sender = allProfiles().find(function (p) { return p.connected && !p.legacy; });
    if (larkbell !== 'connected' || !sender) {
      emit('notice', { text: 'Larkbell no está conectado: no puede avisar de drops.', error: true });
      return;
    }
    fireDrop('larkbell', pick(PRODUCT_URLS), sender.id);
  }

  function toggleRandom() {
    if (profiles.size === 0) return;
    var profile = pick(allProfiles());
    profile.connected = !profile.connected;
    profile.since = Date.now();
    publish(profile);
  }

  function cycleLarkbell() {
    larkbell = LARKBELL_NEXT[larkbell];
    emit('larkbell', { status: larkbell });
  }

  function isParked() {
    return parked !== null && parked.length > 0;
  }

  function toggleEmpty() {
    if (isParked()) {
      var back = parked;
      parked = null;
      back.forEach(function (p) {
        profiles.set(p.id, p);
        publish(p);
      });
      return;
    }
    parked = [];
    allProfiles().forEach(function (p) {
      parked.push(p);
      profiles.delete(p.id);
      emit('profile-remove', { id: p.id });
    });
  }

  // Automatic demo: one random step every 5.5 to 8.5 s while it is on.
  function scheduleAuto(delay) {
    clearTimeout(autoTimer);
    autoTimer = null;
    if (!autoDemo) return;
    autoTimer = setTimeout(function () {
      autoTimer = null;
      var r = Math.random();
      try {
        if (r < 0.1) toggleRandom();
        else if (r < 0.62) dropFromProfile();
        else if (r < 0.85 && larkbell === 'connected') dropFromLarkbell();
        else monitorDrop();
      } finally {
        // A failing listener of the page must not stop the demo.
        scheduleAuto();
      }
    }, delay === undefined ? rnd(5500, 8500) : delay);
  }

  // The page's interface
  function on(type, fn) {
    (listeners[type] || (listeners[type] = [])).push(fn);
  }

  function send(action, data) {
    var d = data !== null && typeof data === 'object' ? data : {};
    var answer;
    switch (action) {
      case 'snapshot':
        seed();
        break;
      case 'launch':
        answer = { ok: true, count: fireDrop('manual', d.url, undefined) };
        break;
      case 'test':
        answer = fireDrop('test', undefined, undefined);
        break;
      case 'rename':
        if (profiles.has(d.id)) {
          profiles.get(d.id).name = d.name;
          publish(profiles.get(d.id));
        }
        break;
      case 'identify':
        answer = { ok: true };
        break;
      case 'forget':
        profiles.delete(d.id);
        emit('profile-remove', { id: d.id });
        break;
      default:
        break;
    }
    return Promise.resolve(answer);
  }

  window.KelmoBridge = { on: on, send: send };

  // Simulator bar
  var BUTTONS = [
    ['Demo automática', function () { autoDemo = !autoDemo; scheduleAuto(800); }, function () { return autoDemo; }],
    ['Stock en un perfil', dropFromProfile],
    ['Drop de Larkbell', dropFromLarkbell],
    ['Drop de monitor', monitorDrop],
    ['+ Perfil', function () { addProfile(); }],
    ['+ Perfil antiguo', function () { addProfile({ legacy: true }); }],
    ['Dormir / despertar', toggleRandom],
    ['Estado Larkbell', cycleLarkbell],
    ['Vaciar / restaurar', toggleEmpty, isParked],
  ];

  function buildSimbar() {
    var bar = document.getElementById('simbar');
    if (!bar) return;
    var label = document.createElement('span');
    label.className = 'simbar-label';
    label.textContent = 'Simulador (solo en la maqueta)';
    bar.appendChild(label);
    BUTTONS.forEach(function (row) {
      var button = document.createElement('button');
      var pressed = row[2];
      button.type = 'button';
      button.textContent = row[0];
      if (pressed) button.setAttribute('aria-pressed', String(pressed()));
      button.addEventListener('click', function () {
        try {
          row[1]();
        } finally {
          if (pressed) button.setAttribute('aria-pressed', String(pressed()));
        }
      });
      bar.appendChild(button);
    });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', buildSimbar);
  else buildSimbar();
})();
