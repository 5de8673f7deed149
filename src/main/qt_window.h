// A window of the shell on Qt: a top-level widget holding a web view that shows the embedded
// page under the `kelmo` scheme, with the script interface and the bridge attached.
#pragma once

#include <QCloseEvent>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include "main/app_context.h"
#include "main/shell.h"

namespace kelmo {

// Serves the asset table under the scheme, by the rules of `lookup_asset`.
class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(const AssetTable& table, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), table_(table) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const AssetTable& table_;
};

class QtWindow;

class ShellWindowWidget final : public QWidget {
 public:
  explicit ShellWindowWidget(QtWindow& owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QtWindow& owner_;
};

class QtWindow final : public Window {
 public:
  QtWindow(App& app, const WindowConfig& config, QWebEngineProfile* profile,
           const QString& interface_script, WindowEventCallback on_event);
  ~QtWindow() override;

  std::string label() const override { return label_; }
  bool unminimize() override;
  bool show() override;
  bool set_focus() override;
  bool hide() override;

  QWidget* widget() { return widget_; }
  void close_requested(QCloseEvent* event);

 private:
  std::string label_;
  WindowEventCallback on_event_;
  ShellWindowWidget* widget_;
  QWebEngineView* view_;
};

}  // namespace kelmo
