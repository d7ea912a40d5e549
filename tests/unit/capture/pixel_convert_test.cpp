#include <gtest/gtest.h>

#include <vector>

#include "stream/capture/pixel_convert.h"

namespace qrd {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Case {
  const char* name;
  PixelLayout layout;
  Bytes pixels;  // two pixels as the server stores them
  Bytes bgra;    // the same two pixels as BGRA
};

constexpr std::uint32_t k10R = 0x3ff00000, k10G = 0xffc00, k10B = 0x3ff;

const Case kCases[] = {
    // 0xF800 full red; 0x8000 red 16 of 31, which is 131.6 of 255.
    {"565 LSB first", {16, false, 0xf800, 0x7e0, 0x1f}, {0x00, 0xf8, 0x00, 0x80}, {0, 0, 255, 255, 0, 0, 132, 255}},
    {"565 MSB first", {16, true, 0xf800, 0x7e0, 0x1f}, {0xf8, 0x00, 0x07, 0xe0}, {0, 0, 255, 255, 0, 255, 0, 255}},
    // Blue 1 of 31 is 8.2; green 1 of 63 is 4.05.
    {"565 low values", {16, false, 0xf800, 0x7e0, 0x1f}, {0x01, 0x00, 0x20, 0x00}, {8, 0, 0, 255, 0, 4, 0, 255}},
    {"555", {16, false, 0x7c00, 0x3e0, 0x1f}, {0x1f, 0x00, 0xff, 0x7f}, {255, 0, 0, 255, 255, 255, 255, 255}},
    {"BGRX, padding not copied", {32, false, 0xff0000, 0xff00, 0xff}, {1, 2, 3, 99, 4, 5, 6, 0}, {1, 2, 3, 255, 4, 5, 6, 255}},
    {"XRGB MSB first", {32, true, 0xff0000, 0xff00, 0xff}, {99, 3, 2, 1, 0, 6, 5, 4}, {1, 2, 3, 255, 4, 5, 6, 255}},
    {"red in the low byte", {32, false, 0xff, 0xff00, 0xff0000}, {1, 2, 3, 0, 4, 5, 6, 0}, {3, 2, 1, 255, 6, 5, 4, 255}},
    {"24 bits a pixel", {24, false, 0xff0000, 0xff00, 0xff}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
    // Red 1023, green 512 (127.6), blue 0; then blue 1023 alone.
    {"10 bits LSB first", {32, false, k10R, k10G, k10B}, {0x00, 0x00, 0xf8, 0x3f, 0xff, 0x03, 0x00, 0xc0},
     {0, 128, 255, 255, 255, 0, 0, 255}},
    {"10 bits MSB first", {32, true, k10R, k10G, k10B}, {0x3f, 0xf8, 0x00, 0x00, 0xc0, 0x00, 0x03, 0xff},
     {0, 128, 255, 255, 255, 0, 0, 255}},
};

class PixelConvertTest : public ::testing::TestWithParam<Case> {};

TEST_P(PixelConvertTest, ChannelsLandInBgraByTheirMasks) {
  const Case& c = GetParam();
  auto conv = PixelConverter::make(c.layout);
  ASSERT_TRUE(conv);
  Bytes out(8, 0xEE);
  conv->convert(c.pixels.data(), c.pixels.size(), 2, 1, out.data(), out.size());
  EXPECT_EQ(out, c.bgra);
}

INSTANTIATE_TEST_SUITE_P(Formats, PixelConvertTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(PixelConverterTest, RefusesWhatItCannotRead) {
  const PixelLayout refused[] = {
      {8, false, 0xe0, 0x1c, 0x03},                   // palette-sized pixels
      {16, false, 0x1f0000, 0x7e0, 0x1f},             // a mask beyond the pixel
      {32, false, 0xff0000, 0xff0000, 0xff},          // overlapping masks
      {32, false, 0xff0000, 0x0505, 0xff},            // a mask in two runs
      {32, false, 0xff0000, 0, 0xff},                 // no green at all
      {32, false, 0xffff8000, 0x7fc0, 0x3f},          // a 17-bit channel
  };
  for (const auto& l : refused) EXPECT_FALSE(PixelConverter::make(l)) << l.bits_per_pixel << " " << l.green_mask;
  EXPECT_TRUE(PixelConverter::make({32, false, 0xff0000, 0xff00, 0xff})->is_bgrx());
  EXPECT_FALSE(PixelConverter::make({32, true, 0xff0000, 0xff00, 0xff})->is_bgrx());
}

TEST(PixelConverterTest, ConvertsARectangleBetweenStrides) {
  // A 2 × 2 corner of a 3-pixel-wide 565 image into a 3-pixel-wide BGRA
  // buffer at column 1: nothing outside the rectangle is touched.
  const Bytes src = {0x1f, 0x00, 0xe0, 0x07, 0xaa, 0xaa,   // blue, green, (not read)
                     0x00, 0xf8, 0xff, 0xff, 0xaa, 0xaa};  // red, white
  Bytes dst(2 * 3 * 4, 0xEE);
  PixelConverter::make({16, false, 0xf800, 0x7e0, 0x1f})->convert(src.data(), 6, 2, 2, dst.data() + 4, 12);
  const Bytes want = {0xEE, 0xEE, 0xEE, 0xEE, 255, 0, 0, 255, 0, 255, 0, 255,
                      0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 255, 255, 255, 255, 255, 255};
  EXPECT_EQ(dst, want);
}

}  // namespace
}  // namespace qrd
