#include "main/single_instance.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "server/json_parse.h"

namespace kelmo {

namespace {

using json = nlohmann::json;

// A hand-over is one line of JSON; anything longer is not from a start of ours.
constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;

std::string user_tag() { return std::to_string(::geteuid()); }

std::string system_error() { return std::strerror(errno); }

// $HOME when it is an absolute path, else the home folder of the user's account entry.
std::optional<std::string> home_folder(const EnvReader& env) {
  if (auto home = env("HOME"); home && home->starts_with('/')) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

// Whether `path` itself (not what a link points to) is a folder of this user that no one else
// may read, write or enter; `error` says why not.
bool is_private_folder(const std::string& path, std::string& error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    error = "no se puede usar la carpeta " + path + ": " + system_error();
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    error = "la carpeta " + path + " es un enlace simbólico";
  } else if (!S_ISDIR(info.st_mode)) {
    error = path + " no es una carpeta";
  } else if (info.st_uid != ::geteuid()) {
    error = "la carpeta " + path + " es de otro usuario";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "la carpeta " + path + " está abierta a otros usuarios (modo " + mode + ")";
  } else {
    return true;
  }
  return false;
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
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    if (!is_private_folder(*runtime, error)) return std::nullopt;
    return *runtime;
  }
  // Without one, a folder of our own in the home folder, where no other user can make it
  // first; missing parents are made closed as well.
  const std::optional<std::string> home = home_folder(env);
  if (!home) {
    error = "no se encuentra la carpeta personal";
    return std::nullopt;
  }
  std::string path = *home;
  for (const std::string& part : {std::string(".local"), std::string("state"), identifier}) {
    path = join_path(path, part);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      error = "no se puede crear la carpeta " + path + ": " + system_error();
      return std::nullopt;
    }
  }
  if (!is_private_folder(path, error)) return std::nullopt;
  return path;
}

SingleInstance::SingleInstance(const std::string& identifier, EnvReader env)
    : identifier_(identifier), env_(std::move(env)) {}

SingleInstance::~SingleInstance() {
  server_.reset();
  lock_.reset();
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

  // A lock of another user would count as held and send this start to whoever listens.
  if (!is_not_foreign(lock_path_, error)) return Outcome::Failed;
  lock_ = std::make_unique<QLockFile>(QString::fromStdString(lock_path_));
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) {
      lock_.reset();
      return hand_over(args, cwd, error);
    }
    error = "no se puede crear " + lock_path_;
    return Outcome::Failed;
  }
  // We hold the lock, so a socket of ours at that path is a leftover of a killed instance.
  if (!is_not_foreign(socket_path, error)) return Outcome::Failed;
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

SingleInstance::Outcome SingleInstance::hand_over(const std::vector<std::string>& args,
                                                  const std::string& cwd, std::string& error) {
  // The running instance may hold the lock a moment before it listens: try for a while.
  QLocalSocket socket;
  QDeadlineTimer find_deadline(FIND_INSTANCE_TIMEOUT.count());
  for (;;) {
    if (!is_not_foreign(socket_path_.toStdString(), error)) return Outcome::Failed;
    socket.connectToServer(socket_path_);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(find_deadline.remainingTime(), 0))))
      break;
    if (find_deadline.hasExpired()) return Outcome::HandedOver;
    QThread::msleep(20);
  }
  if (!peer_is_this_user(socket.socketDescriptor())) {
    socket.abort();
    error = "la instancia que escucha en " + socket_path_.toStdString() + " es de otro usuario";
    return Outcome::Failed;
  }
  std::string line = json{{"args", args}, {"cwd", cwd}}.dump(-1, ' ', false,
                                                            json::error_handler_t::replace) + "\n";
  socket.write(line.data(), static_cast<qint64>(line.size()));
  QDeadlineTimer deadline(HAND_OVER_TIMEOUT.count());
  while (socket.bytesToWrite() > 0 && !deadline.hasExpired())
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) break;
  // The running instance answers once it has taken the data.
  while (!socket.canReadLine() && !deadline.hasExpired())
    if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
  socket.abort();
  return Outcome::HandedOver;
}

void SingleInstance::accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
    // Only a start of this user's may hand over; anyone else is cut off unheard.
    if (!peer_is_this_user(peer->socketDescriptor())) {
      peer->abort();
      peer->deleteLater();
      continue;
    }
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    // A peer that says nothing useful in time is dropped.
    QTimer::singleShot(static_cast<int>(HAND_OVER_TIMEOUT.count()), peer, [peer] { peer->abort(); });
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
      if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > MAX_MESSAGE_BYTES) peer->abort();
        return;
      }
      QByteArray line = peer->readLine(MAX_MESSAGE_BYTES);
      peer->write("ok\n");
      peer->flush();
      peer->disconnectFromServer();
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
