// Arbitrary sequences of relay control messages (one JSON text per line)
// through the online handler, as one link would deliver them: the device API
// is the fake service, the screen, the injector and the clipboard are fakes,
// and every viewer path is placed inside a temporary folder. Nothing may crash
// or hang, and every message the agent queues for the relay is one object with
// a string "t", written in the compact form.

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "clipboard/clipboard.h"
#include "clipboard/fake_clipboard.h"
#include "protocol/messages.h"
#include "session_task/relay_handler.h"
#include "stream/capture/fake_capturer.h"
#include "stream/input/fake_injector.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace {

using namespace qrd;
using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

struct World {
  test::FakeService fake;
  test::TempDir dir;
  std::filesystem::path inside = dir.path() / "inside";
  SessionDeps deps;
  std::optional<Manager> manager;
  std::uint64_t runs = 0;

  World() {
    ::setenv("HOME", (inside / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    set_system_clipboard(std::make_shared<FakeClipboard>());
    deps.timings.confirm_deadline = 2s;
    deps.timings.clipboard_poll = 20ms;
    deps.timings.stream_idle_wake = 20ms;
    auto screen = FakeCaptureScript::create({{0, 0, 320, 200}});
    deps.stream.open_capturer = screen->factory();
    auto injected = std::make_shared<SharedLog<InjectedCall>>();
    deps.stream.open_injector = [injected] {
      injected->clear();
      return std::make_unique<FakeInjector>(injected);
    };
    manager.emplace(Manager::create(ApiClient(Flavor::Prod, fake.origin(), deps.timings), dir.path(),
                                    std::make_shared<const StatusCallback>([](const Status&) {})));
    answer_confirm();
  }

  // Every confirm is granted, whatever token the harness holds.
  void answer_confirm() {
    const Json grant = {
        {"admin_name", "Fuzz Admin"},
        {"permissions", {{"clipboard", true}, {"file_transfer", true}, {"file_manage", true}, {"file_max_mb", 1}}},
        {"limits", {{"idle_timeout_sec", 0}, {"max_session_sec", 0}}}};
    fake.control("POST", "/control/api/scenario", {{"endpoint", "confirm"}, {"reply", {{"data", grant}}}});
  }

  // The fake keeps a record of every request: forget them now and then.
  void forget_records() {
    if (++runs % 512 != 0) return;
    fake.control("POST", "/control/reset");
    answer_confirm();
  }

  void confine(Json& m, const char* key) const {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return;
    const std::string v = it->get<std::string>();
    if (!v.empty()) *it = "C:" + inside.string() + "/" + v;
  }
};

World* g_world;

// What the relay receives: every text is a compact JSON object with a string "t".
void check_outgoing(Receiver<LinkCommand>& rx) {
  while (auto cmd = rx.try_recv()) {
    const auto* text = std::get_if<LinkCommand::Text>(&cmd->value);
    if (!text) continue;
    const auto json = parse_json(text->text);
    check(json && json->is_object() && message_type(*json).has_value());
    check(to_wire(*json) == text->text);
  }
}

// The online loop's part for file results and downloads, after each message.
asio::awaitable<void> settle_files(OnlineState& online) {
  for (int i = 0; i < 64 && online.active_session; ++i) {
    FileTransfer& files = online.active_session->files;
    if (files.op) {
      std::optional<Json> result;
      if (co_await online.file_results->second.recv_until(result, Clock::now() + 10s) != RecvStatus::Item)
        co_return;
      if (online.active_session && match_op_result(online.active_session->files, *result))
        co_await send_to_relay(online.command_tx(), *result);
    } else if (wants_pump(files)) {
      for (std::string& text : pump_outgoing_transfer(files))
        (void)co_await online.command_tx().send(LinkCommand::text(std::move(text)));
    } else {
      co_return;
    }
  }
}

asio::awaitable<void> run_input(std::string_view input, bool enabled) {
  World& w = *g_world;
  auto [tx, rx] = make_unbounded<LinkCommand>();
  RelayLink link;
  link.command_tx = std::move(tx);
  OnlineState online(*w.manager, "fuzz-token", std::move(link), enabled, w.deps);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    // The link reader forwards only objects with a string "t".
    auto msg = parse_json(line);
    if (!msg || !message_type(*msg)) continue;
    if (message_type(*msg)->starts_with("file."))
      for (const char* key : {"path", "from", "to"}) w.confine(*msg, key);
    const HandlerResult r = co_await handle_relay_message(std::move(*msg), online);
    co_await settle_files(online);
    check_outgoing(rx);
    if (r == HandlerResult::Ended) break;
  }
  end_active_session(online);
  check_outgoing(rx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_world = new World();
  std::atexit([] { delete g_world; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *g_world;
  std::filesystem::create_directories(w.inside / "home");
  std::filesystem::create_directories(w.inside / "a/b");
  if (std::FILE* f = std::fopen((w.inside / "a/file.txt").c_str(), "w")) {
    std::fputs("some bytes to download", f);
    std::fclose(f);
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  test::run(run_input(input, size % 7 != 0));
  std::error_code ec;
  std::filesystem::remove_all(w.inside, ec);
  w.forget_records();
  return 0;
}
