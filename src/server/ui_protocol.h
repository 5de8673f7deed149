// The window protocol as plain functions on the locked `HubState`: registration, one parsed
// action, and removal of a window client. They never wait; they only queue.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/hub.h"
#include "server/links.h"

namespace kelmo {

inline constexpr std::string_view NOTICE_TEST_REACHED_NOBODY =
    "No hay perfiles conectados con una versión que entienda la prueba.";
inline constexpr std::string_view NOTICE_INVALID_LINK = "Ese enlace no es válido.";
inline constexpr std::string_view NOTICE_MEDIA_LINK =
    "Eso es una imagen: Kelmo solo reparte enlaces de producto.";
inline constexpr std::string_view NOTICE_LAUNCH_REACHED_NOBODY =
    "No hay ningún perfil conectado para abrirlo.";

// Registers a window client; returns its id from `next_client_id`. Sends nothing.
ConnectionId open_ui_client(HubState& state, SocketSender sender);
// What an action needs worked out before the lock: the verdict of a "launch" link.
struct UiPrepared {
  LinkVerdict link;  // of a "launch" link; refused for any other action
};

// The pure half of an action's step, run before taking the lock.
UiPrepared prepare_ui_action(const json& message);
// One frame that parsed as JSON, with what `prepare_ui_action` made of it.
void handle_ui_action(HubState& state, ConnectionId client, const json& message,
                      const UiPrepared& prepared);
// The same with the action prepared here, for tests.
void handle_ui_action(HubState& state, ConnectionId client, const json& message);
// The client's read loop has ended.
void close_ui_client(HubState& state, ConnectionId client);

// {"type":"notice","text":...,"error":true} to one window client, if it is still registered.
void send_notice(HubState& state, ConnectionId client, std::string_view text);
// The replay "drop" event of one record, as a snapshot sends it.
json replay_event(const DropRecord& record);
// Appends the text of one replay "drop" event per record of [first, last), taking them from
// last to first: over `recent_drops` (newest first) that gives the oldest first. Each text is
// the one its record keeps, shared with every other snapshot until the record changes.
void append_replay_drops(RecentDrops::const_iterator first, RecentDrops::const_iterator last,
                         std::vector<std::shared_ptr<const std::string>>& texts);

}  // namespace kelmo
