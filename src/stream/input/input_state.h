#pragma once
// The stream thread's keyboard and pointer state.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "stream/capture/frame.h"
#include "stream/input/injector.h"
#include "stream/input/keys.h"

namespace qrd {

// Owned by the stream thread; no locks.
struct InputState {
  std::vector<std::uint32_t> shortcuts;  // keysyms pressed as shortcuts, not yet released
  bool ctrl = false, alt = false, meta = false;
  std::vector<std::pair<std::uint32_t, KeyAction>> held;  // Named/Shortcut presses, in order
  std::unique_ptr<Injector> injector;
  std::uint8_t last_mask = 0;
  // A framebuffer point moved to with last_mask unchanged, not yet injected.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pending_move;

  explicit InputState(std::unique_ptr<Injector> inj) : injector(std::move(inj)) {}
};

// Updates ctrl/alt/meta and shortcuts, and chooses how the key is injected.
KeyAction classify_key(InputState& state, std::uint32_t keysym, bool down);

// One RFB KeyEvent.
void key_event(InputState& state, std::uint32_t keysym, bool down);

// A framebuffer point to the virtual-desktop point under it, moved onto the
// nearest monitor when it falls between monitors.
std::pair<double, double> map_pointer(const DesktopLayout& layout, std::uint16_t x, std::uint16_t y);

// One RFB PointerEvent: map, inject, remember the mask.
void pointer_event(InputState& state, const DesktopLayout& layout, std::uint16_t x, std::uint16_t y,
                   std::uint8_t mask);

// The same, for a fast viewer: a move that changes no button is kept back and
// replaced by the next such move, so only the newest point of a run of moves
// is injected. Any other pointer event injects the kept move first.
void queue_pointer(InputState& state, const DesktopLayout& layout, std::uint16_t x, std::uint16_t y,
                   std::uint8_t mask);

// Injects the kept move, if any. Call it before a key event and at the end of
// each batch of viewer events.
void flush_pointer(InputState& state, const DesktopLayout& layout);

// Releases every key still held (last pressed first) and, with a layout,
// every button still pressed, with a move under the framebuffer's centre. A
// kept move is dropped.
void release_all(InputState& state, const DesktopLayout* layout);

}  // namespace qrd
