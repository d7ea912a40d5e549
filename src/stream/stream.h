#pragma once
// The stream thread: one plain OS thread per support session ("qrd-stream")
// that owns capture, input, the RFB server and the encoder, speaks RFB with
// the viewer through the relay link's outgoing queue, and tells the session
// when it ends by itself. The session only sends it messages and never joins it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "link/link.h"
#include "protocol/json.h"
#include "protocol/messages.h"
#include "stream/capture/capturer.h"
#include "stream/input/injector.h"
#include "util/queue.h"
#include "util/result.h"
#include "util/timings.h"

namespace qrd {

// One message on the thread's control queue (unbounded, many senders).
struct StreamControl {
  // Begin the RFB exchange; sent once the session has accepted.
  struct Start {};
  // Bytes from the viewer, one per binary relay message.
  struct ViewerBytes {
    std::vector<std::uint8_t> bytes;
  };
  // New capture settings ("capture.set").
  struct Settings {
    CaptureSettings settings;
  };
  // End without an end reason.
  struct Stop {};

  std::variant<Start, ViewerBytes, Settings, Stop> value;

  static StreamControl start() { return {Start{}}; }
  static StreamControl viewer_bytes(std::vector<std::uint8_t> b) { return {ViewerBytes{std::move(b)}}; }
  static StreamControl settings(CaptureSettings s) { return {Settings{s}}; }
  static StreamControl stop() { return {Stop{}}; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// The framebuffer size the viewer will see.
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};

// The thread's one-shot start report, sent exactly once before anything else:
// the framebuffer size, or why no capturer could be opened.
using StreamStart = Result<ScreenSize, CaptureError>;

// Why the thread ended by itself; sent only then (not after Stop or a closed
// control queue).
enum class StreamEnd : std::uint8_t {
  CaptureUnavailable = 0,  // the fourth capture failure in a row
  VncClosed = 1,           // the viewer's bytes broke the RFB protocol
  DeviceLost = 2,          // a send to the link failed
};

// The session's reason word: "capture_unavailable", "vnc_closed", "device_lost".
std::string_view stream_end_reason(StreamEnd end);

// The most viewer bytes that may wait for the stream thread. A viewer that
// keeps the thread further behind than this is flooding it (a fast viewer's
// input is a few MB a second at most, and the thread drains it in batches),
// so past it the session ends rather than the process growing without end.
inline constexpr std::size_t kMaxQueuedViewerBytes = std::size_t{16} << 20;

// What the thread uses of the platform, so tests and the headless harness can
// hand it fakes. The defaults are the X11 capturer and injector.
struct StreamDeps {
  CapturerFactory open_capturer;  // empty: the desktop's capturer
  InjectorFactory open_injector;  // empty: the desktop's injector
  Timings timings;                // stream_idle_wake, capture_retry_pause
  std::size_t max_queued_viewer_bytes = kMaxQueuedViewerBytes;
};

// Shared by a StreamHandle and its thread: what must reach the thread ahead of
// everything queued for it.
struct StreamGate {
  explicit StreamGate(std::size_t limit) : max_queued_bytes(limit) {}
  // Set with Stop: from then on the thread injects no viewer input, however
  // much of it is still queued, and only releases what is held.
  std::atomic<bool> stopped{false};
  // Viewer bytes sent to the thread and not yet taken by it.
  std::atomic<std::size_t> queued_bytes{0};
  const std::size_t max_queued_bytes;
};

// The session's handle of a running stream thread. Move-only; dropping it
// sends Stop (a closed queue is ignored) and lets the thread go unjoined.
class StreamHandle {
 public:
  StreamHandle(Sender<StreamControl> control, std::shared_ptr<StreamGate> gate, std::optional<std::thread> thread);
  StreamHandle(StreamHandle&&) noexcept;
  StreamHandle& operator=(StreamHandle&&) noexcept;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();

 private:
  friend void send_stream_control(StreamHandle& handle, StreamControl message);
  friend bool send_viewer_bytes(StreamHandle& handle, std::vector<std::uint8_t> bytes);
  void release();

  Sender<StreamControl> control_;
  std::shared_ptr<StreamGate> gate_;
  std::optional<std::thread> thread_;
  bool live_ = true;
};

// Sends one message to the thread; dropped silently when the thread is gone.
// Stop also closes the thread's input at once, ahead of its queue.
void send_stream_control(StreamHandle& handle, StreamControl message);

// Sends viewer bytes as ViewerBytes without waiting. False, and nothing sent,
// when they would take the bytes waiting for the thread past the handle's
// bound; a gone thread drops them and counts as sent.
bool send_viewer_bytes(StreamHandle& handle, std::vector<std::uint8_t> bytes);

// Starts the thread "qrd-stream" running stream_thread_main. Failure to
// create the thread is a CaptureError Failed with the system's text.
Result<StreamHandle, CaptureError> start_stream_thread(CaptureSettings settings, Sender<LinkCommand> link,
                                                       Sender<StreamEnd> ends, Sender<StreamStart> start_report,
                                                       StreamDeps deps = {});

// The thread's body; returns when the thread ends. Blocks throughout. The
// gate is the one its handle holds (a fresh one when none is given).
void stream_thread_main(CaptureSettings settings, Receiver<StreamControl> control, Sender<LinkCommand> link,
                        Sender<StreamEnd> ends, Sender<StreamStart> start_report, StreamDeps deps = {},
                        std::shared_ptr<StreamGate> gate = nullptr);

// The largest binary message the thread writes; longer updates go out as
// consecutive pieces of this size, the last one shorter.
inline constexpr std::size_t kRfbPieceSize = 65536;

// Queues RFB bytes for the viewer, blocking while the link's queue is full.
// False at the first piece the closed queue refuses; later pieces are not sent.
bool send_rfb_bytes(Sender<LinkCommand>& link, std::span<const std::uint8_t> bytes);

// Queues one control message as compact JSON, blocking while the queue is
// full. False when the queue is closed.
bool send_stream_text(Sender<LinkCommand>& link, const Json& message);

}  // namespace qrd
