// Pointer input through the stream thread's RFB server and the X11 player,
// over the TCP bridge on Xvfb, seen by an X client:
//  - throughput: a million pointer events (left button held) sent as fast as
//    the connection takes them, then a right press; events a second until
//    the client sees that press, against XTest's own rate from a plain client
//    in the same run;
//  - Stop: the time from Stop to the last event the client sees, under a
//    flood of 100,000 events a second and of ten times that. (An unpaced
//    flood on loopback outruns the thread and ends at the bound on the
//    viewer bytes waiting for it.)
//
//   qrd_input_bench [seconds of each flood]   (default 2)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Ours before Xlib, whose macros clash with our names.
#include "stream/testing/stream_bridge.h"
#include "x11/capture/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kW = 1280, kH = 720;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// A bare 3.8 viewer up to ServerInit: no security, shared.
int connect_viewer(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::uint8_t buf[256];
  const std::string version = "RFB 003.008\n";
  if (!read_exact(fd, buf, 12) || !write_all(fd, reinterpret_cast<const std::uint8_t*>(version.data()), 12)) return -1;
  if (!read_exact(fd, buf, 1) || !read_exact(fd, buf + 1, buf[0])) return -1;
  const std::uint8_t none = 1, shared = 1;
  if (!write_all(fd, &none, 1) || !read_exact(fd, buf, 4) || !write_all(fd, &shared, 1)) return -1;
  if (!read_exact(fd, buf, 24)) return -1;
  const std::size_t name = std::size_t(buf[20]) << 24 | buf[21] << 16 | buf[22] << 8 | buf[23];
  if (name > sizeof buf || !read_exact(fd, buf, name)) return -1;
  return fd;
}

void put_pointer(std::vector<std::uint8_t>& b, std::uint64_t i, std::uint8_t mask) {
  const std::uint16_t x = std::uint16_t(10 + i % 1200), y = std::uint16_t(10 + (i / 1200) % 700);
  b.insert(b.end(), {5, mask, std::uint8_t(x >> 8), std::uint8_t(x), std::uint8_t(y >> 8), std::uint8_t(y)});
}

// Motion and button events seen by a client, with the time of the last one.
struct Watcher {
  explicit Watcher(std::atomic<bool>& stop) : stop_(stop) {
    d = XOpenDisplay(nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask;
    w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d, w);
    XSync(d, False);
    thread = std::thread([this] { run(); });
  }
  ~Watcher() {
    thread.join();
    XCloseDisplay(d);
  }
  void run() {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    while (!stop_) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        const auto now = SteadyClock::now().time_since_epoch().count();
        if (ev.type == MotionNotify) ++moves;
        if (ev.type == ButtonPress && ev.xbutton.button == 3) right_press = now;
        last = now;
      }
      ::poll(&p, 1, 5);
    }
  }
  Display* d;
  Window w;
  std::atomic<bool>& stop_;
  std::atomic<long> moves{0};
  std::atomic<SteadyClock::rep> last{0};
  std::atomic<SteadyClock::rep> right_press{0};
  std::thread thread;
};

// XTest's own rate: a plain client moving the pointer, flushing per event.
double xtest_floor(double seconds) {
  Display* d = XOpenDisplay(nullptr);
  long n = 0;
  const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < until) {
    for (int i = 0; i < 256; ++i, ++n) {
      XTestFakeMotionEvent(d, -1, int(n % kW), int((n / kW) % kH), CurrentTime);
      XFlush(d);
    }
  }
  XSync(d, False);
  XCloseDisplay(d);
  return double(n) / seconds;
}

}  // namespace

SteadyClock::time_point at(SteadyClock::rep r) { return SteadyClock::time_point(SteadyClock::duration(r)); }
double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One viewer connection: its socket and a thread draining what the server sends.
struct Viewer {
  explicit Viewer(std::uint16_t port) : fd(connect_viewer(port)) {
    if (fd < 0) std::fprintf(stderr, "the viewer could not connect\n");
    if (fd >= 0) reader = std::thread([fd = fd] {
        std::uint8_t buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
      });
  }
  ~Viewer() {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    ::close(fd);
  }
  int fd;
  std::thread reader;
};

// Events a second from the first byte sent to the client's sight of the
// right press that follows a million moves with the left button held.
double throughput(qrd::StreamTcpBridge& bridge, Watcher& watcher) {
  constexpr std::uint64_t kEvents = 1'000'000;
  Viewer v(bridge.port());
  if (v.fd < 0) return 0;
  std::vector<std::uint8_t> all;
  for (std::uint64_t i = 0; i < kEvents; ++i) put_pointer(all, i, 1);
  put_pointer(all, kEvents, 1 | 4);
  watcher.right_press = 0;
  const auto start = SteadyClock::now();
  if (!write_all(v.fd, all.data(), all.size())) return 0;
  while (watcher.right_press.load() == 0 && SteadyClock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double secs = ms_between(start, at(watcher.right_press.load())) / 1000;
  bridge.stop_stream();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return secs > 0 ? double(kEvents + 1) / secs : 0;
}

// Floods at `rate` events a second for `seconds`, then stops the stream; the
// milliseconds from Stop to the last event the client sees, and the events sent.
std::pair<double, std::uint64_t> stop_latency(qrd::StreamTcpBridge& bridge, Watcher& watcher, double rate,
                                              double seconds) {
  Viewer v(bridge.port());
  if (v.fd < 0) return {0, 0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread flood([&] {
    std::vector<std::uint8_t> batch;
    const auto start = SteadyClock::now();
    for (std::uint64_t i = 0; !stopping;) {
      std::this_thread::sleep_until(
          start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(double(i) / rate)));
      batch.clear();
      for (int k = 0; k < 100; ++k, ++i) put_pointer(batch, i, 1);
      if (!write_all(v.fd, batch.data(), batch.size())) return;
      sent = i;
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto stop_at = SteadyClock::now();
  bridge.stop_stream();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // anything still on its way shows by now
  stopping = true;
  ::shutdown(v.fd, SHUT_RDWR);
  flood.join();
  return {std::max(0.0, ms_between(stop_at, at(watcher.last.load()))), sent.load()};
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  qrd::test::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const double floor = xtest_floor(1.0);
  auto bridge = qrd::StreamTcpBridge::open({});
  if (!bridge.ok()) {
    std::fprintf(stderr, "%s\n", bridge.error().c_str());
    return 1;
  }
  std::atomic<bool> done{false};
  Watcher watcher(done);

  const double rate = throughput(**bridge, watcher);
  const auto paced = stop_latency(**bridge, watcher, 100000, seconds);
  const auto tenfold = stop_latency(**bridge, watcher, 1000000, seconds);
  done = true;
  // The last stream thread lets go of its display before the server goes.
  bridge->reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::printf("pointer events through RFB server and player: %9.0f /s  (%.2f x the 100,000 /s aim)\n", rate,
              rate / 100000);
  std::printf("XTest floor, plain client, flush per event:    %9.0f /s  (ratio %.2f)\n", floor, rate / floor);
  std::printf("Stop to last event, flood of 100,000 /s:       %9.1f ms  (%llu events sent)\n", paced.first,
              static_cast<unsigned long long>(paced.second));
  std::printf("Stop to last event, flood of 1,000,000 /s:     %9.1f ms  (%llu events sent)\n", tenfold.first,
              static_cast<unsigned long long>(tenfold.second));
  return 0;
}
