// gtest before Xlib: Xlib defines None as a macro.
#include <gtest/gtest.h>

#include <X11/extensions/Xfixes.h>

#include <cmath>
#include <cstdlib>

#include "clipboard/clipboard.h"
#include "stream/capture/capturer.h"
#include "stream/capture/x11/x11_capturer.h"
#include "xvfb.h"

namespace qrd {
namespace {

// Screen size shared by the server, the pattern and the expected sizes: a limit of 1280 scales by
// 2/3 to 1280x720, and a limit of 1920 leaves pixels one to one.
constexpr int kW = 1920, kH = 1080;

// Gradients in blue and green, 64-pixel checks in red: smooth areas and sharp edges.
std::uint32_t pattern(int x, int y) {
  // Dividing by kW - 1 makes the last column reach exactly 255; x = 960 gives 244800 / 1919 = 127.
  const std::uint32_t b = std::uint32_t(x * 255 / (kW - 1));
  const std::uint32_t g = std::uint32_t(y * 255 / (kH - 1));
  const std::uint32_t r = ((x / 64 + y / 64) % 2) ? 200 : 20;
  return (r << 16) | (g << 8) | b;
}

// An independent area average in floating point: every output pixel of a
// monitor's destination is the mean of the source area it covers.
Frame expected_frame(const DesktopLayout& l) {
  // The vector starts as zeros and only alpha is filled in here, so places no monitor covers stay
  // opaque black.
  Frame f{std::vector<std::uint8_t>(std::size_t(l.out_w) * l.out_h * 4), l.out_w, l.out_h};
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) f.pixels[i] = 255;
  for (const auto& m : l.monitors) {
    const double fx = m.src_w / m.dst_w, fy = m.src_h / m.dst_h;
    for (int row = 0; row < m.dst_h; ++row) {
      const double y0 = m.src_y + row * fy, y1 = y0 + fy;
      for (int col = 0; col < m.dst_w; ++col) {
        const double x0 = m.src_x + col * fx, x1 = x0 + fx;
        double sum[3] = {0, 0, 0}, area = 0;
        // Visits every source pixel the output pixel touches, even partly. With a factor of 1.5,
        // output column 1 covers x from 1.5 to 3: source pixel 1 weighs 0.5 and pixel 2 weighs 1.
        for (int sy = int(std::floor(y0)); sy < int(std::ceil(y1)); ++sy) {
          const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
          for (int sx = int(std::floor(x0)); sx < int(std::ceil(x1)); ++sx) {
            const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
            const std::uint32_t p = pattern(sx, sy);
            sum[0] += w * (p & 0xff);
            sum[1] += w * ((p >> 8) & 0xff);
            sum[2] += w * ((p >> 16) & 0xff);
            area += w;
          }
        }
        // Destinations are relative to the whole output image, so the row stride is out_w and not
        // the monitor's width. Bytes go out as blue, green, red; alpha keeps the 255 set above.
        std::uint8_t* out = f.pixels.data() + (std::size_t(m.dst_y + row) * l.out_w + m.dst_x + col) * 4;
        for (int c = 0; c < 3; ++c) out[c] = std::uint8_t(std::lround(sum[c] / area));
      }
    }
  }
  return f;
}

// Largest channel difference outside a box around (cx, cy), where the cursor is.
int max_difference(const Frame& got, const Frame& want, int cx, int cy, int box) {
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  // 256 is more than two bytes can differ, so it fails any tolerance used here. Returning early
  // also keeps the loop from indexing past the smaller buffer, as the EXPECT checks above don't
  // stop the function.
  if (got.pixels.size() != want.pixels.size()) return 256;
  int worst = 0;
  for (std::uint32_t y = 0; y < got.height; ++y) {
    for (std::uint32_t x = 0; x < got.width; ++x) {
      // Both distances must be under `box`, so a box of 40 leaves out a square reaching 39 pixels
      // each way from the centre.
      if (std::abs(int(x) - cx) < box && std::abs(int(y) - cy) < box) continue;
      const std::size_t i = (std::size_t(y) * got.width + x) * 4;
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(got.pixels[i + c] - want.pixels[i + c]));
    }
  }
  return worst;
}

class X11CaptureTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps gtest from running the test body. The pointer is placed after
  // painting so that each test knows which area the cursor may cover.
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok());
    xvfb_.paint(pattern);
    xvfb_.warp_pointer(kPointerX, kPointerY);
  }

  // Captures at `limit` and compares with the reference, away from the cursor.
  void expect_matches(std::uint32_t limit, std::uint32_t out_w, std::uint32_t out_h, std::size_t monitors) {
    // No display is passed: the server is found through DISPLAY, which the Xvfb constructor has
    // set.
    auto cap = open_capturer(limit);
    ASSERT_TRUE(cap.ok()) << cap.error().message();
    const DesktopLayout& l = (*cap)->layout();
    ASSERT_EQ(l.monitors.size(), monitors);
    auto frame = (*cap)->capture_frame();
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->width, out_w);
    EXPECT_EQ(frame->height, out_h);
    // Root coordinates become output coordinates by removing the layout's origin and then scaling.
    // With origin 0 and scale 2/3 the pointer (1700, 100) becomes (1133, 66).
    const int cx = int((kPointerX - l.origin_x) * l.scale), cy = int((kPointerY - l.origin_y) * l.scale);
    // Two levels of difference are allowed because the scaler and this floating-point reference
    // may round differently.
    EXPECT_LE(max_difference(*frame, expected_frame(l), cx, cy, 40), 2) << "limit " << limit;
  }

  // In the layout of TwoMonitorsWithAGap this point lies above the second monitor, in the gap, so
  // the box hides part of the gap and not of a monitor.
  static constexpr int kPointerX = 1700, kPointerY = 100;
  test::Xvfb xvfb_{kW, kH};
};

TEST_F(X11CaptureTest, OneScreenScaledAndUnscaled) {
  expect_matches(1280, 1280, 720, 1);
  expect_matches(1920, 1920, 1080, 1);
}

TEST_F(X11CaptureTest, TwoMonitorsWithAGap) {
  // The gap below and above the second monitor is black and opaque.
  xvfb_.set_monitors({{0, 0, 1280, 1080}, {1280, 300, 640, 480}});
  // The two rectangles span 1920x1080 together, so the output sizes equal those of the single
  // screen.
  expect_matches(1280, 1280, 720, 2);
  expect_matches(1920, 1920, 1080, 2);
  auto cap = open_capturer(1280);
  ASSERT_TRUE(cap.ok());
  const auto& m = (*cap)->layout().monitors;
  // At scale 2/3 the left edge 1280 becomes 853.3 and is rounded to 853; the width of 427 then
  // ends exactly at 1280, leaving no seam. Vertically, 300 becomes 200 and 480 becomes 320.
  EXPECT_EQ((std::array{m[1].dst_x, m[1].dst_y, m[1].dst_w, m[1].dst_h}), (std::array{853, 200, 427, 320}));
}

TEST_F(X11CaptureTest, MonitorChangesApplyAtTheNextCapture) {
  auto cap = open_capturer(1280);
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE((*cap)->capture_frame().ok());
  EXPECT_EQ((*cap)->layout().out_h, 720u);

  // The same capturer stays open across the change. The new bounding box is 1920x720, which at 2/3
  // gives the 1280x480 checked below.
  xvfb_.set_monitors({{0, 0, 1280, 720}, {1280, 0, 640, 480}});
  auto frame = (*cap)->capture_frame();
  ASSERT_TRUE(frame.ok());
  // Scaled before, so the long side of 1280 stays.
  EXPECT_EQ((*cap)->layout().monitors.size(), 2u);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 480u);
  EXPECT_EQ(x11_monitors(), (std::vector<MonitorRect>{{0, 0, 1280, 720}, {1280, 0, 640, 480}}));

  // No monitor at all: the root window stands for one.
  xvfb_.set_monitors({});
  // With an empty list set_monitors still switches the output off and deletes the earlier
  // monitors, so what is reported here is the root window's own size.
  EXPECT_EQ(x11_monitors(), (std::vector<MonitorRect>{{0, 0, kW, kH}}));
  ASSERT_TRUE((*cap)->capture_frame().ok());
  EXPECT_EQ((*cap)->layout().out_w, 1280u);
  EXPECT_EQ((*cap)->layout().out_h, 720u);
}

TEST_F(X11CaptureTest, MonitorOffTheScreenIsUnreadable) {
  // The second monitor starts at x = 4000 on a root window 1920 wide. Opening still succeeds; the
  // error appears when pixels are read.
  xvfb_.set_monitors({{0, 0, 1920, 1080}, {4000, 0, 800, 600}});
  auto cap = open_capturer(1280);
  ASSERT_TRUE(cap.ok());
  auto frame = (*cap)->capture_frame();
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().message(), "capture failed: screen unreadable");
}

TEST_F(X11CaptureTest, CursorIsDrawnAtItsScaledPositionAtItsOwnSize) {
  // One flat grey makes the background known under and around the cursor.
  xvfb_.paint([](int, int) { return 0x404040u; });
  // The image is fetched over the test's own connection, giving a reference independent of the
  // capturer. It belongs to the caller until XFree.
  XFixesCursorImage* c = XFixesGetCursorImage(xvfb_.display());
  ASSERT_NE(c, nullptr);
  auto cap = open_capturer(1280);
  ASSERT_TRUE(cap.ok());
  auto frame = (*cap)->capture_frame();
  ASSERT_TRUE(frame.ok());
  const double scale = (*cap)->layout().scale;
  // x and y locate the hotspot, so the hotspot offset is removed before scaling. Only this corner
  // is scaled: the loops below step one output pixel per cursor pixel.
  const int left = int(std::lround((c->x - c->xhot) * scale)), top = int(std::lround((c->y - c->yhot) * scale));
  int opaque = 0;
  for (int y = 0; y < c->height; ++y) {
    for (int x = 0; x < c->width; ++x) {
      // XFixes stores each 32-bit ARGB pixel in an unsigned long, which may be wider, hence the
      // cast.
      const auto argb = std::uint32_t(c->pixels[std::size_t(y) * c->width + x]);
      // Partly transparent pixels mix with the background, so only fully opaque ones have a value
      // that can be compared directly.
      if ((argb >> 24) != 255) continue;
      const std::uint8_t* p = frame->pixels.data() + (std::size_t(top + y) * frame->width + left + x) * 4;
      EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}),
                (std::array<std::uint8_t, 4>{std::uint8_t(argb), std::uint8_t(argb >> 8), std::uint8_t(argb >> 16), 255}));
      ++opaque;
    }
  }
  // Without this the test would pass on a cursor with no opaque pixel, having compared nothing.
  EXPECT_GT(opaque, 0);
  XFree(c);
  // Far from the cursor the screen is untouched.
  const std::uint8_t* corner = frame->pixels.data();
  EXPECT_EQ((std::array{corner[0], corner[1], corner[2], corner[3]}), (std::array<std::uint8_t, 4>{0x40, 0x40, 0x40, 255}));
}

// Servers unlike the usual one: other depths, and servers that cannot attach
// our shared memory (read through XGetImage), with the clipboard's own X
// connection open beside the capture's as in a session.
struct ServerCase {
  // Passed to Xvfb::Options: the depth goes into the -screen argument, and own_ipc starts the
  // server under unshare --ipc.
  int depth;
  bool own_ipc;
};

class X11ServerFormatTest : public ::testing::TestWithParam<ServerCase> {
 protected:
  static constexpr int kSW = 320, kSH = 240;
  // Full-scale gradients per channel and sharp blue checks.
  static std::uint32_t small_pattern(int x, int y) {
    const std::uint32_t r = std::uint32_t(x * 255 / (kSW - 1)), g = std::uint32_t(y * 255 / (kSH - 1));
    const std::uint32_t b = ((x / 8 + y / 8) % 2) ? 255 : 0;
    return (r << 16) | (g << 8) | b;
  }
};

TEST_P(X11ServerFormatTest, AKnownImageArrivesAsItsBgraValues) {
  test::Xvfb x(kSW, kSH, {GetParam().depth, GetParam().own_ipc});
  ASSERT_TRUE(x.ok());
  x.paint(small_pattern);
  // In the corner the excluded box covers just the last 40 columns and rows, leaving the rest of
  // the image to be compared.
  x.warp_pointer(kSW - 1, kSH - 1);
  // The limit is larger than both sides, so the frame comes unscaled and can be compared exactly.
  auto cap = open_capturer(4096);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  auto clipboard = open_system_clipboard();
  ASSERT_TRUE(clipboard->write_text("held").ok());

  // What the server keeps of each 8-bit value, brought back to 8 bits.
  const Visual* v = DefaultVisual(x.display(), DefaultScreen(x.display()));
  // Repeats the narrowing or widening done by Xvfb::paint, then rescales to 0..255. With a 5-bit
  // mask 200 is stored as 25 and returns as 206; with 10 bits it is stored as 803 and returns as
  // 200.
  auto kept = [](std::uint32_t v8, unsigned long mask) {
    const int bits = __builtin_popcountl(mask);
    const std::uint32_t t = bits <= 8 ? v8 >> (8 - bits) : (v8 << (bits - 8)) | (v8 >> (16 - bits));
    return std::uint8_t(std::lround(t * 255.0 / double((1u << bits) - 1)));
  };
  Frame want{std::vector<std::uint8_t>(std::size_t(kSW) * kSH * 4), kSW, kSH};
  for (int y = 0; y < kSH; ++y) {
    for (int col = 0; col < kSW; ++col) {
      const std::uint32_t p = small_pattern(col, y);
      std::uint8_t* o = want.pixels.data() + (std::size_t(y) * kSW + col) * 4;
      o[0] = kept(p & 0xff, v->blue_mask);
      o[1] = kept(p >> 8 & 0xff, v->green_mask);
      o[2] = kept(p >> 16 & 0xff, v->red_mask);
      o[3] = 255;
    }
  }
  for (int round = 0; round < 2; ++round) {  // the second frame reuses what the first set up
    auto frame = (*cap)->capture_frame();
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    // No averaging takes place here, so not even one level of difference is accepted.
    EXPECT_EQ(max_difference(*frame, want, kSW - 1, kSH - 1, 40), 0) << "depth " << GetParam().depth;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, X11ServerFormatTest,
                         ::testing::Values(ServerCase{16, false}, ServerCase{24, false}, ServerCase{30, false},
                                           ServerCase{15, true}, ServerCase{24, true}),
                         [](const auto& info) {
                           // Test names must be unique within the suite: the suffix tells the two
                           // depth 24 cases apart.
                           return "Depth" + std::to_string(info.param.depth) +
                                  (info.param.own_ipc ? "WithoutSharedMemory" : "");
                         });

TEST(X11CaptureVisual, APaletteServerIsRefusedAsUnsupported) {
  // At depth 8 a pixel is an index into a colormap and has no channel masks to decode, so the
  // capturer must refuse when it is opened.
  test::Xvfb x(320, 240, {8, false});
  ASSERT_TRUE(x.ok());
  auto cap = open_capturer(1280);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(), "screen capture is not supported on this platform");
}

TEST(X11ServerLoss, OperationsFailAndTheProcessGoesOn) {
  test::Xvfb x(320, 240);
  ASSERT_TRUE(x.ok());
  auto cap = open_capturer(1280);
  ASSERT_TRUE(cap.ok());
  ASSERT_TRUE((*cap)->capture_frame().ok());
  auto clipboard = open_system_clipboard();
  ASSERT_TRUE(clipboard->write_text("held").ok());
  // Both connections have already worked once, so the failures below come from losing the server
  // and not from setup. The second capture checks that a capturer which has failed can be called
  // again.
  x.kill_server();
  EXPECT_FALSE((*cap)->capture_frame().ok());
  EXPECT_FALSE((*cap)->capture_frame().ok());
  EXPECT_FALSE(clipboard->read_text().ok());
  EXPECT_FALSE(clipboard->write_text("later").ok());
  // DISPLAY still names the dead server, so a new connection fails too.
  EXPECT_FALSE(open_capturer(1280).ok());
  cap->reset();
  clipboard.reset();  // both let go of their lost connections without ending the process
}

TEST(X11CaptureNoDisplay, OpeningFailsWithNoDisplay) {
  // The value stays in the environment afterwards; an Xvfb constructed later replaces it with its
  // own.
  setenv("DISPLAY", ":65000", 1);
  auto cap = open_capturer(1280);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(), "no display to capture");
}

}  // namespace
}  // namespace qrd
