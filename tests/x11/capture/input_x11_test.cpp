// gtest before Xlib: Xlib defines None as a macro.
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "stream/capture/layout.h"
#include "stream/input/input_state.h"
#include "xvfb.h"

namespace qrd {
namespace {

// One recorded event, compared as a whole. Key events leave x and y at 0 and button events leave
// ctrl false, so expected values must do the same.
struct Seen {
  int type;             // KeyPress, KeyRelease, ButtonPress, ButtonRelease
  unsigned long code;   // keysym or button
  bool ctrl;            // ControlMask in the state
  int x, y;             // root position of button events
  bool operator==(const Seen&) const = default;
};

// Lets gtest print readable values when a comparison fails. std::hex stays in force on a stream,
// so std::dec is restored before the coordinates.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.type << ", 0x" << std::hex << s.code << std::dec << ", ctrl " << s.ctrl << ", " << s.x
            << "," << s.y << "}";
}

// A focused full-screen window on its own connection, recording what it gets.
class RecordingClient {
 public:
  explicit RecordingClient(Display* d) : d_(d) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    // StructureNotifyMask is there for the MapNotify awaited below; the other masks select the
    // events that take() records.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    const int s = DefaultScreen(d);
    w_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, unsigned(DisplayWidth(d, s)), unsigned(DisplayHeight(d, s)), 0,
                       CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d, w_);
    XEvent ev;
    // Focus can be set only on a viewable window, otherwise the server answers BadMatch, so the
    // mapping must be complete first.
    do XNextEvent(d, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(d, w_, RevertToParent, CurrentTime);
    // Makes the server process the focus change before the constructor returns; keys injected
    // earlier could miss this window.
    XSync(d, False);
  }

  // Reads events until `count` are recorded (or two seconds have passed),
  // then for a short while more, so that extra events show.
  std::vector<Seen> take(std::size_t count) {
    std::vector<Seen> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool settling = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Once enough events are in, the deadline becomes 150 ms from now. The flag makes this
      // happen once, so the wait can't be extended again and again.
      if (!settling && out.size() >= count) {
        settling = true;
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
      }
      // The round trip brings in events the server has already sent; False keeps them in the
      // queue.
      XSync(d_, False);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        // Keysyms may be assigned to keycodes while the test runs. Xlib caches the mapping, so it
        // is refreshed in queue order, before the key events that follow are looked up.
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
          KeySym ks = NoSymbol;
          char text[8];
          // Applies the modifiers in the event's state, so a key pressed with Shift is recorded as
          // '@' and not as its unshifted symbol. The text itself is not used.
          XLookupString(&ev.xkey, text, sizeof text, &ks, nullptr);
          // X reports the modifier state from just before the event: pressing Control shows ctrl
          // false, and releasing it shows true.
          out.push_back({ev.type, ks, (ev.xkey.state & ControlMask) != 0, 0, 0});
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          out.push_back({ev.type, ev.xbutton.button, false, ev.xbutton.x_root, ev.xbutton.y_root});
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
  }

  // The pointer's root position once it is `want`, or where it is after two
  // seconds: the player flushes its requests without waiting for them.
  std::pair<int, int> pointer(std::pair<int, int> want) {
    std::pair<int, int> at;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      Window root, child;
      int wx = 0, wy = 0;
      unsigned mask = 0;
      XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &at.first, &at.second, &wx, &wy, &mask);
      // Leaves as soon as the position matches; after a timeout the last position is returned, so
      // the caller's comparison shows where the pointer really was.
      if (at == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return at;
  }

 private:
  Display* d_;
  Window w_;
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }
  // Declaration order matters: the server must exist and DISPLAY must be set before the window is
  // made, and the injector is opened last. Destruction runs the other way, so the server goes
  // last.
  test::Xvfb xvfb_{1920, 1080};
  RecordingClient client_{xvfb_.display()};
  InputState state_{open_injector()};
};

TEST_F(X11InputTest, KeysTextAndShortcutsReachTheClient) {
  // Each pair is a keysym and whether it goes down. U+1F600 and '@' get no release here, yet one
  // is expected below.
  const std::pair<std::uint32_t, bool> events[] = {
      {XK_Control_L, true}, {'c', true}, {'c', false}, {XK_Control_L, false},  // Ctrl+C
      {'a', true}, {'a', false},                                               // text
      {0x0CF9, true}, {0x0CF9, false},                                         // Hebrew shin
      {0x0101F600, true},                                                      // outside the BMP
      {'@', true},  // Shift on the US layout: pressed around the key
      {XK_Return, true}, {XK_Return, false},
      {XK_F5, true}, {XK_F5, false},
  };
  for (auto [ks, down] : events) key_event(state_, ks, down);
  const int P = KeyPress, R = KeyRelease;
  // 14 calls give 18 events: the added ones are the releases of U+1F600 and '@', and a Shift press
  // and release around '@'. The legacy keysym 0x0CF9 is seen in its Unicode form, 0x10005E9.
  const std::vector<Seen> want{
      {P, XK_Control_L, false, 0, 0}, {P, 'c', true, 0, 0},      {R, 'c', true, 0, 0},
      {R, XK_Control_L, true, 0, 0},  {P, 'a', false, 0, 0},     {R, 'a', false, 0, 0},
      {P, 0x10005E9, false, 0, 0},    {R, 0x10005E9, false, 0, 0}, {P, 0x101F600, false, 0, 0},
      {R, 0x101F600, false, 0, 0},    {P, XK_Shift_L, false, 0, 0}, {P, '@', false, 0, 0},
      {R, '@', false, 0, 0},          {R, XK_Shift_L, false, 0, 0},
      {P, XK_Return, false, 0, 0},    {R, XK_Return, false, 0, 0}, {P, XK_F5, false, 0, 0},
      {R, XK_F5, false, 0, 0},
  };
  EXPECT_EQ(client_.take(want.size()), want);
}

TEST_F(X11InputTest, PointerLandsOnTheMappedPixelAndClicks) {
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  const auto layout = *compute_layout(one, 1280);
  pointer_event(state_, layout, 100, 200, 0);
  // The centre of the output pixel is mapped: 100.5 × 1.5 = 150.75 and 200.5 × 1.5 = 300.75, and
  // the fractions are dropped.
  EXPECT_EQ(client_.pointer({150, 300}), (std::pair{150, 300}));  // (100.5, 200.5) × 1.5

  pointer_event(state_, layout, 100, 200, 1);
  // Clears the button and moves in one call. The release is expected at (1919, 1079), so the
  // motion must be sent before the button change.
  pointer_event(state_, layout, 1279, 719, 0);
  // Bit n of the mask stands for button n + 1: 4 is button 3, 8 is button 4 and 0x20 is button 6.
  pointer_event(state_, layout, 1279, 719, 4);
  pointer_event(state_, layout, 1279, 719, 0);
  pointer_event(state_, layout, 1279, 719, 8);
  pointer_event(state_, layout, 1279, 719, 0x20);
  const int P = ButtonPress, R = ButtonRelease;
  // The final release of button 6 has no call that clears its bit: a scroll button is pressed and
  // let go as one click.
  const std::vector<Seen> want{
      {P, 1, false, 150, 300},   {R, 1, false, 1919, 1079}, {P, 3, false, 1919, 1079}, {R, 3, false, 1919, 1079},
      {P, 4, false, 1919, 1079}, {R, 4, false, 1919, 1079}, {P, 6, false, 1919, 1079}, {R, 6, false, 1919, 1079},
  };
  EXPECT_EQ(client_.take(want.size()), want);
}

TEST_F(X11InputTest, PointerBetweenMonitorsLandsOnTheNearest) {
  xvfb_.set_monitors({{0, 0, 1280, 1080}, {1280, 0, 640, 480}});
  const std::vector<MonitorRect> two{{0, 0, 1280, 1080}, {1280, 0, 640, 480}};
  // The layout is computed from this list and not from the server, so it must repeat the
  // rectangles given to set_monitors. At limit 1920 the scale is 1.
  const auto layout = *compute_layout(two, 1920);
  pointer_event(state_, layout, 1500, 500, 0);  // just below the second monitor
  // Row 500 is 21 pixels below the second monitor's last row, 479, but column 1500 is 221 pixels
  // right of the first monitor's last column, so the second is nearer.
  EXPECT_EQ(client_.pointer({1500, 479}), (std::pair{1500, 479}));
}

TEST_F(X11InputTest, ReleaseAllLetsGoOfKeysAndButtons) {
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  const auto layout = *compute_layout(one, 1280);
  key_event(state_, XK_Shift_L, true);
  pointer_event(state_, layout, 10, 10, 1);
  // Shift and button 1 are still held here, so their two presses are followed by two releases that
  // no key or pointer call asked for.
  release_all(state_, &layout);
  const auto seen = client_.take(4);
  // Must stop the test on a mismatch, because the lines below index elements 2 and 3.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], (Seen{KeyRelease, XK_Shift_L, false, 0, 0}));
  // The button is released at the middle of the layout and not where it was pressed: output pixel
  // (640, 360) maps to 640.5 × 1.5 = 960 and 360.5 × 1.5 = 540.
  EXPECT_EQ(seen[3], (Seen{ButtonRelease, 1, false, 960, 540}));
}

}  // namespace
}  // namespace qrd
