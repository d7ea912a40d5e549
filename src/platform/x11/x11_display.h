#pragma once
// The process's own X connections and the one X error handler they share.
// Xlib keeps a single error handler and a single I/O error handler per
// process; both are installed here, once, and every layer that talks to the
// X server (capture, input, clipboard) opens its connection through
// open_display() instead of installing handlers of its own. Errors on
// connections opened elsewhere (the window toolkit's) go on to the handler
// that was in place before ours.

#include <X11/Xlib.h>

#include <memory>

namespace qrd::x11 {

// Closes one of our connections; a lost one is only forgotten, since Xlib
// cannot close it safely.
struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display named by $DISPLAY, or null. An X error on it goes to the
// innermost ErrorTrap of the request's connection, or is dropped when no trap
// covers that request; losing the connection never ends the process (see
// connection_lost).
DisplayPtr open_display();

// Whether this connection of ours has failed (the server went away or dropped
// us). Every request on it fails from then on. Any thread may ask.
bool connection_lost(Display* d);

// Collects the X errors of the requests made on one connection from its
// construction on. failed() syncs first, so every request made so far has
// been answered. Traps on one connection nest; the innermost one that covers
// a request gets its error. Lives on the thread that uses the connection.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // True when a request since construction failed, or the connection is lost.
  bool failed();

 private:
  friend int dispatch_error(Display*, XErrorEvent*);
  Display* d_;
  unsigned long first_serial_;
  int errors_ = 0;  // written by the handler under the registry's lock
};

}  // namespace qrd::x11
