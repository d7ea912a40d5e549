/*
 * Runs a private Xvfb process and drives it over one Xlib connection. The constructor forks the
 * server, waits for it to report its display number through a pipe, then exports DISPLAY and
 * connects; if a step fails, the connection stays null and ok() is false. The helpers that change
 * monitors, screen content or pointer use that connection and end with XSync, so their effect is
 * in place before other clients look. Both ways of ending the server close the connection before
 * the process is signalled.
 */
#include "xvfb.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace qrd::test {

Xvfb::Xvfb(int width, int height, Options options) : width_(width), height_(height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(options.depth);
  // The write end has no close-on-exec flag, so it stays open in the server under this same
  // number.
  const std::string fd = std::to_string(fds[1]);
  // unshare execs the server in place, so the child's pid stays the server's.
  std::vector<const char*> argv;
  if (options.own_ipc) argv = {"unshare", "--ipc"};
  for (const char* a : {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-br",
                        "+extension", "RANDR", "-noreset"}) {
    argv.push_back(a);
  }
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only when exec fails. _exit skips the parent's exit handlers and buffered output,
    // which the fork copied.
    _exit(127);
  }
  // The parent must drop its write end, or the read below would never see end of file if the child
  // dies without writing a number.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return;
  const std::string name = ":" + number;
  setenv("DISPLAY", name.c_str(), 1);
  display_ = XOpenDisplay(name.c_str());
}

Xvfb::~Xvfb() {
  // Closing comes first because Xlib by default ends the whole process on an I/O error from a lost
  // connection.
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void Xvfb::set_monitors(const std::vector<std::array<int, 4>>& rects) {
  Display* d = display_;
  const Window root = DefaultRootWindow(d);
  // Switching the output off removes its monitor; the root window keeps its size.
  if (XRRScreenResources* res = XRRGetScreenResources(d, root)) {
    for (int i = 0; i < res->ncrtc; ++i) {
      // No mode and no outputs disables the CRTC.
      XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    }
    XRRFreeScreenResources(res);
  }
  for (const auto& name : monitor_names_) XRRDeleteMonitor(d, root, XInternAtom(d, name.c_str(), False));
  // Numbering starts again at 0, which is possible because the old names were deleted just above.
  monitor_names_.clear();
  for (const auto& r : rects) {
    const std::string name = "qrd-test-" + std::to_string(monitor_names_.size());
    // Zero outputs: the monitor is only a named rectangle, not tied to an output.
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, name.c_str(), False);
    m->x = r[0];
    m->y = r[1];
    m->width = r[2];
    m->height = r[3];
    m->mwidth = r[2] / 4;
    m->mheight = r[3] / 4;
    XRRSetMonitor(d, root, m);
    XFree(m);
    monitor_names_.push_back(name);
  }
  XSync(d, False);
}

void Xvfb::paint(const std::function<std::uint32_t(int, int)>& pixel) {
  Display* d = display_;
  const int screen = DefaultScreen(d);
  // Allocated with malloc because XDestroyImage frees the pixel data along with the image.
  auto* data = static_cast<char*>(std::malloc(std::size_t(width_) * height_ * 4));
  Visual* v = DefaultVisual(d, screen);
  XImage* img = XCreateImage(d, v, unsigned(DefaultDepth(d, screen)), ZPixmap, 0, data, unsigned(width_),
                             unsigned(height_), 32, 0);
  // An 8-bit value into a channel mask: the top bits when narrower, the
  // low bits repeated when wider, so 255 is always full scale.
  auto place = [](std::uint32_t v8, unsigned long mask) {
    const int shift = __builtin_ctzl(mask);
    const int bits = __builtin_popcountl(mask);
    // With the 5-bit mask 0xF800, 200 becomes 25 and is placed as 0xC800; with 10 bits, 255
    // becomes 1020 | 3 = 1023.
    const std::uint32_t v = bits <= 8 ? v8 >> (8 - bits) : (v8 << (bits - 8)) | (v8 >> (16 - bits));
    return (static_cast<unsigned long>(v) << shift) & mask;
  };
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      const std::uint32_t p = pixel(x, y);
      XPutPixel(img, x, y, place(p >> 16 & 0xff, v->red_mask) | place(p >> 8 & 0xff, v->green_mask) |
                               place(p & 0xff, v->blue_mask));
    }
  }
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, 0, 0, unsigned(width_), unsigned(height_));
  XFreeGC(d, gc);
  XDestroyImage(img);
  XSync(d, False);
}

void Xvfb::kill_server() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Waiting reaps the child, so the server is gone when this returns. Clearing display_ and pid_
    // then leaves the destructor nothing to do.
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void Xvfb::warp_pointer(int x, int y) {
  XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
  XSync(display_, False);
}

}  // namespace qrd::test
