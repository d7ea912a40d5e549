#pragma once
// The program's answer to losing its X server. Kept apart from the Xlib
// wrappers so that callers need not include Xlib (whose macros clash with
// ordinary names).

#include <functional>

namespace qrd::x11 {

// What to do when the X server itself has gone away, so that the program
// cannot go on: called once, from whichever thread saw the loss, to wind the
// program down within a bounded time; when it returns the process ends with
// status 1. Without one the loss of a toolkit connection is left to the
// toolkit's own handler.
void set_display_lost_handler(std::function<void()> handler);

}  // namespace qrd::x11
