// Test helpers for the relay over real sockets: a kelmo-relay child process on a port the
// test picks, a small blocking HTTP client, raw byte exchanges and a WebSocket client whose
// reads wait with a deadline. Everything listens and connects on 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace kelmo_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline const char* relay_binary() { return KELMO_BINARY_DIR "/src/relay/kelmo-relay"; }

// Polls `done` until it holds or the deadline passes; returns whether it held.
template <typename Fn>
bool wait_until(Fn&& done, std::chrono::milliseconds deadline = 10s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// `levels` arrays nested in one another: "[[…]]".
inline std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

inline tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// A port that was free a moment ago (the kernel's choice, so parallel tests do not meet).
inline std::uint16_t pick_free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, loopback(0));
  return acceptor.local_endpoint().port();
}

// Blocking socket calls give up after this long instead of hanging a test.
inline void set_socket_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelmo-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool ok = false;  // false when no reply could be read
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

inline HttpResult to_result(const http::response<http::string_body>& res) {
  HttpResult result;
  result.ok = true;
  result.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    result.headers.emplace(name, std::string(field.value()));
  }
  result.body = res.body();
  return result;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes `bytes` as they are and parses one reply (its header only when `head`, as for a
// HEAD request or a 101). The connection is left to close.
inline HttpResult raw_request(std::uint16_t port, const std::string& bytes, bool head = false) {
  HttpResult result;
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return result;
  set_socket_timeout(socket.native_handle(), 10s);
  asio::write(socket, asio::buffer(bytes), ec);
  if (ec) return result;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (head) parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return result;
  return to_result(parser.get());
}

// One request on a fresh connection. A Host header "127.0.0.1:{port}" is added unless the
// test gives its own (an empty value means: send none).
inline HttpResult http_request(std::uint16_t port, http::verb method, const std::string& target,
                               const Headers& headers = {}, const std::string& body = {},
                               unsigned version = 11) {
  http::request<http::string_body> req{method, target, version};
  bool host_given = false;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "host")) {
      host_given = true;
      if (value.empty()) continue;
    }
    req.insert(name, value);
  }
  if (!host_given) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  if (!body.empty() || method == http::verb::post) req.prepare_payload();
  std::ostringstream text;
  text << req;
  return raw_request(port, text.str(), method == http::verb::head);
}

inline HttpResult http_get(std::uint16_t port, const std::string& target, const Headers& headers = {}) {
  return http_request(port, http::verb::get, target, headers);
}

// Writes `bytes` as they are and reads until the other side closes (or 10 s pass), or with
// `header_only` until the end of the reply's header.
inline std::string raw_exchange(std::uint16_t port, const std::string& bytes, bool header_only = false) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return {};
  set_socket_timeout(socket.native_handle(), 10s);
  asio::write(socket, asio::buffer(bytes), ec);
  std::string reply;
  char chunk[4096];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    reply.append(chunk, n);
    if (ec || (header_only && reply.find("\r\n\r\n") != std::string::npos)) break;
  }
  return reply;
}

// Sends all of `bytes` on a blocking socket; false once the connection is gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The opening request of a WebSocket on `path`, as a client sends it by hand.
inline std::string websocket_upgrade(std::uint16_t port, std::string_view path,
                                     std::string_view origin) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: " +
         std::string(origin) + "\r\n\r\n";
}

// A plain TCP connection for exchanges step by step. Every read waits with a deadline (poll),
// so that a reply that never comes fails the test instead of hanging it.
class RawConnection {
 public:
  // `receive_buffer`: the client's kernel receive buffer in bytes, set before connecting (0
  // keeps the system's), so that little of what the client does not read sits in the kernel.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) { return send_all(fd_, bytes); }

  // What came up to and including the first `end`; the rest stays for the next read. None when
  // `end` did not come within the deadline or the connection ended first.
  std::optional<std::string> read_until(std::string_view end, std::chrono::milliseconds deadline = 10s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (const std::size_t at = received_.find(end); at != std::string::npos) {
        std::string head = received_.substr(0, at + end.size());
        received_.erase(0, head.size());
        return head;
      }
      if (read_more(until) != Read::data) return std::nullopt;
    }
  }

  // Everything that came until the other side closed the connection (an end of stream or a
  // reset); none when it is still open at the deadline.
  std::optional<std::string> read_to_close(std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      switch (read_more(until)) {
        case Read::data: break;
        case Read::closed: return std::exchange(received_, {});
        case Read::timed_out: return std::nullopt;
      }
    }
  }

  // True once the other side has closed the connection for good, reading included: a byte
  // sent to it then brings back a reset, and the next send fails. For polling with wait_until.
  bool closed_for_good() { return ::send(fd_, "x", 1, MSG_NOSIGNAL) < 0; }

 private:
  enum class Read { data, closed, timed_out };

  Read read_more(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Read::timed_out;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return ready == 0 ? Read::timed_out : Read::closed;
      char chunk[16384];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Read::closed;
      received_.append(chunk, static_cast<std::size_t>(n));
      return Read::data;
    }
  }

  int fd_ = -1;
  std::string received_;
};

// A WebSocket client on its own io_context. Reads wait with a deadline; a read that times out
// stays pending and the next call goes on waiting for it.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:{port}{path}; `origin` empty means no Origin header.
  // A `receive_buffer` above 0 makes the kernel's receive buffer that small.
  bool connect(std::uint16_t port, const std::string& path, const std::string& origin,
               int receive_buffer = 0) {
    tcp::socket& socket = beast::get_lowest_layer(ws_);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    socket.connect(loopback(port), ec);
    if (ec) return false;
    set_socket_timeout(socket.native_handle(), 10s);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    websocket::response_type res;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), path, ec);
    status_ = static_cast<int>(res.result_int());
    if (ec) return false;
    // Reads are asynchronous from here on: no socket time-out, the deadline is ours.
    set_socket_timeout(socket.native_handle(), 0ms);
    ws_.read_message_max(0);
    return true;
  }

  int handshake_status() const { return status_; }

  bool send(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
    return !ec;
  }

  // The next text message, or none when nothing came within the deadline or the socket ended.
  std::optional<std::string> read(std::chrono::milliseconds deadline = 10s) {
    if (ended_) return std::nullopt;
    if (!pending_) {
      pending_ = true;
      done_ = false;
      ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        done_ = true;
        error_ = ec;
      });
    }
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done_ && std::chrono::steady_clock::now() < end) io_.run_one_until(end);
    if (!done_) return std::nullopt;
    pending_ = false;
    if (error_) {
      ended_ = true;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    return text;
  }

  // Up to `limit` more bytes of the next message, appended to `text`; false when nothing came
  // within the deadline or the socket ended, and the client reads nothing more then.
  // `message_done` tells when the message is whole.
  bool read_part(std::string& text, std::size_t limit, std::chrono::milliseconds deadline = 10s) {
    if (ended_ || pending_) return false;
    pending_ = true;
    done_ = false;
    ws_.async_read_some(buffer_, limit, [this](boost::system::error_code ec, std::size_t) {
      done_ = true;
      error_ = ec;
    });
    io_.restart();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done_ && std::chrono::steady_clock::now() < end) io_.run_one_until(end);
    if (!done_ || error_) {
      ended_ = true;
      return false;
    }
    pending_ = false;
    text += beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    return true;
  }
  bool message_done() const { return ws_.is_message_done(); }

  // Reads until the socket ends; true when it ended within the deadline.
  bool wait_closed(std::chrono::milliseconds deadline = 10s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ended_ && std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      read(left);
    }
    return ended_;
  }

  // Why the socket ended (websocket::error::closed for a close frame).
  boost::system::error_code end_reason() const { return error_; }
  websocket::stream<tcp::socket>& stream() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  int status_ = 0;
  bool pending_ = false;
  bool done_ = false;
  bool ended_ = false;
  boost::system::error_code error_;
};

// A window client is registered only a moment after its 101, so a drop sent at once could
// pass it by. This sends numbered drops of the link .../ready-N until one arrives, then reads
// up to the last one sent; after that the client sees every later drop, and nothing older.
inline bool sync_window(WsClient& client, std::uint16_t port) {
  // Each call has links of its own, so that another client's sync cannot be taken for it.
  static int calls = 0;
  auto link = [call = ++calls](int n) {
    return "https://kelmo.test/ready-" + std::to_string(call) + "-" + std::to_string(n);
  };
  int sent = 0;
  std::optional<int> seen;
  for (; sent < 200 && !seen;) {
    ++sent;
    if (http_get(port, "/drop?url=" + link(sent)).status != 200) return false;
    while (auto text = client.read(50ms))
      for (int n = 1; n <= sent; ++n)
        if (text->find("\"" + link(n) + "\"") != std::string::npos) seen = n;
  }
  while (seen && *seen < sent) {
    auto text = client.read();
    if (!text) return false;
    if (text->find("\"" + link(sent) + "\"") != std::string::npos) seen = sent;
  }
  return seen.has_value();
}

// kelmo-relay as a child process with KELMO_PORT and KELMO_DATA_DIR of the test's choice.
class RelayProcess {
 public:
  RelayProcess() = default;
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess() { kill_now(); }

  // The next start gives the relay this soft limit of open descriptors (the hard one stays).
  void limit_descriptors(rlim_t soft) { soft_descriptors_ = soft; }

  // Starts the relay; `extra_env` adds or overrides variables (e.g. KELMO_RELAY_TEST_TIMINGS).
  void start(std::uint16_t port, const std::filesystem::path& data_dir, const Headers& extra_env = {}) {
    port_ = port;
    stderr_path_ = data_dir / ("relay-stderr-" + std::to_string(::getpid()) + "-" +
                               std::to_string(++starts_) + ".txt");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("KELMO_")) continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("KELMO_PORT=" + std::to_string(port));
    env_text.push_back("KELMO_DATA_DIR=" + data_dir.string());
    for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string binary = relay_binary();
    const std::string err = stderr_path_.string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process that is killed must not leave its relay running.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 2);
      if (soft_descriptors_) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *soft_descriptors_;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
      }
      char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
      ::execve(binary.c_str(), argv, envp.data());
      ::_exit(127);
    }
    exited_ = false;
  }

  // True once GET /status answers 200 (false if the relay exited or 10 s passed).
  bool wait_ready() {
    return wait_until([&] {
      if (poll_exit()) return true;
      return http_get(port_, "/status").status == 200;
    }) && !exited_;
  }

  // Waits for the process to end by itself; its exit code, or none after the deadline.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline = 10s) {
    if (!wait_until([&] { return poll_exit(); }, deadline)) return std::nullopt;
    return exit_code_;
  }

  // Sends `signal` and waits for the end; the exit code (128 + signal if it was killed).
  std::optional<int> stop(int signal = SIGTERM) {
    if (pid_ <= 0 || exited_) return exit_code_;
    ::kill(pid_, signal);
    return wait_exit();
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // The peak resident size of the ended process, in KiB.
  long max_rss_kb() const { return max_rss_kb_; }

 private:
  bool poll_exit() {
    if (pid_ <= 0 || exited_) return true;
    int status = 0;
    rusage usage{};
    if (::wait4(pid_, &status, WNOHANG, &usage) != pid_) return false;
    max_rss_kb_ = usage.ru_maxrss;
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  void kill_now() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }

  pid_t pid_ = -1;
  bool exited_ = true;
  int exit_code_ = -1;
  int starts_ = 0;
  long max_rss_kb_ = 0;
  std::uint16_t port_ = 0;
  std::optional<rlim_t> soft_descriptors_;
  std::filesystem::path stderr_path_;
};

// A relay started on a fresh port with a fresh data folder, ready when constructed.
struct RunningRelay {
  TempDir data;
  std::uint16_t port = pick_free_port();
  RelayProcess process;
  explicit RunningRelay(const Headers& extra_env = {}) {
    process.start(port, data.path, extra_env);
    ready = process.wait_ready();
  }
  bool ready = false;
};

// A test suite whose tests share one relay, started once for the suite.
class SharedRelaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    relay_ = new RunningRelay();
    ASSERT_TRUE(relay_->ready) << relay_->process.stderr_text();
  }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }
  static std::uint16_t port() { return relay_->port; }
  static std::string port_text() { return std::to_string(port()); }
  static std::string app_origin() { return "http://127.0.0.1:" + port_text(); }

  static inline RunningRelay* relay_ = nullptr;
};

}  // namespace kelmo_test
