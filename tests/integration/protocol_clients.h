// Clients of a real relay for the protocol flows: extensions on "/" and windows on "/ui",
// with reads of JSON messages that wait with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "relay_harness.h"

namespace kelmo_test {

using json = nlohmann::json;

inline const std::string EXTENSION_ORIGIN = "chrome-extension://kelmotestextensionidaaaaaaaaaaaa";

struct JsonClient {
  WsClient ws;

  void send(const json& message) { ASSERT_TRUE(ws.send(message.dump())); }
  // The next message, or null when none came in time.
  json next(std::chrono::milliseconds deadline = 10s) {
    auto text = ws.read(deadline);
    return text ? json::parse(*text, nullptr, false) : json();
  }
  // Skips messages until one satisfies `wanted`; null when none does in time.
  json next_where(const std::function<bool(const json&)>& wanted, std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      json message = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (message.is_null()) return message;
      if (wanted(message)) return message;
    }
    return json();
  }
  json next_of_type(const std::string& type) {
    return next_where([&](const json& m) { return m.value("type", "") == type; });
  }
};

inline std::unique_ptr<JsonClient> connect_extension(std::uint16_t port) {
  auto client = std::make_unique<JsonClient>();
  EXPECT_TRUE(client->ws.connect(port, "/", EXTENSION_ORIGIN));
  return client;
}

// The relay registers a window a moment after the handshake, and broadcasts reach it only
// from then on. With `registered`, a snapshot is asked for and read up to its "larkbell"
// event, so the window is known to be registered; its profiles and drops follow.
inline std::unique_ptr<JsonClient> connect_window(std::uint16_t port, bool registered = true) {
  auto client = std::make_unique<JsonClient>();
  EXPECT_TRUE(client->ws.connect(port, "/ui", "http://127.0.0.1:" + std::to_string(port)));
  if (registered) {
    client->send({{"action", "snapshot"}});
    EXPECT_FALSE(client->next_of_type("larkbell").is_null());
  }
  return client;
}

inline json hello(const std::string& profile_id) {
  return {{"action", "HELLO"}, {"profileId", profile_id}, {"version", "2.0.0"}};
}

}  // namespace kelmo_test
