#include "stream/input/x11/x11_player.h"

// Before Xlib, whose macros (None, Always) clash with its names.
#include "log/log.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/x11/x11_display.h"

namespace qrd {
namespace {

using namespace input_flags;

// Batches played between two round trips. Between them requests are only
// flushed, so a fast viewer is not held to one round trip per event, while
// the server never has more than this many batches of ours still to play: a
// Stop is followed by little input already on its way.
constexpr unsigned kBatchesPerSync = 32;

// The least time a spare keycode keeps a character after its last press
// before it is given another: a client looks a press up when it reads it, so
// a remap right behind the press could change what that press reads as. Kept
// under the time in which a Stop must end input, as the wait holds the thread.
constexpr std::chrono::milliseconds kSpareReuseAge{80};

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

bool is_keypad_digit(std::uint16_t vk) { return vk >= 0x60 && vk <= 0x69; }

KeySym keysym_of_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return KeySym(c);
  if (c == 0x20AC) return XK_EuroSign;
  return KeySym(0x01000000 + c);
}

// The keys held down on the server now.
class HeldKeys {
 public:
  explicit HeldKeys(Display* d) { XQueryKeymap(d, bits_.data()); }
  bool operator()(unsigned kc) const { return (bits_[kc / 8] >> (kc % 8)) & 1; }

 private:
  std::array<char, 32> bits_{};
};

// A keycode and whether Shift must be turned over for it to give the keysym.
struct Reach {
  KeyCode keycode;
  bool toggle_shift;
};

// Owned by the injector, on the stream thread; its own display connection.
//
// A character is typed as a key that gives it under the keyboard state of
// the moment (Shift, Caps Lock, NumLock, group), Shift being turned over
// around the press when that is what the key needs. Only a character that no
// key gives is put on a spare keycode, which keeps it for later presses; a
// spare is never taken from under a held key. Clients learn of a remap from
// the notify the server sends them before the press, and read the keycode's
// symbols when they look the press up: a spare is therefore remapped only when
// every other spare holds a character too, least recently used first, and not
// straight after its last press.
class X11Player : public InputPlayer {
 public:
  explicit X11Player(x11::DisplayPtr d) : d_(std::move(d)) {
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_ok_ = XkbQueryExtension(d_.get(), &opcode, &xkb_event_, &error_base, &major, &minor);
    if (xkb_ok_) {
      constexpr unsigned kWatch = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(d_.get(), XkbUseCoreKbd, kWatch, kWatch);
    }
    XSelectInput(d_.get(), DefaultRootWindow(d_.get()), StructureNotifyMask);
    load_map();
    find_spares();
  }

  ~X11Player() override {
    // Hand the borrowed keycodes back empty.
    for (const auto& s : spares_) {
      if (s.keysym != NoSymbol) set_mapping(s.keycode, NoSymbol);
    }
    XSync(d_.get(), False);
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }

  // Read again after the root window changed size, without a round trip per event.
  VirtualScreen virtual_screen() override {
    take_events();
    if (screen_) return *screen_;
    Window root_ret = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    x11::ErrorTrap trap(d_.get());
    if (!XGetGeometry(d_.get(), DefaultRootWindow(d_.get()), &root_ret, &x, &y, &w, &h, &border, &depth)) return {};
    screen_ = VirtualScreen{0, 0, std::int32_t(w), std::int32_t(h)};
    return *screen_;
  }

  void send_input(std::span<const InputRecord> batch) override {
    x11::ErrorTrap trap(d_.get());  // refused input is dropped, not fatal
    take_events();
    for (const auto& r : batch) {
      if (const auto* k = std::get_if<KeyInput>(&r)) {
        play_key(*k);
      } else {
        play_mouse(std::get<MouseInput>(r));
      }
    }
    if (++unsynced_ >= kBatchesPerSync) {
      XSync(d_.get(), False);
      unsynced_ = 0;
    } else {
      XFlush(d_.get());
    }
  }

 private:
  struct Spare {
    KeyCode keycode;
    KeySym keysym = NoSymbol;
    std::uint64_t used = 0;
    std::chrono::steady_clock::time_point used_at{};
  };

  // Keymap changes (ours included) and a resized screen: read afresh when next needed.
  void take_events() {
    while (XPending(d_.get())) {
      XEvent ev;
      XNextEvent(d_.get(), &ev);
      if (xkb_ok_ && ev.type == xkb_event_) map_stale_ = true;
      if (ev.type == ConfigureNotify) screen_.reset();
    }
  }

  void load_map() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = xkb_ok_ ? XkbGetMap(d_.get(), XkbAllClientInfoMask, XkbUseCoreKbd) : nullptr;
    map_stale_ = false;
  }

  void find_spares() {
    Display* d = d_.get();
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    min_keycode_ = min;
    max_keycode_ = max;
    KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
    if (!map) return;
    for (int kc = max; kc >= min; --kc) {
      const KeySym* syms = map + std::size_t(kc - min) * per;
      if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
        spares_.push_back(Spare{KeyCode(kc)});
      }
    }
    XFree(map);
  }

  // One group, so the keyboard group does not matter. A keysym without case
  // gets one level; one with case the lower and upper pair on the alphabetic
  // type, which consumes Caps Lock, so no client changes its case on its own.
  // The types are set explicitly: the server's guess from plain symbols does
  // not know every case pair.
  void set_mapping(KeyCode kc, KeySym ks) {
    KeySym lower = ks, upper = ks;
    if (ks != NoSymbol) XConvertCase(ks, &lower, &upper);
    const bool cased = lower != upper;
    int type = cased ? XkbAlphabeticIndex : XkbOneLevelIndex;
    XkbMapChangesRec changes{};
    if (xkb_ && ks != NoSymbol && XkbChangeTypesOfKey(xkb_, kc, 1, XkbGroup1Mask, &type, &changes) == Success) {
      if (KeySym* syms = XkbResizeKeySyms(xkb_, kc, cased ? 2 : 1)) {
        syms[0] = lower;
        if (cased) syms[1] = upper;
        changes.changed |= XkbKeySymsMask;
        changes.first_key_sym = kc;
        changes.num_key_syms = 1;
        XkbChangeMap(d_.get(), xkb_, &changes);
        return;
      }
    }
    XChangeKeyboardMapping(d_.get(), kc, 1, &ks, 1);
  }

  // The keysym a client reads for kc under mods and group, or NoSymbol where
  // toolkits may differ (a cased symbol with Caps Lock on that the key's type
  // does not consume: some change its case, some do not).
  KeySym produced(KeyCode kc, unsigned mods, int group) const {
    unsigned consumed = 0;
    KeySym ks = NoSymbol;
    if (!XkbTranslateKeyCode(xkb_, kc, XkbBuildCoreState(mods, group), &consumed, &ks)) return NoSymbol;
    if ((mods & LockMask) && !(consumed & LockMask)) {
      KeySym lower = ks, upper = ks;
      XConvertCase(ks, &lower, &upper);
      if (lower != upper) return NoSymbol;
    }
    return ks;
  }

  // A key not held down that gives ks now, as it is or with Shift turned over.
  std::optional<Reach> reach(KeySym ks, const XkbStateRec& st, const HeldKeys& held,
                             std::optional<KeyCode> only = std::nullopt) const {
    if (!xkb_) return std::nullopt;
    const bool shift_on = (st.mods & ShiftMask) != 0;
    // A latched or locked Shift cannot be lifted for one key.
    const bool can_toggle = !shift_on || ((st.latched_mods | st.locked_mods) & ShiftMask) == 0;
    for (const bool toggle : {false, true}) {
      if (toggle && !can_toggle) break;
      const unsigned mods = toggle ? (st.mods ^ ShiftMask) : st.mods;
      for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
        if (only && kc != *only) continue;
        if (held(unsigned(kc))) continue;
        if (produced(KeyCode(kc), mods, st.group) == ks) return Reach{KeyCode(kc), toggle};
      }
    }
    return std::nullopt;
  }

  XkbStateRec state() {
    XkbStateRec st{};
    if (xkb_ok_) XkbGetState(d_.get(), XkbUseCoreKbd, &st);
    return st;
  }

  unsigned char modmap(unsigned kc) const {
    return xkb_ && xkb_->map && xkb_->map->modmap ? xkb_->map->modmap[kc] : 0;
  }

  // ks put on a spare keycode (one it is already on, else the least recently
  // used spare that no key holds); nothing when every spare is held.
  std::optional<KeyCode> spare_for(KeySym ks, const HeldKeys& held) {
    ++clock_;
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : spares_) {
      if (s.keysym == ks) {
        s.used = clock_;
        s.used_at = now;
        return s.keycode;
      }
    }
    Spare* pick = nullptr;
    for (auto& s : spares_) {
      if (held(s.keycode)) continue;
      if (!pick || s.used < pick->used) pick = &s;
    }
    if (!pick) {
      log::stream().warn("input: no spare keycode is free for keysym 0x{:x}; the key is not typed", ks);
      return std::nullopt;
    }
    // Only when more distinct characters than spares come at once.
    if (pick->keysym != NoSymbol && now - pick->used_at < kSpareReuseAge) {
      std::this_thread::sleep_for(kSpareReuseAge - (now - pick->used_at));
    }
    pick->keysym = ks;
    pick->used = clock_;
    pick->used_at = std::chrono::steady_clock::now();
    set_mapping(pick->keycode, ks);
    // The server has the new symbols, and has told every client, before the press.
    XSync(d_.get(), False);
    load_map();
    return pick->keycode;
  }

  // Presses kc with Shift turned over when asked, and releases it after
  // when `tap`; the Shift keys are put back as they were.
  void press(const Reach& r, const XkbStateRec& st, const HeldKeys& held, bool tap) {
    Display* d = d_.get();
    std::vector<KeyCode> lifted;
    std::optional<KeyCode> added;
    if (r.toggle_shift) {
      if (st.mods & ShiftMask) {
        for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
          if (held(unsigned(kc)) && (modmap(unsigned(kc)) & ShiftMask)) lifted.push_back(KeyCode(kc));
        }
        for (KeyCode kc : lifted) XTestFakeKeyEvent(d, kc, False, CurrentTime);
      } else {
        added = shift_key(held);
        if (added) XTestFakeKeyEvent(d, *added, True, CurrentTime);
      }
    }
    XTestFakeKeyEvent(d, r.keycode, True, CurrentTime);
    if (tap) XTestFakeKeyEvent(d, r.keycode, False, CurrentTime);
    if (added) XTestFakeKeyEvent(d, *added, False, CurrentTime);
    for (KeyCode kc : lifted) XTestFakeKeyEvent(d, kc, True, CurrentTime);
  }

  std::optional<KeyCode> shift_key(const HeldKeys& held) const {
    if (KeyCode kc = XKeysymToKeycode(d_.get(), XK_Shift_L); kc != 0 && !held(kc)) return kc;
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      if (!held(unsigned(kc)) && (modmap(unsigned(kc)) & ShiftMask)) return KeyCode(kc);
    }
    return std::nullopt;
  }

  // Types ks as the keyboard state stands; tap presses and releases, else
  // only presses (the keycode is returned for the release).
  std::optional<KeyCode> type_keysym(KeySym ks, bool tap) {
    if (map_stale_) load_map();
    const XkbStateRec st = state();
    const HeldKeys held(d_.get());
    auto r = reach(ks, st, held);
    if (!r) {
      const auto spare = spare_for(ks, held);
      if (!spare) return std::nullopt;
      r = reach(ks, st, held, *spare);
      if (!r) r = Reach{*spare, false};  // no key map to judge by: the plain press
    }
    press(*r, st, held, tap);
    return r->keycode;
  }

  void play_key(const KeyInput& k) {
    Display* d = d_.get();
    const bool down = (k.flags & kKeyUp) == 0;
    if (k.flags & kUnicode) {
      play_unicode(k.scan, down);
      return;
    }
    if (is_keypad_digit(k.vk)) {
      // A digit whatever NumLock says; the same keycode is released.
      auto& pressed = keypad_[k.vk - 0x60];
      if (down) {
        if (pressed) XTestFakeKeyEvent(d, *pressed, False, CurrentTime);
        pressed = type_keysym(KeySym(XK_KP_0 + (k.vk - 0x60)), false);
      } else if (pressed) {
        XTestFakeKeyEvent(d, *pressed, False, CurrentTime);
        pressed.reset();
      }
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
    if (!kc && !syms.empty()) {
      // A key this keyboard lacks (F13 and up): a spare, kept while it is held.
      for (const auto& s : spares_) {
        if (s.keysym == syms.front()) kc = s.keycode;
      }
      if (!kc && down) kc = spare_for(syms.front(), HeldKeys(d));
    }
    if (kc) XTestFakeKeyEvent(d, *kc, down ? True : False, CurrentTime);
  }

  // A character arrives as UTF-16 units, each pressed and released; it is
  // typed at the press of its last unit.
  void play_unicode(std::uint16_t unit, bool down) {
    if (!down) return;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
      return;
    }
    char32_t c = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!high_) return;
      c = 0x10000 + ((char32_t(*high_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    high_.reset();
    (void)type_keysym(keysym_of_char(c), true);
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

  x11::DisplayPtr d_;
  bool xkb_ok_ = false;
  int xkb_event_ = -1;
  XkbDescPtr xkb_ = nullptr;
  bool map_stale_ = false;
  int min_keycode_ = 8, max_keycode_ = 255;
  std::vector<Spare> spares_;
  std::uint64_t clock_ = 0;
  std::optional<std::uint16_t> high_;
  std::array<std::optional<KeyCode>, 10> keypad_;
  std::optional<VirtualScreen> screen_;
  unsigned unsynced_ = 0;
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
