#pragma once
// A scripted capturer for the stream thread's tests.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "stream/capture/capturer.h"

namespace qrd {

// The script shared by a test and every capturer its factory opens. Each
// capture takes the next steps: monitor changes apply (with the real
// refresh rule) until a frame or an error is reached; with no step left a
// frame of the layout's size filled with fill() is returned. Thread-safe, so
// the test may script and inspect while the stream thread captures.
class FakeCaptureScript : public std::enable_shared_from_this<FakeCaptureScript> {
 public:
  static std::shared_ptr<FakeCaptureScript> create(std::vector<MonitorRect> monitors);

  void push_frame(Frame f);
  void push_error(CaptureError e);
  void push_monitors(std::vector<MonitorRect> monitors);  // takes effect at that capture
  void fail_next_open(CaptureError e);                    // once per call
  void set_fill(std::uint8_t value);

  // Opens a capturer with compute_layout(current monitors, long_side).
  CapturerResult open(std::uint32_t long_side);
  CapturerFactory factory();

  int captures() const;
  std::vector<std::uint32_t> open_limits() const;  // every open asked for, in order

 private:
  friend class FakeCapturer;
  using Step = std::variant<Frame, CaptureError, std::vector<MonitorRect>>;
  explicit FakeCaptureScript(std::vector<MonitorRect> monitors);
  Result<Frame, CaptureError> next(DesktopLayout& layout);

  mutable std::mutex mu_;
  std::vector<MonitorRect> monitors_;
  std::deque<Step> steps_;
  std::deque<CaptureError> open_failures_;
  std::uint8_t fill_ = 0x80;
  int captures_ = 0;
  std::vector<std::uint32_t> open_limits_;
};

class FakeCapturer : public Capturer {
 public:
  FakeCapturer(std::shared_ptr<FakeCaptureScript> script, DesktopLayout layout);
  const DesktopLayout& layout() const override { return layout_; }
  Result<const Frame*, CaptureError> capture_frame() override;

 private:
  std::shared_ptr<FakeCaptureScript> script_;
  DesktopLayout layout_;
  Frame frame_;  // the last frame handed out
};

}  // namespace qrd
