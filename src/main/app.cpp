#include "main/app.h"

#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/app_context.h"
#include "main/embedded_images.h"
#include "main/tray_status.h"
#include "server/extension_protocol.h"
#include "server/server.h"
#include "server/server_error.h"
#include "server/spawn.h"

namespace kelmo {

namespace asio = boost::asio;

std::optional<std::string> setup_app(App& app, HubHandle hub) {
  // The relay's exit as one step, while its sockets are still open: every connection is
  // released and the file saved once.
  app.at_runtime_stop([hub] {
    auto state = hub->lock();
    close_all_connections(*state);
  });
  spawn_quietly(app.executor(), run_server(hub, app.state<ServerError>()));

  Menu menu;
  menu.items.push_back({MENU_OPEN_ID, "Abrir Kelmo", true, std::nullopt});
  menu.items.push_back({MENU_QUIT_ID, "Cerrar Kelmo", true, std::nullopt});

  TrayIconBuilder builder(TRAY_ID);
  std::string error;
  std::optional<Image> off = decode_png(TRAY_OFF_PNG, error);
  if (!off) return "icono tray-off: " + error;
  builder.icon = std::move(off);
  builder = with_startup_tooltip(std::move(builder));
  builder.menu = std::move(menu);
  builder.show_menu_on_left_click = false;
  builder.on_menu_event = on_tray_menu_event;
  builder.on_tray_icon_event = on_tray_icon_event;
  if (!app.build_tray(std::move(builder), error)) return error;

  spawn_quietly(app.executor(), run_tray_updater(app.handle(), std::move(hub)));
  return std::nullopt;
}

TrayIconBuilder with_startup_tooltip(TrayIconBuilder builder) {
  builder.tooltip = TRAY_STARTUP_TOOLTIP;
  return builder;
}

void on_tray_icon_event(App& app, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
      event.button_state == MouseButtonState::Up)
    show_main_window(app);
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == MENU_OPEN_ID)
    show_main_window(app);
  else if (item_id == MENU_QUIT_ID)
    app.exit(0);
}

asio::awaitable<void> run_tray_updater(std::weak_ptr<App> weak_app, HubHandle hub) {
  std::string error;
  std::optional<Image> on = decode_png(TRAY_ON_PNG, error);
  if (!on) {
    std::cerr << "icono tray-on: " << error << "\n";
    co_return;
  }
  std::optional<Image> off = decode_png(TRAY_OFF_PNG, error);
  if (!off) {
    std::cerr << "icono tray-off: " << error << "\n";
    co_return;
  }
  std::optional<TrayStatus> last;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<ServerError> server_error;
  if (AppHandle app = weak_app.lock()) server_error = app->state<ServerError>();
  for (;;) {
    const bool failed = server_error && server_error->get().has_value();
    std::size_t connected = 0;
    if (!failed) {
      auto state = hub->lock();
      connected = static_cast<std::size_t>(state->profiles.connected_count());
    }
    TrayStatus status = tray_status_for(failed, connected);
    if (!last || *last != status) {
      // No lock is held here: each change waits for the main thread. The strong handle
      // ends before the wait below, so the application is never kept past its owner.
      AppHandle app = weak_app.lock();
      if (!app) co_return;
      if (std::shared_ptr<TrayIcon> tray = app->tray_by_id(TRAY_ID)) {
        tray->set_icon(status.online ? *on : *off);
        tray->set_tooltip(status.tooltip);
      }
      last = std::move(status);
    }
    timer.expires_after(TRAY_REFRESH_SECS);
    boost::system::error_code ec;
    co_await timer.async_wait(with_error(ec));
    if (ec) co_return;  // the runtime is shutting down
  }
}

void show_main_window(App& app) {
  Window* window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void on_window_event(Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  window.hide();
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

bool handle_command(CommandCall& call) {
  if (call.name == "server_port") {
    std::shared_ptr<ServerPort> port = call.app.state<ServerPort>();
    call.respond(port ? port->value : DEFAULT_PORT);
    return true;
  }
  if (call.name == "server_error") {
    std::shared_ptr<ServerError> error = call.app.state<ServerError>();
    std::optional<std::string> text = error ? error->get() : std::nullopt;
    call.respond(text ? json(*text) : json(nullptr));
    return true;
  }
  return false;
}

}  // namespace kelmo
