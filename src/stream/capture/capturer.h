#pragma once
// The screen capture interface, its errors and its factory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stream/capture/frame.h"
#include "util/result.h"

namespace qrd {

struct CaptureError {
  enum class Kind : std::uint8_t { NotPermitted, NoDisplay, Failed, Unsupported };
  Kind kind = Kind::NoDisplay;
  std::string detail;  // the text of Failed; empty otherwise

  static CaptureError not_permitted() { return {Kind::NotPermitted, {}}; }
  static CaptureError no_display() { return {Kind::NoDisplay, {}}; }
  static CaptureError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static CaptureError unsupported() { return {Kind::Unsupported, {}}; }

  // The fixed display text, e.g. "capture failed: screen unreadable".
  std::string message() const;
  bool operator==(const CaptureError&) const = default;
};

// Owned by the stream thread and called only there; not thread-safe.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // The layout in use; valid until the next capture_frame or destruction.
  virtual const DesktopLayout& layout() const = 0;
  // One frame of layout().out_w × out_h with every alpha byte 255, held by
  // the capturer: valid until the next capture_frame or destruction, so a
  // capturer can keep its buffers and redo only what changed. May first
  // replace the layout when the monitors changed.
  virtual Result<const Frame*, CaptureError> capture_frame() = 0;
  // The part of the last frame that may differ from this capturer's frame
  // before it; all of it when the capturer cannot tell, as by default.
  virtual FrameRect last_change() const { return {0, 0, layout().out_w, layout().out_h}; }
};

using CapturerResult = Result<std::unique_ptr<Capturer>, CaptureError>;
// How the stream thread opens capturers, so tests can hand it fakes.
using CapturerFactory = std::function<CapturerResult(std::uint32_t long_side)>;

// The desktop's capturer (X11), its output's longer side at most long_side.
// NoDisplay when there is no display or no monitor.
CapturerResult open_capturer(std::uint32_t long_side);

}  // namespace qrd
