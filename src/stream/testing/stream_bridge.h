#pragma once
// Serves the stream thread to ordinary RFB viewers on a loopback TCP port, in
// place of the relay: each accepted connection gets a fresh stream thread, the
// viewer's bytes go to it as ViewerBytes and its link queue is written to the
// socket (binary messages as RFB bytes; control messages are kept for
// inspection). One viewer at a time. For tests and the headless harness.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream/stream.h"

namespace qrd {

class StreamTcpBridge {
 public:
  struct Options {
    CaptureSettings settings = DEFAULT_CAPTURE;
    // The platform of each stream thread; empty: the desktop's own.
    std::function<StreamDeps()> deps;
  };

  // Listens on 127.0.0.1 at a free port; the error text when that fails.
  static Result<std::unique_ptr<StreamTcpBridge>, std::string> open(Options options);

  // Stops accepting, hangs up on the viewer and stops its stream thread.
  ~StreamTcpBridge();
  StreamTcpBridge(const StreamTcpBridge&) = delete;
  StreamTcpBridge& operator=(const StreamTcpBridge&) = delete;

  std::uint16_t port() const { return port_; }
  // The control messages ("capture.state") the stream threads sent, in order.
  std::vector<std::string> texts() const;
  // The end bytes of the stream threads that ended by themselves.
  std::vector<StreamEnd> ends() const;
  // Viewer connections served so far (finished or running).
  int connections() const { return connections_.load(); }
  // Sends Stop to the running stream thread, as the session does when it
  // ends, while the viewer stays connected; false when none runs.
  bool stop_stream();

 private:
  StreamTcpBridge(Options options, int listener, std::uint16_t port);
  void accept_loop();
  void serve(int fd);
  void write_loop(Receiver<LinkCommand>& link, int fd);

  Options options_;
  int listener_;
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> viewer_fd_{-1};
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<StreamEnd> ends_;
  StreamHandle* running_ = nullptr;  // under mu_
  std::thread acceptor_;
};

}  // namespace qrd
