#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "stream/capture/layout.h"
#include "stream/capture/scale_kernels.h"

namespace qrd {
namespace {

// A source image whose blue byte is given per pixel; green = blue + 1,
// red = blue + 2, alpha 7 (which the resamplers must not copy).
std::vector<std::uint8_t> image(const std::vector<std::uint8_t>& blue) {
  std::vector<std::uint8_t> px;
  for (auto b : blue) px.insert(px.end(), {b, std::uint8_t(b + 1), std::uint8_t(b + 2), 7});
  return px;
}

Frame blank(std::uint32_t w, std::uint32_t h) { return Frame{std::vector<std::uint8_t>(w * h * 4), w, h}; }

// The blue bytes, checking that green and red kept their offsets (within
// `slack` for the rounding filter) and that alpha is opaque.
std::vector<int> blues(const Frame& f, int slack = 0) {
  std::vector<int> out;
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    EXPECT_LE(std::abs(f.pixels[i + 1] - (f.pixels[i] + 1)), slack);
    EXPECT_LE(std::abs(f.pixels[i + 2] - (f.pixels[i] + 2)), slack);
    EXPECT_EQ(f.pixels[i + 3], 255);
    out.push_back(f.pixels[i]);
  }
  return out;
}

struct ScaleCase {
  const char* name;
  std::vector<std::uint8_t> src;
  std::uint32_t sw, sh, w, h;
  std::vector<int> box;   // downscale_frame
  std::vector<int> area;  // area_scale, within one level
};
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class ResampleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ResampleTest, BoxAndAreaFilters) {
  const auto& c = GetParam();
  const auto src = image(c.src);
  Frame box = blank(c.w, c.h);
  downscale_frame(src.data(), c.sw, c.sh, c.sw * 4, box, 0, 0, c.w, c.h);
  EXPECT_EQ(blues(box), c.box);
  Frame area = blank(c.w, c.h);
  area_scale(src.data(), c.sw, c.sh, c.sw * 4, area, 0, 0, c.w, c.h);
  const auto got = blues(area, 1);
  ASSERT_EQ(got.size(), c.area.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(std::abs(got[i] - c.area[i]), 1) << "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResampleTest,
    ::testing::Values(
        ScaleCase{"four_to_two",
                  {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60},
                  4, 4, 2, 2, {10, 18, 42, 50}, {10, 18, 42, 50}},
        // Box: column 0 alone, then columns 1 and 2. Area: 1.5 columns each.
        ScaleCase{"three_to_two", {0, 90, 180}, 3, 1, 2, 1, {0, 135}, {30, 150}},
        ScaleCase{"two_to_three", {10, 100}, 2, 1, 3, 1, {10, 10, 100}, {10, 55, 100}},
        ScaleCase{"average_truncates", {1, 2}, 2, 1, 1, 1, {1}, {2}},
        ScaleCase{"same_size", {5, 6, 7, 8}, 2, 2, 2, 2, {5, 6, 7, 8}, {5, 6, 7, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, ZeroSizesWriteNothing) {
  const auto src = image({9, 9, 9, 9});
  for (auto* fn : {&downscale_frame, &area_scale}) {
    for (auto [sw, sh, w, h] : {std::array<std::uint32_t, 4>{0, 2, 2, 2}, {2, 0, 2, 2}, {2, 2, 0, 2}, {2, 2, 2, 0}}) {
      Frame t = blank(2, 2);
      fn(src.data(), sw, sh, 8, t, 0, 0, w, h);
      EXPECT_EQ(t, blank(2, 2));
    }
  }
}

TEST(Resample, RectangleIsClippedToTheTargetAndStrideHonoured) {
  // 2 × 2 source in rows of 3 pixels; the third pixel of each row is padding.
  const auto src = image({10, 20, 99, 30, 40, 99});
  for (auto* fn : {&downscale_frame, &area_scale}) {
    Frame t = blank(3, 2);
    fn(src.data(), 2, 2, 12, t, 2, -1, 2, 2);  // only source pixel (0, 1) lands inside
    std::vector<std::uint8_t> want(3 * 2 * 4);
    const std::size_t at = (0 * 3 + 2) * 4;
    want[at] = 30, want[at + 1] = 31, want[at + 2] = 32, want[at + 3] = 255;
    EXPECT_EQ(t.pixels, want);
  }
}

TEST(Resample, AreaFilterKeepsFlatColourAtLargeRatios) {
  const std::uint32_t sw = 1920, sh = 1080;
  std::vector<std::uint8_t> src(sw * sh * 4);
  for (std::size_t i = 0; i < src.size(); i += 4) src[i] = 200, src[i + 1] = 100, src[i + 2] = 3;
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1280, 720}, {480, 270}, {107, 61}}) {
    Frame t = blank(w, h);
    area_scale(src.data(), sw, sh, sw * 4, t, 0, 0, w, h);
    for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
      ASSERT_EQ((std::array{t.pixels[i], t.pixels[i + 1], t.pixels[i + 2], t.pixels[i + 3]}),
                (std::array<std::uint8_t, 4>{200, 100, 3, 255}))
          << w << "x" << h << " at " << i / 4;
    }
  }
}

// Pictures on which a filter's rounding shows, each channel its own pattern;
// the fourth byte is noise that must not leak into the colours.
struct Picture {
  const char* name;
  std::uint8_t (*value)(std::uint32_t x, std::uint32_t y, unsigned c);
};

std::uint8_t noise(std::uint32_t x, std::uint32_t y, unsigned c) {
  std::uint32_t v = x * 0x9E3779B1u ^ y * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return static_cast<std::uint8_t>(v >> 24);
}

const Picture kPictures[] = {
    {"stripes",
     [](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint8_t {
       if (c == 0) return x % 2 ? 255 : 0;           // one-pixel columns
       if (c == 1) return y % 3 == 0 ? 255 : 0;      // every third row
       return (x / 3 + y) % 2 ? 255 : 0;             // three-pixel checks
     }},
    {"single_bright_pixels",
     [](std::uint32_t x, std::uint32_t y, unsigned c) -> std::uint8_t {
       return (x + 4 * c) % 13 == 6 && (y + c) % 11 == 4 ? 255 : 0;
     }},
    {"noise", noise},
};

std::vector<std::uint8_t> render(const Picture& pic, std::uint32_t sw, std::uint32_t sh, std::size_t stride) {
  std::vector<std::uint8_t> px(stride * sh);
  for (std::uint32_t y = 0; y < sh; ++y) {
    for (std::uint32_t x = 0; x < sw; ++x) {
      for (unsigned c = 0; c < 3; ++c) px[y * stride + x * 4 + c] = pic.value(x, y, c);
      px[y * stride + x * 4 + 3] = noise(x, y, 3);
    }
  }
  return px;
}

// The exact area average of channel c over output pixel (a, l): each source
// pixel weighted by the area it shares with the output pixel.
double exact_average(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t w,
                     std::uint32_t h, std::uint32_t a, std::uint32_t l, unsigned c) {
  const double x0 = double(a) * sw / w, x1 = double(a + 1) * sw / w;
  const double y0 = double(l) * sh / h, y1 = double(l + 1) * sh / h;
  double sum = 0;
  for (auto y = std::uint32_t(y0); y < sh && y < y1; ++y) {
    const double fy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
    for (auto x = std::uint32_t(x0); x < sw && x < x1; ++x) {
      const double fx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
      sum += fx * fy * src[(std::size_t(y) * sw + x) * 4 + c];
    }
  }
  return sum / ((x1 - x0) * (y1 - y0));
}

struct Shape {
  std::uint32_t sw, sh, w, h;
};

// Every ratio from 1 to 64, once whole and once with a fraction left over on
// both axes; the outputs are wide enough for every vector loop to run.
std::vector<Shape> every_ratio() {
  std::vector<Shape> shapes;
  for (std::uint32_t r = 1; r <= 64; ++r) {
    shapes.push_back({19 * r, 3 * r, 19, 3});
    shapes.push_back({19 * r + 11, 3 * r + 2, 19, 3});
  }
  return shapes;
}

TEST(AreaScale, EveryRatioIsWithinTwoLevelsOfTheExactAverage) {
  for (const Picture& pic : kPictures) {
    double worst = 0;
    std::string where;
    for (const Shape& s : every_ratio()) {
      const auto src = render(pic, s.sw, s.sh, std::size_t{s.sw} * 4);
      Frame out = blank(s.w, s.h);
      area_scale(src.data(), s.sw, s.sh, std::size_t{s.sw} * 4, out, 0, 0, s.w, s.h);
      for (std::uint32_t l = 0; l < s.h; ++l) {
        for (std::uint32_t a = 0; a < s.w; ++a) {
          for (unsigned c = 0; c < 3; ++c) {
            const double err =
                std::abs(out.pixels[(l * s.w + a) * 4 + c] - exact_average(src, s.sw, s.sh, s.w, s.h, a, l, c));
            if (err > worst) {
              worst = err;
              where = std::to_string(s.sw) + "x" + std::to_string(s.sh) + " at (" + std::to_string(a) + ", " +
                      std::to_string(l) + ") channel " + std::to_string(c);
            }
          }
          ASSERT_EQ(out.pixels[(l * s.w + a) * 4 + 3], 255);
        }
      }
    }
    EXPECT_LE(worst, 2.0) << pic.name << ": worst " << worst << " levels, " << where;
  }
}

// Shapes that reach every loop's edges: tails shorter than a vector, clipped
// rectangles starting at odd columns, padded strides, upscaling, filters of
// three taps per column, rows that go in twos sharing a source row (ratio
// 3:2) cut by the target's edges.
struct EdgeShape {
  const char* name;
  std::uint32_t sw, sh, w, h;
  std::int32_t x, y;
  std::uint32_t tw, th;
  std::size_t pad;  // bytes past each source row
};

const EdgeShape kEdgeShapes[] = {
    {"upscale", 7, 5, 23, 11, 0, 0, 23, 11, 0},
    {"rows_only", 40, 30, 40, 7, 0, 0, 40, 7, 0},
    {"clipped_at_odd_column", 100, 90, 37, 25, -3, -2, 30, 20, 0},
    {"clipped_right_and_below", 61, 33, 40, 20, 7, 5, 41, 22, 0},
    {"two_thirds_padded", 1920, 9, 1280, 6, 0, 0, 1280, 6, 36},
    {"two_thirds_clipped", 61, 33, 41, 22, 3, -1, 40, 20, 8},
    {"three_taps_per_column", 1919, 7, 700, 3, 0, 0, 700, 3, 4},
    {"one_pixel", 300, 200, 1, 1, 0, 0, 1, 1, 0},
};

TEST(AreaScale, EveryKernelSetGivesTheSameBytes) {
  std::vector<ScaleKernels> sets;
  for (auto kernels : {ScaleKernels::sse2, ScaleKernels::avx2}) {
    if (scale_kernels_supported(kernels)) sets.push_back(kernels);
  }
  if (sets.empty()) GTEST_SKIP() << "only the plain loops run here";
  std::vector<EdgeShape> shapes(std::begin(kEdgeShapes), std::end(kEdgeShapes));
  for (const Shape& s : every_ratio()) shapes.push_back({"ratio", s.sw, s.sh, s.w, s.h, 0, 0, s.w, s.h, 0});
  for (const EdgeShape& s : shapes) {
    for (const Picture& pic : {kPictures[0], kPictures[2]}) {
      const std::size_t stride = std::size_t{s.sw} * 4 + s.pad;
      const auto src = render(pic, s.sw, s.sh, stride);
      Frame want = blank(s.tw, s.th);
      area_scale_with(ScaleKernels::plain, src.data(), s.sw, s.sh, stride, want, s.x, s.y, s.w, s.h);
      for (auto kernels : sets) {
        Frame got = blank(s.tw, s.th);
        area_scale_with(kernels, src.data(), s.sw, s.sh, stride, got, s.x, s.y, s.w, s.h);
        ASSERT_EQ(got.pixels, want.pixels) << "kernel set " << int(kernels) << ", " << s.name << " " << s.sw << "x"
                                           << s.sh << " -> " << s.w << "x" << s.h << ", " << pic.name;
      }
    }
  }
}

}  // namespace
}  // namespace qrd
