// No Q_OBJECT in this file: moc cannot read raw string literals.
#include "main/interface_script.h"

#include <QFile>

namespace kelmo {

namespace {

// Every call is a promise of the command's reply; calls made before the channel is up wait
// for it, in order.
constexpr const char* SHIM = R"js(
(function () {
  'use strict';
  if (window.KelmoShell) return;
  var bridge = null;
  var waiting = [];

  function call(name, args) {
    return new Promise(function (resolve, reject) {
      function send(target) {
        var text;
        try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
        target.invoke(String(name), text === undefined ? '{}' : text, function (answer) {
          var reply;
          try { reply = JSON.parse(answer); } catch (e) { reject('invalid reply'); return; }
          if (reply.ok) resolve(reply.value); else reject(reply.error);
        });
      }
      if (bridge) send(bridge); else waiting.push(send);
    });
  }

  var connecting = false;
  function connect() {
    if (connecting || !(window.qt && window.qt.webChannelTransport)) return false;
    connecting = true;
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      bridge = channel.objects.kelmoShell;
      var queued = waiting;
      waiting = [];
      queued.forEach(function (send) { send(bridge); });
    });
    return true;
  }
  if (!connect()) {
    // The transport may appear a moment after the document; look again for a while.
    var tries = 0;
    var timer = setInterval(function () {
      if (connect() || ++tries > 500) clearInterval(timer);
    }, 10);
  }

  window.KelmoShell = Object.freeze({
    core: Object.freeze({
      invoke: function (name, args) { return call(name, args); }
    }),
    clipboard: Object.freeze({
      readText: function () { return call('clipboard.read_text', {}); },
      writeText: function (text) { return call('clipboard.write_text', { text: String(text) }); }
    })
  });
})();
)js";

}  // namespace

QString interface_script() {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString script;
  if (channel.open(QIODevice::ReadOnly)) script = QString::fromUtf8(channel.readAll());
  return script + QString::fromUtf8(SHIM);
}

}  // namespace kelmo
