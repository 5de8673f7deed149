#include "main/single_instance.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "main/accounts.h"
#include "main/errno_text.h"
#include "main/private_folder.h"
#include "main/quit_signals.h"
#include "server/json_parse.h"

namespace kelmo {

namespace {

using json = nlohmann::json;

std::string user_tag() { return std::to_string(::geteuid()); }

// $HOME when it is an absolute path, else the home folder of the user's account entry.
std::optional<std::string> home_folder(const EnvReader& env) {
  if (auto home = env("HOME"); home && home->starts_with('/')) return *home;
  return account_home_folder();
}

// Why what `info` describes, at `path`, cannot be the lock file; none when it can.
std::optional<std::string> unusable_lock(const std::string& path, const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return path + " es un enlace simbólico";
  if (S_ISDIR(info.st_mode)) return path + " es una carpeta";
  if (S_ISSOCK(info.st_mode)) return path + " es un socket";
  if (S_ISFIFO(info.st_mode)) return path + " es una tubería con nombre";
  if (!S_ISREG(info.st_mode)) return path + " no es un archivo normal";
  if (info.st_uid != ::geteuid()) return path + " es de otro usuario";
  return std::nullopt;
}

// What QLockFile writes and reads (pid, program name, host, one a line), so that a Kelmo that
// still locks with it sees a live owner here and can take over a dead one. Only for people and
// such programs; the lock itself is the `flock`.
void write_owner(int fd) {
  std::string name;
  char exe[PATH_MAX];
  if (const ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe); size > 0) {
    name.assign(exe, static_cast<std::size_t>(size));
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    name.erase(0, name.rfind('/') + 1);
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string owner = std::to_string(::getpid()) + "\n" + name + "\n" + host + "\n";
  // A file that cannot take them (a read-only one, a full disk) still carries the lock.
  if (::ftruncate(fd, 0) != 0) return;
  [[maybe_unused]] const ssize_t written = ::pwrite(fd, owner.data(), owner.size(), 0);
}

// False, with `error` set, when what is at `path` belongs to another user. In a private folder
// only this user can put anything, so whatever else is there was put while it was open.
bool is_not_foreign(const std::string& path, std::string& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return true;
  error = path + " es de otro usuario";
  return false;
}

// Whether the program at the other end of a connected local socket runs as this user.
bool peer_is_this_user(qintptr descriptor) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         size == sizeof peer && peer.uid == ::geteuid();
}

}  // namespace

std::optional<std::string> instance_folder(const std::string& identifier, const EnvReader& env,
                                           std::string& error) {
  // The runtime folder is the session's to make; a relative value counts as unset.
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/'))
    return private_folder(*runtime, error);
  // Without one, a folder of our own in the home folder, where no other user can make it
  // first; missing parents are made closed as well.
  const std::optional<std::string> home = home_folder(env);
  if (!home) {
    error = "no se encuentra la carpeta personal";
    return std::nullopt;
  }
  std::optional<std::string> path = plain_folder_path(*home, error);
  if (!path) return std::nullopt;
  for (const std::string& part : {std::string(".local"), std::string("state"), identifier}) {
    *path = join_path(*path, part);
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
      error = "no se puede crear la carpeta " + *path + ": " + errno_text();
      return std::nullopt;
    }
  }
  return private_folder(*path, error);
}

SingleInstance::SingleInstance(const std::string& identifier, EnvReader env)
    : identifier_(identifier), env_(std::move(env)) {}

// The socket goes first, then the lock file, removed before its lock is released: a start
// that locks the file a moment before its removal finds it gone and locks the path afresh.
SingleInstance::~SingleInstance() {
  server_.reset();
  if (lock_fd_ >= 0) {
    ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
  }
}

SingleInstance::Outcome SingleInstance::claim(const std::vector<std::string>& args,
                                              const std::string& cwd, Callback callback,
                                              std::string& error) {
  const std::optional<std::string> folder = instance_folder(identifier_, env_, error);
  if (!folder) return Outcome::Failed;
  const std::string tag = "-" + user_tag();
  lock_path_ = join_path(*folder, identifier_ + SINGLE_INSTANCE_MUTEX_SUFFIX + tag + ".lock");
  const std::string socket_path =
      join_path(*folder, identifier_ + SINGLE_INSTANCE_WINDOW_SUFFIX + tag);
  // A longer path would need a shared folder or a name outside the file system, both of which
  // other users can reach.
  if (socket_path.size() > MAX_SOCKET_PATH_BYTES) {
    error = "la ruta " + socket_path + " es demasiado larga para un socket local (más de " +
            std::to_string(MAX_SOCKET_PATH_BYTES) + " bytes)";
    return Outcome::Failed;
  }
  socket_path_ = QString::fromStdString(socket_path);

  // A start signalled to end takes nothing.
  if (quit_requested()) return Outcome::Quit;
  switch (take_lock(error)) {
    case Lock::Failed:
      return Outcome::Failed;
    case Lock::Held:
      if (std::optional<Outcome> outcome = hand_over(args, cwd, error)) return *outcome;
      break;  // the running instance has ended meanwhile: this start takes its place
    case Lock::Taken:
      break;
  }
  return listen(std::move(callback), error);
}

SingleInstance::Lock SingleInstance::take_lock(std::string& error) {
  for (;;) {
    // Not through a link, never blocking on a FIFO, not inherited by what the program starts.
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | flags, 0600);
    if (fd < 0 && errno == EACCES) fd = ::open(lock_path_.c_str(), O_RDONLY | flags);
    if (fd < 0) {
      const std::string reason = errno_text();
      struct stat info {};
      std::optional<std::string> unusable;
      if (::lstat(lock_path_.c_str(), &info) == 0) unusable = unusable_lock(lock_path_, info);
      error = unusable ? *unusable : "no se puede abrir " + lock_path_ + ": " + reason;
      return Lock::Failed;
    }
    // Checked before locking: a FIFO or a file of another user opens as well.
    struct stat locked {};
    if (::fstat(fd, &locked) != 0) {
      error = "no se puede usar " + lock_path_ + ": " + errno_text();
      ::close(fd);
      return Lock::Failed;
    }
    if (std::optional<std::string> unusable = unusable_lock(lock_path_, locked)) {
      error = *unusable;
      ::close(fd);
      return Lock::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool held = errno == EWOULDBLOCK;
      if (!held) error = "no se puede bloquear " + lock_path_ + ": " + errno_text();
      ::close(fd);
      return held ? Lock::Held : Lock::Failed;
    }
    // An instance that ended between the open and the lock has removed this file, and the
    // next start may already hold a new one at the path: lock what is there now.
    struct stat now {};
    if (::lstat(lock_path_.c_str(), &now) != 0 || now.st_dev != locked.st_dev ||
        now.st_ino != locked.st_ino) {
      ::close(fd);
      continue;
    }
    write_owner(fd);
    lock_fd_ = fd;
    return Lock::Taken;
  }
}

SingleInstance::Outcome SingleInstance::listen(Callback callback, std::string& error) {
  // We hold the lock, so a socket of ours at that path is a leftover of a killed instance.
  const std::string socket_path = socket_path_.toStdString();
  if (!is_not_foreign(socket_path, error)) return Outcome::Failed;
  if (struct stat info {}; ::lstat(socket_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    error = socket_path + " es una carpeta";
    return Outcome::Failed;
  }
  QLocalServer::removeServer(socket_path_);
  callback_ = std::move(callback);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socket_path_)) {
    error = server_->errorString().toStdString();
    return Outcome::Failed;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, [this] { accept(); });
  return Outcome::First;
}

namespace {

int remaining_ms(const QDeadlineTimer& deadline) {
  return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
}

// The line a later start sends. One too long for the running instance to read goes without the
// arguments (which it ignores), so that it still shows its window.
std::string hand_over_line(const std::vector<std::string>& args, const std::string& cwd) {
  auto line = [](const json& message) {
    return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  };
  std::string text = line({{"args", args}, {"cwd", cwd}});
  if (text.size() > MAX_MESSAGE_BYTES) text = line({{"args", json::array()}, {"cwd", cwd}});
  if (text.size() > MAX_MESSAGE_BYTES) text = line({{"args", json::array()}, {"cwd", ""}});
  return text;
}

// Repeats `wait`, which is given at most a short slice each time, while the socket stays in
// `state`, until `done`, the deadline or a quit signal: a start signalled while the running
// instance does not answer ends at once. False on the signal.
template <class Done, class Wait>
bool wait_on(const QLocalSocket& socket, QLocalSocket::LocalSocketState state,
             const QDeadlineTimer& deadline, Done done, Wait wait) {
  while (!done() && socket.state() == state && !deadline.hasExpired()) {
    if (quit_requested()) return false;
    wait(std::min(remaining_ms(deadline), static_cast<int>(QUIT_CHECK_INTERVAL.count())));
  }
  return !quit_requested();
}

enum class Answer { Answered, Cut, Quit };

// Sends the line and waits for the answer until `deadline`. Cut when the running instance
// closed the connection unanswered: it was ending. A connection still open at the deadline
// counts as answered.
Answer send_line(QLocalSocket& socket, const std::string& line, const QDeadlineTimer& deadline) {
  socket.write(line.data(), static_cast<qint64>(line.size()));
  constexpr auto connected = QLocalSocket::ConnectedState;
  const bool waited =
      wait_on(socket, connected, deadline, [&] { return socket.bytesToWrite() == 0; },
              [&](int ms) { socket.waitForBytesWritten(ms); }) &&
      // The running instance answers once it has taken the data.
      wait_on(socket, connected, deadline, [&] { return socket.canReadLine(); },
              [&](int ms) { socket.waitForReadyRead(ms); });
  const bool unanswered = !socket.canReadLine() && socket.state() != connected;
  socket.abort();
  if (!waited) return Answer::Quit;
  return unanswered ? Answer::Cut : Answer::Answered;
}

}  // namespace

std::optional<SingleInstance::Outcome> SingleInstance::hand_over(
    const std::vector<std::string>& args, const std::string& cwd, std::string& error) {
  const std::string line = hand_over_line(args, cwd);
  // Instances that end while this start looks for them restart the search, never past this.
  const QDeadlineTimer give_up((FIND_INSTANCE_TIMEOUT + HAND_OVER_TIMEOUT).count());
  // The running instance may hold the lock a moment before it listens: try for a while, and
  // take the lock when it comes free.
  QDeadlineTimer find_deadline(FIND_INSTANCE_TIMEOUT.count());
  for (;;) {
    if (!is_not_foreign(socket_path_.toStdString(), error)) return Outcome::Failed;
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!wait_on(socket, QLocalSocket::ConnectingState, find_deadline, [] { return false; },
                 [&](int ms) { socket.waitForConnected(ms); })) {
      socket.abort();
      return Outcome::Quit;
    }
    if (socket.state() == QLocalSocket::ConnectedState) {
      if (!peer_is_this_user(socket.socketDescriptor())) {
        socket.abort();
        error = "la instancia que escucha en " + socket_path_.toStdString() + " es de otro usuario";
        return Outcome::Failed;
      }
      const QDeadlineTimer deadline(
          std::min<qint64>(HAND_OVER_TIMEOUT.count(), give_up.remainingTime()));
      switch (send_line(socket, line, deadline)) {
        case Answer::Answered:
          return Outcome::HandedOver;
        case Answer::Quit:
          return Outcome::Quit;
        case Answer::Cut:
          break;
      }
      find_deadline.setRemainingTime(FIND_INSTANCE_TIMEOUT.count());
    } else {
      socket.abort();
    }
    if (quit_requested()) return Outcome::Quit;
    switch (take_lock(error)) {
      case Lock::Taken:
        return std::nullopt;
      case Lock::Failed:
        return Outcome::Failed;
      case Lock::Held:
        break;
    }
    if (find_deadline.hasExpired() || give_up.hasExpired()) return Outcome::NoOneAnswered;
    QThread::msleep(20);
  }
}

bool SingleInstance::ending() const { return ending_ || quit_requested(); }

void SingleInstance::accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    // Only a start of this user's may hand over; anyone else is cut off unheard. So is every
    // start once this instance ends: it goes on looking and takes the place of this one.
    if (ending() || !peer_is_this_user(peer->socketDescriptor())) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // A peer that says nothing useful in time is dropped.
    QTimer::singleShot(static_cast<int>(HAND_OVER_TIMEOUT.count()), peer, [peer] { peer->abort(); });
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
      // Asked to end since the peer came: it is not answered either. The answer is decided
      // here, since an exit asked for in this pass of the loop has yet to end it.
      if (ending()) {
        QObject::disconnect(peer, &QLocalSocket::readyRead, nullptr, nullptr);
        peer->abort();
        return;
      }
      QByteArray line;
      if (peer->canReadLine())
        line = peer->readLine(static_cast<qint64>(MAX_MESSAGE_BYTES) + 1);  // gives one byte less
      else if (peer->bytesAvailable() <= static_cast<qint64>(MAX_MESSAGE_BYTES))
        return;  // the rest of the line is on its way
      // One answer per peer; whatever follows is not read.
      QObject::disconnect(peer, &QLocalSocket::readyRead, nullptr, nullptr);
      peer->write("ok\n");
      peer->flush();
      peer->disconnectFromServer();
      // A hand-over of this user's too long to read whole still asks for the window, whose
      // arguments and folder are ignored anyway.
      if (!line.endsWith('\n')) {
        if (callback_) callback_({}, {});
        return;
      }
      // Only the message a start of ours sends counts: {"args": [texts], "cwd": text}.
      json message = parse_json(std::string_view(line.constData(), line.size()));
      if (!message.is_object()) return;
      auto args_it = message.find("args");
      auto cwd_it = message.find("cwd");
      if (args_it == message.end() || !args_it->is_array() || cwd_it == message.end() ||
          !cwd_it->is_string())
        return;
      std::vector<std::string> args;
      for (const json& arg : *args_it) {
        if (!arg.is_string()) return;
        args.push_back(arg.get<std::string>());
      }
      std::string cwd = cwd_it->get<std::string>();
      if (callback_) callback_(args, cwd);
    });
  }
}

}  // namespace kelmo
