#include "stream/input/x11/x11_player.h"

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <optional>
#include <vector>

#include "platform/x11/x11_display.h"

namespace qrd {
namespace {

// Time given to clients to take in a remapped spare keycode before it is pressed.
constexpr std::chrono::milliseconds kRemapSettle{30};

using namespace input_flags;

// Keysyms for a virtual key, first found on the keyboard wins.
std::vector<KeySym> keysyms_for(std::uint16_t vk, bool extended) {
  if (vk >= 0x41 && vk <= 0x5A) return {KeySym(XK_a + (vk - 0x41))};
  if (vk >= 0x30 && vk <= 0x39) return {KeySym(XK_0 + (vk - 0x30))};
  if (vk >= 0x70 && vk <= 0x87) return {KeySym(XK_F1 + (vk - 0x70))};
  if (vk >= 0x60 && vk <= 0x69) return {KeySym(XK_KP_0 + (vk - 0x60))};
  switch (vk) {
    case 0x08: return {XK_BackSpace};
    case 0x09: return {XK_Tab};
    case 0x0D: return {extended ? KeySym(XK_KP_Enter) : KeySym(XK_Return)};
    case 0x1B: return {XK_Escape};
    case 0x2E: return {XK_Delete};
    case 0x2D: return {XK_Insert};
    case 0x24: return {XK_Home};
    case 0x23: return {XK_End};
    case 0x21: return {XK_Prior};
    case 0x22: return {XK_Next};
    case 0x25: return {XK_Left};
    case 0x26: return {XK_Up};
    case 0x27: return {XK_Right};
    case 0x28: return {XK_Down};
    case 0x10:
    case 0xA0: return {XK_Shift_L};
    case 0xA1: return {XK_Shift_R};
    case 0xA2: return {XK_Control_L};
    case 0xA3: return {XK_Control_R};
    case 0xA4: return {XK_Alt_L};
    case 0xA5: return {XK_Alt_R, XK_ISO_Level3_Shift};
    case 0x5B: return {XK_Super_L};
    case 0x5C: return {XK_Super_R};
    case 0x14: return {XK_Caps_Lock};
    case 0x90: return {XK_Num_Lock};
    case 0x91: return {XK_Scroll_Lock};
    case 0x2C: return {XK_Print};
    case 0x13: return {XK_Pause};
    case 0x5D: return {XK_Menu};
    case 0x6E: return {XK_KP_Decimal};
    case 0x6B: return {XK_KP_Add};
    case 0x6D: return {XK_KP_Subtract};
    case 0x6A: return {XK_KP_Multiply};
    case 0x6F: return {XK_KP_Divide};
    case 0x20: return {XK_space};
    case 0xDE: return {XK_apostrophe};
    case 0xBC: return {XK_comma};
    case 0xBD: return {XK_minus};
    case 0xBE: return {XK_period};
    case 0xBF: return {XK_slash};
    case 0xBA: return {XK_semicolon};
    case 0xBB: return {XK_equal};
    case 0xDB: return {XK_bracketleft};
    case 0xDC: return {XK_backslash};
    case 0xDD: return {XK_bracketright};
    case 0xC0: return {XK_grave};
    default: return {};
  }
}

KeySym keysym_of_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return KeySym(c);
  return KeySym(0x01000000 + c);
}

// Owned by the injector, on the stream thread; its own display connection.
class X11Player : public InputPlayer {
 public:
  explicit X11Player(x11::DisplayPtr d) : d_(std::move(d)) { find_spares(); }

  ~X11Player() override {
    // Hand the borrowed keycodes back empty.
    for (const auto& s : spares_) {
      if (s.keysym != NoSymbol) set_mapping(s.keycode, NoSymbol);
    }
    XSync(d_.get(), False);
  }

  VirtualScreen virtual_screen() override {
    Window root_ret = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    x11::ErrorTrap trap(d_.get());
    if (!XGetGeometry(d_.get(), DefaultRootWindow(d_.get()), &root_ret, &x, &y, &w, &h, &border, &depth)) return {};
    return VirtualScreen{0, 0, std::int32_t(w), std::int32_t(h)};
  }

  void send_input(std::span<const InputRecord> batch) override {
    x11::ErrorTrap trap(d_.get());  // refused input is dropped, not fatal
    for (const auto& r : batch) {
      if (const auto* k = std::get_if<KeyInput>(&r)) {
        play_key(*k);
      } else {
        play_mouse(std::get<MouseInput>(r));
      }
    }
    XSync(d_.get(), False);
  }

 private:
  struct Spare {
    KeyCode keycode;
    KeySym keysym = NoSymbol;
    std::uint64_t used = 0;
  };

  void find_spares() {
    Display* d = d_.get();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    if (!map) return;
    for (int kc = max; kc >= min && spares_.size() < kSpareKeycodes; --kc) {
      const KeySym* syms = map + std::size_t(kc - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(Spare{KeyCode(kc)});
      }
    }
    XFree(map);
  }

  void set_mapping(KeyCode kc, KeySym ks) {
    KeySym syms[2] = {ks, ks};  // the same with and without Shift
    XChangeKeyboardMapping(d_.get(), kc, 2, syms, 1);
  }

  // A keycode producing ks: the keyboard's own, else a spare one mapped to
  // it. A spare keeps its mapping until it is needed for another keysym, so
  // a client that reads the new mapping late still sees the right symbol.
  std::optional<KeyCode> keycode_for(KeySym ks, bool own_allowed) {
    if (own_allowed) {
      if (KeyCode kc = XKeysymToKeycode(d_.get(), ks); kc != 0) return kc;
    }
    if (spares_.empty()) return std::nullopt;
    ++clock_;
    for (auto& s : spares_) {
      if (s.keysym == ks) {
        s.used = clock_;
        return s.keycode;
      }
    }
    auto lru = std::min_element(spares_.begin(), spares_.end(),
                                [](const Spare& a, const Spare& b) { return a.used < b.used; });
    lru->keysym = ks;
    lru->used = clock_;
    set_mapping(lru->keycode, ks);
    XSync(d_.get(), False);
    // Clients fetch the new mapping only after the MappingNotify reaches them;
    // a key pressed at once can arrive first and read as NoSymbol.
    std::this_thread::sleep_for(kRemapSettle);
    return lru->keycode;
  }

  void play_key(const KeyInput& k) {
    Display* d = d_.get();
    const bool down = (k.flags & kKeyUp) == 0;
    if (k.flags & kUnicode) {
      play_unicode(k.scan, down);
      return;
    }
    std::optional<KeyCode> kc;
    const auto syms = keysyms_for(k.vk, (k.flags & kExtendedKey) != 0);
    for (KeySym ks : syms) {
      if (KeyCode own = XKeysymToKeycode(d, ks); own != 0) {
        kc = own;
        break;
      }
    }
    if (!kc && !syms.empty()) kc = keycode_for(syms.front(), false);
    if (kc) XTestFakeKeyEvent(d, *kc, down ? True : False, CurrentTime);
  }

  // A character arrives as UTF-16 units, each pressed and released; a
  // surrogate pair is played as one character on its second unit.
  void play_unicode(std::uint16_t unit, bool down) {
    Display* d = d_.get();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (down) high_ = unit;
      return;
    }
    if (!down) {
      if (unicode_key_) XTestFakeKeyEvent(d, *unicode_key_, False, CurrentTime);
      unicode_key_.reset();
      return;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return;
      c = 0x10000 + ((char32_t(*high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    high_.reset();
    unicode_key_ = keycode_for(keysym_of_char(c), false);
    if (unicode_key_) XTestFakeKeyEvent(d, *unicode_key_, True, CurrentTime);
  }

  void play_mouse(const MouseInput& m) {
    Display* d = d_.get();
    if (m.flags & kMove) {
      const VirtualScreen vs = virtual_screen();
      XTestFakeMotionEvent(d, -1, from_absolute(m.dx, vs.x, vs.width), from_absolute(m.dy, vs.y, vs.height),
                           CurrentTime);
    }
    auto click = [d](unsigned button, bool down) { XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime); };
    if (m.flags & kLeftDown) click(1, true);
    if (m.flags & kLeftUp) click(1, false);
    if (m.flags & kMiddleDown) click(2, true);
    if (m.flags & kMiddleUp) click(2, false);
    if (m.flags & kRightDown) click(3, true);
    if (m.flags & kRightUp) click(3, false);
    if (m.flags & (kWheel | kHWheel)) {
      // One notch a press and release: 4 up, 5 down, 6 left, 7 right.
      const unsigned button = (m.flags & kWheel) ? (m.mouse_data > 0 ? 4 : 5) : (m.mouse_data > 0 ? 7 : 6);
      if (m.mouse_data != 0) {
        click(button, true);
        click(button, false);
      }
    }
  }

  // Enough that a burst of typed characters does not reuse a keycode before
  // the receiving client has read the earlier events.
  static constexpr std::size_t kSpareKeycodes = 16;

  x11::DisplayPtr d_;
  std::vector<Spare> spares_;
  std::uint64_t clock_ = 0;
  std::optional<std::uint16_t> high_;
  std::optional<KeyCode> unicode_key_;
};

// Without a display input goes nowhere, as refused input does.
class NullPlayer : public InputPlayer {
 public:
  VirtualScreen virtual_screen() override { return {}; }
  void send_input(std::span<const InputRecord>) override {}
};

}  // namespace

std::int32_t from_absolute(std::int32_t n, std::int32_t origin, std::int32_t extent) {
  if (extent <= 1) return origin;
  return origin + std::int32_t(std::int64_t{std::clamp(n, 0, 65535)} * (extent - 1) / 65535);
}

std::unique_ptr<InputPlayer> open_x11_player() {
  auto d = x11::open_display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!d || !XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) {
    return std::make_unique<NullPlayer>();
  }
  return std::make_unique<X11Player>(std::move(d));
}

std::unique_ptr<Injector> open_injector() { return std::make_unique<SendInputInjector>(open_x11_player()); }

}  // namespace qrd
