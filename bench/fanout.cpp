// Fan-out benchmark: kelmo-relay against two hubs of our own that speak the same frames with
// none of the relay's logic (bench_fanout_hub on Beast, fanout_hub.mjs on Node's `ws`). All
// three run at once as separate processes pinned to the server CPUs; this driver runs on the
// driver CPUs with one I/O thread pinned to each, talks only the wire protocol, sends to the
// servers in turn (drop by drop or round by round) and reports medians of per-round ratios.
//
//   bench_fanout [--smoke] [--server-cpus=0-3] [--driver-cpus=4-5] [--no-pin] [--no-node]
//                [--relay=PATH] [--hub=PATH] [--node=PATH] [--node-hub=PATH]
//                [--only=latency,throughput,rss,big,post,snapshot] [--monitors=16]
//                [--relay-before=PATH]
//
// The snapshot figure has no hub to compare with: it times the relay's ordinary drops with and
// without a window asking for large snapshots, and against another relay build when
// --relay-before names one.
//
// It only reports; a missed target is printed, never an exit code. It fails (exit 1) only
// when a server does not start or stops answering.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::string>;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
// Item links carry the drop's serial number right after this prefix; Client::handle parses it back
// to find the drop's Track slot.
constexpr std::string_view ITEM_PREFIX = "https://shop.example/item/";
// Sent as the Origin header of every extension socket.
constexpr std::string_view EXTENSION_ORIGIN = "chrome-extension://benchbenchbenchbenchbench";

// Steady-clock nanoseconds, one time base for all driver threads, so a POST's send time and an
// OPEN_URL's arrival on another thread can be subtracted.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Every failure becomes an exception that main catches, prints and turns into exit code 1.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// ---- options ----

struct Options {
  bool smoke = false;
  bool pin = true;
  bool node = true;
  std::string server_cpus = "0-3";
  std::string driver_cpus = "4-5";
  // The default paths are compile-time definitions; --relay, --hub, --node and --node-hub replace
  // them.
  std::string relay = KELMO_RELAY_PATH;
  std::string hub = BENCH_HUB_PATH;
  std::string node_program = NODE_PROGRAM;
  std::string node_hub = NODE_HUB_PATH;
  std::vector<int> latency_clients{1, 8, 50};
  int latency_rounds = 10;
  int latency_drops = 100;  // per round and server
  int throughput_clients = 50;
  int throughput_rounds = 5;
  int throughput_drops = 2000;
  // Keep-alive HTTP connections per server; acked_run posts from all of them at once, while the
  // other figures use only the first.
  int monitors = 4;
  int big_clients = 4;
  int big_rounds = 5;
  // The total size of the refused BROADCAST_DROP frame, its JSON head and tail included.
  std::size_t big_bytes = 16 * MiB;
  int post_rounds = 20;
  std::size_t post_bytes = 1 * MiB;
  int rss_clients = 50;
  // VmRSS is read after rss_first acknowledged drops and again after rss_total, so the growth
  // covers the rss_total − rss_first drops in between.
  int rss_first = 2000;
  int rss_total = 20000;
  int links_clients = 50;
  // One latency figure per link size; each drop's link is padded by that many bytes.
  std::vector<std::size_t> links_bytes{64 * 1024, 256 * 1024, 1 * MiB};
  int links_rounds = 10;
  int links_drops = 20;      // per round and server
  std::string relay_before;  // another relay build, for the links and snapshot figures only
  int snapshot_drops = 40;   // the recent drops a snapshot replays
  // Padding of each drop that fills the snapshot, in bytes; the figure title prints it in kB of
  // 1000 bytes.
  std::size_t snapshot_link_bytes = 2'000'000;
  // Period of snapshot requests, measured from the start of one request to the start of the next.
  std::chrono::milliseconds snapshot_every{50};
  int snapshot_rounds = 5;
  int snapshot_samples = 8;  // ordinary drops per round and phase
  // Every wait on a server fails the run after this long.
  std::chrono::seconds deadline{60};
  std::string only;  // comma-separated figures; empty: all

  // Exact matches between commas: with only = "latency,rss", "rss" is wanted and "rs" is not.
  bool wants(std::string_view figure) const {
    if (only.empty()) return true;
    std::string_view rest = only;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == figure) return true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
  }

  // Shrinks every figure to a few clients and drops and turns pinning off; options given on the
  // command line still override these, see parse_options.
  void make_smoke() {
    smoke = true;
    pin = false;
    latency_clients = {1, 2};
    latency_rounds = 2;
    latency_drops = 5;
    throughput_clients = 2;
    throughput_rounds = 2;
    throughput_drops = 20;
    monitors = 2;
    big_clients = 2;
    big_rounds = 2;
    big_bytes = 64 * 1024;
    post_rounds = 2;
    post_bytes = 16 * 1024;
    links_clients = 2;
    links_bytes = {16 * 1024};
    links_rounds = 1;
    links_drops = 2;
    rss_clients = 2;
    rss_first = 20;
    rss_total = 100;
    snapshot_drops = 4;
    snapshot_link_bytes = 16 * 1024;
    snapshot_rounds = 1;
    snapshot_samples = 2;
    deadline = std::chrono::seconds(120);  // a loaded 2-core machine
  }
};

Options parse_options(int argc, char** argv) {
  Options o;
  // A first pass applies --smoke before anything else, so "--monitors=8 --smoke" keeps 8 monitors
  // whatever the order of the arguments.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--smoke") o.make_smoke();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      // Matches only name=value: for --relay-before=x, the name --relay is followed by '-' rather
      // than '=', so the later --relay-before branch takes it; --node and --node-hub are told
      // apart the same way.
      if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=')
        return std::string(arg.substr(name.size() + 1));
      return std::nullopt;
    };
    if (arg == "--smoke") continue;
    if (arg == "--no-pin") o.pin = false;
    else if (arg == "--no-node") o.node = false;
    else if (auto v = value("--server-cpus")) o.server_cpus = *v;
    else if (auto v = value("--driver-cpus")) o.driver_cpus = *v;
    else if (auto v = value("--relay")) o.relay = *v;
    else if (auto v = value("--relay-before")) o.relay_before = *v;
    else if (auto v = value("--hub")) o.hub = *v;
    else if (auto v = value("--node")) o.node_program = *v;
    else if (auto v = value("--node-hub")) o.node_hub = *v;
    else if (auto v = value("--only")) o.only = *v;
    else if (auto v = value("--monitors")) o.monitors = std::max(1, std::atoi(v->c_str()));
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      // Exit code 2 for a bad command line, apart from the 1 that a failed run returns.
      std::exit(2);
    }
  }
  return o;
}

// ---- CPU sets ----

std::vector<int> parse_cpu_list(std::string_view text) {
  // Turns "0-3,6" into 0,1,2,3,6; an item that does not start with a number leaves a at -1 and
  // adds nothing, and a reversed range such as "3-1" adds nothing either.
  std::vector<int> cpus;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    int a = -1, b = -1;
    const std::size_t dash = item.find('-');
    std::from_chars(item.data(), item.data() + (dash == std::string_view::npos ? item.size() : dash), a);
    b = a;
    if (dash != std::string_view::npos) std::from_chars(item.data() + dash + 1, item.data() + item.size(), b);
    for (int c = a; a >= 0 && c <= b; ++c) cpus.push_back(c);
  }
  return cpus;
}

// The comma form that taskset -c and the report take: {0,1,2} becomes "0,1,2".
std::string cpu_list_text(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// The CPUs this process may run on, from its affinity mask; empty when the mask cannot be read.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

struct Placement {
  std::vector<int> servers;  // empty: not pinned
  std::vector<int> driver;
  // Why this placement was chosen, printed in the header line.
  std::string note;
};

// The requested sets when this machine has them; otherwise the allowed CPUs split in two, and
// no pinning at all on a single CPU.
Placement place(const Options& o) {
  const std::vector<int> allowed = allowed_cpus();
  // With pinning off or fewer than two allowed CPUs both sets stay empty, so nothing is pinned and
  // taskset is not used.
  if (!o.pin || allowed.size() < 2) return {{}, {}, o.pin ? "one CPU: not pinned" : "not pinned"};
  auto available = [&](const std::vector<int>& want) {
    return !want.empty() && std::all_of(want.begin(), want.end(), [&](int c) {
      return std::find(allowed.begin(), allowed.end(), c) != allowed.end();
    });
  };
  std::vector<int> servers = parse_cpu_list(o.server_cpus), driver = parse_cpu_list(o.driver_cpus);
  // Each requested set must be non-empty and every CPU in it must be allowed.
  if (available(servers) && available(driver)) return {servers, driver, "as requested"};
  // The servers get the larger half: allowed CPUs 0 to 4 give servers 0,1,2 and driver 3,4.
  const std::size_t half = (allowed.size() + 1) / 2;
  return {std::vector<int>(allowed.begin(), allowed.begin() + half),
          std::vector<int>(allowed.begin() + half, allowed.end()),
          "requested CPUs missing: split the allowed ones"};
}

// Sets the calling thread's affinity (pid 0); threads it starts afterwards inherit the mask. An
// empty list changes nothing, and a failed call is ignored.
void pin_self(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- server processes ----

std::uint16_t free_port() {
  // Port 0 makes the system choose an unused loopback port; the acceptor closes on return so the
  // server can bind it.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A child that dies with this process and is stopped by SIGTERM when the benchmark ends.
class ServerProcess {
 public:
  // When CPUs are given and taskset exists, the command becomes "/usr/bin/taskset -c 0,1,2,3
  // <command>"; without taskset the server runs unpinned.
  ServerProcess(std::vector<std::string> argv, const std::vector<std::pair<std::string, std::string>>& env,
                const std::vector<int>& cpus) {
    if (!cpus.empty() && access("/usr/bin/taskset", X_OK) == 0)
      argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", cpu_list_text(cpus)});
    pid_ = fork();
    if (pid_ < 0) fail("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The environment changes in the child only; stdout goes to /dev/null while stderr stays, so
      // a server's error messages still show.
      for (auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // execv takes a path and searches no PATH, so argv[0] must name the program's file; on
      // failure the child reports and leaves through _exit, running none of the parent's cleanup.
      execv(args[0], args.data());
      std::perror(args[0]);
      _exit(127);
    }
  }
  // SIGTERM, then up to 500 polls 10 ms apart (5 s) for the child to end, then SIGKILL and a
  // blocking wait.
  ~ServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      const pid_t r = waitpid(pid_, nullptr, WNOHANG);
      if (r == pid_ || r < 0) return;  // ended, or already reaped
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  pid_t pid() const { return pid_; }
  // waitpid with WNOHANG returns 0 while the child runs; once it has ended and been reaped here,
  // later calls fail and alive stays false.
  bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Resident memory in MiB, from /proc/<pid>/status (taskset execs the server in place).
double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// User and system time of a process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so fields are counted from the last
  // ')'; +2 skips it and the space after it.
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ')' starts at field 3.
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  // Ticks to seconds: utime 150 and stime 50 at 100 ticks per second give 2.0 s. An unreadable
  // file yields 0.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// User and system time of this whole process, every driver thread included.
double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- what the clients see ----

// Wakes the orchestrating thread when any counter it waits on moves.
struct Event {
  std::mutex mutex;
  std::condition_variable changed;
  // Taking and releasing the mutex before notifying means a waiter that has checked its predicate
  // but not yet blocked cannot miss the wake-up, although the counters change without the mutex.
  void notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }
  // Returns the predicate's value at the end: false only when the timeout passed with the
  // predicate still false.
  template <class Pred>
  bool wait(Pred pred, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};
// One event shared by every client, window and wait of the benchmark; each wake-up rechecks the
// waiter's own predicate.
Event event;

// One slot per drop in flight, found by the serial number in its link.
struct Track {
  // Extensions that still have to read this drop; the one that brings it to 0 notifies the event.
  std::atomic<int> remaining{0};
  // Latest arrival time among the extensions that have read this drop.
  std::atomic<std::int64_t> last_ns{0};
};
// 65536 slots: a slot is reused by the serial 65536 later, so serial 1 and serial 65537 share slot
// 1.
constexpr std::size_t RING = 1 << 16;
Track tracks[RING];
// Serials start at 1 and only grow; any thread may take one.
std::atomic<std::uint64_t> next_serial{1};

// Resets the slot before the POST goes out, last_ns first and remaining last, so the counts that
// follow belong to this drop.
std::uint64_t start_track(int targets) {
  const std::uint64_t serial = next_serial++;
  Track& t = tracks[serial % RING];
  t.last_ns = 0;
  t.remaining = targets;
  return serial;
}

void atomic_max(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t old = a.load();
  // compare_exchange_weak reloads old on failure, so the loop ends once v is stored or another
  // thread has stored something at least as large.
  while (old < v && !a.compare_exchange_weak(old, v)) {}
}

// Per server, shared by all its extension sockets: pongs read, OPEN_URLs whose link is not an item
// link, sockets whose read ended, and the latest pong time.
struct Counters {
  std::atomic<std::int64_t> pongs{0}, forwarded{0}, ended{0}, last_pong_ns{0};
};

// One extension socket: reads every frame, acknowledges OPEN_URLs when asked, and pings once
// it has seen a given number of them (the pong then says every earlier ack was handled).
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const asio::any_io_executor& executor, Counters& counters) : ws_(executor), counters_(counters) {}

  // Connects, shakes hands and sends HELLO synchronously on the calling thread, and only then
  // starts the read loop on the socket's own executor; shared_from_this requires the Client to be
  // owned by a shared_ptr already.
  void open(std::uint16_t port, const std::string& profile_id) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), port});
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
    // A message above 64 MiB fails the read, which ends this socket.
    ws_.read_message_max(64 * MiB);
    ws_.auto_fragment(false);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, EXTENSION_ORIGIN); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    // Beast's own writes, here only the HELLO, go out as text frames.
    ws_.text(true);
    ws_.write(asio::buffer(R"({"action":"HELLO","profileId":")" + profile_id + R"(","version":"1.0.0"})"));
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // From any thread.
  void send(Frame frame) {
    // Hops to the socket's thread, the only place where queue, pending_ and writing_ are touched.
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->queue(std::move(frame));
    });
  }
  void close() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      // Closing makes the pending read fail, which increments counters_.ended; disconnect waits
      // for that.
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

  // Set by the orchestrating thread between runs and read on the socket's thread: whether to
  // acknowledge OPEN_URLs, how many OPEN_URLs were seen, and after which one to ping (-1 never
  // matches).
  std::atomic<bool> ack{false};
  std::atomic<int> opens{0};
  std::atomic<int> ping_after{-1};

 private:
  void read() {
    // One read in flight at a time: each completion handles the whole message, empties the buffer
    // and starts the next read.
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        ++self->counters_.ended;
        event.notify();
        return;
      }
      const auto data = self->buffer_.data();
      // The arrival time is taken when the read completes, before any parsing.
      self->handle({static_cast<const char*>(data.data()), data.size()}, now_ns());
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  void handle(std::string_view text, std::int64_t at) {
    // Matches the exact serialization with the action first; an OPEN_URL laid out otherwise is
    // ignored.
    if (text.starts_with(R"({"action":"OPEN_URL")")) {
      const std::size_t u = text.find(R"("url":")");
      // The key "url" with its colon and quotes is 7 characters, so the view starts at the link
      // itself.
      const std::string_view url = u == std::string_view::npos ? std::string_view{} : text.substr(u + 7);
      if (url.starts_with(ITEM_PREFIX)) {
        std::uint64_t serial = 0;
        // from_chars stops at the first non-digit, so padding after the serial does not matter:
        // ".../item/42/aaaa" gives serial 42 and slot 42.
        std::from_chars(url.data() + ITEM_PREFIX.size(), url.data() + url.size(), serial);
        Track& t = tracks[serial % RING];
        atomic_max(t.last_ns, at);
        // fetch_sub returns the value before: 1 means this extension was the last one the drop had
        // to reach.
        if (t.remaining.fetch_sub(1) == 1) event.notify();
      } else {
        // Links without the item prefix are the hubs forwarding an extension's refused link; they
        // are counted instead of tracked.
        ++counters_.forwarded;
        event.notify();
      }
      if (ack) {
        const std::size_t d = text.find(R"("dropId":")");
        if (d != std::string_view::npos) {
          // The key "dropId" with its colon and quotes is 10 characters; the id runs up to the
          // next quote.
          const std::string_view id = text.substr(d + 10, text.find('"', d + 10) - (d + 10));
          // Already on the socket's thread, so the ack goes straight to queue rather than through
          // send.
          queue(std::make_shared<const std::string>(R"({"action":"DROP_ACK","dropId":")" + std::string(id) +
                                                    R"(","result":"opened"})"));
        }
      }
      // The ping is queued after the same drop's ack, so its pong comes after every ack this
      // socket has sent.
      if (++opens == ping_after) queue(std::make_shared<const std::string>(R"({"type":"ping"})"));
    } else if (text == R"({"type":"pong"})") {
      // A pong is matched by exact text; any other frame is read and dropped.
      atomic_max(counters_.last_pong_ns, at);
      ++counters_.pongs;
      event.notify();
    }
  }

  // Frames queued while a write is out go together in the next one: one write per burst of
  // acks instead of one per ack, so that the driver stays cheaper than the servers. Beast only
  // reads here; the masked text frames are written on the socket directly.
  void queue(Frame frame) {
    // The frame is masked into pending_ at once; if a write is already out, it leaves with the
    // next one.
    append_masked_text(pending_, *frame);
    if (!writing_) write_pending();
  }
  void write_pending() {
    // writing_ stays true from here until a completion finds pending_ empty.
    writing_ = !pending_.empty();
    if (!writing_) return;
    // in_flight_ holds the bytes until the write completes, while new frames collect in pending_.
    in_flight_.swap(pending_);
    pending_.clear();
    asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(in_flight_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;  // the reader sees the end
                        self->in_flight_.clear();
                        self->write_pending();
                      });
  }
  // Builds a complete masked text frame, as the WebSocket protocol requires of a client: the
  // length fits in 7 bits, or is 126 plus 16 bits, or 127 plus 64 bits, big-endian; a 300-byte
  // payload gives 0x81, 0xFE, 0x01, 0x2C, four mask bytes, then the payload.
  void append_masked_text(std::string& out, std::string_view payload) {
    out += '\x81';  // FIN, text
    const std::size_t n = payload.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    // Each frame gets a new 32-bit key from a linear congruential step on mask_seed_; its bytes,
    // high first, form the mask.
    const std::uint32_t key = mask_seed_ = mask_seed_ * 1664525u + 1013904223u;
    const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                          static_cast<char>(key)};
    out.append(mask, 4);
    const std::size_t start = out.size();
    out.append(payload);
    // Payload byte i is XORed with mask byte i mod 4.
    for (std::size_t i = 0; i < n; ++i) out[start + i] ^= mask[i & 3];
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string pending_, in_flight_;
  bool writing_ = false;
  // Seeded from the clock.
  std::uint32_t mask_seed_ = static_cast<std::uint32_t>(now_ns());
  Counters& counters_;
};

// One window socket ("/ui") that reads everything and, while asked to, requests a snapshot
// every `every`: never more than one in flight, as a window that reads what it asks for.
// Each request is followed by a refused "launch", whose notice marks the snapshot's end.
class Window : public std::enable_shared_from_this<Window> {
 public:
  explicit Window(const asio::any_io_executor& executor) : ws_(executor), timer_(executor) {}

  // The same synchronous open as an extension, but on "/ui" with the window's origin and a 256 MiB
  // message limit for large snapshots; no HELLO is sent.
  void open(std::uint16_t port) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), port});
    ws_.read_message_max(256 * MiB);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "kelmo://localhost"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ui");
    ws_.text(true);
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
  }

  // From any thread; `stop_asking` returns once the snapshot in flight has been read.
  void start_asking(std::chrono::milliseconds every) {
    // asking is set before the coroutine is spawned so that its first loop check passes.
    asking = true;
    asio::co_spawn(ws_.get_executor(), ask(shared_from_this(), every), asio::detached);
  }
  void stop_asking(std::chrono::seconds deadline) {
    // The asker sees asking false at its next check, finishes the snapshot in flight and clears
    // asker_running; a deadline passing first fails the run.
    asking = false;
    if (!event.wait([&] { return !asker_running.load(); }, deadline)) fail("a snapshot was never read whole");
  }
  void close() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
    });
  }

  // asking is written by the orchestrating thread; asker_running, ended, snapshots and notices by
  // the window's thread, and read by both.
  std::atomic<bool> asking{false}, asker_running{false}, ended{false};
  std::atomic<std::int64_t> snapshots{0}, notices{0};

 private:
  // Each pass sends a snapshot request and a refused launch, then polls every 1 ms until one more
  // error notice has arrived, meaning the snapshot before it has been read, or until the socket
  // ends.
  static asio::awaitable<void> ask(std::shared_ptr<Window> self, std::chrono::milliseconds every) {
    self->asker_running = true;
    beast::error_code ec;
    while (self->asking && !ec) {
      const auto start = Clock::now();
      // The notice count to wait for, taken before sending.
      const std::int64_t want = self->notices + 1;
      co_await self->ws_.async_write(asio::buffer(std::string_view(R"({"action":"snapshot"})")),
                                     asio::redirect_error(asio::use_awaitable, ec));
      if (!ec)
        co_await self->ws_.async_write(asio::buffer(std::string_view(R"({"action":"launch","url":""})")),
                                       asio::redirect_error(asio::use_awaitable, ec));
      while (!ec && self->notices < want && !self->ended) {
        self->timer_.expires_after(std::chrono::milliseconds(1));
        co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      // Counted once per pass, also when a write error or the socket's end cut the wait short.
      ++self->snapshots;
      event.notify();
      // The next pass starts `every` after this one started: at 50 ms, a snapshot read in 30 ms
      // leaves 20 ms of wait, and one that took 70 ms leaves none.
      self->timer_.expires_at(start + every);
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    self->asker_running = false;
    event.notify();
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // The asker's wait loop checks this flag, so it stops instead of waiting for a notice that
        // cannot come.
        self->ended = true;
        event.notify();
        return;
      }
      const auto data = self->buffer_.data();
      // Only frames beginning with {"error":true, count as notices; snapshot frames and everything
      // else are read and discarded.
      if (std::string_view(static_cast<const char*>(data.data()), data.size()).starts_with(R"({"error":true,)"))
        ++self->notices;
      self->buffer_.consume(self->buffer_.size());
      self->read();
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
};

// One keep-alive HTTP connection that posts drops one at a time.
struct Monitor {
  // The connection is made by the first post, not here.
  Monitor(const asio::any_io_executor& executor, std::uint16_t port) : stream(executor), port(port) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::uint16_t port;
  // False until a post connects, and again after an error or a reply that does not keep the
  // connection alive.
  bool connected = false;
};

struct Reply {
  unsigned status = 0;
  // sent_ns is taken just before the request is written, done_ns once the whole response has been
  // read.
  std::int64_t sent_ns = 0;
  std::int64_t done_ns = 0;
};

std::string drop_body(std::uint64_t serial, std::size_t padding = 0) {
  std::string body = R"({"url":")";
  body += ITEM_PREFIX;
  body += std::to_string(serial);
  if (padding) body += '/' + std::string(padding, 'a');
  body += R"("})";
  return body;
}

// Runs on the monitor's executor; the request is built once and written again unchanged on a
// retry.
asio::awaitable<Reply> post(Monitor& m, std::string body) {
  http::request<http::string_body> req{http::verb::post, "/drop", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(m.port));
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  // A server may close an idle connection: one new connection and one more try.
  for (int attempt = 0;; ++attempt) {
    if (!m.connected) {
      // Closes any old socket and drops bytes left from it, so the parser starts clean on the new
      // connection.
      m.stream.close();
      m.buffer.clear();
      co_await m.stream.async_connect(tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), m.port},
                                      asio::use_awaitable);
      m.stream.socket().set_option(tcp::no_delay(true));
      m.connected = true;
    }
    Reply reply;
    // On a retry the clock restarts, so a reply times only the attempt that succeeded.
    reply.sent_ns = now_ns();
    beast::error_code ec;
    co_await http::async_write(m.stream, req, asio::redirect_error(asio::use_awaitable, ec));
    http::response_parser<http::string_body> res;
    // Responses of up to 64 MiB are accepted.
    res.body_limit(64 * MiB);
    if (!ec) co_await http::async_read(m.stream, m.buffer, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      m.connected = false;
      // The first failure reconnects and tries again; a second one throws, failing the run.
      if (attempt == 0) continue;
      throw beast::system_error(ec);
    }
    reply.done_ns = now_ns();
    reply.status = res.get().result_int();
    // When the server says it will close, the next post opens a new connection.
    if (!res.get().keep_alive()) m.connected = false;
    co_return reply;
  }
}

// One io_context per driver thread, each thread on a CPU of its own. Sockets are spread over
// them and never share a scheduler: no strands and no wake-up of another thread per frame.
class IoPool {
 public:
  explicit IoPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      // Concurrency hint 1: each context is run by exactly one thread.
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // The work guards keep run from returning while a context sits idle between figures.
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
  }
  ~IoPool() { stop(); }
  void start(const std::vector<int>& cpus) {
    // Thread i is pinned to cpus[i mod size]: driver CPUs 4 and 5 with two threads give each
    // thread one CPU; with no CPUs the threads stay unpinned.
    for (std::size_t i = 0; i < contexts_.size(); ++i)
      threads_.emplace_back([this, i, cpu = cpus.empty() ? -1 : cpus[i % cpus.size()]] {
        if (cpu >= 0) pin_self({cpu});
        contexts_[i]->run();
      });
  }
  void stop() {
    // stop makes run return despite the work guards; clearing threads_ makes a second call, as
    // from the destructor, do nothing.
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // Round robin: with two contexts, successive sockets alternate between them.
  asio::any_io_executor next() { return contexts_[next_++ % contexts_.size()]->get_executor(); }
  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// ---- one server under test ----

struct Target {
  std::string name;
  std::uint16_t port = 0;
  bool forwards_refused = false;  // the hubs forward what the relay refuses
  // Owns the server process; its destructor stops it.
  std::unique_ptr<ServerProcess> process;
  // Every Client on this target holds a reference to these counters.
  Counters counters;
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::unique_ptr<Monitor>> monitors;
};

class Bench {
 public:
  Bench(const Options& o, IoPool& pool) : o_(o), pool_(pool) {}
  // Driver I/O thread count, set by run; acked_run divides the driver's CPU time by it.
  unsigned threads_ = 1;
  std::vector<std::unique_ptr<Target>> targets;

  // Waits at most the deadline; get then returns the value or rethrows what the coroutine threw.
  template <class T>
  T get(std::future<T>& f, const char* what) {
    if (f.wait_for(o_.deadline) != std::future_status::ready) fail(std::string("no answer: ") + what);
    return f.get();
  }

  Reply post_drop(Target& t, std::string body, std::size_t monitor = 0) {
    // The post runs on the monitor's thread while the calling thread blocks on its future.
    auto f = asio::co_spawn(t.monitors[monitor]->stream.get_executor(), post(*t.monitors[monitor], std::move(body)),
                            asio::use_future);
    Reply r = get(f, t.name.c_str());
    // Any status but 200 fails the run.
    if (r.status != 200) fail(t.name + ": POST /drop answered " + std::to_string(r.status));
    return r;
  }

  void wait_track(Target& t, std::uint64_t serial) {
    Track& tr = tracks[serial % RING];
    if (!event.wait([&] { return tr.remaining.load() <= 0; }, o_.deadline))
      fail(t.name + ": a drop did not reach every extension");
  }

  // N extensions on every server, each bound and reached by a drop before the figures start.
  void connect(int n) {
    for (auto& t : targets) {
      // Reset so that disconnect counts only the sockets of this connect.
      t->counters.ended = 0;
      for (int i = 0; i < n; ++i) {
        auto c = std::make_shared<Client>(pool_.next(), t->counters);
        char id[32];
        std::snprintf(id, sizeof id, "bench-profile-%02d", i);
        // open is synchronous, so the n handshakes and HELLOs happen one after another on this
        // thread.
        c->open(t->port, id);
        t->clients.push_back(std::move(c));
      }
    }
    for (auto& t : targets) reach(*t, n);
  }

  // Posts drops until one has reached all `n` extensions (their HELLOs are handled), then a
  // few more to warm up.
  void reach(Target& t, int n) {
    bool reached = false;
    for (int attempt = 0; attempt < 100 && !reached; ++attempt) {
      const std::uint64_t serial = start_track(n);
      post_drop(t, drop_body(serial));
      Track& tr = tracks[serial % RING];
      // A drop posted before the server has handled every HELLO reaches fewer than n and never
      // completes; after 1 s another is tried, up to 100 times, each in its own slot.
      reached = event.wait([&] { return tr.remaining.load() <= 0; }, std::chrono::seconds(1));
    }
    if (!reached) fail(t.name + ": the extensions were never all reached");
    // Ten complete drops as warm-up, not measured.
    for (int i = 0; i < 10; ++i) post_and_wait(t, n);
  }

  // One drop to `n` extensions, its link padded by `padding` bytes: POST to the last OPEN_URL,
  // in microseconds.
  double post_and_wait(Target& t, int n, std::size_t padding = 0) {
    const std::uint64_t serial = start_track(n);
    const Reply reply = post_drop(t, drop_body(serial, padding));
    wait_track(t, serial);
    // Sent at 1,000,000 ns and last read at 1,250,000 ns gives 250 us.
    return (tracks[serial % RING].last_ns - reply.sent_ns) / 1e3;
  }

  void disconnect() {
    for (auto& t : targets) {
      for (auto& c : t->clients) c->close();
      const auto n = static_cast<std::int64_t>(t->clients.size());
      // Each socket's read loop increments ended once as it ends, so n ends mean every socket of
      // this target has closed.
      if (!event.wait([&] { return t->counters.ended.load() >= n; }, o_.deadline))
        fail(t->name + ": extensions did not close");
      t->clients.clear();
    }
  }

  // Drops from every monitor at once, every extension acknowledging each; the time ends with
  // the last pong that follows each extension's last ack.
  struct AckedRun {
    double drops_per_s = 0;
    double server_cpu_us = 0;  // per drop, all the server's threads
    double driver_busy = 0;    // share of the driver's threads' time
  };
  // Every drop reaches every extension, so each extension pings after its `drops`-th OPEN_URL; the
  // run ends when all n of those pongs have arrived.
  AckedRun acked_run(Target& t, int drops) {
    const int n = static_cast<int>(t.clients.size());
    for (auto& c : t.clients) {
      c->opens = 0;
      c->ping_after = drops;
      c->ack = true;
    }
    // Counts and CPU times before the run, subtracted afterwards.
    const std::int64_t pongs = t.counters.pongs;
    const double server_cpu = cpu_seconds(t.process->pid()), driver_cpu = own_cpu_seconds();
    const std::int64_t start = now_ns();
    std::vector<std::future<void>> done;
    // Drops are split across the monitors: 2000 over 16 gives 125 each, and 20 over 3 gives 7, 7
    // and 6.
    const int m = std::min<int>(o_.monitors, drops);
    for (int k = 0; k < m; ++k) {
      const int share = drops / m + (k < drops % m ? 1 : 0);
      Monitor& mon = *t.monitors[k];
      done.push_back(asio::co_spawn(
          mon.stream.get_executor(),
          [&mon, share, n]() -> asio::awaitable<void> {
            for (int i = 0; i < share; ++i) {
              // Monitors post back to back without waiting for the fan-out; only the pongs mark
              // completion.
              const Reply r = co_await post(mon, drop_body(start_track(n)));
              if (r.status != 200) throw std::runtime_error("POST /drop answered " + std::to_string(r.status));
            }
          },
          asio::use_future));
    }
    for (auto& f : done) get(f, t.name.c_str());
    if (!event.wait([&] { return t.counters.pongs.load() >= pongs + n; }, o_.deadline))
      fail(t.name + ": acknowledged drops did not all arrive");
    // The rate ends at the last pong; the driver's share uses the wall time up to this check.
    const double seconds = (t.counters.last_pong_ns - start) / 1e9;
    const double wall = (now_ns() - start) / 1e9;
    // Driver busy: 1.2 s of driver CPU over 1 s of wall time on 2 threads gives 0.6; server CPU
    // per drop: 0.5 s over 2000 drops gives 250 us.
    AckedRun run{drops / seconds, (cpu_seconds(t.process->pid()) - server_cpu) * 1e6 / drops,
                 (own_cpu_seconds() - driver_cpu) / (wall * threads_)};
    // Back to plain reading, so later figures neither ack nor ping.
    for (auto& c : t.clients) {
      c->ack = false;
      c->ping_after = -1;
    }
    return run;
  }

  // Ordinary drops, one at a time, while one extension sends a refused link of `big_bytes`.
  // The longest reply.
  double worst_reply_beside_big(Target& t, const Frame& big) {
    const int n = static_cast<int>(t.clients.size());
    // The hubs forward the refused link to the other n − 1 extensions as a non-item OPEN_URL; the
    // relay forwards none.
    const std::int64_t expected = t.forwards_refused ? n - 1 : 0;
    const std::int64_t pongs = t.counters.pongs, forwarded = t.counters.forwarded;
    // The ping queued after the big frame makes its pong mean that the server has read the big
    // frame.
    t.clients[0]->send(big);
    t.clients[0]->send(std::make_shared<const std::string>(R"({"type":"ping"})"));
    std::atomic<bool> stop{false};
    Monitor& mon = *t.monitors[0];
    auto f = asio::co_spawn(
        mon.stream.get_executor(),
        [&mon, &stop, n]() -> asio::awaitable<std::pair<double, std::uint64_t>> {
          double worst = 0;
          std::uint64_t last = 0;
          // Posts at least one drop, then keeps posting until stop is set, keeping the slowest
          // reply time and the last serial.
          do {
            last = start_track(n);
            const Reply r = co_await post(mon, drop_body(last));
            if (r.status != 200) throw std::runtime_error("POST /drop answered " + std::to_string(r.status));
            worst = std::max(worst, (r.done_ns - r.sent_ns) / 1e3);
          } while (!stop);
          co_return std::pair{worst, last};
        },
        asio::use_future);
    const bool handled = event.wait(
        [&] { return t.counters.pongs.load() > pongs && t.counters.forwarded.load() >= forwarded + expected; },
        o_.deadline);
    // stop is set whether or not the wait succeeded, so the poster finishes before the run can
    // fail.
    stop = true;
    const auto [worst, last] = get(f, t.name.c_str());
    if (!handled) fail(t.name + ": the large link was never handled");
    // The last drop is waited for, so none of this round's OPEN_URLs arrive during the next
    // measurement.
    wait_track(t, last);
    return worst;
  }

 private:
  const Options& o_;
  IoPool& pool_;
};

// ---- figures ----

double median(std::vector<double> v) {
  // {3,1,2,4} sorts to 1,2,3,4 and gives (2 + 3) / 2 = 2.5; an empty input gives 0.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  // With 10 values, q = 0.99 gives rank ceil(9.9) = 10, the largest; q = 0.5 gives rank 5, v[4]; a
  // rank of 0 is clamped to 1.
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Per round and server, one value; printed with the medians of relay / baseline per round.
struct Figure {
  std::string title;
  std::string unit;
  std::vector<std::vector<double>> rounds;  // [round][target]
  std::vector<double> absolute;             // per target; empty: the median of the rounds
  // Goal printed beside relay/beast; target_node is printed beside every later ratio.
  std::string target_beast;
  std::string target_node;
};

// For each server, the median of its rounds or its absolute value; then, for each other server,
// the median over rounds of relay ÷ that server, skipping rounds where that server's value is not
// positive.
template <class Targets>
void print(const Figure& f, const Targets& targets) {
  std::printf("%s\n", f.title.c_str());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    std::vector<double> column;
    for (auto& r : f.rounds) column.push_back(r[k]);
    const double value = f.absolute.empty() ? median(column) : f.absolute[k];
    std::printf("    %-6s %12.1f %s\n", targets[k]->name.c_str(), value, f.unit.c_str());
  }
  for (std::size_t k = 1; k < targets.size(); ++k) {
    std::vector<double> ratios;
    // Relay at 110 us against beast at 100 us gives 1.10; for a rate the same ratio reads the
    // other way, so its goal is a floor.
    for (auto& r : f.rounds)
      if (r[k] > 0) ratios.push_back(r[0] / r[k]);
    // Index 1 is beast; index 2 and beyond use target_node.
    const std::string& goal = k == 1 ? f.target_beast : f.target_node;
    std::printf("    relay/%-6s %8.2f   %s\n", targets[k]->name.c_str(), median(ratios),
                goal.empty() ? "" : ("target " + goal).c_str());
  }
  std::fflush(stdout);
}

// One sample per drop and server, `drops` a round in an order rotated each drop, for
// `rounds` rounds: each figure gets its percentile of every round and of all of them.
template <class Sample>
void sample_rounds(std::size_t servers, int rounds, int drops, Sample sample,
                   const std::vector<std::pair<Figure*, double>>& figures) {
  std::vector<std::vector<double>> all(servers);
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::vector<double>> samples(servers);
    for (int d = 0; d < drops; ++d)
      for (std::size_t i = 0; i < servers; ++i) {
        // The order shifts each drop and round: with 3 servers, round 0 runs 0,1,2 then 1,2,0 then
        // 2,0,1, so over every 3 drops each server takes each position once.
        const std::size_t k = (i + r + d) % servers;
        samples[k].push_back(sample(k));
      }
    for (auto [figure, q] : figures) {
      std::vector<double> row;
      // Per round, one percentile per server for each figure.
      for (std::size_t k = 0; k < servers; ++k) row.push_back(percentile(samples[k], q));
      figure->rounds.push_back(row);
    }
    for (std::size_t k = 0; k < servers; ++k)
      all[k].insert(all[k].end(), samples[k].begin(), samples[k].end());
  }
  // The absolute values are the same percentiles over every round's samples pooled.
  for (auto [figure, q] : figures)
    for (std::size_t k = 0; k < servers; ++k) figure->absolute.push_back(percentile(all[k], q));
}

// The first three fields: the 1-, 5- and 15-minute load averages.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

bool wait_listening(std::uint16_t port, ServerProcess& p, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  // Tries a connect every 20 ms until one succeeds, the deadline passes or the child has ended.
  while (Clock::now() < until && p.alive()) {
    asio::io_context io;
    tcp::socket s(io);
    beast::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int run(const Options& o) {
  const Placement placement = place(o);
  const std::filesystem::path data_dir = [] {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder.
    char folder[] = "/tmp/kelmo-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) fail("no temporary folder");
    return std::filesystem::path(folder);
  }();
  // Declared before the pool, the bench and its servers, so it is destroyed after them: the folder
  // goes once the servers are stopped, also on a failure.
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() { std::error_code ec; std::filesystem::remove_all(path, ec); }
  } remove_folder{data_dir};

  // One I/O thread per driver CPU, two when unpinned.
  const unsigned threads = placement.driver.empty() ? 2 : static_cast<unsigned>(placement.driver.size());
  IoPool pool(threads);
  Bench bench(o, pool);
  auto make = [&](std::string name, bool forwards, std::vector<std::string> argv,
                  std::vector<std::pair<std::string, std::string>> env, std::uint16_t port) {
    auto t = std::make_unique<Target>();
    t->name = std::move(name);
    t->port = port;
    t->forwards_refused = forwards;
    // Each server starts here, pinned to the server CPUs when there are any.
    t->process = std::make_unique<ServerProcess>(std::move(argv), env, placement.servers);
    return t;
  };
  auto add = [&](std::string name, bool forwards, std::vector<std::string> argv,
                 std::vector<std::pair<std::string, std::string>> env, std::uint16_t port) {
    bench.targets.push_back(make(std::move(name), forwards, std::move(argv), std::move(env), port));
  };
  // The servers start before this process pins itself and starts threads.
  const std::uint16_t relay_port = free_port();
  // The relay takes its port and data folder from the environment; the hubs take their port as an
  // argument.
  add("relay", false, {o.relay},
      {{"KELMO_DATA_DIR", data_dir.string()}, {"KELMO_PORT", std::to_string(relay_port)}}, relay_port);
  const std::uint16_t hub_port = free_port();
  add("beast", true, {o.hub, std::to_string(hub_port)}, {}, hub_port);
  // The Node hub runs only when its program file is executable.
  const bool node = o.node && access(o.node_program.c_str(), X_OK) == 0;
  if (node) {
    const std::uint16_t node_port = free_port();
    add("node", true, {o.node_program, o.node_hub, std::to_string(node_port)}, {}, node_port);
  }
  // The other relay build of the links and snapshot figures, kept out of the others.
  std::unique_ptr<Target> before;
  // Started only when a figure that uses it is wanted, with its own data subfolder.
  if (!o.relay_before.empty() && (o.wants("links") || o.wants("snapshot"))) {
    const std::uint16_t before_port = free_port();
    const std::filesystem::path before_dir = data_dir / "before";
    std::filesystem::create_directories(before_dir);
    before = make("before", false, {o.relay_before},
                  {{"KELMO_DATA_DIR", before_dir.string()}, {"KELMO_PORT", std::to_string(before_port)}},
                  before_port);
    if (!wait_listening(before->port, *before->process, std::chrono::seconds(30))) fail("before did not start");
  }
  // A Node hub that never listens is not fatal; it is dropped below if it has ended.
  for (auto& t : bench.targets)
    if (!wait_listening(t->port, *t->process, std::chrono::seconds(30)) && t->name != "node")
      fail(t->name + " did not start");
  // The Node hub is optional: without `ws` installed the run goes on with two servers.
  const bool node_up = node && bench.targets.back()->process->alive();
  // The Node hub was added last, so pop_back removes it.
  if (node && !node_up) bench.targets.pop_back();

  // With this thread pinned first, the pool's threads inherit the driver set and then narrow to
  // one CPU each.
  pin_self(placement.driver);
  pool.start(placement.driver);
  // The threads end before the sockets that run on them are destroyed.
  struct Stop {
    IoPool& pool;
    ~Stop() { pool.stop(); }
  } stop_pool{pool};

  bench.threads_ = threads;
  const int monitors = std::max(1, o.monitors);
  // monitors connections per server; the before relay gets one, since post_drop and post_and_wait
  // use only the first.
  for (auto& t : bench.targets)
    for (int k = 0; k < monitors; ++k) t->monitors.push_back(std::make_unique<Monitor>(pool.next(), t->port));
  if (before) before->monitors.push_back(std::make_unique<Monitor>(pool.next(), before->port));

  std::printf("fan-out benchmark%s: %u CPUs; servers on %s, driver on %s (%s, %u I/O threads); load %s\n",
              o.smoke ? " (smoke)" : "", std::thread::hardware_concurrency(),
              placement.servers.empty() ? "any" : cpu_list_text(placement.servers).c_str(),
              placement.driver.empty() ? "any" : cpu_list_text(placement.driver).c_str(), placement.note.c_str(),
              threads, load_average().c_str());
  if (!node) std::printf("node hub skipped: %s not found\n", o.node_program.c_str());
  if (node && !node_up) std::printf("node hub skipped: it did not start (is `ws` installed? npm ci)\n");
  std::fflush(stdout);
  const std::size_t count = bench.targets.size();
  // Round r's order starts at server r: with 3 servers, round 1 runs 1,2,0.
  auto rotated = [&](std::size_t i, std::size_t k) { return (i + k) % count; };

  // a) one drop in flight: POST sent to the last extension's OPEN_URL read.
  for (int n : o.wants("latency") ? o.latency_clients : std::vector<int>{}) {
    // An unwanted latency figure loops over an empty list and does nothing.
    bench.connect(n);
    Figure p50{"latency N=" + std::to_string(n) + ", POST to the last OPEN_URL, p50", "us", {}, {}, "", ""};
    Figure p99{"latency N=" + std::to_string(n) + ", POST to the last OPEN_URL, p99", "us", {}, {}, "", ""};
    // The ratio goals are set only for 50 extensions.
    if (n == 50) {
      p50.target_beast = "<= 1.15";
      p50.target_node = "< 1.00";
    }
    sample_rounds(count, o.latency_rounds, o.latency_drops,
                  [&](std::size_t k) { return bench.post_and_wait(*bench.targets[k], n); },
                  {{&p50, 0.5}, {&p99, 0.99}});
    print(p50, bench.targets);
    print(p99, bench.targets);
    bench.disconnect();
  }

  // b) and e): every extension acknowledges every drop.
  if (o.wants("throughput")) {
    bench.connect(o.throughput_clients);
    Figure rate{"throughput N=" + std::to_string(o.throughput_clients) + ", every drop acknowledged by all, " +
                    std::to_string(o.monitors) + " monitors",
                "drops/s", {}, {}, ">= 0.90", ""};
    Figure cpu{"server CPU time per acknowledged drop (all threads; the same runs)", "us", {}, {}, "", ""};
    double driver_busy = 0;
    for (int r = 0; r < o.throughput_rounds; ++r) {
      std::vector<double> row(count), cpu_row(count);
      // Servers run one after another, never at once, in an order rotated each round.
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = rotated(i, r);
        const Bench::AckedRun run = bench.acked_run(*bench.targets[k], o.throughput_drops);
        row[k] = run.drops_per_s;
        cpu_row[k] = run.server_cpu_us;
        // The busiest run across servers and rounds is reported.
        driver_busy = std::max(driver_busy, run.driver_busy);
      }
      rate.rounds.push_back(row);
      cpu.rounds.push_back(cpu_row);
    }
    print(rate, bench.targets);
    print(cpu, bench.targets);
    std::printf("    driver busy at most %.0f%% of its %u threads%s\n", driver_busy * 100, threads,
                driver_busy > 0.8 ? " (it may be what limits these figures)" : "");
    bench.disconnect();
  }
  if (o.wants("rss")) {
    bench.connect(o.rss_clients);
    std::printf("RSS N=%d, VmRSS after %d and after %d acknowledged drops of this phase\n", o.rss_clients,
                o.rss_first, o.rss_total);
    for (auto& t : bench.targets) {
      auto run_acked = [&](int drops) {
        // In runs of at most 2000 drops: the default 18000 between the readings becomes nine runs
        // of 2000.
        for (int left = drops; left > 0; left -= std::min(left, 2000)) bench.acked_run(*t, std::min(left, 2000));
      };
      run_acked(o.rss_first);
      const double first = rss_mib(t->process->pid());
      run_acked(o.rss_total - o.rss_first);
      const double last = rss_mib(t->process->pid());
      std::printf("    %-6s %8.1f MiB -> %8.1f MiB  growth %+6.2f MiB%s\n", t->name.c_str(), first, last,
                  last - first, t->name == "relay" ? "   target <= 5.00" : "");
    }
    std::fflush(stdout);
    bench.disconnect();
  }

  // c) ordinary drops while one extension announces a refused image link of big_bytes.
  if (o.wants("big")) {
    const std::string head = R"({"action":"BROADCAST_DROP","url":"https://x.com/)";
    const std::string tail = R"(.jpg"})";
    // The frame is exactly big_bytes long: the filler is big_bytes minus the head and the tail.
    const auto big = std::make_shared<const std::string>(head + std::string(o.big_bytes - head.size() - tail.size(), 'a') + tail);
    bench.connect(o.big_clients);
    Figure worst{"worst reply of an ordinary drop while a " + std::to_string(o.big_bytes / 1024) +
                     " KiB refused link is announced (N=" + std::to_string(o.big_clients) +
                     ", median of per-round maxima; the hubs forward it)",
                 "us", {}, {}, "<= 1.20", ""};
    for (int r = 0; r < o.big_rounds; ++r) {
      std::vector<double> row(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = rotated(i, r);
        row[k] = bench.worst_reply_beside_big(*bench.targets[k], big);
      }
      worst.rounds.push_back(row);
    }
    print(worst, bench.targets);
    bench.disconnect();
  }

  // d) one POST whose link is post_bytes long: the reply time.
  if (o.wants("post")) {
    bench.connect(1);
    Figure reply{"reply to a POST /drop with a " + std::to_string(o.post_bytes / 1024) + " KiB link (N=1)", "us",
                 {}, {}, "<= 1.50", ""};
    for (int r = 0; r < o.post_rounds; ++r) {
      std::vector<double> row(count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t k = rotated(i, r);
        Target& t = *bench.targets[k];
        const std::uint64_t serial = start_track(1);
        const Reply res = bench.post_drop(t, drop_body(serial, o.post_bytes));
        bench.wait_track(t, serial);
        // The reply time alone, from writing the POST to reading its whole response; the drop has
        // also reached the extension by now.
        row[k] = (res.done_ns - res.sent_ns) / 1e3;
      }
      reply.rounds.push_back(row);
    }
    print(reply, bench.targets);
    bench.disconnect();
  }

  // g) one drop in flight with a long link: frames of a few hundred KiB written to many
  // sockets. The other relay build takes part here as a fourth server.
  if (o.wants("links")) {
    // The before relay joins as the last server for this figure only.
    if (before) bench.targets.push_back(std::move(before));
    const std::size_t servers = bench.targets.size();
    bench.connect(o.links_clients);
    for (const std::size_t bytes : o.links_bytes) {
      Figure p50{"latency N=" + std::to_string(o.links_clients) + " with " + std::to_string(bytes / 1024) +
                     " KiB links, POST to the last OPEN_URL, p50",
                 "us", {}, {}, "", ""};
      sample_rounds(servers, o.links_rounds, o.links_drops,
                    [&](std::size_t k) {
                      return bench.post_and_wait(*bench.targets[k], o.links_clients, bytes);
                    },
                    {{&p50, 0.5}});
      print(p50, bench.targets);
    }
    bench.disconnect();
    // servers exceeds count only when before joined; it is moved back out for the snapshot figure.
    if (servers > count) {
      before = std::move(bench.targets.back());
      bench.targets.pop_back();
    }
  }

  // f) ordinary drops while a window asks for snapshots of recent drops with long links.
  if (o.wants("snapshot")) {
    // The relay is always target 0.
    std::vector<Target*> relays{bench.targets[0].get()};
    if (before) relays.push_back(before.get());
    IoPool window_pool(1);  // the windows' reads stay off the extensions' threads
    window_pool.start(placement.driver);
    // Released before their thread ends, as the extensions are.
    std::vector<std::shared_ptr<Window>> windows;
    for (Target* t : relays) {
      auto c = std::make_shared<Client>(pool.next(), t->counters);
      c->open(t->port, "bench-profile-00");
      // This extension acknowledges every drop.
      c->ack = true;
      t->clients.push_back(c);
      bench.reach(*t, 1);
      // Fills the relay with snapshot_drops long-link drops for each snapshot to replay.
      for (int i = 0; i < o.snapshot_drops; ++i) bench.post_and_wait(*t, 1, o.snapshot_link_bytes);
      windows.push_back(std::make_shared<Window>(window_pool.next()));
      windows.back()->open(t->port);
    }
    const std::string what = "a snapshot of " + std::to_string(o.snapshot_drops) + " drops with " +
                             std::to_string(o.snapshot_link_bytes / 1000) + " kB links every " +
                             std::to_string(o.snapshot_every.count()) + " ms";
    Figure idle{"ordinary drop, POST to OPEN_URL, no window asking (N=1), p50", "us", {}, {}, "", ""};
    Figure busy{"ordinary drop, POST to OPEN_URL, while a window asks for " + what + ", p50", "us",
                {}, {}, "", ""};
    Figure worst{"    the same, worst of the round", "us", {}, {}, "", ""};
    Figure rate{"    snapshots that window read", "per s", {}, {}, "", ""};
    for (int r = 0; r < o.snapshot_rounds; ++r) {
      std::vector<double> idle_row(relays.size()), busy_row(relays.size()), worst_row(relays.size()),
          rate_row(relays.size());
      for (std::size_t i = 0; i < relays.size(); ++i) {
        const std::size_t k = (i + r) % relays.size();
        Target& t = *relays[k];
        Window& w = *windows[k];
        std::vector<double> quiet, loaded;
        const std::int64_t first = w.snapshots, start = now_ns();
        w.start_asking(o.snapshot_every);
        // Sampling starts only once a first snapshot has been read whole, or the window has ended.
        if (!event.wait([&] { return w.snapshots.load() > first || w.ended; }, o.deadline))
          fail(t.name + ": no snapshot came");
        for (int d = 0; d < o.snapshot_samples; ++d) {
          loaded.push_back(bench.post_and_wait(t, 1));
          // Eight loaded samples 100 ms apart span about 800 ms, some 16 request periods at 50 ms.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        w.stop_asking(o.deadline);
        if (w.ended) fail(t.name + ": the window was closed");
        // Snapshots read per second from the first request to the stop: 20 over 1.0 s gives 20.
        rate_row[k] = (w.snapshots - first) / ((now_ns() - start) / 1e9);
        for (int d = 0; d < o.snapshot_samples; ++d) {
          quiet.push_back(bench.post_and_wait(t, 1));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        idle_row[k] = median(quiet);
        busy_row[k] = median(loaded);
        // The slowest loaded sample of the round.
        worst_row[k] = *std::max_element(loaded.begin(), loaded.end());
        // Long links again in place of the ordinary drops that pushed them out.
        for (int d = 0; d < 2 * o.snapshot_samples; ++d) bench.post_and_wait(t, 1, o.snapshot_link_bytes);
      }
      idle.rounds.push_back(idle_row);
      busy.rounds.push_back(busy_row);
      worst.rounds.push_back(worst_row);
      rate.rounds.push_back(rate_row);
    }
    // print takes the relays' raw pointers the same way as the targets' unique_ptrs.
    for (const Figure* f : {&idle, &busy, &worst, &rate}) print(*f, relays);
    for (auto& w : windows) w->close();
    for (Target* t : relays) {
      // Closed without waiting for their ends; the shared_ptrs captured in their handlers keep
      // them alive until those finish.
      for (auto& c : t->clients) c->close();
      t->clients.clear();
    }
  }

  // A server that died during the figures fails the run even though every figure completed.
  for (auto& t : bench.targets)
    if (!t->process->alive()) fail(t->name + " ended during the run");
  std::printf("done; load %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Parsed outside the try: an unknown option exits with code 2 before any server starts.
  const Options options = parse_options(argc, argv);
  try {
    return run(options);
  } catch (const std::exception& e) {
    // Any thrown failure, from fail or from a socket error, is printed on stderr and turns into
    // exit code 1.
    std::fprintf(stderr, "bench_fanout: %s\n", e.what());
    return 1;
  }
}
