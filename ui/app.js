// Kelmo's window script. It keeps a picture of the relay (server, Larkbell,
// profiles, recent drops) built only from the relay's events, draws it on the
// stage and in the feed, and sends every change the user makes back to the
// relay as an action. Nothing changes here until the relay's event returns.
(function () {
  'use strict';

  // ---------- Constants ----------

  const CENTER = { x: 500, y: 300 };
  const MAX_DROPS = 40;
  const PROFILE_COLORS = [
    '#ff8a7a', '#6ec6ff', '#b59cff', '#ffb27a', '#ff8fc7',
    '#7ad7e0', '#e6d27a', '#a0a8ff', '#f5a3a3', '#9fd5ff',
  ];
  const MEDIA_URL = /\.(jpe?g|png|webp|gif|svg|bmp|ico|tiff|avif)(\?|#|$)/i;
  // Host (without "www") → shop name: a brand label followed by a dot
  // anywhere in the host, or a registered domain the host equals or ends in.
  const SHOPS = [
    [/(^|\.)carrefour\./, 'Carrefour'],
    [/(^|\.)game\.(es|co\.uk)$/, 'GAME'],
    [/(^|\.)elcorteingles\./, 'El Corte Inglés'],
    [/(^|\.)zara\./, 'Zara'],
    [/(^|\.)hm\.com$/, 'H&M'],
    [/(^|\.)vans\./, 'Vans'],
    [/(^|\.)futbolemotion\./, 'Fútbol Emotion'],
    [/(^|\.)alcampo\./, 'Alcampo'],
    [/(^|\.)24segons\./, '24Segons'],
  ];
  const EMPTY_TEXT = 'Abre Chrome con Quendral y tus perfiles aparecerán aquí';
  const DEFAULT_NAME = /^Perfil \d+$/;
  const GONE_COLOR = '#6b6f79';
  const LEGACY_NOTE = 'Este perfil tiene una versión antigua de Quendral: recibe los drops, ' +
    'pero no confirma cuándo abre la pestaña. Actualízala para ver los tiempos.';
  const NS = 'http://www.w3.org/2000/svg';

  // Texts by drop kind; an unknown kind reads as "manual".
  const KINDS = {
    profile: {
      speech: (shop, name) => '¡Stock en ' + shop + '! Lo ha visto ' + (name === null ? 'un perfil' : name),
      origin: 'Stock detectado en ',
    },
    larkbell: {
      speech: (shop) => 'Larkbell avisa: drop en ' + shop,
      origin: 'Larkbell de Discord en ',
    },
    shortcut: {
      speech: (shop, name) => (name === null ? 'Un perfil' : name) + ' comparte ' + shop + ' con Alt+P',
      origin: 'Compartido con Alt+P desde ',
    },
    monitor: { speech: (shop) => 'Un monitor avisa: drop en ' + shop, fixed: 'Aviso de un monitor externo' },
    test: { speech: () => 'Probando la conexión con tus perfiles…', fixed: 'Prueba lanzada desde Kelmo' },
    manual: { speech: (shop) => 'Abriendo ' + shop + ' en tus perfiles', fixed: 'Lanzado a mano desde Kelmo' },
  };

  // ---------- State ----------

  const state = {
    server: { status: 'starting', port: 45678 },
    larkbell: 'disabled',
    profiles: new Map(),
    drops: [],
    dropsById: new Map(),
    popoverId: null,
    // What the name field was last filled with: only a change from it is a rename.
    nameFilled: '',
    cloneScale: 0.46,
  };

  const noBridge = { on() {}, send() { return Promise.resolve(); } };
  const bridge = window.KelmoBridge || noBridge;
  const $ = (id) => document.getElementById(id);

  const stage = $('stage');
  const stageWrap = $('stage-wrap');
  const layers = {
    cables: $('layer-cables'),
    fxBack: $('layer-fx-back'),
    clones: $('layer-clones'),
    main: $('layer-main'),
    fxFront: $('layer-fx-front'),
  };
  const orbit = $('orbit');
  const speech = $('speech');
  const popover = $('popover');
  const popName = $('pop-name');
  const launchUrl = $('launch-url');
  const launcherHint = $('launcher-hint');
  const dropList = $('drop-list');

  // Stage variables.
  const faceTimers = new WeakMap();
  let waveTimer = null;
  let speechTimer = null;
  let speechSticky = '';
  let moving = false;
  let stageEmpty = null;
  let mainKelmo = null;

  // ---------- Small helpers ----------

  function str(v) {
    return v === null || v === undefined ? '' : String(v);
  }

  function parseUrl(text) {
    try {
      return new URL(str(text));
    } catch (e) {
      return null;
    }
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svgEl(tag, attrs, parent) {
    const node = document.createElementNS(NS, tag);
    for (const key of Object.keys(attrs || {})) node.setAttribute(key, String(attrs[key]));
    if (parent) parent.appendChild(node);
    return node;
  }

  function fmt(n) {
    return n.toFixed(1);
  }

  function translate(x, y) {
    return 'translate(' + fmt(x) + ', ' + fmt(y) + ')';
  }

  function delay(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  function payload(e) {
    return e !== null && typeof e === 'object' ? e : {};
  }

  function isConnected(entry) {
    return entry.data.connected === true;
  }

  function kindOf(drop) {
    return Object.prototype.hasOwnProperty.call(KINDS, drop.source.kind) ? drop.source.kind : 'manual';
  }

  // The sending profile's current name, or null when the window does not know it.
  function senderName(drop) {
    const entry = drop.source.profileId === null ? undefined : state.profiles.get(drop.source.profileId);
    return entry ? str(entry.data.name) : null;
  }

  const clockFormat = new Intl.DateTimeFormat('es-ES', { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  const hourFormat = new Intl.DateTimeFormat('es-ES', { hour: '2-digit', minute: '2-digit' });

  function clock(ms) {
    const d = new Date(Number(ms));
    return isNaN(d.getTime()) ? '' : clockFormat.format(d);
  }

  function sameLocalDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }

  // ---------- Window state and events ----------

  function renderServer() {
    const s = state.server;
    const chip = $('server-chip');
    chip.setAttribute('data-state', str(s.status));
    chip.lastElementChild.textContent =
      s.status === 'listening' ? 'En marcha' : s.status === 'error' ? 'No se pudo arrancar' : 'Arrancando…';
    chip.title = s.status === 'error' ? str(s.message) : 'Escuchando en 127.0.0.1:' + str(s.port);
    const banner = $('server-banner');
    banner.textContent = str(s.message);
    banner.hidden = !(s.status === 'error' && str(s.message) !== '');
    $('monitor-url').textContent = 'http://127.0.0.1:' + str(s.port) + '/launch?url=';
  }

  function renderLarkbell() {
    const status = str(state.larkbell);
    const chip = $('lb-chip');
    chip.setAttribute('data-state', status);
    chip.lastElementChild.textContent =
      status === 'connected' ? 'Larkbell conectado' :
        status === 'disconnected' ? 'Larkbell desconectado' : 'Larkbell desactivado';
    mainKelmo.setAttribute('data-lb', status);
  }

  function upsertProfile(profile) {
    if (profile === null || typeof profile !== 'object' || profile.id === null || profile.id === undefined) return;
    const id = profile.id;
    let entry = state.profiles.get(id);
    const isNew = !entry;
    if (isNew) {
      const held = new Set();
      state.profiles.forEach((e) => held.add(e.color));
      const free = PROFILE_COLORS.find((c) => !held.has(c));
      entry = {
        id: id,
        // No prototype, so that any key of the relay's object is a plain field.
        data: Object.create(null),
        color: free || PROFILE_COLORS[state.profiles.size % PROFILE_COLORS.length],
        pos: null,
        target: null,
        view: null,
        live: 0,
      };
      entry.view = createCloneView(entry);
      state.profiles.set(id, entry);
    }
    const wasConnected = isNew ? profile.connected === true : isConnected(entry);
    Object.assign(entry.data, profile);
    renderClone(entry);
    if (isNew) {
      layoutClones();
      enterClone(entry);
    } else if (!wasConnected && isConnected(entry)) {
      jump(entry.view.art, 10);
      flash(entry);
    }
    if (state.popoverId === id) fillPopover();
    updateEmptyState();
    renderStats();
  }

  function removeProfile(id) {
    const entry = state.profiles.get(id);
    if (!entry) return;
    if (state.popoverId === id) closePopover();
    state.profiles.delete(id);
    fadeOut([entry.view.cable, entry.view.root], 300);
    layoutClones();
    updateEmptyState();
    renderStats();
  }

  function makeDropEntry(record) {
    const source = payload(record.source);
    const acks = new Map();
    const recordAcks = payload(record.acks);
    for (const key of Object.keys(recordAcks)) acks.set(key, recordAcks[key]);
    return {
      id: record.id,
      url: record.url,
      at: record.at,
      source: {
        kind: source.kind,
        profileId: source.profileId === undefined || source.profileId === '' ? null : source.profileId,
      },
      targets: Array.isArray(record.targets) ? record.targets.slice() : [],
      missed: Array.isArray(record.missed) ? record.missed.slice() : [],
      acks: acks,
      arrived: new Set(),
      shown: new Set(),
      li: null,
    };
  }

  function onDrop(record, replay) {
    if (record === null || typeof record !== 'object' || state.dropsById.has(record.id)) return;
    const drop = makeDropEntry(record);
    state.drops.unshift(drop);
    state.dropsById.set(drop.id, drop);
    while (state.drops.length > MAX_DROPS) state.dropsById.delete(state.drops.pop().id);
    renderDrop(drop, replay !== true);
    pruneFeed();
    renderStats();
    if (replay !== true) playDrop(drop);
  }

  function onAck(dropId, profileId, ms) {
    const drop = state.dropsById.get(dropId);
    if (!drop) return;
    drop.acks.set(profileId, ms);
    renderChips(drop);
    renderStats();
    showAck(drop, profileId);
  }

  function renderStats() {
    let connected = 0;
    let defaultName = false;
    state.profiles.forEach((e) => {
      if (isConnected(e)) connected += 1;
      if (e.data.legacy !== true && DEFAULT_NAME.test(str(e.data.name))) defaultName = true;
    });
    $('stage-hint').hidden = !defaultName;
    $('stat-profiles').textContent =
      state.profiles.size ? connected + '/' + state.profiles.size : '0';

    const today = new Date();
    let dropsToday = 0;
    let sum = 0;
    let count = 0;
    for (const drop of state.drops) {
      if (drop.source.kind !== 'test' && sameLocalDay(new Date(Number(drop.at)), today)) dropsToday += 1;
      drop.acks.forEach((ms) => {
        sum += Number(ms);
        count += 1;
      });
    }
    $('stat-drops').textContent = String(dropsToday);
    $('stat-ms').textContent = count ? Math.round(sum / count) + ' ms' : '–';

    if (!launchUrl.classList.contains('is-invalid')) {
      launcherHint.classList.remove('is-error');
      launcherHint.textContent =
        connected === 1 ? 'Se abrirá en tu perfil conectado.' :
          connected > 1 ? 'Se abrirá en tus ' + connected + ' perfiles conectados.' :
            'No hay ningún perfil conectado ahora mismo.';
    }
  }

  function shopName(url) {
    if (!url) return 'Kelmo';
    const parsed = parseUrl(url);
    if (!parsed) return 'Enlace';
    const host = parsed.hostname.replace(/^www\d*\./, '');
    const row = SHOPS.find((r) => r[0].test(host));
    return row ? row[1] : host;
  }

  // ---------- Stage: figures ----------

  function createKelmo(options) {
    const opts = options || {};
    const scale = opts.scale === undefined ? 1 : opts.scale;
    const g = svgEl('g', { class: 'kelmo', 'data-face': 'happy', transform: 'scale(' + scale + ')' });
    g.innerHTML = KelmoArt.markup({ antenna: !!opts.antenna });
    g.style.setProperty('--delay', (-Math.random() * 5).toFixed(2) + 's');
    return g;
  }

  function createCloneView(entry) {
    const cable = svgEl('path', { class: 'cable' }, layers.cables);
    const root = svgEl('g', { class: 'clone', tabindex: '0', role: 'button' }, layers.clones);
    const inner = svgEl('g', {}, root);
    const halo = svgEl('circle', { class: 'clone-halo', r: 64 }, inner);
    svgEl('rect', { class: 'clone-hit', x: -48, y: -56, width: 96, height: 140 }, inner);
    const art = createKelmo({ scale: state.cloneScale });
    inner.appendChild(art);
    const zzz = svgEl('g', { class: 'zzz' }, inner);
    svgEl('text', { x: 24, y: -40 }, zzz).textContent = 'z';
    svgEl('text', { x: 33, y: -52 }, zzz).textContent = 'z';
    svgEl('text', { x: 44, y: -66 }, zzz).textContent = 'Z';
    const badge = svgEl('g', { class: 'legacy-badge', transform: 'translate(28 -42)' }, inner);
    svgEl('circle', { r: 9.5 }, badge);
    svgEl('text', { y: 4.5 }, badge).textContent = '!';
    const label = svgEl('g', { transform: 'translate(0 56)' }, inner);
    const pill = svgEl('rect', { class: 'pill', rx: 11, height: 22, y: -11 }, label);
    const dot = svgEl('circle', { class: 'pill-dot', r: 4 }, label);
    const name = svgEl('text', { class: 'pill-text', y: 4.5 }, label);
    const sub = svgEl('text', { class: 'clone-sub', y: 28 }, label);

    root.addEventListener('click', (ev) => {
      ev.stopPropagation();
      openPopover(entry.id);
    });
    root.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        openPopover(entry.id);
      }
    });
    return { cable, root, inner, halo, art, pill, dot, name, sub };
  }

  function idleFace(entry) {
    return isConnected(entry) ? 'happy' : 'sleep';
  }

  function renderClone(entry) {
    const v = entry.view;
    const p = entry.data;
    const on = isConnected(entry);
    v.root.classList.toggle('is-off', !on);
    v.root.classList.toggle('is-legacy', p.legacy === true);
    v.cable.classList.toggle('is-off', !on);
    if (v.art.getAttribute('data-face') !== 'wow') v.art.setAttribute('data-face', idleFace(entry));
    v.art.setAttribute('transform', 'scale(' + state.cloneScale + ')');
    v.name.textContent = str(p.name);
    v.sub.textContent = !on ? 'Desconectado' : p.legacy === true ? 'Extensión antigua' : '';
    v.dot.setAttribute('fill', entry.color);
    const w = v.name.getComputedTextLength() + 34;
    v.pill.setAttribute('x', -w / 2);
    v.pill.setAttribute('width', w);
    v.dot.setAttribute('cx', -w / 2 + 13);
    v.name.setAttribute('x', -w / 2 + 23);
    v.root.setAttribute('aria-label', str(p.name) + (on ? ', conectado' : ', desconectado') + '. Ver detalles');
  }

  // ---------- Stage: layout and motion ----------

  function layoutClones() {
    const n = state.profiles.size;
    const crowded = n >= 9;
    const rx = crowded ? 360 : 330;
    const ry = crowded ? 222 : 205;
    const scale = crowded ? 0.38 : 0.46;
    const rescale = scale !== state.cloneScale;
    state.cloneScale = scale;
    orbit.setAttribute('rx', rx);
    orbit.setAttribute('ry', ry);
    orbit.setAttribute('opacity', n ? 1 : 0);
    let i = 0;
    state.profiles.forEach((entry) => {
      const angle = n === 1 ? 0 : -Math.PI / 2 + Math.PI / n + i * 2 * Math.PI / n;
      entry.target = { x: CENTER.x + rx * Math.cos(angle), y: CENTER.y + ry * Math.sin(angle) };
      if (rescale) renderClone(entry);
      if (!entry.pos) {
        entry.pos = {
          x: CENTER.x + 0.15 * (entry.target.x - CENTER.x),
          y: CENTER.y + 0.15 * (entry.target.y - CENTER.y),
        };
        placeClone(entry);
      }
      i += 1;
    });
    kick();
  }

  function placeClone(entry) {
    entry.view.root.setAttribute('transform', translate(entry.pos.x, entry.pos.y));
    entry.view.cable.setAttribute('d', cablePath(entry.pos));
  }

  function kick() {
    if (moving) return;
    moving = true;
    requestAnimationFrame(tick);
  }

  function tick() {
    let again = false;
    state.profiles.forEach((entry) => {
      if (!entry.pos || !entry.target) return;
      const dx = entry.target.x - entry.pos.x;
      const dy = entry.target.y - entry.pos.y;
      if (Math.abs(dx) > 0.1 || Math.abs(dy) > 0.1) {
        again = true;
        entry.pos = { x: entry.pos.x + dx * 0.12, y: entry.pos.y + dy * 0.12 };
      } else {
        entry.pos = { x: entry.target.x, y: entry.target.y };
      }
      placeClone(entry);
    });
    placePopover();
    if (again) requestAnimationFrame(tick);
    else moving = false;
  }

  function cablePath(p) {
    const sx = 500;
    const sy = 308;
    const sag = Math.min(42, 0.13 * Math.hypot(p.x - sx, p.y - sy));
    const cx = (sx + p.x) / 2;
    const cy = (sy + p.y) / 2 + sag;
    return 'M500,308 Q' + fmt(cx) + ',' + fmt(cy) + ' ' + fmt(p.x) + ',' + fmt(p.y);
  }

  // Stage point → pixels from the stage frame's top-left corner.
  function toStage(x, y) {
    const m = stage.getScreenCTM();
    const frame = stageWrap.getBoundingClientRect();
    if (!m) return { x: 0, y: 0 };
    const p = new DOMPoint(x, y).matrixTransform(m);
    return { x: p.x - frame.left, y: p.y - frame.top };
  }

  // ---------- Stage: faces and effects ----------

  function flashFace(kelmo, face, ms, back) {
    clearTimeout(faceTimers.get(kelmo));
    kelmo.setAttribute('data-face', face);
    faceTimers.set(kelmo, setTimeout(() => {
      faceTimers.delete(kelmo);
      kelmo.setAttribute('data-face', back());
    }, ms));
  }

  function jump(kelmo, h) {
    const squash = kelmo.querySelector('.kelmo-squash');
    if (!squash) return;
    squash.animate([
      { offset: 0, transform: 'translateY(0) scale(1, 1)' },
      { offset: 0.15, transform: 'translateY(2px) scale(1.06, 0.93)' },
      { offset: 0.45, transform: 'translateY(-' + h + 'px) scale(0.96, 1.05)' },
      { offset: 0.8, transform: 'translateY(0) scale(1.05, 0.95)' },
      { offset: 1, transform: 'translateY(0) scale(1, 1)' },
    ], { duration: 520, easing: 'ease-out' });
  }

  function flash(entry) {
    entry.view.halo.animate([
      { offset: 0, opacity: 0, transform: 'scale(0.5)' },
      { offset: 0.3, opacity: 1, transform: 'scale(1)' },
      { offset: 1, opacity: 0, transform: 'scale(1.3)' },
    ], { duration: 800, easing: 'ease-out' });
  }

  function shockwave() {
    const ring = svgEl('circle', { class: 'shock', cx: 500, cy: 282, r: 70 }, layers.fxBack);
    ring.animate([
      { transform: 'scale(0.75)', opacity: 0.9 },
      { transform: 'scale(2.4)', opacity: 0 },
    ], { duration: 800, easing: 'cubic-bezier(0.2, 0.7, 0.3, 1)' }).onfinish = () => ring.remove();
  }

  function enterClone(entry) {
    entry.view.inner.animate([
      { transform: 'scale(0.3)', opacity: 0 },
      { transform: 'scale(1)', opacity: 1 },
    ], { duration: 500, easing: 'cubic-bezier(0.3, 1.4, 0.5, 1)' });
  }

  function fadeOut(elements, ms) {
    for (const node of elements) {
      node.animate([{ opacity: 1 }, { opacity: 0 }], { duration: ms, easing: 'linear', fill: 'forwards' })
        .onfinish = () => node.remove();
    }
  }

  // A bubble over a clone, where it stands now; it does not follow the clone.
  function bubble(entry, text, style) {
    const p = entry.pos || entry.target || CENTER;
    const g = svgEl('g', { transform: translate(p.x, p.y - 62) }, layers.fxFront);
    const box = svgEl('g', { class: 'ack ack-' + style }, g);
    const rect = svgEl('rect', { rx: 11, height: 22, y: -11 }, box);
    const label = svgEl('text', { y: 4.5, 'text-anchor': 'middle' }, box);
    label.textContent = text;
    const w = label.getComputedTextLength() + 20;
    rect.setAttribute('width', w);
    rect.setAttribute('x', -w / 2);
    box.animate([
      { offset: 0, transform: 'translateY(8px)', opacity: 0 },
      { offset: 0.12, transform: 'translateY(0)', opacity: 1 },
      { offset: 0.8, transform: 'translateY(-4px)', opacity: 1 },
      { offset: 1, transform: 'translateY(-14px)', opacity: 0 },
    ], { duration: 1900, easing: 'ease-out' }).onfinish = () => g.remove();
  }

  function easeInOut(t) {
    return t < 0.5 ? 2 * t * t : 1 - (2 - 2 * t) * (2 - 2 * t) / 2;
  }

  // A light pulse along an entry's cable, "out" from the mascot or "in"
  // toward it; resolves when it arrives, or at once if its profile goes away.
  function pulse(entry, direction, duration) {
    return new Promise((resolve) => {
      const cable = entry.view.cable;
      const trail = svgEl('path', { class: 'pulse-trail' }, layers.fxBack);
      const orb = svgEl('g', {}, layers.fxFront);
      svgEl('circle', { class: 'orb-glow', r: 12 }, orb);
      svgEl('circle', { class: 'orb-core', r: 5 }, orb);
      entry.live += 1;
      cable.classList.add('is-live');
      const start = performance.now();

      const end = () => {
        entry.live -= 1;
        if (entry.live === 0) {
          setTimeout(() => {
            if (entry.live === 0) cable.classList.remove('is-live');
          }, 300);
        }
      };

      const frame = (now) => {
        if (!cable.isConnected || state.profiles.get(entry.id) !== entry) {
          trail.remove();
          orb.remove();
          resolve();
          return;
        }
        const t = Math.min(1, Math.max(0, now - start) / duration);
        const len = cable.getTotalLength();
        const e = easeInOut(t);
        const at = direction === 'out' ? e * len : (1 - e) * len;
        const point = cable.getPointAtLength(at);
        orb.setAttribute('transform', translate(point.x, point.y));
        const seg = Math.min(110, len / 2);
        trail.setAttribute('d', cable.getAttribute('d'));
        trail.setAttribute('stroke-dasharray', seg + ' ' + (len + seg));
        trail.setAttribute('stroke-dashoffset', direction === 'out' ? seg - at : -at);
        if (t < 1) {
          requestAnimationFrame(frame);
          return;
        }
        fadeOut([trail, orb], 260);
        end();
        resolve();
      };
      requestAnimationFrame(frame);
    });
  }

  // ---------- Stage: the drop's play ----------

  async function playDrop(drop) {
    const kind = kindOf(drop);
    const shop = shopName(drop.url);
    say(KINDS[kind].speech(shop, senderName(drop)));

    const sender = drop.source.profileId === null ? undefined : state.profiles.get(drop.source.profileId);
    if (sender && isConnected(sender)) {
      flashFace(sender.view.art, 'wow', 1500, () => idleFace(sender));
      bubble(sender, kind === 'larkbell' ? 'Larkbell' : kind === 'shortcut' ? 'Alt+P' : '¡Stock!', 'alert');
      flash(sender);
      await pulse(sender, 'in', 420);
    }

    shockwave();
    jump(mainKelmo, 18);
    flashFace(mainKelmo, 'wow', 1300, () => 'happy');

    const targets = [];
    for (const id of drop.targets) {
      const entry = state.profiles.get(id);
      if (entry) targets.push(entry);
    }
    await Promise.all(targets.map(async (entry, i) => {
      if (i > 0) await delay(i * 45);
      await pulse(entry, 'out', 560);
      arrive(drop, entry);
    }));
  }

  function arrive(drop, entry) {
    drop.arrived.add(entry.id);
    jump(entry.view.art, 12);
    flash(entry);
    flashFace(entry.view.art, 'wow', 900, () => idleFace(entry));
    showAck(drop, entry.id);
  }

  // Shows a target's bubble once both its pulse has arrived and its time is known.
  function showAck(drop, id) {
    if (!drop.arrived.has(id) || drop.shown.has(id)) return;
    const entry = state.profiles.get(id);
    if (!entry) return;
    if (drop.acks.has(id)) bubble(entry, '✓ ' + str(drop.acks.get(id)) + ' ms', 'ok');
    else if (entry.data.legacy === true) bubble(entry, 'Enviado', 'sent');
    else return;
    drop.shown.add(id);
  }

  // ---------- Stage: speech and the empty stage ----------

  function say(text, ms) {
    const time = ms === undefined ? 2400 : ms;
    clearTimeout(speechTimer);
    speechTimer = null;
    speech.textContent = text;
    speech.hidden = false;
    speech.classList.remove('is-hiding');
    placeSpeech();
    if (time === 0) return;
    speechTimer = setTimeout(() => {
      if (speechSticky) {
        say(speechSticky, 0);
        return;
      }
      speech.classList.add('is-hiding');
      speechTimer = setTimeout(() => {
        speech.hidden = true;
      }, 260);
    }, time);
  }

  function placeSpeech() {
    const p = toStage(500, 134);
    speech.style.left = p.x + 'px';
    speech.style.top = p.y + 'px';
  }

  function updateEmptyState() {
    const empty = state.profiles.size === 0;
    if (empty === stageEmpty) return;
    stageEmpty = empty;
    if (empty) {
      speechSticky = EMPTY_TEXT;
      mainKelmo.classList.add('is-waving');
      say(EMPTY_TEXT, 0);
    } else {
      speechSticky = '';
      mainKelmo.classList.remove('is-waving');
      if (!speech.hidden && speech.textContent === EMPTY_TEXT) speech.hidden = true;
    }
  }

  function waveNow(ms) {
    if (!state.profiles.size) return;
    mainKelmo.classList.add('is-waving');
    clearTimeout(waveTimer);
    waveTimer = setTimeout(() => {
      if (state.profiles.size) mainKelmo.classList.remove('is-waving');
    }, ms === undefined ? 2200 : ms);
  }

  // ---------- Launcher ----------

  function checkLaunchUrl(raw) {
    const parsed = parseUrl(str(raw).trim());
    if (!parsed || !/^https?:$/.test(parsed.protocol)) {
      return { error: 'Pega un enlace completo, que empiece por https://', reason: 'not-url' };
    }
    if (MEDIA_URL.test(parsed.pathname)) {
      return { error: 'Eso es una imagen: Kelmo solo reparte enlaces de producto.', reason: 'image' };
    }
    return { url: parsed.href };
  }

  function launchError(text) {
    launcherHint.textContent = text;
    launcherHint.classList.add('is-error');
    launchUrl.classList.add('is-invalid');
  }

  function submitLauncher(ev) {
    ev.preventDefault();
    const checked = checkLaunchUrl(launchUrl.value);
    if (checked.error) {
      launchError(checked.error);
      return;
    }
    launchUrl.value = '';
    launchUrl.classList.remove('is-invalid');
    bridge.send('launch', { url: checked.url });
  }

  function readClipboardText() {
    try {
      if (typeof bridge.readClipboard === 'function') return Promise.resolve(bridge.readClipboard());
      return navigator.clipboard.readText();
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function launchClipboard() {
    readClipboardText().then((text) => {
      const copied = str(text);
      if (copied.trim() === '') {
        toast('No tienes nada copiado.', true);
        return;
      }
      const checked = checkLaunchUrl(copied);
      if (checked.error) {
        toast(checked.reason === 'image'
          ? 'Lo copiado es una imagen: Kelmo solo reparte enlaces de producto.'
          : 'Lo copiado no es un enlace. Copia el enlace completo de la ficha del producto.', true);
        return;
      }
      launchUrl.classList.remove('is-invalid');
      renderStats();
      bridge.send('launch', { url: checked.url });
    }, () => {
      toast('No se pudo leer el portapapeles. Permite el acceso o pega el enlace en la caja.', true);
    });
  }

  // ---------- Profile popover ----------

  function openPopover(id) {
    if (state.popoverId !== null && state.popoverId !== id) saveName();
    state.popoverId = id;
    popover.hidden = false;
    fillPopover();
    placePopover();
  }

  function closePopover() {
    if (state.popoverId === null) return;
    saveName();
    state.popoverId = null;
    popover.hidden = true;
  }

  function popoverEntry() {
    return state.popoverId === null ? undefined : state.profiles.get(state.popoverId);
  }

  function fillPopover() {
    const entry = popoverEntry();
    if (!entry) {
      closePopover();
      return;
    }
    const p = entry.data;
    const on = isConnected(entry);
    $('pop-dot').style.background = entry.color;
    if (document.activeElement !== popName) fillName(str(p.name));

    const since = Number(p.since);
    const avg = Number(p.avgMs);
    const rows = [
      ['Estado', on ? 'Conectado' : 'Desconectado'],
      [on ? 'Conectado desde' : 'Visto por última vez', since ? hourFormat.format(new Date(since)) : '–'],
      ['Extensión', str(p.version) ? 'v' + str(p.version) : '–'],
      ['Drops recibidos', str(p.received === undefined || p.received === null ? 0 : p.received)],
      ['Respuesta media', avg ? str(p.avgMs) + ' ms' : '–'],
    ];
    const info = $('pop-info');
    info.replaceChildren();
    for (const [term, value] of rows) info.append(el('dt', '', term), el('dd', '', value));

    const note = $('pop-note');
    note.hidden = p.legacy !== true;
    note.textContent = p.legacy === true ? LEGACY_NOTE : '';
    $('pop-identify').disabled = !on;
    $('pop-forget').hidden = on;
  }

  function placePopover() {
    const entry = popoverEntry();
    if (!entry || popover.hidden || !entry.pos) return;
    const p = toStage(entry.pos.x, entry.pos.y);
    const frame = stageWrap.getBoundingClientRect();
    const W = frame.width;
    const H = frame.height;
    const w = popover.offsetWidth;
    const h = popover.offsetHeight;
    let left = p.x + 70;
    if (left + w > W - 12) left = p.x - 70 - w;
    left = Math.max(12, Math.min(left, W - w - 12));
    const top = Math.max(12, Math.min(p.y - h / 2, H - h - 12));
    popover.style.left = left + 'px';
    popover.style.top = top + 'px';
  }

  function fillName(text) {
    popName.value = text;
    state.nameFilled = text;
  }

  // The name changes on the stage only when the relay's "profile" comes back.
  // An untouched field never renames, so a rename from elsewhere is not undone.
  function saveName() {
    const entry = popoverEntry();
    if (!entry) return;
    const name = popName.value.trim();
    if (name !== '' && name !== entry.data.name && name !== state.nameFilled.trim()) {
      bridge.send('rename', { id: entry.id, name: name });
    }
  }

  function onNameKey(ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      saveName();
      popName.blur();
    } else if (ev.key === 'Escape') {
      const entry = popoverEntry();
      fillName(entry ? str(entry.data.name) : '');
      popName.blur();
    }
  }

  function identify() {
    const entry = popoverEntry();
    if (!entry) return;
    bridge.send('identify', { id: entry.id });
    const art = entry.view.art;
    art.classList.add('is-waving');
    clearTimeout(entry.view.waveTimer);
    entry.view.waveTimer = setTimeout(() => art.classList.remove('is-waving'), 2400);
    flash(entry);
    toast('En el Chrome de «' + str(entry.data.name) + '» aparecerá un aviso para que sepas cuál es.');
  }

  function forget() {
    const entry = popoverEntry();
    if (entry) bridge.send('forget', { id: entry.id });
  }

  // ---------- Feed ----------

  function initials(text) {
    const words = text.replace(/[^\p{L}\p{N}& ]/gu, '').split(' ').filter((w) => w !== '');
    const picked = words.length >= 2
      ? Array.from(words[0])[0] + Array.from(words[1])[0]
      : Array.from(text).slice(0, 2).join('');
    return picked.toUpperCase();
  }

  function hue(text) {
    let h = 0;
    for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
    return h;
  }

  function productTitle(url) {
    if (!url) return 'Prueba de sincronización';
    const parsed = parseUrl(url);
    if (!parsed) return str(url);
    let slug = null;
    for (const piece of parsed.pathname.split('/')) {
      const bare = piece.replace(/\.html?$/, '');
      if (/[a-z]/i.test(bare) && bare.includes('-') && (slug === null || bare.length > slug.length)) slug = bare;
    }
    if (slug === null) return 'Ficha de producto';
    try {
      slug = decodeURIComponent(slug);
    } catch (e) {
      return str(url);
    }
    slug = slug.replace(/^[a-z]?\d{5,}-/i, '').replace(/-p?\d{5,}$/i, '').replace(/[-_]+/g, ' ').trim();
    const first = Array.from(slug)[0] || '';
    return first.toUpperCase() + slug.slice(first.length);
  }

  function originLine(drop) {
    const line = el('div', 'drop-origin');
    const kind = KINDS[kindOf(drop)];
    if (kind.fixed) {
      line.textContent = kind.fixed;
    } else {
      const name = senderName(drop);
      line.append(kind.origin, el('b', '', name === null ? 'un perfil' : name));
    }
    return line;
  }

  function renderDrop(drop, animate) {
    const shop = shopName(drop.url);
    const li = el('li', animate ? 'drop is-new' : 'drop');
    const top = el('div', 'drop-top');
    const avatar = el('span', 'avatar', initials(shop));
    avatar.style.setProperty('--h', String(hue(shop)));
    const main = el('div', 'drop-main');
    const line = el('div', 'drop-line');
    line.append(el('span', 'drop-shop', shop), el('time', '', clock(drop.at)));
    const title = el('div', 'drop-title', productTitle(drop.url));
    if (drop.url) title.title = str(drop.url);
    main.append(line, title);
    top.append(avatar, main);
    li.append(top, originLine(drop), el('div', 'drop-chips'));
    drop.li = li;
    renderChips(drop);
    dropList.prepend(li);
  }

  function chip(id, className, value) {
    const entry = state.profiles.get(id);
    const node = el('span', className ? 'chip ' + className : 'chip');
    const dot = el('i');
    dot.style.background = entry ? entry.color : GONE_COLOR;
    node.append(dot, entry ? str(entry.data.name) : 'Perfil', ' ', el('b', '', value));
    return node;
  }

  function renderChips(drop) {
    if (!drop.li) return;
    const box = drop.li.querySelector('.drop-chips');
    box.replaceChildren();
    if (drop.source.profileId !== null) box.append(chip(drop.source.profileId, 'is-source', 'origen'));
    for (const id of drop.targets) {
      const entry = state.profiles.get(id);
      if (drop.acks.has(id)) box.append(chip(id, 'is-ok', str(drop.acks.get(id)) + ' ms'));
      else if (entry && entry.data.legacy === true) box.append(chip(id, '', 'enviado'));
      else box.append(chip(id, '', '…'));
    }
    for (const id of drop.missed) box.append(chip(id, 'is-off', 'desconectado'));
  }

  function pruneFeed() {
    while (dropList.children.length > MAX_DROPS) dropList.lastElementChild.remove();
    $('feed-empty').hidden = state.drops.length > 0;
  }

  // ---------- Monitor box and toasts ----------

  function copyMonitor() {
    let writing;
    try {
      writing = navigator.clipboard.writeText($('monitor-url').textContent);
    } catch (e) {
      writing = Promise.reject(e);
    }
    Promise.resolve(writing).then(
      () => toast('Enlace para monitores copiado.'),
      () => toast('No se pudo copiar. Selecciónalo y cópialo a mano.', true));
  }

  function toast(text, error) {
    const node = el('div', error ? 'toast is-error' : 'toast', text);
    $('toasts').append(node);
    setTimeout(() => {
      node.classList.add('is-hiding');
      setTimeout(() => node.remove(), 320);
    }, 3200);
  }

  // ---------- Start ----------

  // The figures: brand mark, main mascot and its label, and the periodic wave.
  $('brand-kelmo').innerHTML = KelmoArt.markup();
  const mainGroup = svgEl('g', { transform: 'translate(500 300)' }, layers.main);
  mainKelmo = createKelmo({ antenna: true, scale: 1 });
  mainGroup.appendChild(mainKelmo);
  svgEl('text', { class: 'main-label', y: 112 }, mainGroup).textContent = 'KELMO';
  setInterval(() => waveNow(), 11000);

  // The handlers of the popover, the launcher, the monitor box and the window.
  popName.addEventListener('keydown', onNameKey);
  popName.addEventListener('blur', saveName);
  $('pop-close').addEventListener('click', closePopover);
  $('pop-identify').addEventListener('click', identify);
  $('pop-forget').addEventListener('click', forget);
  document.addEventListener('click', (ev) => {
    if (state.popoverId !== null && !popover.contains(ev.target)) closePopover();
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && document.activeElement !== popName) closePopover();
  });
  $('launcher').addEventListener('submit', submitLauncher);
  launchUrl.addEventListener('input', () => {
    launchUrl.classList.remove('is-invalid');
    renderStats();
  });
  $('launch-clipboard').addEventListener('click', launchClipboard);
  $('test-sync').addEventListener('click', () => bridge.send('test'));
  $('copy-monitor').addEventListener('click', copyMonitor);
  window.addEventListener('resize', () => {
    if (!speech.hidden) placeSpeech();
    placePopover();
  });

  // The relay's events, all subscribed before the snapshot is asked for.
  bridge.on('server', (ev) => {
    const e = payload(ev);
    const next = Object.assign({}, state.server);
    for (const key of ['status', 'port', 'message']) if (e[key] !== undefined) next[key] = e[key];
    state.server = next;
    renderServer();
  });
  bridge.on('larkbell', (ev) => {
    state.larkbell = payload(ev).status;
    renderLarkbell();
  });
  bridge.on('profile', (ev) => upsertProfile(payload(ev).profile));
  bridge.on('profile-remove', (ev) => removeProfile(payload(ev).id));
  bridge.on('drop', (ev) => onDrop(payload(ev).drop, payload(ev).replay));
  bridge.on('ack', (ev) => {
    const e = payload(ev);
    onAck(e.dropId, e.profileId, e.ms);
  });
  bridge.on('notice', (ev) => {
    const e = payload(ev);
    toast(str(e.text), e.error === true);
  });

  renderServer();
  renderLarkbell();
  renderStats();
  pruneFeed();
  updateEmptyState();
  bridge.send('snapshot');
})();
