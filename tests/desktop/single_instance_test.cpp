// The folder of the single-instance lock and socket, and the socket path's limit, on real
// folders. Root passes every permission check, so "another user" is a folder given to nobody.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "main/single_instance.h"
#include "support/qt_events.h"
#include "support/temp_folder.h"

namespace kelmo {
namespace {

using kelmo::testing::run_until;

namespace fs = std::filesystem;
using kelmo::testing::TempFolder;

constexpr uid_t NOBODY = 65534;
const std::string IDENTIFIER = "test.kelmo";

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string read_file(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A runtime folder of its own, with the paths of the lock and the socket in it.
struct Runtime {
  TempFolder temp{"single-instance"};
  std::string folder = temp.folder("run", 0700);
  std::string lock = folder + "/" + IDENTIFIER + "-sim-" + std::to_string(::geteuid()) + ".lock";
  QString socket =
      QString::fromStdString(folder + "/" + IDENTIFIER + "-siw-" + std::to_string(::geteuid()));
  EnvReader env = env_of({{"XDG_RUNTIME_DIR", folder}});
};

struct QtCore {
  int argc = 1;
  char arg0[21] = "single_instance_test";
  char* argv[2] = {arg0, nullptr};
  QCoreApplication app{argc, argv};
};

// Runs `work` on a thread of Qt's, as a later start; `wait()` ends it while this thread's events
// go on.
struct OtherThread {
  std::unique_ptr<QThread> thread;
  explicit OtherThread(std::function<void()> work) : thread(QThread::create(std::move(work))) {
    thread->start();
  }
  ~OtherThread() { thread->wait(); }  // a claim ends within its bounds
  void wait() {
    const QDeadlineTimer deadline(60000);
    while (!thread->wait(10)) {
      QCoreApplication::processEvents();
      if (deadline.hasExpired()) FAIL() << "the other thread did not end";
    }
  }
};

mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(InstanceFolder, WithoutARuntimeFolderAFolderOfItsOwnInTheHomeFolder) {
  TempFolder temp("single-instance");
  const std::string home = temp.folder("home", 0755);
  const std::string expected = home + "/.local/state/" + IDENTIFIER;
  // Unset, empty and relative runtime folders alike; the second call finds it made.
  for (const auto& env : {env_of({{"HOME", home}}), env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", ""}}),
                          env_of({{"HOME", home}, {"XDG_RUNTIME_DIR", "run"}})}) {
    std::string error;
    EXPECT_EQ(instance_folder(IDENTIFIER, env, error), expected) << error;
  }
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(mode_of(home + "/.local/state"), 0700u);

  // One that is not closed to others is refused, not mended.
  ::chmod(expected.c_str(), 0755);
  std::string error;
  EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", home}}), error), std::nullopt);
  EXPECT_EQ(error, "la carpeta " + expected + " está abierta a otros usuarios (modo 0755)");
  EXPECT_EQ(mode_of(expected), 0755u);
  if (::geteuid() == 0) {
    ::chmod(expected.c_str(), 0700);
    ASSERT_EQ(::chown(expected.c_str(), NOBODY, NOBODY), 0);
    EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", home}}), error), std::nullopt);
    EXPECT_EQ(error, "la carpeta " + expected + " es de otro usuario");
  }

  // A home folder that cannot hold it.
  const std::string no_home = (temp.path / "no-home").string();
  EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", no_home}}), error), std::nullopt);
  EXPECT_EQ(error, "no se puede crear la carpeta " + no_home + "/.local: No such file or directory");

  // The folder made in a home folder that others can write in is refused for what is above.
  const std::string real = fs::canonical(temp.path).string();
  temp.folder("open-home", 0777);
  const std::string open_home = temp.folder("open-home/run", 0700);
  EXPECT_EQ(instance_folder(IDENTIFIER, env_of({{"HOME", open_home}}), error), std::nullopt);
  EXPECT_EQ(error, "otros usuarios pueden escribir en la carpeta " + real +
                       "/open-home, por encima de " + real + "/open-home/run/.local/state/" +
                       IDENTIFIER + " (modo 0777)");
}

TEST(SingleInstance, ASocketPathOverTheLimitFailsTheStart) {
  int argc = 1;
  char arg0[] = "single_instance_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  TempFolder temp("single-instance");
  const std::string socket_name = IDENTIFIER + "-siw-" + std::to_string(::geteuid());
  // A runtime folder whose socket path is `bytes` long.
  auto runtime_for = [&](std::size_t bytes) {
    const std::size_t name = bytes - temp.path.string().size() - 2 - socket_name.size();
    return temp.folder(std::string(name, 'r'), 0700);
  };

  const std::string fits = runtime_for(MAX_SOCKET_PATH_BYTES);
  {
    SingleInstance instance(IDENTIFIER, env_of({{"XDG_RUNTIME_DIR", fits}}));
    std::string error;
    EXPECT_EQ(instance.claim({}, "/", nullptr, error), SingleInstance::Outcome::First) << error;
    EXPECT_TRUE(fs::is_socket(fits + "/" + socket_name));
    EXPECT_TRUE(fs::is_regular_file(fits + "/" + IDENTIFIER + "-sim-" + std::to_string(::geteuid()) +
                                    ".lock"));
  }
  EXPECT_FALSE(fs::exists(fits + "/" + socket_name));

  const std::string too_long = runtime_for(MAX_SOCKET_PATH_BYTES + 1);
  SingleInstance instance(IDENTIFIER, env_of({{"XDG_RUNTIME_DIR", too_long}}));
  std::string error;
  EXPECT_EQ(instance.claim({}, "/", nullptr, error), SingleInstance::Outcome::Failed);
  EXPECT_EQ(error, "la ruta " + too_long + "/" + socket_name +
                       " es demasiado larga para un socket local (más de 106 bytes)");
  EXPECT_TRUE(fs::is_empty(too_long));
}

// A Kelmo that still locks with QLockFile reads the file as its own kind: a live owner while
// the instance runs, none once it has ended, and a dead one that it takes over after a kill.
TEST(SingleInstance, TheLockFileReadsAsQLockFileWritesIt) {
  QtCore qt;
  Runtime run;
  std::string left_by_kill;
  {
    SingleInstance instance(IDENTIFIER, run.env);
    std::string error;
    ASSERT_EQ(instance.claim({}, "/", nullptr, error), SingleInstance::Outcome::First) << error;
    QLockFile older(QString::fromStdString(run.lock));
    older.setStaleLockTime(0);
    EXPECT_FALSE(older.tryLock(0));
    EXPECT_EQ(older.error(), QLockFile::LockFailedError);
    qint64 pid = 0;
    QString host;
    QString name;
    ASSERT_TRUE(older.getLockInfo(&pid, &host, &name));
    EXPECT_EQ(pid, ::getpid());
    EXPECT_EQ(host, QSysInfo::machineHostName());
    EXPECT_EQ(name, "single_instance_test");  // the program's file name, as QLockFile checks it
    left_by_kill = read_file(run.lock);
  }
  EXPECT_FALSE(fs::exists(run.lock));

  // The same file with the pid of a process that is gone, as a kill leaves it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::ofstream(run.lock) << std::to_string(gone) << left_by_kill.substr(left_by_kill.find('\n'));
  QLockFile older(QString::fromStdString(run.lock));
  older.setStaleLockTime(0);
  EXPECT_TRUE(older.tryLock(0));
}

// While a process holds the lock without listening, a start ends once its search does, and
// says that no one answered. One that finds the running instance ending, which takes the
// connection but closes it unanswered, takes its place.
TEST(SingleInstance, AStartWhileTheLockIsHeldEndsUnansweredOrTakesThePlaceOfAnInstanceThatEnds) {
  QtCore qt;
  Runtime run;
  // A Kelmo that still locks with QLockFile holds the lock.
  QLockFile older(QString::fromStdString(run.lock));
  ASSERT_TRUE(older.tryLock(0));
  {
    SingleInstance later(IDENTIFIER, run.env);
    std::string error;
    EXPECT_EQ(later.claim({"kelmo"}, "/", nullptr, error), SingleInstance::Outcome::NoOneAnswered)
        << error;
  }
  EXPECT_TRUE(older.isLocked());

  QLocalServer server;
  ASSERT_TRUE(server.listen(run.socket));
  SingleInstance::Outcome outcome = SingleInstance::Outcome::Failed;
  std::string error;
  bool holds_lock = false;
  OtherThread later([&] {
    SingleInstance instance(IDENTIFIER, run.env);
    outcome = instance.claim({"kelmo"}, "/", nullptr, error);
    QLockFile other(QString::fromStdString(run.lock));
    holds_lock = !other.tryLock(0) && other.error() == QLockFile::LockFailedError;
  });
  ASSERT_TRUE(server.waitForNewConnection(30000));
  QLocalSocket* connection = server.nextPendingConnection();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->waitForReadyRead(30000));
  older.unlock();
  delete connection;
  server.close();
  later.wait();
  EXPECT_EQ(outcome, SingleInstance::Outcome::First) << error;
  EXPECT_TRUE(holds_lock);
  EXPECT_FALSE(fs::exists(run.lock));
}

// The running instance gets a later start's arguments and folder; a start whose line would be
// too long for it to read sends none, so that it still shows its window.
TEST(SingleInstance, ALaterStartHandsOverItsArgumentsUnlessTheyAreTooLong) {
  QtCore qt;
  Runtime run;
  std::vector<std::pair<std::vector<std::string>, std::string>> received;
  SingleInstance first(IDENTIFIER, run.env);
  std::string error;
  ASSERT_EQ(first.claim({}, "/", [&](const std::vector<std::string>& args, const std::string& cwd) {
              received.emplace_back(args, cwd);
            }, error),
            SingleInstance::Outcome::First)
      << error;

  const std::string half(MAX_MESSAGE_BYTES / 2, 'a');
  const std::vector<std::string> none;
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> starts = {
      {{"kelmo", "--x", "ñ"}, {"kelmo", "--x", "ñ"}},
      {{"kelmo", half, half}, none},
      {{"kelmo", std::string(MAX_MESSAGE_BYTES, 'b')}, none},
  };
  for (const auto& [args, expected] : starts) {
    received.clear();
    SingleInstance::Outcome outcome = SingleInstance::Outcome::Failed;
    OtherThread later([&] {
      SingleInstance instance(IDENTIFIER, run.env);
      std::string later_error;
      outcome = instance.claim(args, "/somewhere", nullptr, later_error);
    });
    later.wait();
    EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    // The answer and the callback come from one step of this thread's events.
    ASSERT_EQ(received.size(), 1u) << args.size();
    EXPECT_EQ(received[0].first, expected);
    EXPECT_EQ(received[0].second, "/somewhere");
  }
}

// Connections that wait in the kernel for a listener in `folder` to take them. Qt binds its
// socket in a folder of its own inside, then moves it to its name: the kernel knows the first.
int waiting_connections(const std::string& folder) {
  std::ifstream table("/proc/net/unix");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (path.starts_with(folder + "/") && state == "02") ++count;
  }
  return count;
}

// An instance that is ending answers no later start: neither one that comes now nor one taken
// before, whose line ends now. Each goes on looking, and takes its place once it has gone.
TEST(SingleInstance, AnInstanceThatEndsAnswersNoLaterStartWhichTakesItsPlace) {
  QtCore qt;
  Runtime run;
  int received = 0;
  auto first = std::make_unique<SingleInstance>(IDENTIFIER, run.env);
  std::string error;
  ASSERT_EQ(first->claim({}, "/", [&](const auto&, const auto&) { ++received; }, error),
            SingleInstance::Outcome::First)
      << error;
  auto later_start = [&](SingleInstance::Outcome& outcome) {
    return [&] {
      SingleInstance instance(IDENTIFIER, run.env);
      std::string later_error;
      outcome = instance.claim({"kelmo"}, "/", nullptr, later_error);
    };
  };

  // A peer halfway through its line; a start after it, answered, shows that it was taken.
  QLocalSocket early;
  early.connectToServer(run.socket);
  ASSERT_TRUE(early.waitForConnected(30000));
  early.write(R"({"args":["kelmo"],)");
  ASSERT_TRUE(early.waitForBytesWritten(30000));
  {
    SingleInstance::Outcome outcome = SingleInstance::Outcome::Failed;
    OtherThread later(later_start(outcome));
    later.wait();
    EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
    EXPECT_EQ(received, 1);
  }

  first->stop_answering();
  early.write(R"("cwd":"/"})" "\n");
  ASSERT_TRUE(early.waitForBytesWritten(30000));
  EXPECT_TRUE(run_until([&] { return early.state() == QLocalSocket::UnconnectedState; }, std::chrono::seconds(30)));
  EXPECT_EQ(early.readAll(), "");
  // One that comes now is cut before it says anything, long before a silent peer's time is up.
  QLocalSocket silent;
  silent.connectToServer(run.socket);
  ASSERT_TRUE(silent.waitForConnected(30000));
  EXPECT_TRUE(run_until([&] { return silent.state() == QLocalSocket::UnconnectedState; },
                        HAND_OVER_TIMEOUT / 2));

  // A start that connects now, while this thread takes no events, is taken and cut; once the
  // instance has gone, it is the one instance.
  SingleInstance::Outcome outcome = SingleInstance::Outcome::Failed;
  OtherThread later(later_start(outcome));
  const QDeadlineTimer deadline(30000);
  while (waiting_connections(run.folder) == 0 && !deadline.hasExpired()) QThread::msleep(5);
  ASSERT_GT(waiting_connections(run.folder), 0);
  EXPECT_TRUE(run_until([&] { return waiting_connections(run.folder) == 0; }, std::chrono::seconds(30)));
  first.reset();
  later.wait();
  EXPECT_EQ(outcome, SingleInstance::Outcome::First);
  EXPECT_EQ(received, 1);
}

}  // namespace
}  // namespace kelmo
