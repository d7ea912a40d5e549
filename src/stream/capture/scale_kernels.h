#pragma once
// The area scaler's inner loops, one set per instruction set, and the seam
// through which tests run each set on the same input.
//
// Every set computes exactly the same integers, so their outputs are
// byte-identical:
//  - vertical pass, per source pixel j and channel c (blue, green, red; the
//    alpha byte takes no part):
//      sums[3j + c] = kHalf + Σ_t (row_t[4j + c] · 256 · wv_t) >> 16
//    with the row weights wv_t summing to kRowOne. A term is the high half
//    of a 16 × 16-bit product (the byte in the high half of a lane times the
//    weight), so a sum is at most 64 + 255 · 128 and fits a signed 16-bit
//    lane.
//  - horizontal pass, per output pixel and channel:
//      (Σ_k sums[3(first + k) + c] · wh_k) >> kShift
//    with the column weights wh_k summing to kColumnOne, taken in pairs for
//    a 16-bit multiply-add into 32 bits (below 2^31). The kHalf in every
//    sum adds up to half of the last shift's unit: the result is rounded.

#include <cstddef>
#include <cstdint>

#include "stream/capture/frame.h"

namespace qrd {

enum class ScaleKernels { plain, sse2, avx2 };

// Whether this build and this CPU can run `kernels`.
bool scale_kernels_supported(ScaleKernels kernels);

// area_scale with the given set of inner loops, which must be supported.
void area_scale_with(ScaleKernels kernels, const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                     std::size_t stride, Frame& target, std::int32_t x, std::int32_t y, std::uint32_t w,
                     std::uint32_t h);

namespace scale_detail {

// 15-bit row weights and 14-bit column weights keep the error of each tap
// below 1/32768 of a level, so even 64-tap filters stay well within two
// levels of the exact average.
constexpr unsigned kRowOne = 1u << 15;
constexpr unsigned kColumnBits = 14;
constexpr unsigned kColumnOne = 1u << kColumnBits;
constexpr unsigned kShift = 7 + kColumnBits;  // sums carry 7 fractional bits
constexpr std::uint16_t kHalf = 1u << 6;      // · kColumnOne = 1 << (kShift - 1)

// The horizontal filter of one scaled rectangle: every output column takes
// `pairs` pairs of taps from the source pixel whose values start at
// sums[start[a]] (short ones padded with zero weights). Pair p of column a
// is the 32-bit word w0 | w1 << 16 repeated four times from
// words[word_at(a, p)], ready to be a multiply-add operand. Columns go in
// groups of eight, and the copies of columns a and a + 4 of a group are
// adjacent, so that one 32-byte load serves both.
struct ColumnFilter {
  unsigned pairs = 0;
  const std::uint32_t* start = nullptr;  // 3 · the first source pixel
  const std::uint32_t* words = nullptr;
  // Nonzero when the filter repeats every four columns (whole ratios, 3:2,
  // 4:3, 5:4 ...): column a + 4 has column a's weights and starts `period`
  // values later, so a loop may keep one group's offsets and weights.
  std::uint32_t period = 0;
  static constexpr std::int64_t kGroup = 8;
  std::size_t word_at(std::uint64_t a, unsigned p) const {
    return (((a / kGroup * pairs + p) * 4 + a % 4) * 2 + a % kGroup / 4) * 4;
  }
  static std::size_t words_for(std::size_t columns, unsigned pairs) {
    return (columns + kGroup - 1) / kGroup * pairs * kGroup * 4;
  }
  // The first column from `begin` on where a whole group starts, or `end`.
  static std::int64_t first_group(std::int64_t begin, std::int64_t end) {
    const std::int64_t a = (begin + kGroup - 1) / kGroup * kGroup;
    return a < end ? a : end;
  }
};

// Vertical pass over `pixels` source pixels of `taps` rows, `stride` bytes
// apart from `row`. Writes 3 · pixels values (and may write up to eight
// more past them, which the caller's buffer must hold).
using VerticalPass = void (*)(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                              unsigned taps, std::uint32_t pixels, std::uint16_t* sums);
// The vertical pass of two output rows of two taps each that share their
// middle source row: rows `row`, + stride with weights[0..1] into `first`,
// rows + stride, + 2 · stride with weights[2..3] into `second`. The middle
// row's pixels are gathered once for both.
using SharedVerticalPass = void (*)(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                                    std::uint32_t pixels, std::uint16_t* first, std::uint16_t* second);
// Horizontal pass over output columns [begin, end) into out[4a..4a+3],
// alpha 255. Reads up to 16 bytes from the first value of each pair.
using HorizontalPass = void (*)(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                                std::int64_t end, std::uint8_t* out);

void vertical_plain(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights, unsigned taps,
                    std::uint32_t pixels, std::uint16_t* sums);
void horizontal_plain(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin, std::int64_t end,
                      std::uint8_t* out);

#if defined(__x86_64__) || defined(__i386__)
void vertical_avx2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights, unsigned taps,
                   std::uint32_t pixels, std::uint16_t* sums);
void vertical_shared_avx2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                          std::uint32_t pixels, std::uint16_t* first, std::uint16_t* second);
void horizontal_avx2(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin, std::int64_t end,
                     std::uint8_t* out);
#endif

}  // namespace scale_detail
}  // namespace qrd
