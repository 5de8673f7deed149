#include "main/single_instance.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "main/quit_signals.h"
#include "server/json_parse.h"

namespace kelmo {

namespace {

using json = nlohmann::json;

std::string user_tag() { return std::to_string(::geteuid()); }

std::string system_error() { return std::strerror(errno); }

// Calls `lookup`, one of the reentrant account lookups (getpwuid_r, getgrgid_r), with `buffer`
// grown while it is too small; whether it found `entry`, whose strings live in `buffer`.
template <typename Entry, typename Lookup>
bool find_entry(Lookup lookup, Entry& entry, std::vector<char>& buffer) {
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int result = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (std::size_t{1} << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return result == 0 && found;
  }
}

// The account entry of `uid`, its strings in `buffer`.
bool find_user(uid_t uid, passwd& entry, std::vector<char>& buffer) {
  return find_entry([uid](passwd* user, char* data, std::size_t size, passwd** found) {
    return ::getpwuid_r(uid, user, data, size, found);
  }, entry, buffer);
}

// The group entry of `gid`, its strings in `buffer`.
bool find_group(gid_t gid, group& entry, std::vector<char>& buffer) {
  return find_entry([gid](group* found_group, char* data, std::size_t size, group** found) {
    return ::getgrgid_r(gid, found_group, data, size, found);
  }, entry, buffer);
}

// $HOME when it is an absolute path, else the home folder of the user's account entry.
std::optional<std::string> home_folder(const EnvReader& env) {
  if (auto home = env("HOME"); home && home->starts_with('/')) return *home;
  std::vector<char> buffer;
  passwd entry{};
  if (!find_user(::geteuid(), entry, buffer) || !entry.pw_dir || entry.pw_dir[0] != '/')
    return std::nullopt;
  return std::string(entry.pw_dir);
}

std::string mode_text(const struct stat& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return mode;
}

// `path` without its trailing slashes (through which lstat would follow a link), or none, with
// `error` set, when one of its parts is empty, "." or "..": the folder is named plainly or not
// at all.
std::optional<std::string> plain_path(const std::string& path, std::string& error) {
  std::string plain = path;
  while (plain.size() > 1 && plain.ends_with('/')) plain.pop_back();
  for (std::size_t start = 1; start < plain.size();) {
    const std::size_t end = std::min(plain.find('/', start), plain.size());
    const std::string_view part = std::string_view(plain).substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      error = "la ruta de la carpeta " + path + " contiene «//», «.» o «..»";
      return std::nullopt;
    }
    start = end + 1;
  }
  return plain;
}

// Whether `path` itself (not what a link points to) is a folder of this user that no one else
// may read, write or enter; `error` says why not. `info` is what lstat found there.
bool is_private_folder(const std::string& path, struct stat& info, std::string& error) {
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
    error = "la carpeta " + path + " está abierta a otros usuarios (modo " + mode_text(info) + ")";
  } else {
    return true;
  }
  return false;
}

// The user's private group: the primary group of the user's account entry, when it bears the
// user's name and lists no member but the user. Its members are the only ones a group list
// shows; an account whose primary group it is as well stays unseen, as do the members of a
// second group of the same number (the lookup finds the first).
std::optional<gid_t> private_group() {
  passwd user{};
  std::vector<char> user_buffer;
  if (!find_user(::geteuid(), user, user_buffer) || !user.pw_name) return std::nullopt;
  group primary{};
  std::vector<char> group_buffer;
  if (!find_group(user.pw_gid, primary, group_buffer) || !primary.gr_name ||
      std::strcmp(primary.gr_name, user.pw_name) != 0)
    return std::nullopt;
  for (char** member = primary.gr_mem; member && *member; ++member)
    if (std::strcmp(*member, user.pw_name) != 0) return std::nullopt;
  return user.pw_gid;
}

// The name of the account (`tag` ACL_USER) or group (ACL_GROUP) `id`, as getfacl writes it in
// an entry: the characters that would end a field, and the backslash, as \ooo. Its number
// when the account database has no name for it.
std::string acl_qualifier(unsigned tag, std::uint32_t id) {
  std::vector<char> buffer;
  const char* name = nullptr;
  passwd user{};
  group found{};
  if (tag == ACL_USER && find_user(id, user, buffer)) name = user.pw_name;
  if (tag == ACL_GROUP && find_group(id, found, buffer)) name = found.gr_name;
  if (!name || !*name) return std::to_string(id);
  std::string quoted;
  for (const char* at = name; *at; ++at) {
    if (std::strchr(":, \t\n\r\\", *at)) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned char>(*at));
      quoted += escaped;
    } else {
      quoted += *at;
    }
  }
  return quoted;
}

// An entry that can grant write (a named user, a named group, the owning group) as getfacl
// prints it: "user:bob:rw-", "group:staff:rwx", "group::rwx".
std::string acl_entry_text(unsigned tag, unsigned perm, std::uint32_t id) {
  std::string text = tag == ACL_USER ? "user:" : "group:";
  if (tag != ACL_GROUP_OBJ) text += acl_qualifier(tag, id);
  text += ':';
  text += perm & ACL_READ ? 'r' : '-';
  text += perm & ACL_WRITE ? 'w' : '-';
  text += perm & ACL_EXECUTE ? 'x' : '-';
  return text;
}

enum class GroupWriters { None, Private, Others, Unknown };

// Who the group bits of the folder at `path` (which `info` describes) let write, as the kernel
// judges it: with an access ACL, those bits are its mask, and each named user or group and the
// owning group get what their own entry grants within it. For Others by an ACL, `granting` is
// the first entry that lets someone else write, as getfacl prints it: the mode shows only the
// mask. `error` is set for Unknown.
GroupWriters group_writers(const std::string& path, const struct stat& info,
                           std::optional<gid_t> own_group, std::string& granting,
                           std::string& error) {
  if (!(info.st_mode & S_IWGRP)) return GroupWriters::None;
  const auto owning_group = [&] {
    return info.st_gid == own_group ? GroupWriters::Private : GroupWriters::Others;
  };
  std::vector<unsigned char> acl(XATTR_SIZE_MAX);
  const ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
  if (size < 0) {
    if (errno == ENODATA || errno == EOPNOTSUPP) return owning_group();
    error = "no se puede usar la carpeta " + path + ": " + system_error();
    return GroupWriters::Unknown;
  }
  const auto bytes = static_cast<std::size_t>(size);
  posix_acl_xattr_header header{};
  if (bytes >= sizeof header) std::memcpy(&header, acl.data(), sizeof header);
  if (bytes < sizeof header || (bytes - sizeof header) % sizeof(posix_acl_xattr_entry) != 0 ||
      le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) {
    error = "no se puede leer la ACL de la carpeta " + path;
    return GroupWriters::Unknown;
  }
  bool mask_writes = true;  // an ACL without a mask has no named entries either
  std::string first_granting;
  // The kernel keeps the entries in getfacl's order, the mask after those it limits.
  for (std::size_t at = sizeof header; at < bytes; at += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl.data() + at, sizeof entry);
    const unsigned tag = le16toh(entry.e_tag);
    const unsigned perm = le16toh(entry.e_perm);
    const bool writes = perm & ACL_WRITE;
    const auto id = le32toh(entry.e_id);
    if (tag == ACL_MASK) {
      mask_writes = writes;
    } else if (first_granting.empty() && writes &&
               ((tag == ACL_USER && id != ::geteuid() && id != 0) ||
                (tag == ACL_GROUP && id != own_group) ||
                (tag == ACL_GROUP_OBJ && owning_group() == GroupWriters::Others))) {
      first_granting = acl_entry_text(tag, perm, id);
    }
  }
  if (!mask_writes || first_granting.empty()) return GroupWriters::Private;
  granting = std::move(first_granting);
  return GroupWriters::Others;
}

// Whether no one but root and this user can change `above`, a folder over `folder`: it is
// theirs, and neither others nor a group other than the user's private group `own_group` (by
// its mode or its ACL) can write in it, unless it is sticky, where no one can rename or remove
// what is not theirs.
bool is_safe_above(const std::string& above, const std::string& folder,
                   std::optional<gid_t> own_group, std::string& error) {
  struct stat info {};
  if (::lstat(above.c_str(), &info) != 0) {
    error = "no se puede usar la carpeta " + above + ": " + system_error();
    return false;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    error = "la carpeta " + above + ", por encima de " + folder + ", es de otro usuario";
    return false;
  }
  if (info.st_mode & S_ISVTX) return true;
  std::string granting;
  const GroupWriters writers = (info.st_mode & S_IWOTH)
                                   ? GroupWriters::Others
                                   : group_writers(above, info, own_group, granting, error);
  if (writers == GroupWriters::Unknown) return false;
  if (writers == GroupWriters::Others) {
    error = "otros usuarios pueden escribir en la carpeta " + above + ", por encima de " + folder +
            " (modo " + mode_text(info) + (granting.empty() ? "" : ", ACL " + granting) + ")";
    return false;
  }
  return true;
}

// The real path of the private folder at `path`, once that real path is the same private folder
// and every folder above it, up to /, is safe; a linked folder above is judged by where it leads.
std::optional<std::string> safe_folder(const std::string& path, std::string& error) {
  struct stat named {};
  if (!is_private_folder(path, named, error)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) {
    error = "no se puede usar la carpeta " + path + ": " + system_error();
    return std::nullopt;
  }
  const std::string folder(real);
  std::free(real);
  // A link above, changed since the first look, may lead somewhere else now.
  struct stat resolved {};
  if (!is_private_folder(folder, resolved, error)) return std::nullopt;
  if (resolved.st_dev != named.st_dev || resolved.st_ino != named.st_ino) {
    error = "la carpeta " + path + " cambió mientras se comprobaba";
    return std::nullopt;
  }
  const std::optional<gid_t> own_group = private_group();
  for (std::string above = folder; above != "/";) {
    above.erase(std::max<std::size_t>(above.rfind('/'), 1));
    if (!is_safe_above(above, folder, own_group, error)) return std::nullopt;
  }
  return folder;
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
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    const std::optional<std::string> path = plain_path(*runtime, error);
    if (!path) return std::nullopt;
    return safe_folder(*path, error);
  }
  // Without one, a folder of our own in the home folder, where no other user can make it
  // first; missing parents are made closed as well.
  const std::optional<std::string> home = home_folder(env);
  if (!home) {
    error = "no se encuentra la carpeta personal";
    return std::nullopt;
  }
  std::optional<std::string> path = plain_path(*home, error);
  if (!path) return std::nullopt;
  for (const std::string& part : {std::string(".local"), std::string("state"), identifier}) {
    *path = join_path(*path, part);
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
      error = "no se puede crear la carpeta " + *path + ": " + system_error();
      return std::nullopt;
    }
  }
  return safe_folder(*path, error);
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
      const std::string reason = system_error();
      struct stat info {};
      std::optional<std::string> unusable;
      if (::lstat(lock_path_.c_str(), &info) == 0) unusable = unusable_lock(lock_path_, info);
      error = unusable ? *unusable : "no se puede abrir " + lock_path_ + ": " + reason;
      return Lock::Failed;
    }
    // Checked before locking: a FIFO or a file of another user opens as well.
    struct stat locked {};
    if (::fstat(fd, &locked) != 0) {
      error = "no se puede usar " + lock_path_ + ": " + system_error();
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
      if (!held) error = "no se puede bloquear " + lock_path_ + ": " + system_error();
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
    if (find_deadline.hasExpired() || give_up.hasExpired()) return Outcome::HandedOver;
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
