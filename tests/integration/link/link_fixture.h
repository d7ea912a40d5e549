#pragma once
// The link against the fake relay over real TLS on loopback.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/link.h"
#include "log/log.h"
#include "protocol/messages.h"
#include "support/fake_service.h"
#include "support/support.h"

namespace qrd {

inline void PrintTo(const LinkClose& c, std::ostream* os) {
  if (auto* p = c.get<LinkClose::ByPeer>()) *os << "ByPeer{" << p->code << ", \"" << p->reason << "\"}";
  if (c.get<LinkClose::PingTimeout>()) *os << "PingTimeout";
  if (c.get<LinkClose::WriteTimeout>()) *os << "WriteTimeout";
  if (auto* io = c.get<LinkClose::Io>()) *os << "Io(\"" << io->text << "\")";
}

}  // namespace qrd

namespace qrd::test {

using namespace std::chrono_literals;

// Keeps every logged message so tests can look for exact lines.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<LineSink>();
    log::configure("warn", log::ColorMode::Never, sink_);
  }
  void TearDown() override { log::configure("info", log::ColorMode::Never); }

  // Short durations so the link's timers fire within a test; the keep-alive
  // stays long unless a test is about it.
  static Timings fast() {
    Timings t;
    t.welcome_deadline = 5s;
    t.keepalive_interval = 30s;
    t.write_timeout = 5s;
    t.close_write_timeout = 1s;
    t.writer_abort_after = 1s;
    return t;
  }

  // Limits far beyond any wait of a test, so only an end that does not wait
  // for them passes.
  static Timings patient() {
    Timings t = fast();
    t.write_timeout = 60s;
    t.close_write_timeout = 60s;
    t.writer_abort_after = 60s;
    return t;
  }

  // The fake's origin with the WebSocket scheme.
  static std::string wss(const std::string& https_origin) { return "wss" + https_origin.substr(5); }
  std::string url() const { return wss(fake_.origin()) + "/relay"; }

  // on_close "hold": the relay never answers a close frame and keeps TCP open.
  void scenario(const Json& steps, const std::string& pings = "answer", bool wait_hello = true,
                const std::string& on_close = "answer") {
    fake_.control("POST", "/control/relay/scenario",
                  Json{{"scenario", Json{{"steps", steps},
                                         {"pings", pings},
                                         {"wait_hello", wait_hello},
                                         {"on_close", on_close}}}});
  }
  void send(const Json& steps) { fake_.control("POST", "/control/relay/send", Json{{"steps", steps}}); }

  static Json welcome_steps() { return Json::array({Json{{"do", "welcome"}}}); }
  static Json hello() { return build_hello("ticket-1", kQrdVersion, "Test OS (PC)", std::nullopt); }

  // Result has no empty state, which co_spawn needs for its result.
  static asio::awaitable<std::optional<Result<OpenedLink, WelcomeError>>> open_wrapped(std::string u, Timings t) {
    co_return co_await open_link(std::move(u), hello(), Flavor::Prod, t);
  }
  Result<OpenedLink, WelcomeError> open(const Timings& t = fast(), std::string u = "") {
    if (u.empty()) u = url();
    return std::move(*run(open_wrapped(u, t)));
  }

  OpenedLink open_ok(const Timings& t = fast()) {
    auto r = open(t);
    if (!r.ok()) ADD_FAILURE() << "open_link failed: " << r.error().text();
    return std::move(r).value();
  }

  static asio::awaitable<std::optional<LinkEvent>> recv_for(Receiver<LinkEvent>* rx, Clock::duration d) {
    std::optional<LinkEvent> ev;
    (void)co_await rx->recv_until(ev, Clock::now() + d);
    co_return ev;
  }
  static std::optional<LinkEvent> next_event(RelayLink& link, Clock::duration d = 5s) {
    return run(recv_for(&link.event_rx, d));
  }
  static std::optional<LinkClose> next_end(RelayLink& link, Clock::duration d = 5s) {
    auto ev = next_event(link, d);
    if (!ev) return std::nullopt;
    if (auto* end = ev->get<LinkEvent::End>()) return end->close;
    ADD_FAILURE() << "expected the end of the link, got another event";
    return std::nullopt;
  }

  // The recorded frames the agent sent on connection `conn`.
  std::vector<Json> frames(int conn = 1) {
    std::vector<Json> out;
    for (auto& r : fake_.records()) {
      if (r["kind"] == "relay_frame" && r["conn"] == conn) out.push_back(r);
    }
    return out;
  }
  bool disconnected(int conn = 1) {
    for (auto& r : fake_.records()) {
      if (r["kind"] == "relay_disconnect" && r["conn"] == conn) return true;
    }
    return false;
  }

  // Polls until `pred` holds or `limit` passes.
  static bool eventually(const std::function<bool()>& pred, Clock::duration limit = 5s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  FakeService fake_;
  std::shared_ptr<LineSink> sink_;
};

}  // namespace qrd::test
