// Drop fan-out latency: a relay in this process, N extension sockets bound to profiles, and a
// monitor that posts drops over HTTP. For each drop, the time from sending the POST to the
// moment the last extension has read its OPEN_URL.
//
//   bench_drop_fanout [extensions=8] [drops=200]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "server/hub.h"
#include "server/runtime.h"
#include "server/server.h"
#include "server/spawn.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Binds a loopback acceptor to port 0 so the system picks an unused port, then returns that
// number; the acceptor closes on return, leaving the port unbound for the relay to take.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

tcp::endpoint relay_endpoint(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number, and max clamps it: "abc" or "0" both become 1, so
  // the loops below always run at least once.
  const int extensions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int drops = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const std::uint16_t port = free_port();

  kelmo::HubState state;
  state.listen_port = port;
  state.run_id = "1";
  state.profiles_path = "/dev/null/profiles.json";  // saves fail quietly
  auto hub = std::make_shared<kelmo::Hub>(std::move(state));
  auto error = std::make_shared<kelmo::ServerError>();
  kelmo::RelayRuntime runtime;
  // The server coroutine is queued on the runtime's executor and runs once start launches the
  // runtime's threads; a startup failure is written into error, which the connect loop below
  // reports.
  kelmo::spawn_quietly(runtime.io().get_executor(), kelmo::run_server(hub, error));
  runtime.start();

  // The extensions: each binds a profile, then reads OPEN_URLs and notes when each arrived.
  asio::io_context client_io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  for (int i = 0; i < extensions; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io);
    boost::system::error_code ec;
    // Up to 200 attempts 10 ms apart give the relay about two seconds to start listening; the
    // socket is closed after each failure so the next connect starts fresh.
    for (int attempt = 0; attempt < 200; ++attempt) {
      ws->next_layer().connect(relay_endpoint(port), ec);
      if (!ec) break;
      ws->next_layer().close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ec) {
      // Prefers the error the relay recorded, and falls back to the last connect error when it
      // recorded none.
      std::fprintf(stderr, "relay did not start: %s\n", error->get().value_or(ec.message()).c_str());
      return 1;
    }
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::origin, "chrome-extension://benchbenchbenchbenchbench");
    }));
    // The handshake and HELLO are synchronous, so client_io never has to run; the monitor socket
    // below works the same way.
    ws->handshake("127.0.0.1:" + std::to_string(port), "/");
    // Each socket announces a distinct profile, bench-profile-0 up to bench-profile-(N-1), so
    // every drop has N separate bound extensions to reach.
    ws->write(asio::buffer(nlohmann::json{{"action", "HELLO"}, {"profileId", "bench-profile-" + std::to_string(i)}}.dump()));
    sockets.push_back(std::move(ws));
  }

  std::vector<std::vector<Clock::time_point>> arrivals(extensions);
  std::atomic<int> bound{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < extensions; ++i) {
    // Each reader thread alone appends to its own arrivals[i]; it stops after `drops` OPEN_URLs or
    // at the first read error.
    readers.emplace_back([&, i] {
      beast::flat_buffer buffer;
      bool counted = false;
      while (static_cast<int>(arrivals[i].size()) < drops) {
        boost::system::error_code ec;
        sockets[i]->read(buffer, ec);
        if (ec) return;
        const auto now = Clock::now();
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.clear();
        // A plain substring match on the quoted action name; the time was taken as soon as the
        // read returned, before the text was copied.
        if (text.find("\"OPEN_URL\"") != std::string::npos) arrivals[i].push_back(now);
        // The first frame mentioning "NAME" is taken as proof that this socket's profile is bound;
        // each socket counts once, and posting waits until all have.
        if (!counted && text.find("\"NAME\"") != std::string::npos) {
          counted = true;
          ++bound;
        }
      }
    });
  }
  while (bound < extensions) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The monitor: one keep-alive connection, one drop at a time.
  tcp::socket monitor(client_io);
  monitor.connect(relay_endpoint(port));
  // One keep-alive connection and one buffer carry every drop, so bytes left over after one
  // response stay in the buffer for the next read.
  beast::flat_buffer buffer;
  std::vector<Clock::time_point> sent;
  for (int d = 0; d < drops; ++d) {
    http::request<http::string_body> req{http::verb::post, "/drop", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = nlohmann::json{{"url", "https://shop.example/item/" + std::to_string(d)}}.dump();
    req.prepare_payload();
    // Taken just before the write, so the figure covers sending the request, the relay's handling
    // and the whole fan-out.
    sent.push_back(Clock::now());
    http::write(monitor, req);
    http::response<http::string_body> res;
    http::read(monitor, buffer, res);
    // Let every extension have this drop before the next one goes out.
    for (int i = 0; i < extensions; ++i)
      while (static_cast<int>(arrivals[i].size()) <= d) std::this_thread::yield();
  }
  for (auto& t : readers) t.join();

  std::vector<double> latency_us;
  for (int d = 0; d < drops; ++d) {
    // Drops go out strictly one at a time, so arrivals[i][d] is drop d for every extension; the
    // slowest sets the latency: sent at t, arrivals at t+80 us and t+120 us give 120 us.
    Clock::time_point last = arrivals[0][d];
    for (int i = 1; i < extensions; ++i) last = std::max(last, arrivals[i][d]);
    latency_us.push_back(std::chrono::duration<double, std::micro>(last - sent[d]).count());
  }
  std::sort(latency_us.begin(), latency_us.end());
  // The index is floor(q × size), clamped to the last element: with 200 drops, p50 is element 100
  // and p99 element 198.
  auto at = [&](double q) { return latency_us[std::min(latency_us.size() - 1, std::size_t(q * latency_us.size()))]; };
  std::printf("extensions=%d drops=%d  POST to last OPEN_URL: p50=%.0f us  p90=%.0f us  p99=%.0f us  max=%.0f us\n",
              extensions, drops, at(0.5), at(0.9), at(0.99), latency_us.back());
  runtime.stop();
  return 0;
}
