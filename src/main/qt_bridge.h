// The one object the page's script reaches through the web channel: every call of the
// injected `KelmoShell` interface arrives here as a command name and its JSON arguments.
#pragma once

#include <string>

#include <QObject>
#include <QString>
#include <QWebEnginePage>

#include "main/shell.h"

namespace kelmo {

class ShellBridge : public QObject {
  Q_OBJECT

 public:
  ShellBridge(App& app, std::string window_label, QWebEnginePage* page, QObject* parent);

  // Answers {"ok":true,"value":…} or {"ok":false,"error":"…"} as JSON text.
  Q_INVOKABLE QString invoke(const QString& name, const QString& args);

 private:
  App& app_;
  std::string window_label_;
  QWebEnginePage* page_;
};

}  // namespace kelmo
