// The setup callback, the tray updater and the commands on the real shell layer, with Qt on
// its offscreen platform (no display, no tray host: the tray keeps what it was given).
#include <gtest/gtest.h>

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalSocket>
#include <QTimer>

#include <chrono>
#include <filesystem>

#include "main/app.h"
#include "main/app_context.h"
#include "main/qt_app.h"
#include "main/tray_status.h"
#include "server/server_error.h"
#include "support/qt_events.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using kelmo::testing::run_until;

int argc = 1;
char arg0[] = "setup_test";
char* argv[] = {arg0, nullptr};

const AppContext& context() {
  static const AppContext built = build_app_context(embedded_assets());
  return built;
}

struct TestApp {
  std::shared_ptr<ServerError> error = std::make_shared<ServerError>();
  AppHandle app;

  explicit TestApp(std::uint16_t port) {
    AppBuilder builder;
    builder.plugin_clipboard()
        .manage(error)
        .manage(std::make_shared<ServerPort>(ServerPort{port}))
        .invoke_handler(handle_command);
    app = builder.build(argc, argv, context()).app;
  }
};

QtApp& qt(TestApp& test) { return static_cast<QtApp&>(*test.app); }

HubHandle make_hub() {
  HubState state;
  state.listen_port = 0;  // the relay, when it binds, takes any free port
  state.profiles.push_back({"perfil-uno-0001", "Perfil 1", "2.0.0", false, false, 0, 0, 0});
  state.profiles.push_back({"perfil-dos-0002", "Perfil 2", "2.0.0", false, false, 0, 0, 0});
  return std::make_shared<Hub>(std::move(state));
}

void set_connected(const HubHandle& hub, std::size_t index, bool connected) {
  auto state = hub->lock();
  state->profiles.at(index).connected = connected;
}

TEST(SetupApp, BuildsTheTrayThenTheUpdaterFollowsTheHubAndTheAppIsFreedAfterShutDown) {
  TestApp test(45678);
  HubHandle hub = make_hub();
  qt(test).start_runtime();
  ASSERT_EQ(setup_app(*test.app, hub), std::nullopt);

  // Before the event loop has run, the updater's first change cannot have been applied.
  std::shared_ptr<TrayIcon> tray = test.app->tray_by_id("kelmo");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Kelmo · arrancando…");
  Menu menu = tray->menu();
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].id, "open");
  EXPECT_EQ(menu.items[0].text, "Abrir Kelmo");
  EXPECT_EQ(menu.items[1].id, "quit");
  EXPECT_EQ(menu.items[1].text, "Cerrar Kelmo");

  auto tooltip_is = [&](const char* text) { return run_until([&] { return tray->tooltip() == text; }); };
  EXPECT_TRUE(tooltip_is("Kelmo · ningún perfil conectado"));
  set_connected(hub, 0, true);
  EXPECT_TRUE(tooltip_is("Kelmo · 1 perfil conectado"));
  set_connected(hub, 1, true);
  EXPECT_TRUE(tooltip_is("Kelmo · 2 perfiles conectados"));
  test.error->set("el puerto está ocupado");
  EXPECT_TRUE(tooltip_is("Kelmo · no ha podido arrancar"));

  // The updater's frame is still in the runtime: it must not keep the application alive.
  tray.reset();
  std::weak_ptr<App> weak = test.app;
  qt(test).shut_down();
  test.app.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Commands, AnswerThePortAndTheStoredError) {
  TestApp test(50000);
  CommandReply port = test.app->invoke_command("main", "server_port", json::object());
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(port.value, json(50000));
  CommandReply none = test.app->invoke_command("main", "server_error", nullptr);
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
  test.error->set("Kelmo ya está abierto \"dos\"");
  CommandReply text = test.app->invoke_command("main", "server_error", json::object());
  ASSERT_TRUE(text.ok);
  EXPECT_EQ(text.value, json("Kelmo ya está abierto \"dos\""));
}

TEST(Commands, RejectUnknownNamesAndUngrantedWindows) {
  TestApp test(45678);
  for (const char* name : {"server_ports", "SERVER_PORT", "", "clipboard.read_image"})
    EXPECT_FALSE(test.app->invoke_command("main", name, json::object()).ok) << name;
  EXPECT_FALSE(test.app->invoke_command("other", "clipboard.read_text", json::object()).ok);
  EXPECT_FALSE(test.app->invoke_command("main", "clipboard.write_text", json::object()).ok);

  ASSERT_TRUE(test.app->invoke_command("main", "clipboard.write_text", {{"text", "https://x.es/ñ"}}).ok);
  CommandReply read = test.app->invoke_command("main", "clipboard.read_text", json::object());
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value, json("https://x.es/ñ"));
}

// "Cerrar Kelmo" asks for an exit that the loop makes only after its current pass: a later
// start that reaches the instance from then on is cut off unanswered, and takes its place.
TEST(SingleInstanceApp, AfterCerrarKelmoNoLaterStartIsAnswered) {
  std::string folder = (std::filesystem::temp_directory_path() / "setup-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);  // a folder of mode 0700
  ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  int later_starts = 0;
  AppBuilder builder;
  builder.plugin_single_instance([&](App&, const auto&, const auto&) { ++later_starts; });
  AppBuilder::Built built = builder.build(argc, argv, context());
  ASSERT_NE(built.app, nullptr) << built.error;
  const QString socket = QString::fromStdString(folder + "/" + context().identity.identifier +
                                                "-siw-" + std::to_string(::geteuid()));
  // What a peer that sends a hand-over line reads until the instance closes the connection.
  auto hand_over = [&] {
    QLocalSocket peer;
    peer.connectToServer(socket);
    if (!peer.waitForConnected(5000)) return QByteArray("not connected");
    peer.write(R"({"args":["kelmo"],"cwd":"/"})" "\n");
    QByteArray answer;
    EXPECT_TRUE(run_until([&] {
      answer += peer.readAll();
      return peer.state() == QLocalSocket::UnconnectedState;
    }));
    return answer + peer.readAll();
  };
  EXPECT_EQ(hand_over(), "ok\n");
  EXPECT_EQ(later_starts, 1);
  on_tray_menu_event(*built.app, MENU_QUIT_ID);
  EXPECT_EQ(hand_over(), "");
  EXPECT_EQ(later_starts, 1);
  built.app.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelmo
