// The desktop shell layer: the few operations of a web-view application shell that the program
// needs (windows by label, a tray icon with a menu, commands from the page's script, managed
// values, single instance, clipboard, work on the main thread). Its interface is free of Qt;
// qt_app.cpp implements it on Qt Widgets and WebEngine.
//
// Threads: everything runs on the main thread (the event loop's) except `tray_by_id`, the
// `TrayIcon` setters, `run_on_main_thread`, `state` and `executor`, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace kelmo {

class App;
struct AppContext;
using AppHandle = std::shared_ptr<App>;
using json = nlohmann::json;

// 8-bit RGBA pixels, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Decodes a PNG file; on failure gives none and the decoder's description in `error`.
std::optional<Image> decode_png(std::span<const std::uint8_t> bytes, std::string& error);

// ---- windows

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Each gives false when the window could not do it.
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  virtual bool hide() = 0;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// ---- tray

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

using TrayMenuCallback = std::function<void(App&, const std::string& item_id)>;
using TrayEventCallback = std::function<void(App&, const TrayIconEvent&)>;

struct TrayIconBuilder {
  explicit TrayIconBuilder(std::string tray_id) : id(std::move(tray_id)) {}
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool show_menu_on_left_click = true;
  TrayMenuCallback on_menu_event;
  TrayEventCallback on_tray_icon_event;
};

// A built tray icon. The setters may be called from any thread: the change is carried out on
// the main thread and the caller waits for it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual std::string id() const = 0;
  virtual bool set_icon(const Image& image) = 0;
  virtual bool set_tooltip(const std::string& text) = 0;
  virtual std::string tooltip() const = 0;
  virtual Menu menu() const = 0;
};

// ---- commands from the page's script

struct CommandCall {
  std::string name;
  json args;
  App& app;
  std::optional<json> reply;
  void respond(json value) { reply = std::move(value); }
};

// The outcome the script's promise gets: a value, or a rejection with a text.
struct CommandReply {
  bool ok = false;
  json value;
  std::string error;
};

using CommandHandler = std::function<bool(CommandCall&)>;
using SetupCallback = std::function<std::optional<std::string>(App&)>;  // an error, or none
using WindowEventCallback = std::function<void(Window&, WindowEvent&)>;
using SecondInstanceCallback =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

struct ShellRegistrations {
  SecondInstanceCallback on_second_instance;
  bool clipboard = false;
  std::map<std::type_index, std::shared_ptr<void>> managed;
  CommandHandler command_handler;
  SetupCallback setup;
  WindowEventCallback on_window_event;
};

// ---- the application

class App : public std::enable_shared_from_this<App> {
 public:
  virtual ~App() = default;

  virtual Window* get_window(std::string_view label) = 0;
  virtual std::shared_ptr<TrayIcon> tray_by_id(std::string_view id) = 0;
  // None, with a reason in `error`, when the tray icon cannot be made.
  virtual std::shared_ptr<TrayIcon> build_tray(TrayIconBuilder builder, std::string& error) = 0;
  // Runs `work` on the main thread and waits for it; false when it could not run (the event
  // loop has ended). On the main thread itself it runs at once.
  virtual bool run_on_main_thread(std::function<void()> work) = 0;
  // Ends the event loop; `run` then returns `code`.
  virtual void exit(int code) = 0;
  // The asynchronous runtime (the relay's) on which tasks are started.
  virtual boost::asio::any_io_executor executor() = 0;
  // Runs `step` on the main thread at the exit, once the runtime's threads have stopped and
  // before its tasks and their sockets are destroyed.
  virtual void at_runtime_stop(std::function<void()> step) = 0;

  // Clipboard plug-in.
  virtual std::optional<std::string> read_clipboard_text() = 0;
  virtual bool write_clipboard_text(const std::string& text) = 0;

  // Creates the windows, calls the setup callback and runs the event loop; the exit code.
  virtual int run() = 0;

  // A managed value registered with the builder, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    auto it = registrations_.managed.find(std::type_index(typeid(T)));
    return it == registrations_.managed.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  AppHandle handle() { return shared_from_this(); }

  // One call of a command from the script of window `window_label`: the plug-in commands by
  // their grants, then the program's command handler; any other name is rejected.
  CommandReply invoke_command(std::string_view window_label, const std::string& name, json args);

 protected:
  App(ShellRegistrations registrations, const AppContext& context)
      : registrations_(std::move(registrations)), context_(context) {}

  ShellRegistrations registrations_;
  const AppContext& context_;
};

// Collects the registrations in order, then builds the application from the configuration.
class AppBuilder {
 public:
  AppBuilder& plugin_single_instance(SecondInstanceCallback callback);
  AppBuilder& plugin_clipboard();
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    registrations_.managed.emplace(std::type_index(typeid(T)), std::move(value));
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupCallback callback);
  AppBuilder& on_window_event(WindowEventCallback callback);

  struct Built {
    AppHandle app;             // null when handed over or failed
    bool handed_over = false;  // a running instance holds the lock: this start ends
    bool quit = false;         // a signal to end came before the application was made
    std::string error;
  };
  // Makes the single-instance check (a later start hands over here), then the application.
  // `context` must outlive the application.
  Built build(int& argc, char** argv, const AppContext& context);

 private:
  ShellRegistrations registrations_;
};

}  // namespace kelmo
