// The program's own desktop functions around the shell layer: the setup callback, the tray's
// callbacks and status updater, the window's behaviour, the second start and the commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "main/shell.h"
#include "server/hub.h"

namespace kelmo {

inline constexpr const char* TRAY_ID = "kelmo";
inline constexpr const char* MENU_OPEN_ID = "open";
inline constexpr const char* MENU_QUIT_ID = "quit";
inline constexpr std::chrono::seconds TRAY_REFRESH_SECS{1};

// The relay's port as the window's command `server_port` gives it.
struct ServerPort {
  std::uint16_t value = DEFAULT_PORT;
};

// Starts the relay, builds the tray and starts the tray updater. An error ends the program.
std::optional<std::string> setup_app(App& app, HubHandle hub);
TrayIconBuilder with_startup_tooltip(TrayIconBuilder builder);
void on_tray_icon_event(App& app, const TrayIconEvent& event);
void on_tray_menu_event(App& app, const std::string& item_id);
// Once a second: the tray's image and tooltip follow `ServerError` and the connected count.
// It holds the application weakly: its frame lives in the runtime that the application owns.
boost::asio::awaitable<void> run_tray_updater(std::weak_ptr<App> app, HubHandle hub);

void show_main_window(App& app);
void on_window_event(Window& window, WindowEvent& event);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
bool handle_command(CommandCall& call);

}  // namespace kelmo
