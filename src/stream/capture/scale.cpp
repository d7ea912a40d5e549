/*
 * Scales a 4-bytes-a-pixel image into a rectangle of a Frame, clipped to the frame's edges, with
 * alpha set to 255. One route averages whole source pixels in a box; the other weighs each source
 * pixel by how much of it the output pixel covers. The second builds tap tables for both axes once
 * per call, then takes each visible output row through a vertical pass into 16-bit sums and a
 * horizontal pass into pixels. The vector passes leave odd pixels at the ends to the plain ones,
 * so both must do the same arithmetic or seams would show.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stream/capture/layout.h"
#include "stream/capture/scale_kernels.h"

namespace qrd {

// Box average: each output pixel is the plain mean of the whole source pixels from r0 to r1 and c0
// to c1, with no partial weights. Target pixels outside the frame are skipped, so x and y may be
// negative or the rectangle may stick out.
void downscale_frame(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride,
                     Frame& target, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  // Besides having nothing to draw, a zero w or h would be a divisor below.
  if (sw == 0 || sh == 0 || w == 0 || h == 0) return;
  const std::int64_t tw = target.width, th = target.height;
  for (std::uint64_t l = 0; l < h; ++l) {
    const std::int64_t ty = std::int64_t{y} + static_cast<std::int64_t>(l);
    if (ty < 0 || ty >= th) continue;
    // Boxes meet without gaps when shrinking: 5 source rows into 2 give rows 0-1 and 2-4.
    const std::uint64_t r0 = l * sh / h;
    // At least one row is kept, which matters when enlarging: 2 rows into 4 would give output row
    // 0 the empty range 0 to 0, and this makes it 0 to 1.
    const std::uint64_t r1 = std::min<std::uint64_t>(std::max<std::uint64_t>((l + 1) * sh / h, r0 + 1), sh);
    for (std::uint64_t a = 0; a < w; ++a) {
      const std::int64_t tx = std::int64_t{x} + static_cast<std::int64_t>(a);
      if (tx < 0 || tx >= tw) continue;
      const std::uint64_t c0 = a * sw / w;
      const std::uint64_t c1 = std::min<std::uint64_t>(std::max<std::uint64_t>((a + 1) * sw / w, c0 + 1), sw);
      // 64-bit sums: a whole 8192 × 8192 frame boxed into one pixel would
      // overflow 32 bits.
      std::uint64_t b = 0, g = 0, r = 0, n = 0;
      for (std::uint64_t row = r0; row < r1; ++row) {
        const std::uint8_t* p = src + row * stride + c0 * 4;
        for (std::uint64_t col = c0; col < c1; ++col, p += 4) {
          b += p[0];
          g += p[1];
          r += p[2];
          ++n;
        }
      }
      std::uint8_t* out = target.pixels.data() + (ty * tw + tx) * 4;
      // n is at least 1, since both ranges hold at least one pixel. The mean is rounded down.
      out[0] = static_cast<std::uint8_t>(b / n);
      out[1] = static_cast<std::uint8_t>(g / n);
      out[2] = static_cast<std::uint8_t>(r / n);
      out[3] = 255;
    }
  }
}

namespace scale_detail {

// Sums `taps` rows into three 16-bit values a pixel, dropping the fourth byte: pixel j goes from
// byte j * 4 to value j * 3. kHalf is added once here, and the horizontal weights then carry it
// into the final shift.
void vertical_plain(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights, unsigned taps,
                    std::uint32_t pixels, std::uint16_t* sums) {
  for (std::size_t j = 0; j < pixels; ++j) {
    for (unsigned c = 0; c < 3; ++c) {
      unsigned sum = kHalf;
      // Each product is shifted before it is added, not the total afterwards, because the vector
      // passes truncate tap by tap. Byte 200 with weight 171 gives 34200 >> 8 = 133.
      for (unsigned t = 0; t < taps; ++t) sum += (unsigned{row[t * stride + j * 4 + c]} * weights[t]) >> 8;
      sums[j * 3 + c] = static_cast<std::uint16_t>(sum);
    }
  }
}

// Computes columns begin to end - 1 one at a time. The vector passes also call it for the columns
// before and after their whole groups, so `out` is always the start of the rectangle's row, not of
// the range.
void horizontal_plain(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin, std::int64_t end,
                      std::uint8_t* out) {
  for (std::int64_t a = begin; a < end; ++a) {
    std::int32_t acc[3] = {0, 0, 0};
    for (unsigned p = 0; p < f.pairs; ++p) {
      // One word holds the weights of two neighbouring source pixels, the first in the low half.
      // The filter stores four equal copies for the vector passes; one is enough here.
      const std::uint32_t word = f.words[f.word_at(static_cast<std::uint64_t>(a), p)];
      const std::int32_t w0 = static_cast<std::int32_t>(word & 0xFFFF), w1 = static_cast<std::int32_t>(word >> 16);
      // start counts 16-bit values, not pixels, and a pair of pixels takes six of them.
      const std::uint16_t* px = sums + f.start[a] + std::size_t{p} * 6;
      for (unsigned c = 0; c < 3; ++c) acc[c] += px[c] * w0 + px[c + 3] * w1;
    }
    std::uint8_t* o = out + a * 4;
    for (unsigned c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(acc[c] >> kShift);
    o[3] = 255;
  }
}

}  // namespace scale_detail

namespace {

using namespace scale_detail;

// The taps of every output index along one axis: the source pixels it
// overlaps, from first[i], and their weights summing to `one`. Weights are
// differences of the rounded running share, so none is negative and
// rounding never piles up on one tap.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // of output i's weights
  std::vector<std::uint16_t> weights;
};

// Example with src 3, dst 2 and one 256: output 0 takes pixels 0 and 1 with weights 171 and 85,
// output 1 takes pixels 1 and 2 with 85 and 171. Both src and dst must be above zero, and `one`
// must fit 16 bits, as a single tap gets all of it.
Taps make_taps(std::uint32_t src, std::uint32_t dst, std::uint32_t one) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  // Source pixel i spans [i·dst, (i+1)·dst) and output pixel a spans
  // [a·src, (a+1)·src) on a common axis of src·dst units.
  for (std::uint64_t a = 0; a < dst; ++a) {
    const std::uint64_t lo = a * src, hi = (a + 1) * src;
    const std::uint64_t i0 = lo / dst;
    // Rounded up, so that a source pixel covered only in part still counts.
    const std::uint64_t i1 = std::min<std::uint64_t>((hi + dst - 1) / dst, src);  // exclusive
    t.first[a] = static_cast<std::uint32_t>(i0);
    t.count[a] = static_cast<std::uint32_t>(i1 - i0);
    // Weights are appended in output order, so those of output a + 1 directly follow those of
    // output a. The shared vertical pass relies on this to read two rows' weights as one array.
    t.offset[a] = static_cast<std::uint32_t>(t.weights.size());
    std::uint64_t covered = 0, given = 0;
    for (std::uint64_t i = i0; i < i1; ++i) {
      covered += std::min(hi, (i + 1) * dst) - std::max(lo, i * dst);
      // After the last tap covered equals src, so share is exactly `one` and the weights add up to
      // it whatever was rounded before.
      const std::uint64_t share = (covered * one + src / 2) / src;
      t.weights.push_back(static_cast<std::uint16_t>(share - given));
      given = share;
    }
  }
  return t;
}

// The column taps as multiply-add pairs, every column padded to the widest.
struct Columns {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> words;
  // Points into start and words above. Moving a Columns keeps those buffers and so the pointers; a
  // copy would still point at the original's.
  ColumnFilter filter;
};

// Lays the weights out for the vector passes, which use the same number of pairs for all columns,
// and looks for a pattern that repeats every four columns.
Columns make_columns(const Taps& t) {
  Columns c;
  unsigned widest = 1;
  for (auto n : t.count) widest = std::max<unsigned>(widest, n);
  // Rounded up to whole pairs: with at most 3 taps each column gets 2 pairs, and the unused fourth
  // weight stays 0 from the assign below.
  c.filter.pairs = (widest + 1) / 2;
  c.start.resize(t.first.size());
  // Times 3 because the vertical pass leaves three values a pixel.
  for (std::size_t a = 0; a < t.first.size(); ++a) c.start[a] = t.first[a] * 3;
  c.words.assign(ColumnFilter::words_for(t.first.size(), c.filter.pairs), 0);
  for (std::size_t a = 0; a < t.first.size(); ++a) {
    const std::uint16_t* w = t.weights.data() + t.offset[a];
    for (unsigned k = 0; k < t.count[a]; ++k) {
      std::uint32_t* word = c.words.data() + c.filter.word_at(a, k / 2);
      const std::uint32_t part = k % 2 == 0 ? std::uint32_t{w[k]} : std::uint32_t{w[k]} << 16;
      // Four copies fill a 128-bit vector, so one multiply-add applies the same two weights to
      // blue, green and red at once.
      for (unsigned copy = 0; copy < 4; ++copy) word[copy] |= part;
    }
  }
  c.filter.start = c.start.data();
  c.filter.words = c.words.data();
  const std::size_t n = c.start.size();
  // Fewer columns than a group never reach the vector loops, and start[4] must exist for the
  // comparison.
  bool repeats = n >= ColumnFilter::kGroup;
  for (std::size_t a = 4; a < n && repeats; ++a) {
    // Both the step in start and the weights must match the column four back. At 3 source pixels
    // to 2 columns, start runs 0, 3, 9, 12, 18, so the period is 18 values.
    repeats = c.start[a] - c.start[a - 4] == c.start[4] - c.start[0];
    for (unsigned p = 0; p < c.filter.pairs && repeats; ++p) {
      repeats = c.words[c.filter.word_at(a, p)] == c.words[c.filter.word_at(a - 4, p)];
    }
  }
  // A period of 0 sends the filter down the general route, which is also where a pattern whose
  // start does not move in four columns ends up.
  if (repeats) c.filter.period = c.start[4] - c.start[0];
  return c;
}

#if defined(__SSE2__)
// Eight source pixels per step: each row's bytes go to the high half of
// 16-bit lanes (two pixels per vector), so one unsigned high multiply by the
// weight is the tap's share.
inline void spread_sse2(const std::uint8_t* p, __m128i (&v)[4]) {
  const __m128i zero = _mm_setzero_si128();
  const auto* in = reinterpret_cast<const __m128i*>(p);
  const __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
  // With zero as the low byte, each lane holds the byte times 256. The high half of its product
  // with the weight is then (byte * weight) >> 8, exactly the plain pass's term.
  v[0] = _mm_unpacklo_epi8(zero, a);
  v[1] = _mm_unpackhi_epi8(zero, a);
  v[2] = _mm_unpacklo_epi8(zero, b);
  v[3] = _mm_unpackhi_epi8(zero, b);
}

// The alpha lanes ride along and are overwritten by the next pixel's store:
// each pixel is stored as 8 bytes, 6 bytes after the last.
inline void store_sse2(std::uint16_t* o, const __m128i (&s)[4]) {
  for (unsigned k = 0; k < 4; ++k, o += 6) {
    // Goes in ascending order, since each store spills one value into the next pixel's blue. The
    // last store of a row can spill one value past its end, so the buffer needs room there.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), s[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3), _mm_srli_si128(s[k], 8));
  }
}

// A Fixed above 0 makes the tap count a constant and loads the weights once, before the loop; 0
// takes the count from `taps` and reloads each weight for every block.
template <unsigned Fixed>
void vertical_sse2_taps(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights, unsigned taps,
                        std::uint32_t pixels, std::uint16_t* sums) {
  if constexpr (Fixed != 0) taps = Fixed;
  const __m128i half = _mm_set1_epi16(kHalf);
  __m128i fixed_w[Fixed == 0 ? 1 : Fixed];
  if constexpr (Fixed != 0) {
    for (unsigned t = 0; t < Fixed; ++t) fixed_w[t] = _mm_set1_epi16(static_cast<short>(weights[t]));
  }
  std::size_t j = 0;
  for (; j + 8 <= pixels; j += 8) {
    __m128i s[4] = {half, half, half, half};
    for (unsigned t = 0; t < taps; ++t) {
      const __m128i w = Fixed != 0 ? fixed_w[t] : _mm_set1_epi16(static_cast<short>(weights[t]));
      __m128i v[4];
      spread_sse2(row + t * stride + j * 4, v);
      for (unsigned k = 0; k < 4; ++k) s[k] = _mm_add_epi16(s[k], _mm_mulhi_epu16(v[k], w));
    }
    store_sse2(sums + j * 3, s);
  }
  // The remaining 0 to 7 pixels, done one by one so that nothing is read past the end of a source
  // row.
  vertical_plain(row + j * 4, stride, weights, taps, static_cast<std::uint32_t>(pixels - j), sums + j * 3);
}

// Two output rows of two taps each that share their middle source row.
void vertical_shared_sse2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                          std::uint32_t pixels, std::uint16_t* first, std::uint16_t* second) {
  const __m128i half = _mm_set1_epi16(kHalf);
  __m128i w[4];
  for (unsigned t = 0; t < 4; ++t) w[t] = _mm_set1_epi16(static_cast<short>(weights[t]));
  std::size_t j = 0;
  for (; j + 8 <= pixels; j += 8) {
    __m128i above[4], middle[4], below[4], a[4], b[4];
    spread_sse2(row + j * 4, above);
    spread_sse2(row + stride + j * 4, middle);
    spread_sse2(row + 2 * stride + j * 4, below);
    for (unsigned k = 0; k < 4; ++k) {
      // The middle row is loaded and spread once but multiplied twice, by the first output row's
      // second weight and by the second row's first.
      a[k] = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epu16(above[k], w[0]), _mm_mulhi_epu16(middle[k], w[1])), half);
      b[k] = _mm_add_epi16(_mm_add_epi16(_mm_mulhi_epu16(middle[k], w[2]), _mm_mulhi_epu16(below[k], w[3])), half);
    }
    store_sse2(first + j * 3, a);
    store_sse2(second + j * 3, b);
  }
  const auto rest = static_cast<std::uint32_t>(pixels - j);
  vertical_plain(row + j * 4, stride, weights, 2, rest, first + j * 3);
  // The second output row starts one source row lower, and its two weights follow the first row's.
  vertical_plain(row + stride + j * 4, stride, weights + 2, 2, rest, second + j * 3);
}

void vertical_sse2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights, unsigned taps,
                   std::uint32_t pixels, std::uint16_t* sums) {
  switch (taps) {
    case 1: return vertical_sse2_taps<1>(row, stride, weights, taps, pixels, sums);
    case 2: return vertical_sse2_taps<2>(row, stride, weights, taps, pixels, sums);
    case 3: return vertical_sse2_taps<3>(row, stride, weights, taps, pixels, sums);
    default: return vertical_sse2_taps<0>(row, stride, weights, taps, pixels, sums);
  }
}

// A pair's two source pixels interleaved channel by channel, ready to be
// multiplied by their weights and added in one madd.
inline __m128i pair_sse2(const std::uint16_t* px) {
  // Loads eight values though a pair has six, so the sums buffer must reach at least two values
  // beyond the last pair read.
  const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
  return _mm_unpacklo_epi16(two, _mm_srli_si128(two, 6));
}

// Narrows four pixels of 32-bit channels to 16 bytes in order. Both packs saturate, so a channel
// above 255 becomes 255.
inline __m128i pack_four(const __m128i (&s)[4]) {
  return _mm_packus_epi16(_mm_packs_epi32(s[0], s[1]), _mm_packs_epi32(s[2], s[3]));
}

// One output pixel's three channels (and a fourth that is dropped).
// `words` points at the first pair's weights.
inline __m128i column_sse2(const std::uint16_t* px, const std::uint32_t* words, unsigned pairs) {
  __m128i acc = _mm_setzero_si128();
  // The weights of a group are interleaved: the next pair of the same column lies 4 * 8 words on,
  // past this pair's words for all eight columns.
  for (unsigned p = 0; p < pairs; ++p, px += 6, words += 4 * 8) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
    // madd reads both factors as signed 16-bit numbers, so sums and column weights must stay below
    // 32768 to agree with the plain pass.
    acc = _mm_add_epi32(acc, _mm_madd_epi16(pair_sse2(px), w));
  }
  return _mm_srli_epi32(acc, kShift);
}

template <unsigned Fixed>
void horizontal_sse2_pairs(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin, std::int64_t end,
                           std::uint8_t* out) {
  const unsigned pairs = Fixed != 0 ? Fixed : f.pairs;
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::int64_t a = ColumnFilter::first_group(begin, end);
  // A clipped rectangle may begin inside a group, but the loop below indexes the weights from a
  // group's first column, so the columns before it are done singly.
  horizontal_plain(sums, f, begin, a, out);
  for (; a + ColumnFilter::kGroup <= end; a += ColumnFilter::kGroup) {
    const std::uint32_t* words = f.words + f.word_at(static_cast<std::uint64_t>(a), 0);
    for (unsigned half = 0; half < 2; ++half) {  // columns a .. a + 3, then a + 4 .. a + 7
      __m128i s[4];
      for (unsigned k = 0; k < 4; ++k) {
        // In the word layout, k * 8 selects the column within a half and half * 4 selects the
        // half, as columns a + k and a + k + 4 sit side by side.
        s[k] = column_sse2(sums + f.start[a + half * 4 + k], words + k * 8 + half * 4, pairs);
      }
      // The or puts 255 over whatever the unused fourth channel came to.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (a + half * 4) * 4), _mm_or_si128(pack_four(s), opaque));
    }
  }
  horizontal_plain(sums, f, a, end, out);
}

// The same for a filter that repeats every four columns, its offsets and
// weights held in registers.
template <unsigned Pairs>
void horizontal_sse2_periodic(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                              std::int64_t end, std::uint8_t* out) {
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  std::int64_t a = ColumnFilter::first_group(begin, end);
  horizontal_plain(sums, f, begin, a, out);
  // Distances from the first column of any four, the same throughout because the filter repeats.
  // With starts 0, 3, 9, 12 they are those very numbers.
  const std::size_t offset[4] = {0, f.start[1] - f.start[0], f.start[2] - f.start[0], f.start[3] - f.start[0]};
  __m128i w[4][Pairs];
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned p = 0; p < Pairs; ++p) {
      w[k][p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.words + f.word_at(k, p)));
    }
  }
  for (; a + ColumnFilter::kGroup <= end; a += ColumnFilter::kGroup) {
    for (unsigned half = 0; half < 2; ++half) {
      // Columns a + 4 to a + 7 read the same pattern one period further on, so only start[a] is
      // looked up for the group.
      const std::uint16_t* base = sums + f.start[a] + half * f.period;
      __m128i s[4];
      for (unsigned k = 0; k < 4; ++k) {
        __m128i acc = _mm_setzero_si128();
        for (unsigned p = 0; p < Pairs; ++p) {
          acc = _mm_add_epi32(acc, _mm_madd_epi16(pair_sse2(base + offset[k] + 6 * p), w[k][p]));
        }
        s[k] = _mm_srli_epi32(acc, kShift);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (a + half * 4) * 4), _mm_or_si128(pack_four(s), opaque));
    }
  }
  horizontal_plain(sums, f, a, end, out);
}

void horizontal_sse2(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin, std::int64_t end,
                     std::uint8_t* out) {
  // Only one or two pairs have a periodic form, which holds 4 or 8 weight vectors; wider filters
  // use the general loop even if they repeat.
  if (f.period != 0 && f.pairs == 1) return horizontal_sse2_periodic<1>(sums, f, begin, end, out);
  if (f.period != 0 && f.pairs == 2) return horizontal_sse2_periodic<2>(sums, f, begin, end, out);
  switch (f.pairs) {
    case 1: return horizontal_sse2_pairs<1>(sums, f, begin, end, out);
    case 2: return horizontal_sse2_pairs<2>(sums, f, begin, end, out);
    default: return horizontal_sse2_pairs<0>(sums, f, begin, end, out);
  }
}
#endif

ScaleKernels best_kernels() {
  // Worked out on the first call and kept, so the CPU is not asked again for each image.
  static const ScaleKernels best = scale_kernels_supported(ScaleKernels::avx2)   ? ScaleKernels::avx2
                                   : scale_kernels_supported(ScaleKernels::sse2) ? ScaleKernels::sse2
                                                                                 : ScaleKernels::plain;
  return best;
}

}  // namespace

bool scale_kernels_supported(ScaleKernels kernels) {
  switch (kernels) {
    case ScaleKernels::plain: return true;
    case ScaleKernels::sse2:
#if defined(__SSE2__)
      // Settled when compiling: the SSE2 passes exist only if the build targets SSE2, whereas AVX2
      // is asked of the running CPU below.
      return true;
#else
      return false;
#endif
    case ScaleKernels::avx2:
#if defined(__x86_64__) || defined(__i386__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

// Separable fixed-point filter: per output row, a vertical pass sums the
// weighted source rows into one row of 16-bit values (it stays in L1), then a
// horizontal pass weighs neighbouring values of that row into output pixels.
void area_scale_with(ScaleKernels kernels, const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh,
                     std::size_t stride, Frame& target, std::int32_t x, std::int32_t y, std::uint32_t w,
                     std::uint32_t h) {
  if (sw == 0 || sh == 0 || w == 0 || h == 0) return;
  const std::int64_t tw = target.width, th = target.height;
  // The visible columns of the rectangle.
  const std::int64_t a_begin = std::max<std::int64_t>(0, -std::int64_t{x});
  // For x = -10 and w = 100 on a frame 50 wide, columns 10 to 59 are visible. An empty range means
  // the rectangle lies wholly to one side.
  const std::int64_t a_end = std::min<std::int64_t>(w, tw - x);
  if (a_begin >= a_end) return;

  // At equal size each output pixel is one source pixel, so rows are copied without building
  // filters. Alpha is still forced to 255, as the source's fourth byte may hold anything.
  if (sw == w && sh == h) {
    for (std::int64_t l = 0; l < h; ++l) {
      const std::int64_t ty = y + l;
      if (ty < 0 || ty >= th) continue;
      const std::uint8_t* in = src + l * stride + a_begin * 4;
      std::uint8_t* out = target.pixels.data() + (ty * tw + x + a_begin) * 4;
      const std::size_t n = static_cast<std::size_t>(a_end - a_begin);
      std::memcpy(out, in, n * 4);
      for (std::size_t i = 0; i < n; ++i) out[i * 4 + 3] = 255;
    }
    return;
  }

  VerticalPass vertical = vertical_plain;
  SharedVerticalPass shared = nullptr;
  HorizontalPass horizontal = horizontal_plain;
  // Falls back rather than fails, so a caller may ask for any kernels; running AVX2 code on a CPU
  // without it would crash. The plain set has no shared pass and does its rows singly.
  if (!scale_kernels_supported(kernels)) kernels = ScaleKernels::plain;
#if defined(__SSE2__)
  if (kernels == ScaleKernels::sse2) {
    vertical = vertical_sse2, shared = vertical_shared_sse2, horizontal = horizontal_sse2;
  }
#endif
#if defined(__x86_64__) || defined(__i386__)
  if (kernels == ScaleKernels::avx2) {
    vertical = vertical_avx2, shared = vertical_shared_avx2, horizontal = horizontal_avx2;
  }
#endif

  // The filters cover the full rectangle, not just its visible part, so clipping does not change
  // the weights of the pixels that remain.
  const Columns cols = make_columns(make_taps(sw, w, kColumnOne));
  const Taps rows = make_taps(sh, h, kRowOne);
  // Zeros past the row for the padding taps' reads and the passes' overrun.
  const std::size_t values = (std::size_t{sw} + 2 * cols.filter.pairs) * 3 + 16;
  std::vector<std::uint16_t> sums(values), next_sums;
  auto out_row = [&](std::int64_t ty) { return target.pixels.data() + (ty * tw + x) * 4; };
  for (std::int64_t l = 0; l < h; ++l) {
    const std::int64_t ty = y + l;
    if (ty < 0 || ty >= th) continue;
    const std::uint8_t* row = src + std::size_t{rows.first[l]} * stride;
    const std::uint16_t* weights = rows.weights.data() + rows.offset[l];
    // Between ratios 1 and 2 output rows often go in twos that share a row.
    if (shared && l + 1 < h && ty + 1 < th && rows.count[l] == 2 && rows.count[l + 1] == 2 &&
        rows.first[l + 1] == rows.first[l] + 1) {
      // Sized when the first pair of rows turns up; later calls change nothing.
      next_sums.resize(values);
      // Shrinking 3 rows to 2, output rows 0 and 1 read source rows 0-1 and 1-2, so three source
      // rows are read instead of four. The result equals two separate vertical passes.
      shared(row, stride, weights, sw, sums.data(), next_sums.data());
      horizontal(sums.data(), cols.filter, a_begin, a_end, out_row(ty));
      horizontal(next_sums.data(), cols.filter, a_begin, a_end, out_row(ty + 1));
      // The second row of the pair is already written; the loop's own step then moves past it.
      ++l;
      continue;
    }
    vertical(row, stride, weights, rows.count[l], sw, sums.data());
    horizontal(sums.data(), cols.filter, a_begin, a_end, out_row(ty));
  }
}

void area_scale(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::size_t stride, Frame& target,
                std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  area_scale_with(best_kernels(), src, sw, sh, stride, target, x, y, w, h);
}

}  // namespace qrd
