// Arbitrary viewer bytes in arbitrary splits into rfb_feed, and arbitrary
// frames and requests into encode_update. The first input byte picks the target.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "stream/encoder/encoder.h"
#include "stream/rfb/rfb_server.h"
#include "unit/rfb/update_decoder.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  std::uint8_t byte() { return n_ ? (--n_, *d_++) : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::size_t left() const { return n_; }
  const std::uint8_t* take(std::size_t k) {
    const std::uint8_t* p = d_;
    k = k < n_ ? k : n_;
    d_ += k, n_ -= k;
    return p;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

void fuzz_server(Input& in) {
  qrd::RfbServer s{std::string(qrd::kDesktopName)};
  while (in.left() > 0) {
    const std::size_t split = std::min<std::size_t>(in.byte() % 64, in.left());
    const std::uint8_t* p = in.take(split);
    auto r = qrd::rfb_feed(s, std::span<const std::uint8_t>(p, split), 640, 480);
    if (!r) {
      (void)qrd::to_string(r.error());
      return;
    }
    // At most one incomplete message, the longest being SetEncodings of 65,535 entries.
    if (s.buffered() > 4 + 4 * 65535) std::abort();
  }
}

void fuzz_encoder(Input& in) {
  const std::uint32_t w = 1 + in.byte() % 160, h = 1 + in.byte() % 140;
  qrd::EncoderState s(in.byte() % 12, in.byte() & 1, 1);
  const std::uint8_t mode = in.byte();
  s.encodings.tight = mode & 1;
  if (mode & 2) s.pixel_format = qrd::PixelFormat{31, 63, 31, 16, 16, 11, 5, 0, (mode & 4) != 0, true};
  if (mode & 8) s.pixel_format = qrd::PixelFormat{7, 7, 3, 8, 8, 0, 3, 6, false, true};
  qrd::test::UpdateDecoder viewer(w, h);
  qrd::Frame f = qrd::blank_frame(w, h);
  for (int round = 0; round < 4 && in.left() > 0; ++round) {
    // Paint a run of the frame from the input, so both flat and busy areas occur.
    const std::size_t at = (std::size_t{in.u16()} * 4) % f.pixels.size();
    const std::size_t len = in.byte() * 16;
    for (std::size_t i = 0; i < len && in.left() > 0; ++i) f.pixels[(at + i) % f.pixels.size()] = in.byte();
    const qrd::UpdateRequest req{(in.byte() & 1) != 0, in.u16(), in.u16(), in.u16(), in.u16()};
    auto msg = qrd::encode_update(s, f, req);
    // Every update must be well formed for a viewer that has seen all before it.
    if (msg && !viewer.apply(*msg, s.pixel_format)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  if (in.byte() & 1) {
    fuzz_encoder(in);
  } else {
    fuzz_server(in);
  }
  return 0;
}
