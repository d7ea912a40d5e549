#pragma once
// Turning a display's own pixel format into the frames' BGRA.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qrd {

// How a true-colour image stores its pixels: each pixel is bits_per_pixel
// bits (16, 24 or 32) in the given byte order, and each channel a contiguous
// run of bits picked out by its mask.
struct PixelLayout {
  std::uint32_t bits_per_pixel = 32;
  bool msb_first = false;
  std::uint32_t red_mask = 0xff0000, green_mask = 0xff00, blue_mask = 0xff;
  bool operator==(const PixelLayout&) const = default;
};

// Converts rectangles of one PixelLayout to BGRA with alpha 255. Each channel
// of n bits is brought to 8 bits as round(v × 255 ÷ (2ⁿ − 1)), so full scale
// stays full scale and black stays black. Made once per layout and reused
// for every image.
class PixelConverter {
 public:
  // Nothing when the layout is not one we can read: another pixel size, an
  // empty, overlapping or non-contiguous mask, or a channel wider than 16 bits.
  static std::optional<PixelConverter> make(const PixelLayout& layout);

  const PixelLayout& layout() const { return layout_; }
  // True for 32-bit little-endian BGRX, which needs no conversion.
  bool is_bgrx() const { return bgrx_; }

  // Converts the w × h pixels at src (rows src_stride bytes apart) to dst
  // (rows dst_stride bytes apart, 4 bytes a pixel).
  void convert(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h,
               std::uint8_t* dst, std::size_t dst_stride) const;

 private:
  template <std::uint32_t Bytes, bool MsbFirst>
  void convert_rows(const std::uint8_t* src, std::size_t src_stride, std::uint32_t w, std::uint32_t h,
                    std::uint8_t* dst, std::size_t dst_stride) const;

  struct Channel {
    std::uint32_t shift = 0;
    std::uint32_t mask = 0;  // after the shift
    std::vector<std::uint8_t> to8;  // 8-bit value for each channel value
  };
  PixelLayout layout_;
  bool bgrx_ = false;
  std::array<Channel, 3> channels_;  // blue, green, red
  std::vector<std::uint32_t> lut16_;  // 16-bit pixels: BGRA, blue in the low byte
};

}  // namespace qrd
