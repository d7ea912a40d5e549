#pragma once
// One captured image of the desktop.

#include <cstdint>
#include <vector>

namespace qrd {

// 4 bytes per pixel in the order blue, green, red, alpha; rows top to bottom,
// each exactly width × 4 bytes with no padding. Invariant: pixels holds
// width × height × 4 bytes.
struct Frame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const Frame&) const = default;
};

// A part of a frame: the columns [x0, x1) of the rows [y0, y1).
struct FrameRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const FrameRect&) const = default;
};

// A width × height frame whose bytes are all zero.
Frame blank_frame(std::uint32_t width, std::uint32_t height);

}  // namespace qrd
