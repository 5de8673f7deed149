// Kelmo's desktop program: the quit signals, the configuration, the profiles and the hub, the
// registrations with the shell, the generated configuration on its own thread, then the event
// loop.
#include <pthread.h>

#include <cstring>
#include <iostream>
#include <optional>

#include "main/app.h"
#include "main/app_context.h"
#include "main/assets.h"
#include "main/quit_signals.h"
#include "server/server_error.h"
#include "server/startup.h"

namespace {

constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;
constexpr int EXIT_STARTUP_FAILED = 101;

struct ContextJob {
  std::optional<kelmo::AppContext> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = kelmo::build_app_context(kelmo::embedded_assets());
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// Builds the generated configuration on a thread with an 8 MiB stack and waits for it.
std::optional<kelmo::AppContext> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
    std::exit(EXIT_STARTUP_FAILED);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "failed to build the generated configuration\n";
    std::exit(EXIT_STARTUP_FAILED);
  }
  return job.context;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelmo;
  // Before any start-up work, so that a signal to end at any moment still ends it in order.
  install_quit_signals();
  raise_descriptor_limit();

  const StartupConfig config = read_startup_config();
  HubHandle hub = build_hub(config);

  AppBuilder builder;
  builder.plugin_single_instance(on_second_instance)
      .plugin_clipboard()
      .manage(std::make_shared<ServerError>())
      .manage(std::make_shared<ServerPort>(ServerPort{config.port}))
      .invoke_handler(handle_command)
      .setup([hub = std::move(hub)](App& app) mutable { return setup_app(app, std::move(hub)); })
      .on_window_event(on_window_event);

  static std::optional<AppContext> context = build_context_on_thread();

  AppBuilder::Built built = builder.build(argc, argv, *context);
  if (built.handed_over || built.quit) return 0;
  if (!built.app) {
    std::cerr << "no se pudo abrir Kelmo: " << built.error << "\n";
    return EXIT_STARTUP_FAILED;
  }
  return built.app->run();
}
