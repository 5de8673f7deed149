#include "main/single_instance.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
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

}  // namespace

SingleInstance::SingleInstance(const std::string& identifier) {
  const std::string tag = "-" + user_tag();
  lock_path_ = QDir(QDir::tempPath())
                   .filePath(QString::fromStdString(identifier + SINGLE_INSTANCE_MUTEX_SUFFIX + tag +
                                                    ".lock"))
                   .toStdString();
  server_name_ = QString::fromStdString(identifier + SINGLE_INSTANCE_WINDOW_SUFFIX + tag);
}

SingleInstance::~SingleInstance() {
  server_.reset();
  lock_.reset();
}

SingleInstance::Outcome SingleInstance::claim(const std::vector<std::string>& args,
                                              const std::string& cwd, Callback callback,
                                              std::string& error) {
  lock_ = std::make_unique<QLockFile>(QString::fromStdString(lock_path_));
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  if (!lock_->tryLock(0)) {
    if (lock_->error() == QLockFile::LockFailedError) {
      lock_.reset();
      hand_over(args, cwd);
      return Outcome::HandedOver;
    }
    error = "no se puede crear " + lock_path_;
    return Outcome::Failed;
  }
  // We hold the lock, so a socket of that name is a leftover of a killed instance.
  QLocalServer::removeServer(server_name_);
  callback_ = std::move(callback);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(server_name_)) {
    error = server_->errorString().toStdString();
    return Outcome::Failed;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, [this] { accept(); });
  return Outcome::First;
}

void SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  // The running instance may hold the lock a moment before it listens: try for a while.
  QLocalSocket socket;
  QDeadlineTimer find_deadline(FIND_INSTANCE_TIMEOUT.count());
  for (;;) {
    socket.connectToServer(server_name_);
    if (socket.waitForConnected(static_cast<int>(std::max<qint64>(find_deadline.remainingTime(), 0))))
      break;
    if (find_deadline.hasExpired()) return;
    QThread::msleep(20);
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
}

void SingleInstance::accept() {
  while (QLocalSocket* peer = server_->nextPendingConnection()) {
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
