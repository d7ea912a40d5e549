// Arbitrary sequences of viewer key and pointer events through the stream
// thread's input state and the injector that builds input records. Whatever
// the order, once everything is released no key or button is left down on
// the desktop, and every character typed is a whole, valid UTF-16 press.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "stream/input/fake_injector.h"
#include "stream/input/input_state.h"
#include "stream/input/send_input.h"

namespace {

using namespace qrd;
using namespace qrd::input_flags;

void check(bool ok) {
  if (!ok) std::abort();
}

// Keysyms where the interesting behaviour is: modifiers, shifted and plain
// characters, keys that share a virtual key.
constexpr std::uint32_t kKeysyms[] = {
    0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe9, 0xffea, 0xffeb, 0xffec, 0xffe7, 0xffe8, 0xfe03, 0xff7e,
    0xffe5, 0xff7f, 0xff14, 'a',    'A',    'z',    '1',    '!',    '?',    '/',    ' ',    0xe9,
    0xff0d, 0xff8d, 0xffb5, 0xff08, 0xff09, 0xffbe, 0xffd5, 0xff61, 0x20ac, 0x0100263a, 0x0101f600,
    0x0100d800, 0xffff};

class Desktop {
 public:
  // Replays one batch as the desktop would see it.
  void play(std::span<const InputRecord> batch) {
    for (const InputRecord& r : batch) {
      if (const auto* k = std::get_if<KeyInput>(&r)) {
        if (k->flags & kUnicode) {
          play_unit(k->scan, (k->flags & kKeyUp) == 0);
        } else {
          keys_[{k->vk, (k->flags & kExtendedKey) != 0}] = (k->flags & kKeyUp) == 0;
        }
      } else {
        const auto& m = std::get<MouseInput>(r);
        check(m.dx >= 0 && m.dx <= 65535 && m.dy >= 0 && m.dy <= 65535);
        for (auto [down, up, bit] : {std::tuple{kLeftDown, kLeftUp, 1}, {kRightDown, kRightUp, 2},
                                     {kMiddleDown, kMiddleUp, 4}}) {
          if (m.flags & down) buttons_ |= bit;
          if (m.flags & up) buttons_ &= ~bit;
        }
      }
    }
    check(!unit_down_);  // a character is pressed and released within its batch
    check(!high_surrogate_);
  }
  bool all_released() const {
    for (const auto& [key, down] : keys_)
      if (down) return false;
    return buttons_ == 0;
  }

 private:
  void play_unit(std::uint16_t unit, bool down) {
    if (down) {
      check(!unit_down_);
      unit_down_ = true;
      const bool high = unit >= 0xD800 && unit <= 0xDBFF, low = unit >= 0xDC00 && unit <= 0xDFFF;
      check(high_surrogate_ ? low : !low);
      high_surrogate_ = high;
    } else {
      check(unit_down_);
      unit_down_ = false;
    }
  }
  std::map<std::pair<std::uint16_t, bool>, bool> keys_;
  int buttons_ = 0;
  bool unit_down_ = false, high_surrogate_ = false;
};

class ReplayPlayer : public InputPlayer {
 public:
  explicit ReplayPlayer(Desktop& d) : desktop_(d) {}
  VirtualScreen virtual_screen() override { return {0, 0, 800, 600}; }
  void send_input(std::span<const InputRecord> batch) override { desktop_.play(batch); }

 private:
  Desktop& desktop_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Desktop desktop;
  InputState state(std::make_unique<SendInputInjector>(std::make_unique<ReplayPlayer>(desktop)));
  DesktopLayout layout;
  layout.out_w = 800;
  layout.out_h = 600;
  layout.scale = 1.0;
  std::size_t i = 0;
  auto byte = [&] { return i < size ? data[i++] : std::uint8_t(0); };
  while (i < size) {
    const std::uint8_t op = byte();
    if ((op & 0xC0) == 0xC0) {
      const std::uint16_t x = std::uint16_t(byte() << 8 | byte()), y = std::uint16_t(byte() << 8 | byte());
      pointer_event(state, layout, x, y, byte());
      continue;
    }
    std::uint32_t keysym;
    if (op & 0x80) {
      keysym = std::uint32_t(byte()) << 24 | std::uint32_t(byte()) << 16 | std::uint32_t(byte()) << 8 | byte();
    } else {
      keysym = kKeysyms[(op >> 1) % std::size(kKeysyms)];
    }
    key_event(state, keysym, (op & 1) != 0);
  }
  release_all(state, &layout);
  check(desktop.all_released());
  return 0;
}
