#include "main/qt_app.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QThread>
#include <QWebEngineUrlScheme>
#include <QWheelEvent>

#include <unistd.h>

#include <iostream>

#include "main/interface_script.h"
#include "main/quit_signals.h"

namespace kelmo {

namespace {

// Keeps the page at its own zoom: Ctrl and the wheel would otherwise zoom the web view.
class ZoomBlocker final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Wheel &&
        (static_cast<QWheelEvent*>(event)->modifiers() & Qt::ControlModifier))
      return true;
    return QObject::eventFilter(watched, event);
  }
};

struct PendingCall {
  bool running = false;
  bool done = false;
};

// The web engine refuses to run as root inside its sandbox and ends the program. As root it
// goes without: the window shows only its own embedded page and never leaves it (QtWindow).
// Before the first profile, which starts the engine.
void allow_root_without_sandbox() {
  constexpr const char* variable = "QTWEBENGINE_DISABLE_SANDBOX";
  if (::geteuid() != 0 || qEnvironmentVariableIsSet(variable)) return;
  qputenv(variable, "1");
  std::cerr << "Kelmo se ejecuta como root: el motor web va sin su sandbox ("
            << variable << "=1)\n";
}

}  // namespace

void register_asset_scheme() {
  QWebEngineUrlScheme scheme(ASSET_SCHEME);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so the page is a secure context; CORS-enabled, so its own fetch() works.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QtApp::QtApp(ShellRegistrations registrations, const AppContext& context,
             std::unique_ptr<SingleInstance> single_instance)
    : App(std::move(registrations), context), single_instance_(std::move(single_instance)) {
  qApp->installEventFilter(new ZoomBlocker(qApp));
}

// A later start that finds the single-instance lock free must find the relay's port free
// and its file written: the runtime goes first, the lock last.
QtApp::~QtApp() {
  set_quit_action(nullptr);
  shut_down();       // the runtime's threads end, then the relay releases every connection
  runtime_.reset();  // its listener and sockets close
  {
    std::lock_guard lock(trays_mutex_);
    trays_.clear();
  }
  windows_.clear();  // the pages go before their profile
  profile_.reset();
  scheme_handler_.reset();
  single_instance_.reset();
}

SingleInstance::Callback QtApp::second_instance_callback() {
  return [this](const std::vector<std::string>& args, const std::string& cwd) {
    if (registrations_.on_second_instance) registrations_.on_second_instance(*this, args, cwd);
  };
}

void QtApp::create_windows() {
  if (!windows_.empty()) return;
  allow_root_without_sandbox();
  if (context_.assets) {
    scheme_handler_ = std::make_unique<AssetSchemeHandler>(*context_.assets, nullptr);
    // A named profile keeps its storage on disk, under the per-user folder of the identifier.
    profile_ = std::make_unique<QWebEngineProfile>(QStringLiteral("kelmo"));
    profile_->installUrlSchemeHandler(ASSET_SCHEME, scheme_handler_.get());
  }
  const QString script = interface_script();
  for (const WindowConfig& config : context_.windows)
    windows_.push_back(std::make_unique<QtWindow>(*this, config, profile_.get(), script,
                                                  registrations_.on_window_event));
}

void QtApp::start_runtime() { runtime_->start(); }

Window* QtApp::get_window(std::string_view label) {
  for (auto& window : windows_)
    if (window->label() == label) return window.get();
  return nullptr;
}

std::shared_ptr<TrayIcon> QtApp::tray_by_id(std::string_view id) {
  std::lock_guard lock(trays_mutex_);
  for (auto& tray : trays_)
    if (tray->id() == id) return tray;
  return nullptr;
}

std::shared_ptr<TrayIcon> QtApp::build_tray(TrayIconBuilder builder, std::string& error) {
  if (builder.id.empty()) {
    error = "a tray icon needs an id";
    return nullptr;
  }
  auto tray = std::make_shared<QtTrayIcon>(*this, std::move(builder));
  std::lock_guard lock(trays_mutex_);
  trays_.push_back(tray);
  return tray;
}

bool QtApp::run_on_main_thread(std::function<void()> work) {
  if (QThread::currentThread() == main_context_.thread()) {
    work();
    return true;
  }
  auto call = std::make_shared<PendingCall>();
  {
    std::lock_guard lock(calls_mutex_);
    if (closing_) return false;
  }
  QMetaObject::invokeMethod(
      &main_context_,
      [this, call, work = std::move(work)] {
        {
          std::lock_guard lock(calls_mutex_);
          if (closing_) return;
          call->running = true;
        }
        work();
        std::lock_guard lock(calls_mutex_);
        call->done = true;
        calls_done_.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(calls_mutex_);
  // Once closing, a call that has not started never will; one that runs is waited for.
  calls_done_.wait(lock, [&] { return call->done || (closing_ && !call->running); });
  return call->done;
}

void QtApp::exit(int code) {
  // The loop ends only after its current pass, in which a later start may yet be answered:
  // from here on none is, and it takes this one's place once the exit has released the lock.
  if (single_instance_) single_instance_->stop_answering();
  QMetaObject::invokeMethod(
      &main_context_,
      [this, code] {
        exit_code_ = code;
        QCoreApplication::exit(code);
      },
      Qt::QueuedConnection);
}

std::optional<std::string> QtApp::read_clipboard_text() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return std::nullopt;
  return clipboard->text().toStdString();
}

bool QtApp::write_clipboard_text(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->setText(QString::fromStdString(text));
  return true;
}

void QtApp::shut_down() {
  {
    std::lock_guard lock(calls_mutex_);
    closing_ = true;
  }
  calls_done_.notify_all();
  if (runtime_) runtime_->stop();
}

int QtApp::run() {
  // A signal to end, from here on, quits as the tray does; one that came before ends the
  // start here, before any window.
  set_quit_action([this] { exit(0); });
  if (quit_requested()) return 0;
  create_windows();
  start_runtime();
  int code = 0;
  if (registrations_.setup) {
    if (std::optional<std::string> error = registrations_.setup(*this)) {
      std::cerr << "Kelmo: " << *error << "\n";
      shut_down();
      return 1;
    }
  }
  // A loop of its own during the setup may have taken a signal's quit: ask again.
  if (quit_requested()) exit(0);
  code = QApplication::exec();
  shut_down();
  return code;
}

AppBuilder::Built AppBuilder::build(int& argc, char** argv, const AppContext& context) {
  Built built;
  if (!QCoreApplication::instance()) {
    register_asset_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  QCoreApplication::setOrganizationName(QString::fromUtf8(COMPANY_NAME));
  QCoreApplication::setApplicationName(QString::fromStdString(context.identity.identifier));
  QCoreApplication::setApplicationVersion(QString::fromStdString(context.identity.version));
  // The Qt application lives for the whole process; it is never destroyed.
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
  listen_for_quit_signals();
  QGuiApplication::setApplicationDisplayName(QString::fromStdString(context.identity.product_name));
  QGuiApplication::setDesktopFileName(QString::fromStdString(context.identity.identifier));
  QApplication::setQuitOnLastWindowClosed(false);
  if (context.default_window_icon)
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(to_qimage(*context.default_window_icon))));

  std::unique_ptr<SingleInstance> single_instance;
  if (registrations_.on_second_instance) {
    single_instance = std::make_unique<SingleInstance>(context.identity.identifier);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::string error;
    // The application that answers a later start is made only after the claim; later starts
    // reach it through the event loop, so it exists by then.
    auto forward = std::make_shared<SingleInstance::Callback>();
    auto on_later_start = [forward](const std::vector<std::string>& later_args,
                                    const std::string& cwd) {
      if (*forward) (*forward)(later_args, cwd);
    };
    switch (single_instance->claim(args, QDir::currentPath().toStdString(), on_later_start, error)) {
      case SingleInstance::Outcome::HandedOver:
      case SingleInstance::Outcome::NoOneAnswered:
        built.handed_over = true;
        return built;
      case SingleInstance::Outcome::Quit:
        built.quit = true;
        return built;
      case SingleInstance::Outcome::Failed:
        built.error = error;
        return built;
      case SingleInstance::Outcome::First:
        break;
    }
    // Signalled during the start: it ends here, and the lock goes with `single_instance`.
    if (quit_requested()) {
      built.quit = true;
      return built;
    }
    auto app = std::make_shared<QtApp>(std::move(registrations_), context, std::move(single_instance));
    *forward = app->second_instance_callback();
    built.app = app;
    return built;
  }
  built.app = std::make_shared<QtApp>(std::move(registrations_), context, nullptr);
  return built;
}

}  // namespace kelmo
