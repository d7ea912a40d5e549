// Capture and scale of a 1920 × 1080 screen to 1280 × 720, as a ratio to
// one memcpy of the same 1920 × 1080 frame. Starts its own Xvfb, and two
// more: one at depth 16 (converted by its masks) and one that cannot attach
// our shared memory (read by XGetImage). The
// measures take turns within every round, so a change in the machine's load
// reaches all of them alike; each frame then meets caches that the others
// have filled, as a captured frame does. The memcpy is also timed back to
// back, its buffers staying in cache: the harder reference.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stream/capture/capturer.h"
#include "stream/capture/layout.h"
#include "stream/capture/scale_kernels.h"
#include "x11/capture/xvfb.h"

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kRounds = 100;

struct Measure {
  std::string name;
  std::function<void()> run;
  std::vector<double> us;

  double median() {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
  }
};

// A desktop-like picture: gradients with sharp-edged blocks.
std::uint32_t picture(int x, int y) {
  return std::uint32_t(((x / 40 + y / 30) % 3) * 90) << 16 | std::uint32_t(y * 255 / kH) << 8 |
         std::uint32_t(x * 255 / kW);
}

// A capturer of the server just started (it holds its own connection), or
// null with the reason printed.
std::unique_ptr<qrd::Capturer> capturer_of(qrd::test::Xvfb& xvfb) {
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return nullptr;
  }
  xvfb.paint(picture);
  auto cap = qrd::open_capturer(1280);
  if (!cap.ok()) {
    std::fprintf(stderr, "%s\n", cap.error().message().c_str());
    return nullptr;
  }
  return std::move(*cap);
}

std::function<void()> capture_with(qrd::Capturer& cap) {
  return [&cap] {
    auto f = cap.capture_frame();
    if (!f.ok()) std::fprintf(stderr, "%s\n", f.error().message().c_str());
  };
}

}  // namespace

int main() {
  qrd::test::Xvfb xvfb(kW, kH);
  auto cap = capturer_of(xvfb);
  qrd::test::Xvfb xvfb16(kW, kH, {16, false});
  auto cap16 = capturer_of(xvfb16);
  qrd::test::Xvfb apart(kW, kH, {24, true});
  auto cap_apart = capturer_of(apart);
  if (!cap || !cap16 || !cap_apart) return 1;

  std::vector<std::uint8_t> src(std::size_t(kW) * kH * 4, 7), dst(src.size());
  qrd::Frame scaled{std::vector<std::uint8_t>(1280 * 720 * 4), 1280, 720};
  std::vector<Measure> measures;
  measures.push_back({"memcpy 1920x1080 frame", [&] {
                        std::memcpy(dst.data(), src.data(), src.size());
                        asm volatile("" : : "r"(dst.data()) : "memory");
                      }, {}});
  for (auto [kernels, name] : {std::pair{qrd::ScaleKernels::avx2, "avx2"}, {qrd::ScaleKernels::sse2, "sse2"}}) {
    if (!qrd::scale_kernels_supported(kernels)) continue;
    measures.push_back({std::string("area scale 1920x1080 -> 1280x720, ") + name, [&, kernels = kernels] {
                          qrd::area_scale_with(kernels, src.data(), kW, kH, kW * 4, scaled, 0, 0, 1280, 720);
                        }, {}});
  }
  measures.push_back({"capture + scale to 1280x720", capture_with(*cap), {}});
  measures.push_back({"  the same on a 16-bit server", capture_with(*cap16), {}});
  measures.push_back({"  the same without shared memory", capture_with(*cap_apart), {}});

  Measure hot{"memcpy back to back", measures.front().run, {}};
  for (int i = 0; i < 2 * kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    hot.run();
    hot.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  for (int round = 0; round < kRounds; ++round) {
    for (Measure& m : measures) {
      const auto start = std::chrono::steady_clock::now();
      m.run();
      m.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }

  const double copy = measures.front().median(), hot_copy = hot.median();
  std::printf("%-40s %8.0f us\n", measures.front().name.c_str(), copy);
  std::printf("%-40s %8.0f us\n", hot.name.c_str(), hot_copy);
  for (std::size_t i = 1; i < measures.size(); ++i) {
    const double t = measures[i].median();
    std::printf("%-40s %8.0f us  (%.2f x memcpy, %.2f x back to back)\n", measures[i].name.c_str(), t, t / copy,
                t / hot_copy);
  }
  return 0;
}
