// Raw bytes as one client's side of an HTTP connection: the relay's own session (Beast's
// parser, the bounded reads, the routes and their replies) runs on Beast's in-memory stream
// against a fresh hub, to its end. It must neither crash nor hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "server/http_session.h"
#include "server/spawn.h"

namespace {

constexpr std::uint16_t FUZZ_PORT = 45678;

kelmo::HubHandle fresh_hub() {
  kelmo::HubState state;
  state.run_id = "1";
  state.listen_port = FUZZ_PORT;
  state.profiles_path = "/dev/null/profiles.json";  // a save would fail quietly
  return std::make_shared<kelmo::Hub>(std::move(state));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  boost::beast::test::stream relay_side(io);
  boost::beast::test::stream client(io);  // collects the replies
  relay_side.connect(client);
  relay_side.append(std::string_view(reinterpret_cast<const char*>(data), size));
  relay_side.close_remote();  // the client has sent everything
  kelmo::spawn_quietly(io.get_executor(),
                       kelmo::run_http_session(std::move(relay_side),
                                               kelmo::HttpSessionContext{fresh_hub(), {}, FUZZ_PORT}));
  io.run();
  return 0;
}
