#include "stream/encoder/encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "stream/encoder/work_pool.h"

namespace qrd {
namespace {

constexpr std::int32_t kEncodingRaw = 0;
constexpr std::int32_t kEncodingTight = 7;
constexpr std::int32_t kEncodingDesktopSize = -223;
constexpr std::uint8_t kTightFill = 0x80;
constexpr std::uint8_t kTightBasicStream0 = 0x00;
constexpr std::uint8_t kTightJpeg = 0x90;
// Pixel data shorter than this is sent as it is: compressing it would not pay.
constexpr std::size_t kTightMinToCompress = 12;
// Rectangles smaller than this in either side or in area never go as JPEG.
constexpr std::uint32_t kJpegMinSide = 8;
constexpr std::uint32_t kJpegMinArea = 256;
// A FramebufferUpdate counts its rectangles in 16 bits, and RFB coordinates end there.
constexpr std::size_t kMaxRects = 0xFFFF;
constexpr std::uint32_t kCoordLimit = 0x10000;

constexpr std::array<int, 10> kJpegQuality{5, 10, 15, 25, 37, 50, 60, 70, 75, 80};

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

struct Rect {
  std::uint32_t left, top, width, height;
};

bool tight_allowed(const EncoderState& s) {
  const PixelFormat& pf = s.pixel_format;
  return s.encodings.tight && pf.bpp == 32 && pf.depth == 24 && pf.true_colour && pf.red_max == 255 &&
         pf.green_max == 255 && pf.blue_max == 255;
}

const std::uint8_t* pixel_at(const Frame& f, std::uint32_t x, std::uint32_t y) {
  return f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
}
std::uint8_t* pixel_at(Frame& f, std::uint32_t x, std::uint32_t y) {
  return f.pixels.data() + (std::size_t{y} * f.width + x) * 4;
}

// Marks the dirty tiles of columns [c_begin, c_end) of tile row r. The rows are
// scanned across the whole tile row at once, so memory is read in order.
void find_dirty(const EncoderState& s, const Frame& f, std::uint32_t r, std::uint32_t c_begin, std::uint32_t c_end,
                std::uint32_t tiles_x, bool incremental, std::vector<std::uint8_t>& dirty) {
  dirty.assign(c_end - c_begin, 0);
  std::uint32_t unknown = 0;
  for (std::uint32_t c = c_begin; c < c_end; ++c) {
    const bool sure = !incremental || s.tile_flags[std::size_t{r} * tiles_x + c] != 1;
    dirty[c - c_begin] = sure ? 1 : 0;
    unknown += sure ? 0 : 1;
  }
  const std::uint32_t y0 = r * kTileSize;
  const std::uint32_t y1 = std::min(y0 + kTileSize, f.height);
  const std::uint32_t span_x = c_begin * kTileSize;
  const std::size_t span_bytes = std::size_t{std::min(c_end * kTileSize, f.width) - span_x} * 4;
  for (std::uint32_t y = y0; y < y1 && unknown > 0; ++y) {
    // Most rows are unchanged: one compare over the whole span settles them.
    if (std::memcmp(pixel_at(f, span_x, y), pixel_at(*s.shown, span_x, y), span_bytes) == 0) continue;
    for (std::uint32_t c = c_begin; c < c_end; ++c) {
      if (dirty[c - c_begin]) continue;
      const std::uint32_t x0 = c * kTileSize;
      const std::size_t bytes = std::size_t{std::min(kTileSize, f.width - x0)} * 4;
      if (std::memcmp(pixel_at(f, x0, y), pixel_at(*s.shown, x0, y), bytes) != 0) {
        dirty[c - c_begin] = 1;
        --unknown;
      }
    }
  }
}

bool solid(const Frame& f, const Rect& r) {
  const std::uint8_t* first = pixel_at(f, r.left, r.top);
  for (std::uint32_t y = r.top; y < r.top + r.height; ++y) {
    const std::uint8_t* p = pixel_at(f, r.left, y);
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) {
      if (p[0] != first[0] || p[1] != first[1] || p[2] != first[2]) return false;
    }
  }
  return true;
}

// One rectangle's encoded bytes after its header. Made on any thread; the
// zlib step of basic compression is left to finish_rect, which runs in order.
struct RectOut {
  Rect rect;
  enum class Kind : std::uint8_t { Done, Basic } kind = Kind::Done;
  std::vector<std::uint8_t> bytes;  // Basic: the pixel data still to compress
};

void encode_tight(JpegCompressor& jpeg, int quality, bool gray, const Frame& f, RectOut& out) {
  const Rect& r = out.rect;
  const std::uint8_t* first = pixel_at(f, r.left, r.top);
  if (solid(f, r)) {
    out.bytes.push_back(kTightFill);
    put_tpixel(out.bytes, first[2], first[1], first[0]);
    return;
  }
  if (r.height < kJpegMinSide || r.width < kJpegMinSide || r.width * r.height < kJpegMinArea) {
    out.kind = RectOut::Kind::Basic;
    for (std::uint32_t y = r.top; y < r.top + r.height; ++y) {
      const std::uint8_t* p = pixel_at(f, r.left, y);
      for (std::uint32_t x = 0; x < r.width; ++x, p += 4) put_tpixel(out.bytes, p[2], p[1], p[0]);
    }
    return;
  }
  // The length goes before the data, so compress aside first.
  thread_local std::vector<std::uint8_t> scratch;
  scratch.clear();
  jpeg.compress_bgra(first, static_cast<int>(r.width), static_cast<int>(r.height), static_cast<int>(f.width * 4),
                     quality, gray, scratch);
  out.bytes.push_back(kTightJpeg);
  tight_compact_length(out.bytes, static_cast<std::uint32_t>(scratch.size()));
  out.bytes.insert(out.bytes.end(), scratch.begin(), scratch.end());
}

// Appends a rectangle's bytes to the message; basic data goes through the
// connection's one zlib stream here, in rectangle order.
void finish_rect(ZlibStream& zlib, const RectOut& r, std::vector<std::uint8_t>& out,
                 std::vector<std::uint8_t>& packed) {
  if (r.kind == RectOut::Kind::Done) {
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return;
  }
  out.push_back(kTightBasicStream0);
  if (r.bytes.size() < kTightMinToCompress) {
    out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return;
  }
  packed.clear();
  zlib.compress(r.bytes, packed);
  tight_compact_length(out, static_cast<std::uint32_t>(packed.size()));
  out.insert(out.end(), packed.begin(), packed.end());
}

void encode_raw(const PixelFormat& pf, const Frame& f, const Rect& r, std::vector<std::uint8_t>& out) {
  // Each channel's scaled, shifted contribution for every 8-bit value.
  std::array<std::uint32_t, 256> red{}, green{}, blue{};
  for (std::uint32_t c = 0; c < 256; ++c) {
    red[c] = ((c * pf.red_max + 127) / 255) << (pf.red_shift % 32);
    green[c] = ((c * pf.green_max + 127) / 255) << (pf.green_shift % 32);
    blue[c] = ((c * pf.blue_max + 127) / 255) << (pf.blue_shift % 32);
  }
  const std::size_t bytes = pf.bpp / 8;
  out.reserve(out.size() + std::size_t{r.width} * r.height * bytes);
  for (std::uint32_t y = r.top; y < r.top + r.height; ++y) {
    const std::uint8_t* p = pixel_at(f, r.left, y);
    for (std::uint32_t x = 0; x < r.width; ++x, p += 4) {
      const std::uint32_t v = red[p[2]] | green[p[1]] | blue[p[0]];
      if (bytes == 1) {
        out.push_back(static_cast<std::uint8_t>(v));
      } else if (bytes == 2) {
        const auto lo = static_cast<std::uint8_t>(v), hi = static_cast<std::uint8_t>(v >> 8);
        if (pf.big_endian) {
          out.insert(out.end(), {hi, lo});
        } else {
          out.insert(out.end(), {lo, hi});
        }
      } else {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
        if (pf.big_endian) {
          out.insert(out.end(), {b[3], b[2], b[1], b[0]});
        } else {
          out.insert(out.end(), b, b + 4);
        }
      }
    }
  }
}

// Compresses one rectangle of the largest size a rectangle can have, so the
// library's buffers are in place before the first real image.
void warm_up(JpegCompressor& jpeg) {
  constexpr std::uint32_t w = kMaxRunTiles * kTileSize, h = kTileSize;
  const Frame f = blank_frame(w, h);
  std::vector<std::uint8_t> out;
  jpeg.compress_bgra(f.pixels.data(), int(w), int(h), int(w * 4), kJpegQuality.back(), false, out);
}

}  // namespace

struct EncodeWorkers {
  explicit EncodeWorkers(unsigned n) : jpeg(n), pool(n, [this](unsigned i) { warm_up(jpeg[i - 1]); }) {}

  std::vector<JpegCompressor> jpeg;  // one per worker; the stream thread uses the state's own
  WorkPool pool;                     // after jpeg: its threads use them until they end
  std::vector<RectOut> rects;        // kept from update to update with their buffers
  std::vector<std::uint8_t> packed;
  bool warm = false;  // the state's own compressor has made its first image
};

unsigned default_encode_workers() {
  constexpr unsigned kMaxWorkers = 3;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 1 ? std::min(kMaxWorkers, cores - 1) : 0;
}

EncoderState::EncoderState(std::uint32_t level, bool gray, unsigned workers)
    : level(level), gray(gray), workers(std::make_unique<EncodeWorkers>(workers)) {}
EncoderState::~EncoderState() = default;
EncoderState::EncoderState(EncoderState&&) noexcept = default;
EncoderState& EncoderState::operator=(EncoderState&&) noexcept = default;

void EncoderState::prepare(std::uint32_t width, std::uint32_t height) {
  if (shown && shown->width == width && shown->height == height) return;
  shown = blank_frame(width, height);
  tile_flags.assign(std::size_t{(width + kTileSize - 1) / kTileSize} * ((height + kTileSize - 1) / kTileSize), 0);
  if (!workers->warm) {
    warm_up(jpeg);
    workers->warm = true;
  }
}

void EncoderState::clear_tile_flags() { std::fill(tile_flags.begin(), tile_flags.end(), 0); }

int jpeg_quality_for_level(std::uint32_t level) { return kJpegQuality[std::min<std::uint32_t>(level, 9)]; }

void put_tpixel(std::vector<std::uint8_t>& out, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  out.insert(out.end(), {red, green, blue});
}

void tight_compact_length(std::vector<std::uint8_t>& out, std::uint32_t n) {
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 16384) {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>(n >> 7));
  } else {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>(((n >> 7) & 0x7F) | 0x80));
    out.push_back(static_cast<std::uint8_t>((n >> 14) & 0xFF));
  }
}

std::vector<std::uint8_t> desktop_size_update(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint8_t> out{0, 0, 0, 1, 0, 0, 0, 0};
  put16(out, width);
  put16(out, height);
  put32(out, static_cast<std::uint32_t>(kEncodingDesktopSize));
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_update(EncoderState& s, const Frame& f, const UpdateRequest& req) {
  const std::uint32_t W = f.width;
  const std::uint32_t H = f.height;
  const std::uint32_t tiles_x = (W + kTileSize - 1) / kTileSize;
  s.prepare(W, H);

  const std::uint32_t x_end = std::min({std::uint32_t{req.x} + req.w, W, kCoordLimit});
  const std::uint32_t y_end = std::min({std::uint32_t{req.y} + req.h, H, kCoordLimit});
  if (req.x >= x_end || req.y >= y_end) {
    if (req.incremental) return std::nullopt;
    return std::vector<std::uint8_t>{0, 0, 0, 0};
  }
  const std::uint32_t c_begin = req.x / kTileSize;
  const std::uint32_t c_end = (x_end + kTileSize - 1) / kTileSize;
  const std::uint32_t r_begin = req.y / kTileSize;
  const std::uint32_t r_end = (y_end + kTileSize - 1) / kTileSize;
  const bool tight = tight_allowed(s);

  // First the rectangles, in message order; a tile row's runs depend only on
  // that row of `shown`, which no other row's rectangles touch.
  EncodeWorkers& w = *s.workers;
  std::size_t rects = 0;
  std::vector<std::uint8_t> dirty;
  for (std::uint32_t r = r_begin; r < r_end && rects < kMaxRects; ++r) {
    find_dirty(s, f, r, c_begin, c_end, tiles_x, req.incremental, dirty);
    auto is_dirty = [&](std::uint32_t c) { return dirty[c - c_begin] != 0; };
    for (std::uint32_t c = c_begin; c < c_end && rects < kMaxRects;) {
      if (!is_dirty(c)) {
        ++c;
        continue;
      }
      std::uint32_t last = c;
      while (last + 1 < c_end && last + 1 - c < kMaxRunTiles && is_dirty(last + 1)) ++last;
      if (rects == w.rects.size()) w.rects.emplace_back();
      RectOut& out = w.rects[rects++];
      out.rect.left = c * kTileSize;
      out.rect.top = r * kTileSize;
      out.rect.width = std::min((last + 1) * kTileSize, W) - out.rect.left;
      out.rect.height = std::min(out.rect.top + kTileSize, H) - out.rect.top;
      out.kind = RectOut::Kind::Done;
      out.bytes.clear();
      std::fill_n(s.tile_flags.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * tiles_x + c), last - c + 1,
                  std::uint8_t{1});
      // A clean tile that ended the run is passed over next; sending this run
      // changed nothing else of the row, so the dirty marks still hold.
      c = last + 1;
    }
  }
  if (rects == 0 && req.incremental) return std::nullopt;

  // Then each rectangle's bytes and its copy into `shown`, on any thread:
  // rectangles never overlap, and the compressors give the same bytes for
  // the same pixels whichever thread runs them.
  const int quality = jpeg_quality_for_level(s.level);
  w.pool.run(rects, [&](unsigned thread, std::size_t i) {
    RectOut& out = w.rects[i];
    const Rect& rect = out.rect;
    if (tight) {
      encode_tight(thread == 0 ? s.jpeg : w.jpeg[thread - 1], quality, s.gray, f, out);
    } else {
      encode_raw(s.pixel_format, f, rect, out.bytes);
    }
    for (std::uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
      std::memcpy(pixel_at(*s.shown, rect.left, y), pixel_at(f, rect.left, y), std::size_t{rect.width} * 4);
    }
  });

  std::size_t size = 4;
  for (std::size_t i = 0; i < rects; ++i) size += 12 + w.rects[i].bytes.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.insert(out.end(), {0, 0, static_cast<std::uint8_t>(rects >> 8), static_cast<std::uint8_t>(rects)});
  for (std::size_t i = 0; i < rects; ++i) {
    const Rect& rect = w.rects[i].rect;
    put16(out, rect.left);
    put16(out, rect.top);
    put16(out, rect.width);
    put16(out, rect.height);
    put32(out, static_cast<std::uint32_t>(tight ? kEncodingTight : kEncodingRaw));
    finish_rect(s.zlib, w.rects[i], out, w.packed);
  }
  return out;
}

}  // namespace qrd
