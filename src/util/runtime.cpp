#include "util/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace qrd::rt {
namespace {

// execution_context::shutdown is protected: it destroys every handler still
// queued or waiting, and with them what they own (coroutine frames, sockets,
// TLS connections), while the context itself stays for late callers.
struct IoContext : asio::io_context {
  void drop_pending() { shutdown(); }
};
struct BlockingPool : asio::thread_pool {
  using asio::thread_pool::thread_pool;
  void drop_pending() { shutdown(); }
};

struct Runtime {
  IoContext io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  BlockingPool blocking{4};
  std::vector<std::thread> threads;

  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }

  // At exit: the threads stop between handlers and are joined, then what the
  // tasks still hold is destroyed, all before the TLS library's own clean-up
  // (registered earlier, so it runs later). Tasks are not waited for.
  void stop() {
    io.stop();
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // exit called from a runtime thread: it cannot join itself
        return;
      }
    }
    for (auto& t : threads) t.join();
    threads.clear();
    blocking.stop();
    blocking.join();
    io.drop_pending();
    blocking.drop_pending();
  }
};

Runtime& runtime() {
  static Runtime* r = [] {
    OPENSSL_init_ssl(0, nullptr);
    auto* made = new Runtime();
    std::atexit([] { runtime().stop(); });
    return made;
  }();
  return *r;
}

}  // namespace

asio::io_context& io() { return runtime().io; }
asio::any_io_executor executor() { return runtime().io.get_executor(); }
asio::thread_pool& blocking_pool() { return runtime().blocking; }

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

void Task::abort() const {
  if (!st_ || st_->done) return;
  asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::all); });
}

asio::awaitable<void> Task::join() const {
  if (!st_) co_return;
  while (!st_->done) co_await st_->ended->wait_until();
}

Task spawn(asio::awaitable<void> a, asio::any_io_executor ex) {
  Task t;
  t.st_ = std::make_shared<Task::State>(ex);
  auto st = t.st_;
  asio::co_spawn(st->strand, std::move(a),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {
                   st->done = true;
                   st->ended->notify();
                 }));
  return t;
}

}  // namespace qrd::rt
