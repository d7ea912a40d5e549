#include "platform/x11/x11_display.h"

#include "platform/x11/display_lost.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qrd::x11 {
namespace {

// Everything the handlers read, under one lock. The handlers run inside
// Xlib with the connection's own lock held; nothing here calls Xlib while
// holding this lock, so the two cannot deadlock.
struct Registry {
  std::mutex m;
  std::map<Display*, bool> ours;  // our connections and whether each is lost
  std::vector<ErrorTrap*> traps;   // in construction order: innermost last
  XErrorHandler previous = nullptr;
  XIOErrorHandler previous_io = nullptr;
  std::function<void()> lost_handler;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: handlers may run during exit
  return *r;
}

std::atomic<bool> g_ending{false};

// Runs the program's end for a lost server, once; never returns.
[[noreturn]] void end_for_lost_server(std::function<void()> handler) {
  if (!g_ending.exchange(true)) {
    if (handler) handler();
    // Not fflush(nullptr): that waits for the lock of every stream, and a
    // thread blocked reading stdin holds its lock for good.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
  }
  // Another thread is already ending the program.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Whether a new connection to the server can be made. Plain XCB, so that the
// probe itself never reaches the Xlib handlers.
bool server_reachable(const std::string& name) {
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  if (ok) {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    ok = reply != nullptr;
    free(reply);
  }
  xcb_disconnect(c);
  return ok;
}

int dispatch_io_error(Display* d);

}  // namespace

int dispatch_error(Display* d, XErrorEvent* e) {
  // A handler of someone else's that passes errors back to us must not loop.
  thread_local bool inside = false;
  if (inside) return 0;
  XErrorHandler chain = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lk(r.m);
    for (auto it = r.traps.rbegin(); it != r.traps.rend(); ++it) {
      if ((*it)->d_ == d && e->serial >= (*it)->first_serial_) {
        ++(*it)->errors_;
        return 0;
      }
    }
    // Untrapped errors on our connections (a requestor that vanished, a
    // late reply to a request nobody waits for) only fail that request.
    if (r.ours.count(d)) return 0;
    chain = r.previous;
  }
  if (!chain) return 0;
  inside = true;
  const int result = chain(d, e);
  inside = false;
  return result;
}

namespace {

// Returns for our connections, which are marked lost and fail from then on;
// never returns for anyone else's, which expects the process to end.
int dispatch_io_error(Display* d) {
  Registry& r = registry();
  std::function<void()> handler;
  XIOErrorHandler chain = nullptr;
  {
    std::lock_guard lk(r.m);
    if (auto it = r.ours.find(d); it != r.ours.end()) {
      if (!it->second && r.lost_handler) {
        // Our connection alone may have been dropped; the program ends only
        // when the server itself is gone. The probe must not run here, inside Xlib.
        try {
          std::thread([name = std::string(DisplayString(d)), h = r.lost_handler] {
            if (!server_reachable(name)) end_for_lost_server(h);
          }).detach();
        } catch (const std::system_error&) {
          // No thread for the probe: the layers still fail on their own.
        }
      }
      it->second = true;
      return 0;
    }
    handler = r.lost_handler;
    chain = r.previous_io;
  }
  if (handler || !chain) end_for_lost_server(handler);
  chain(d);
  _exit(1);  // an I/O error handler that returns ends the process in Xlib too
}

// Xlib calls this after the I/O error handler; returning keeps the process.
void keep_running(Display*, void*) {}

// Takes Xlib's handlers, remembering what was there; again on every open, in
// case a toolkit set its own after ours.
void install_handlers() {
  Registry& r = registry();
  const XErrorHandler prev = XSetErrorHandler(dispatch_error);
  const XIOErrorHandler prev_io = XSetIOErrorHandler(dispatch_io_error);
  std::lock_guard lk(r.m);
  if (prev != dispatch_error) r.previous = prev;
  if (prev_io != dispatch_io_error) r.previous_io = prev_io;
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  Registry& r = registry();
  {
    std::lock_guard lk(r.m);
    auto it = r.ours.find(d);
    if (it != r.ours.end() && it->second) {
      // Xlib cannot close a connection after its I/O error (XCloseDisplay
      // can wait forever on the connection's lock): it is left as it is.
      r.ours.erase(it);
      return;
    }
  }
  XCloseDisplay(d);
  // Forgotten only after closing: errors and loss met while closing are ours too.
  std::lock_guard lk(r.m);
  r.ours.erase(d);
}

DisplayPtr open_display() {
  install_handlers();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  XSetIOErrorExitHandler(d, keep_running, nullptr);
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.ours[d] = false;
  return DisplayPtr(d);
}

bool connection_lost(Display* d) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.ours.find(d);
  return it != r.ours.end() && it->second;
}

ErrorTrap::ErrorTrap(Display* d) : d_(d), first_serial_(NextRequest(d)) {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.traps.push_back(this);
}

ErrorTrap::~ErrorTrap() {
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.traps.erase(std::find(r.traps.begin(), r.traps.end(), this));
}

bool ErrorTrap::failed() {
  XSync(d_, False);
  Registry& r = registry();
  std::lock_guard lk(r.m);
  auto it = r.ours.find(d_);
  return errors_ != 0 || (it != r.ours.end() && it->second);
}

void set_display_lost_handler(std::function<void()> handler) {
  install_handlers();
  Registry& r = registry();
  std::lock_guard lk(r.m);
  r.lost_handler = std::move(handler);
}

}  // namespace qrd::x11
