// Capture and scale of a 1920 × 1080 screen to 1280 × 720, as a ratio to
// one memcpy of the same 1920 × 1080 frame. Starts its own Xvfb, then one at
// depth 16 (converted by its masks) and one that cannot attach our shared
// memory (read by XGetImage).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "stream/capture/capturer.h"
#include "stream/capture/layout.h"
#include "x11/capture/xvfb.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Median time of one call, in microseconds.
double median_us(const std::function<void()>& f, int runs) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(t.begin(), t.begin() + runs / 2, t.end());
  return t[runs / 2];
}

// A desktop-like picture: gradients with sharp-edged blocks.
std::uint32_t picture(int x, int y) {
  return std::uint32_t(((x / 40 + y / 30) % 3) * 90) << 16 | std::uint32_t(y * 255 / kH) << 8 |
         std::uint32_t(x * 255 / kW);
}

// Median time of one capture on a server of this kind; negative on failure.
double capture_us(qrd::test::Xvfb::Options server, int runs) {
  qrd::test::Xvfb xvfb(kW, kH, server);
  if (!xvfb.ok()) return -1;
  xvfb.paint(picture);
  auto cap = qrd::open_capturer(1280);
  if (!cap.ok()) {
    std::fprintf(stderr, "%s\n", cap.error().message().c_str());
    return -1;
  }
  bool ok = true;
  const double t = median_us([&] { ok = (*cap)->capture_frame().ok() && ok; }, runs);
  return ok ? t : -1;
}

}  // namespace

int main() {

  std::vector<std::uint8_t> src(std::size_t(kW) * kH * 4, 7), dst(src.size());
  const double copy = median_us([&] {
    std::memcpy(dst.data(), src.data(), src.size());
    asm volatile("" : : "r"(dst.data()) : "memory");
  }, 200);

  qrd::Frame scaled{std::vector<std::uint8_t>(1280 * 720 * 4), 1280, 720};
  const double scale = median_us([&] { qrd::area_scale(src.data(), kW, kH, kW * 4, scaled, 0, 0, 1280, 720); }, 100);

  const double capture = capture_us({}, 100);
  const double capture16 = capture_us({16, false}, 50);
  const double by_copy = capture_us({24, true}, 30);
  if (capture < 0 || capture16 < 0 || by_copy < 0) {
    std::fprintf(stderr, "a capture failed\n");
    return 1;
  }

  std::printf("memcpy 1920x1080 frame:          %8.0f us\n", copy);
  std::printf("area scale 1920x1080 -> 1280x720: %8.0f us  (%.2f x memcpy)\n", scale, scale / copy);
  std::printf("capture + scale to 1280x720:      %8.0f us  (%.2f x memcpy)\n", capture, capture / copy);
  std::printf("  on a 16-bit server:             %8.0f us  (%.2f x memcpy)\n", capture16, capture16 / copy);
  std::printf("  without shared memory:          %8.0f us  (%.2f x memcpy)\n", by_copy, by_copy / copy);
  return 0;
}
