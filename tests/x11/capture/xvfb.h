#pragma once
// An Xvfb server for one test process, with helpers that shape its monitors
// and screen content through a connection of the test's own.

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qrd::test {

class Xvfb {
 public:
  struct Options {
    int depth = 24;
    // In an IPC namespace of its own the server cannot attach our shared
    // memory, as in a container or on a remote display.
    bool own_ipc = false;
  };
  // Starts Xvfb on a free display (-displayfd) and points $DISPLAY at it.
  Xvfb(int width, int height) : Xvfb(width, height, Options{}) {}
  Xvfb(int width, int height, Options options);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Replaces the output's monitor with these; they live as long as this
  // connection (the server drops a client's monitors with the client).
  void set_monitors(const std::vector<std::array<int, 4>>& rects);

  // Draws an image over the whole root window: pixel(x, y) gives 0xRRGGBB,
  // each channel cut to the bits the server's visual has.
  void paint(const std::function<std::uint32_t(int, int)>& pixel);
  void warp_pointer(int x, int y);
  // Ends the server at once, as a crash would; the test's own connection goes first.
  void kill_server();

 private:
  pid_t pid_ = -1;
  Display* display_ = nullptr;
  int width_, height_;
  std::vector<std::string> monitor_names_;
};

}  // namespace qrd::test
