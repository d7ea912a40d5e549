// Side by side on one machine in one run: our stream thread served through
// the project's TCP bridge, TigerVNC's Xvnc and TigerVNC's x0vncserver, each
// showing the same 1920 × 1080 picture to the same libvncclient viewer
// (qrd_e2e_viewer, Tight at quality level 5). Rounds are interleaved, the
// order turning from round to round. Prints, as ratios to the best peer:
//   - the viewer's first full frame after its request;
//   - CPU with a viewer connected: an idle screen, one 64 × 64 tile changing
//     at 30 fps, the whole screen changing at 30 fps.
// CPU is the server's own plus, for the two that read the screen from an X
// server (ours and x0vncserver), that X server's: reading the screen costs
// there. Xvnc is its own X server. Every X server draws the same changes.
//
//   qrd_e2e_bench [--rounds N] [--seconds S]
//
// Not a test: it prints and never judges. Needs Xvfb, Xvnc and X0tigervnc.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/testing/stream_bridge.h"
#include "unit/rfb/update_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080;
constexpr int kFps = 30;
constexpr int kQualityLevel = 5;
constexpr int kFirstFrameTries = 3;
// Where the changing tile sits: on the tile grid, inside the picture's busy part.
constexpr int kTileX = 1024, kTileY = 512, kTile = 64;

// ---- processes ---------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, or -1
  int out = -1;  // its standard output, or -1
};

// Starts argv; with `pipes`, its standard input and output are ours to use;
// otherwise both are /dev/null, like its standard error. keep_fd stays open.
Child spawn(const std::vector<std::string>& argv, bool pipes, const std::vector<std::string>& env = {},
            int keep_fd = -1) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipes && (pipe(in) != 0 || pipe(out) != 0)) return {};
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(pipes ? in[0] : null, 0);
    dup2(pipes ? out[1] : null, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep_fd) close(fd);
    }
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pipes) {
    close(in[0]);
    close(out[1]);
    c.in = in[1];
    c.out = out[0];
  }
  return c;
}

void finish(Child& c) {
  if (c.in >= 0) close(c.in);
  if (c.pid > 0) {
    // A viewer or our server ends at the end of its input; others are told.
    const auto deadline = Clock::now() + 2s;
    while (waitpid(c.pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(c.pid, SIGTERM);
        waitpid(c.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  if (c.out >= 0) close(c.out);
  c = {};
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1) {
    if (ch == '\n') return line;
    line += ch;
  }
  return std::nullopt;
}

// Nanoseconds of CPU that every thread of pid has run so far.
double cpu_ns(pid_t pid) {
  double total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool port_open(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool wait_port(std::uint16_t port) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// An X server started with -displayfd; the display name once it is ready.
std::optional<std::string> start_x(std::vector<std::string> argv, Child& child) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  child = spawn(argv, false, {}, fds[1]);
  close(fds[1]);
  auto number = read_line(fds[0]);
  close(fds[0]);
  if (!number || number->empty()) return std::nullopt;
  return ":" + *number;
}

// ---- the picture and its changes ---------------------------------------------------------------

Pixmap pixmap_of(Display* d, const qrd::Frame& f) {
  const int screen = DefaultScreen(d);
  const Window root = DefaultRootWindow(d);
  Pixmap p = XCreatePixmap(d, root, f.width, f.height, 24);
  std::vector<std::uint8_t> copy = f.pixels;
  XImage* img = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(copy.data()),
                             f.width, f.height, 32, 0);
  GC gc = XCreateGC(d, p, 0, nullptr);
  XPutImage(d, p, gc, img, 0, 0, 0, 0, f.width, f.height);
  XFreeGC(d, gc);
  img->data = nullptr;
  XDestroyImage(img);
  return p;
}

// One X server's picture, and the changes drawn on it at 30 fps.
class Screen {
 public:
  explicit Screen(const std::string& name) : d_(XOpenDisplay(name.c_str())) {
    if (!d_) return;
    gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    pictures_[0] = pixmap_of(d_, qrd::test::desktop_frame(kW, kH, 1));
    pictures_[1] = pixmap_of(d_, qrd::test::desktop_frame(kW, kH, 2));
    tiles_[0] = pixmap_of(d_, qrd::test::noise_frame(kTile, kTile, 1));
    tiles_[1] = pixmap_of(d_, qrd::test::noise_frame(kTile, kTile, 2));
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, 40, 40);
    restore();
  }
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  enum class Change { Still, Tile, Full };

  // Draws `what` at 30 fps until stop().
  void start(Change what) {
    if (what == Change::Still) return;
    stop_ = false;
    drawer_ = std::thread([this, what] {
      auto next = Clock::now();
      for (int i = 1; !stop_; ++i) {
        if (what == Change::Tile) {
          XCopyArea(d_, tiles_[i % 2], DefaultRootWindow(d_), gc_, 0, 0, kTile, kTile, kTileX, kTileY);
        } else {
          XCopyArea(d_, pictures_[i % 2], DefaultRootWindow(d_), gc_, 0, 0, kW, kH, 0, 0);
        }
        XSync(d_, False);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    if (!drawer_.joinable()) return;
    stop_ = true;
    drawer_.join();
    restore();
  }

 private:
  void restore() {
    XCopyArea(d_, pictures_[0], DefaultRootWindow(d_), gc_, 0, 0, kW, kH, 0, 0);
    XSync(d_, False);
  }

  Display* d_;
  GC gc_{};
  std::array<Pixmap, 2> pictures_{}, tiles_{};
  std::atomic<bool> stop_{false};
  std::thread drawer_;
};

// ---- servers -----------------------------------------------------------------------------------

struct Server {
  std::string name;
  std::string display;
  std::uint16_t port = 0;
  Child x;       // the X server it reads, or itself for Xvnc
  Child server;  // the VNC server; for Xvnc the same process as x
  bool own_x = false;
  std::unique_ptr<Screen> screen;

  double cpu() const { return cpu_ns(x.pid) + (own_x ? 0 : cpu_ns(server.pid)); }
};

struct Figures {
  std::vector<double> first_ms;
  std::array<std::vector<double>, 3> cpu_pct, fps;  // idle, tile, full
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

std::string viewer_path() {
  const std::string self = self_path();
  return self.substr(0, self.rfind('/') + 1) + "qrd_e2e_viewer";
}

struct Viewer {
  Child proc;
  double first_ms = -1;

  bool open(std::uint16_t port) {
    proc = spawn({viewer_path(), std::to_string(port)}, true);
    const auto line = read_line(proc.out);
    if (!line || line->rfind("first ", 0) != 0) return false;
    first_ms = std::atof(line->c_str() + 6);
    return true;
  }
  long count() {
    if (write(proc.in, "count\n", 6) != 6) return -1;
    const auto line = read_line(proc.out);
    return line ? std::atol(line->c_str()) : -1;
  }
  ~Viewer() { finish(proc); }
};

bool measure(Server& s, Figures& fig, double seconds) {
  for (int i = 0; i < kFirstFrameTries; ++i) {
    Viewer v;
    if (!v.open(s.port)) return false;
    fig.first_ms.push_back(v.first_ms);
  }
  Viewer v;
  if (!v.open(s.port)) return false;
  std::this_thread::sleep_for(500ms);
  const std::array changes{Screen::Change::Still, Screen::Change::Tile, Screen::Change::Full};
  for (std::size_t k = 0; k < changes.size(); ++k) {
    s.screen->start(changes[k]);
    std::this_thread::sleep_for(300ms);
    const double cpu0 = s.cpu();
    const long n0 = v.count();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu1 = s.cpu();
    const long n1 = v.count();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    s.screen->stop();
    if (n0 < 0 || n1 < 0) return false;
    fig.cpu_pct[k].push_back((cpu1 - cpu0) / 1e9 / wall * 100);
    fig.fps[k].push_back(double(n1 - n0) / wall);
  }
  return true;
}

// ---- our side: the stream thread behind the TCP bridge, in its own process ---------------------

int serve() {
  qrd::StreamTcpBridge::Options options;
  options.settings = qrd::CaptureSettings{kFps, kW, kQualityLevel, false};
  auto bridge = qrd::StreamTcpBridge::open(options);
  if (!bridge.ok()) {
    std::printf("fail %s\n", bridge.error().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned((*bridge)->port()));
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

// An Xvfb of its own for a server that reads the screen, the picture drawn.
bool start_xvfb(Server& s) {
  const auto display = start_x({"Xvfb", "-screen", "0", std::to_string(kW) + "x" + std::to_string(kH) + "x24",
                                "-nolisten", "tcp", "-br", "-noreset"},
                               s.x);
  if (!display) return false;
  s.display = *display;
  s.screen = std::make_unique<Screen>(s.display);
  return s.screen->ok();
}

bool start_ours(Server& s) {
  s.name = "ours";
  if (!start_xvfb(s)) return false;
  s.server = spawn({self_path(), "--serve"}, true, {"DISPLAY=" + s.display});
  const auto port = read_line(s.server.out);
  if (!port || port->rfind("fail", 0) == 0) return false;
  s.port = static_cast<std::uint16_t>(std::atoi(port->c_str()));
  return true;
}

bool start_xvnc(Server& s) {
  s.name = "Xvnc";
  s.own_x = true;
  s.port = free_port();
  const auto display =
      start_x({"Xvnc", "-geometry", std::to_string(kW) + "x" + std::to_string(kH), "-depth", "24", "-rfbport",
               std::to_string(s.port), "-localhost", "-SecurityTypes", "None", "-nolisten", "tcp", "-FrameRate",
               std::to_string(kFps), "-AlwaysShared", "-noreset"},
              s.x);
  if (!display) return false;
  s.display = *display;
  s.server = s.x;
  s.screen = std::make_unique<Screen>(s.display);
  return s.screen->ok() && wait_port(s.port);
}

bool start_x0(Server& s) {
  s.name = "x0vncserver";
  if (!start_xvfb(s)) return false;
  s.port = free_port();
  s.server = spawn({"X0tigervnc", "-display", s.display, "-rfbport", std::to_string(s.port), "-localhost",
                    "-SecurityTypes", "None", "-FrameRate", std::to_string(kFps), "-AlwaysShared"},
                   false);
  return wait_port(s.port);
}

void stop(Server& s) {
  s.screen.reset();
  if (!s.own_x) finish(s.server);
  if (s.x.pid > 0) {
    kill(s.x.pid, SIGTERM);
    waitpid(s.x.pid, nullptr, 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--serve") == 0) return serve();
  int rounds = 2;
  double seconds = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(0.5, std::atof(argv[i + 1]));
  }
  signal(SIGPIPE, SIG_IGN);

  std::array<Server, 3> servers;
  const bool started = start_ours(servers[0]) && start_xvnc(servers[1]) && start_x0(servers[2]);
  if (!started) {
    std::fprintf(stderr, "e2e: a server did not start (Xvfb, Xvnc and X0tigervnc are needed)\n");
    for (auto& s : servers) stop(s);
    return 1;
  }
  std::array<Figures, 3> figures;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    for (std::size_t i = 0; i < servers.size() && ok; ++i) {
      const std::size_t k = (i + std::size_t(r)) % servers.size();
      ok = measure(servers[k], figures[k], seconds);
      if (!ok) std::fprintf(stderr, "e2e: the viewer lost %s\n", servers[k].name.c_str());
    }
  }
  for (auto& s : servers) stop(s);
  if (!ok) return 1;

  std::printf("e2e %dx%d, Tight quality level %d, %d fps, %d rounds of %.1f s (medians)\n", kW, kH, kQualityLevel,
              kFps, rounds, seconds);
  std::printf("%-12s %14s %12s %22s %25s\n", "server", "first frame", "idle CPU", "one tile CPU (upd/s)",
              "full change CPU (upd/s)");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Figures& f = figures[i];
    std::printf("%-12s %11.1f ms %10.2f %% %13.2f %% (%4.1f) %16.2f %% (%4.1f)\n", servers[i].name.c_str(),
                median(f.first_ms), median(f.cpu_pct[0]), median(f.cpu_pct[1]), median(f.fps[1]),
                median(f.cpu_pct[2]), median(f.fps[2]));
  }
  // Ratios of ours to the better of the two peers in each measure. CPU below
  // 0.1 % of a core is under what a few seconds can tell apart.
  auto ratio = [&](auto get, const char* what, double floor) {
    const double a = get(figures[1]), b = get(figures[2]);
    const std::size_t best = a <= b ? 1 : 2;
    const double peer = std::min(a, b);
    if (peer < floor) {
      std::printf("  %-18s   n/a   %s at %.2f, ours %.2f\n", what, servers[best].name.c_str(), peer,
                  get(figures[0]));
    } else {
      std::printf("  %-18s %6.2f x %s\n", what, get(figures[0]) / peer, servers[best].name.c_str());
    }
  };
  std::printf("ours as a ratio to the best peer:\n");
  ratio([](const Figures& f) { return median(f.first_ms); }, "first frame", 0.0);
  ratio([](const Figures& f) { return median(f.cpu_pct[0]); }, "idle CPU", 0.1);
  ratio([](const Figures& f) { return median(f.cpu_pct[1]); }, "one tile CPU", 0.1);
  ratio([](const Figures& f) { return median(f.cpu_pct[2]); }, "full change CPU", 0.1);
  return 0;
}
