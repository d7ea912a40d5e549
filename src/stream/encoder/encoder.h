#pragma once
// Answers one FramebufferUpdateRequest with one FramebufferUpdate: 64 × 64
// tiles, only the changed ones unless a full update is asked for, runs of up to
// 16 tiles per rectangle, Tight (solid, zlib or JPEG) when the viewer allows it
// and Raw otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "stream/encoder/jpeg_compressor.h"
#include "stream/encoder/zlib_stream.h"
#include "stream/frame/frame.h"
#include "stream/rfb/pixel_format.h"
#include "stream/rfb/rfb_event.h"

namespace qrd {

inline constexpr std::uint32_t kTileSize = 64;
// Caps a rectangle at 1,024 × 64 pixels so every JPEG and zlib input stays small.
inline constexpr std::uint32_t kMaxRunTiles = 16;

// Worker threads of an encoder besides the stream thread itself: a few, so
// a whole-screen update is encoded about four times as fast, and never more
// than the machine has cores to spare.
unsigned default_encode_workers();

// What an encoder keeps for encoding in parallel: its worker threads and their
// JPEG compressors.
struct EncodeWorkers;

// Per RFB connection; owned and used by the stream thread alone, which may
// hand rectangles to the state's own worker threads while encode_update runs.
// The message does not depend on how many workers there are.
struct EncoderState {
  EncoderState(std::uint32_t level, bool gray, unsigned workers = default_encode_workers());
  ~EncoderState();
  EncoderState(EncoderState&&) noexcept;
  EncoderState& operator=(EncoderState&&) noexcept;

  // One byte per tile (row × tiles_x + column): 1 = the viewer holds the tile
  // exactly as in `shown`; 0 = send it with the next request.
  std::vector<std::uint8_t> tile_flags;
  // The pixels last sent for each tile; absent until the first update. Drop it
  // when the viewer is told of a new framebuffer size.
  std::optional<Frame> shown;
  std::uint32_t level;  // JPEG quality level 0..9 (higher is clamped to 9)
  bool gray;            // JPEG rectangles are one-component grey images
  ZlibStream zlib{6};
  PixelFormat pixel_format = kServerPixelFormat;
  EncodingFlags encodings;
  JpegCompressor jpeg;

  std::unique_ptr<EncodeWorkers> workers;

  // Makes every tile go out with the next request, incremental or not.
  void clear_tile_flags();
  // Makes ready what the first update of a width × height frame needs (the
  // `shown` image, the tile flags, the compressor's buffers), so it is not
  // done while the viewer waits. The update is the same either way.
  void prepare(std::uint32_t width, std::uint32_t height);
};

// A complete FramebufferUpdate message, or nothing when an incremental request
// finds nothing to send. Updates `shown`, `tile_flags` and `zlib`. Any frame
// size is accepted; a size other than `shown`'s starts afresh.
std::optional<std::vector<std::uint8_t>> encode_update(EncoderState& state, const Frame& frame,
                                                       const UpdateRequest& request);

// The JPEG quality (1..100) of a level: 5 10 15 25 37 50 60 70 75 80 for 0..9.
int jpeg_quality_for_level(std::uint32_t level);

// Appends one Tight pixel: red, green, blue.
void put_tpixel(std::vector<std::uint8_t>& out, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Appends n in Tight's compact form: 7 + 7 + 8 bits, the lowest group first.
void tight_compact_length(std::vector<std::uint8_t>& out, std::uint32_t n);

// The 16-byte FramebufferUpdate with one DesktopSize (-223) rectangle that tells
// the viewer the new framebuffer size.
std::vector<std::uint8_t> desktop_size_update(std::uint16_t width, std::uint16_t height);

}  // namespace qrd
