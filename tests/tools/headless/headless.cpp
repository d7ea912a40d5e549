// The whole main road without the window shell: builds the Manager, redeems a
// code at a device API, runs the support session, and prints every status as
// one JSON line on standard output. A line "stop" on standard input asks the
// session to stop; the program ends when the request is back at idle.
//
//   qrd_headless ORIGIN CODE [--local] [--data DIR]

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "platform/x11/display_lost.h"
#include "session/redeem.h"
#include "session_task/session_task.h"

using namespace qrd;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ORIGIN CODE [--local] [--data DIR]\n", argv[0]);
    return 2;
  }
  log::init_from_env();
  const std::string origin = argv[1];
  const std::string code = argv[2];
  Flavor flavor = Flavor::Prod;
  std::filesystem::path data = std::filesystem::temp_directory_path() / ("qrd-headless-" + std::to_string(getpid()));
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--local") flavor = Flavor::Local;
    else if (a == "--data" && i + 1 < argc) data = argv[++i];
  }

  std::mutex m;
  std::condition_variable cv;
  bool started = false, back_to_idle = false;
  auto cb = std::make_shared<const StatusCallback>([&](const Status& s) {
    std::string line = status_json(s) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::lock_guard lk(m);
    if (!is_idle(s)) started = true;
    else if (started) back_to_idle = true;
    cv.notify_all();
  });
  Manager manager = Manager::create(ApiClient(flavor, origin), data, cb);
  // As the program: an X server that goes away ends the session, then the process.
  x11::set_display_lost_handler([manager] {
    const Timings t;
    manager.request_stop();
    (void)wait_until_idle(manager, t.exit_wait, t.exit_poll);
  });
  set_session_start([](Manager mgr, RedeemReply reply, std::string model, Receiver<Unit> stop) {
    start_session_task(std::move(mgr), std::move(reply), std::move(model), std::move(stop));
  });

  auto answer = boost::asio::co_spawn(rt::executor(), redeem_command(manager, code), boost::asio::use_future).get();
  std::fprintf(stdout, "{\"redeem\":%s}\n", answer.c_str());
  std::fflush(stdout);
  if (answer != "null") return 1;

  std::thread input([manager] {
    std::string line;
    while (std::getline(std::cin, line))
      if (line == "stop") manager.request_stop();
  });
  input.detach();

  std::unique_lock lk(m);
  cv.wait(lk, [&] { return back_to_idle; });
  return 0;
}
