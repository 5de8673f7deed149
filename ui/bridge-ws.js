// Puente con el relé de Kelmo: abre el socket "/ui", reparte los eventos del
// relé entre los oyentes de la página y le envía sus acciones. Solo se activa
// dentro de la ventana del programa o en una página servida en el puerto
// 45678; en cualquier otro sitio no define nada y el simulador ocupa su lugar.
(function () {
  'use strict';

  // Estado
  var RETRY_MS = 2000;
  var LOST_TEXT = 'Se ha perdido la conexión con Kelmo. Reintentando…';

  var listeners = Object.create(null);
  var socket = null;
  var queue = [];
  var servedByKelmo = window.location.port === '45678';
  var shell = window.KelmoShell && window.KelmoShell.core ? window.KelmoShell : null;

  if (!shell && !servedByKelmo) return;

  // Convierte en promesa lo que devuelva fn, también un error lanzado al llamarla.
  function attempt(fn) {
    return new Promise(function (resolve) { resolve(fn()); });
  }

  function invoke(name) {
    return attempt(function () { return shell.core.invoke(name); });
  }

  // Llama a los oyentes del tipo en orden; si uno lanza, los siguientes no se llaman.
  function emit(type, message) {
    var list = listeners[type];
    if (!list) return;
    for (var i = 0; i < list.length; i++) list[i](message);
  }

  // Dirección y texto de la conexión perdida
  function serverUrl() {
    if (!shell) return Promise.resolve('ws://' + window.location.host + '/ui');
    return invoke('server_port').then(function (port) {
      return 'ws://127.0.0.1:' + port + '/ui';
    });
  }

  function lostMessage() {
    if (!shell) return Promise.resolve(LOST_TEXT);
    return invoke('server_error').then(function (text) {
      return typeof text === 'string' && text !== '' ? text : LOST_TEXT;
    }, function () {
      return LOST_TEXT;
    });
  }

  // Conexión: cada intento termina en un evento "server" y otro intento a los 2 s.
  // Si falla server_port o el constructor rechaza la dirección, no hay más intentos.
  function connect() {
    serverUrl().then(open, function () {});
  }

  function open(url) {
    var ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      return;
    }
    socket = ws;

    ws.onopen = function () {
      ws.send('{"action":"snapshot"}');
      var pending = queue;
      queue = [];
      for (var i = 0; i < pending.length; i++) ws.send(pending[i]);
    };

    ws.onmessage = function (event) {
      if (typeof event.data !== 'string') return;
      var message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message === null || typeof message !== 'object' || typeof message.type !== 'string') return;
      emit(message.type, message);
    };

    ws.onclose = function () {
      lostMessage().then(function (text) {
        // Aunque un oyente falle, el siguiente intento se programa igual.
        try {
          emit('server', { type: 'server', status: 'error', message: text });
        } finally {
          setTimeout(connect, RETRY_MS);
        }
      });
    };
  }

  // Interfaz para app.js
  function on(type, fn) {
    (listeners[type] || (listeners[type] = [])).push(fn);
  }

  function send(action, data) {
    if (action === 'snapshot') return Promise.resolve();
    var body = { action: action };
    if (data !== null && typeof data === 'object') {
      Object.keys(data).forEach(function (key) {
        if (key !== 'action') body[key] = data[key];
      });
    }
    var text = JSON.stringify(body);
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
    else queue.push(text);
    return Promise.resolve();
  }

  function readClipboard() {
    if (shell) return attempt(function () { return shell.clipboard.readText(); });
    return attempt(function () { return navigator.clipboard.readText(); });
  }

  window.KelmoBridge = { on: on, send: send, readClipboard: readClipboard };
  connect();
})();
