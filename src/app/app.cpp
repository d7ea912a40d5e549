#include "app/app.h"

#include "session/redeem.h"
#include "session_task/session_task.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "app/banner.h"
#include "assets/app_config.h"
#include "assets/assets.h"
#include "log/log.h"
#include "platform/x11/display_lost.h"

namespace qrd::app {

namespace {

// The context is built on a thread with a large stack, as the embedded
// table and the shell's scripts are assembled there.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : t;
}

// The web view's data folder: $XDG_DATA_HOME (else ~/.local/share) joined
// with the identifier; the same fallback as the application data folder.
std::filesystem::path web_data_dir() {
  const auto& id = builtin_config().identity;
  auto base = shell::data_dir();
  if (base) return *base / std::string(id.identifier);
  return temp_dir() / std::string(id.package_name) / "webview";
}

void* context_thread(void* out) {
  *static_cast<shell::Context*>(out) = generated_context();
  return nullptr;
}

}  // namespace

std::string main_title() {
  const auto& id = builtin_config().identity;
  return std::string(id.product_name) + " v" + std::string(id.version);
}

shell::Context generated_context() {
  shell::Context ctx;
  ctx.config = &builtin_config();
  ctx.assets = [](std::string_view path) { return assets::serve(path); };
  ctx.bridge_script = shell::bridge_script();
  ctx.data_dir = web_data_dir();
  return ctx;
}

Result<shell::Context, std::string> build_context_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return make_err(std::string("attr"));
  shell::Context ctx;
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(&thread, &attr, context_thread, &ctx) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return make_err(std::string("thread"));
  pthread_join(thread, nullptr);
  return ctx;
}

std::filesystem::path app_data_dir() {
  const auto& id = builtin_config().identity;
  auto base = shell::config_dir();
  if (base) return *base / std::string(id.identifier);
  return temp_dir() / std::string(id.package_name);
}

void emit_status(const shell::App& app, const Status& status) {
  app.emit("status", status_json(status));
  (void)app.run_on_main_thread([app, status] { sync_banner(app, status); });
}

void app_setup(shell::App& app) {
  auto dir = app_data_dir();
  auto callback = std::make_shared<const StatusCallback>([app](const Status& s) { emit_status(app, s); });
  // A successful redeem hands its reply to a new session task.
  set_session_start([](Manager m, RedeemReply reply, std::string model, Receiver<Unit> stop) {
    start_session_task(std::move(m), std::move(reply), std::move(model), std::move(stop));
  });
  Manager manager = Manager::create(build_flavor(), std::move(dir), std::move(callback));
  (void)app.manage(manager);
  // Without its X server the window shell cannot go on: end as an exit does,
  // so that the relay still hears the session's end and the link closes.
  x11::set_display_lost_handler([manager] {
    const Timings t;
    manager.request_stop();
    (void)wait_until_idle(manager, t.exit_wait, t.exit_poll);
  });
  if (auto main = app.get_window("main")) (void)main->set_title(main_title());
}

void app_main() {
  log::init_from_env();
  // Nothing to declare for DPI on X11: GTK reports each monitor's scale.

  shell::Builder builder;
  builder.setup(app_setup).on_window_event(on_window_event).invoke_handler(invoke_handler);

  auto context = build_context_thread();
  if (!context) fatal("unable to create thread with 8MiB stack");

  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while building the Vextora Support app: " + app.error());

  const int code = app->run(on_run_event);
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace qrd::app
