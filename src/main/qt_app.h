// The application of the shell layer on Qt: owns the Qt application object, the relay's
// asynchronous runtime, the windows, the tray icons and the single-instance listener.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <QApplication>
#include <QObject>
#include <QWebEngineProfile>

#include "main/app_context.h"
#include "main/qt_tray.h"
#include "main/qt_window.h"
#include "main/shell.h"
#include "main/single_instance.h"
#include "server/runtime.h"

namespace kelmo {

class QtApp final : public App {
 public:
  QtApp(ShellRegistrations registrations, const AppContext& context,
        std::unique_ptr<SingleInstance> single_instance);
  ~QtApp() override;

  Window* get_window(std::string_view label) override;
  std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) override;
  std::shared_ptr<TrayIcon> build_tray(TrayIconBuilder builder, std::string& error) override;
  bool run_on_main_thread(std::function<void()> work) override;
  void exit(int code) override;
  boost::asio::any_io_executor executor() override { return runtime_->io().get_executor(); }
  void at_runtime_stop(std::function<void()> step) override { runtime_->at_stop(std::move(step)); }
  std::optional<std::string> read_clipboard_text() override;
  bool write_clipboard_text(const std::string& text) override;
  int run() override;

  // Creates the configured windows (the event loop's first step; `run` does it too).
  void create_windows();
  // Starts the relay runtime's threads; `run` does it too.
  void start_runtime();
  // Releases every thread waiting in `run_on_main_thread`, then stops and joins the runtime
  // and runs its steps of the exit.
  void shut_down();

  SingleInstance::Callback second_instance_callback();

 private:
  // The exit undoes these in an order of its own (see the destructor): the single-instance
  // lock goes only once the relay has stopped listening and saved.
  std::unique_ptr<SingleInstance> single_instance_;
  std::unique_ptr<RelayRuntime> runtime_ = std::make_unique<RelayRuntime>();
  QObject main_context_;  // queued work for the main thread is delivered to this object
  std::unique_ptr<AssetSchemeHandler> scheme_handler_;
  std::unique_ptr<QWebEngineProfile> profile_;
  std::vector<std::unique_ptr<QtWindow>> windows_;
  std::mutex trays_mutex_;
  std::vector<std::shared_ptr<QtTrayIcon>> trays_;

  std::mutex calls_mutex_;
  std::condition_variable calls_done_;
  bool closing_ = false;
  int exit_code_ = 0;
  bool ran_ = false;
};

// Registers the page's URL scheme with the web engine; must run before the QApplication exists.
void register_asset_scheme();

}  // namespace kelmo
