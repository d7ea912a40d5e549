// The area scaler's AVX2 inner loops. Only the functions marked with the
// target attribute use AVX2, so nothing shared with other files (inline
// functions, templates from headers) is built for it; the caller checks the
// CPU before calling them.

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstdint>

#include "stream/capture/scale_kernels.h"

namespace qrd::scale_detail {
namespace {

#define QRD_AVX2 [[gnu::target("avx2")]]

// A byte shuffle that puts bytes lo0..lo7 of the low 128-bit lane and
// hi0..hi7 of the high lane into the high halves of the lanes' 16-bit
// values, the low halves zero.
QRD_AVX2 inline __m256i spread(int lo0, int lo1, int lo2, int lo3, int lo4, int lo5, int lo6, int lo7, int hi0,
                                int hi1, int hi2, int hi3, int hi4, int hi5, int hi6, int hi7) {
  constexpr char z = static_cast<char>(0x80);
  return _mm256_setr_epi8(z, char(lo0), z, char(lo1), z, char(lo2), z, char(lo3), z, char(lo4), z, char(lo5), z,
                          char(lo6), z, char(lo7), z, char(hi0), z, char(hi1), z, char(hi2), z, char(hi3), z,
                          char(hi4), z, char(hi5), z, char(hi6), z, char(hi7));
}

// Two unaligned 16-byte loads as the low and high lane.
QRD_AVX2 inline __m256i lanes(const void* lo, const void* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(static_cast<const __m128i*>(hi)), 1);
}

// Sixteen source pixels per step, the alpha bytes dropped before any
// arithmetic: the 48 colour bytes of 64 are moved into three vectors of
// 16-bit lanes (the byte in each lane's high half), so one unsigned high
// multiply by the weight gives the tap's share.
//
// Colour byte k of a block is byte 4⌊k/3⌋ + k mod 3. Vector 0 holds
// k = 0..15 (bytes 0..20), vector 1 k = 16..31 (bytes 21..41), vector 2
// k = 32..47 (bytes 42..62); each is loaded into lanes from bytes
// 0-15 | 8-23, 16-31 | 32-47 and 40-55 | 48-63, so that no shuffle has to
// cross lanes.
struct Spread {
  __m256i mask[3];
};

QRD_AVX2 inline Spread spread_masks() {
  return {{spread(0, 1, 2, 4, 5, 6, 8, 9, 2, 4, 5, 6, 8, 9, 10, 12),
           spread(5, 6, 8, 9, 10, 12, 13, 14, 0, 1, 2, 4, 5, 6, 8, 9),
           spread(2, 4, 5, 6, 8, 9, 10, 12, 5, 6, 8, 9, 10, 12, 13, 14)}};
}

// How far ahead of a block the rows are fetched: several streams of rows,
// read between horizontal passes, outrun the hardware prefetcher.
constexpr std::uintptr_t kAhead = 1024;

// A hint only: past the last row it fetches nothing that is used, and the
// address is made as an integer since it may lie outside the image.
QRD_AVX2 inline void fetch_ahead(const std::uint8_t* p) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + kAhead), _MM_HINT_T0);
}

// Vector i of the block of 16 pixels at p.
QRD_AVX2 inline __m256i colours(const std::uint8_t* p, unsigned i, const Spread& s) {
  const __m256i in = i == 0   ? lanes(p, p + 8)
                     : i == 1 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16))
                              : lanes(p + 40, p + 48);
  return _mm256_shuffle_epi8(in, s.mask[i]);
}

template <unsigned Fixed>
QRD_AVX2 void vertical_taps(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                            unsigned taps, std::uint32_t pixels, std::uint16_t* sums) {
  if constexpr (Fixed != 0) taps = Fixed;
  const Spread spread = spread_masks();
  const __m256i half = _mm256_set1_epi16(kHalf);
  __m256i fixed_w[Fixed == 0 ? 1 : Fixed];
  if constexpr (Fixed != 0) {
    for (unsigned t = 0; t < Fixed; ++t) fixed_w[t] = _mm256_set1_epi16(static_cast<short>(weights[t]));
  }
  std::size_t j = 0;
  for (; j + 16 <= pixels; j += 16) {
    __m256i s[3] = {half, half, half};
    for (unsigned t = 0; t < taps; ++t) {
      const __m256i w = Fixed != 0 ? fixed_w[t] : _mm256_set1_epi16(static_cast<short>(weights[t]));
      const std::uint8_t* p = row + t * stride + j * 4;
      fetch_ahead(p);
      for (unsigned i = 0; i < 3; ++i) s[i] = _mm256_add_epi16(s[i], _mm256_mulhi_epu16(colours(p, i, spread), w));
    }
    auto* o = reinterpret_cast<__m256i*>(sums + j * 3);
    for (unsigned i = 0; i < 3; ++i) _mm256_storeu_si256(o + i, s[i]);
  }
  vertical_plain(row + j * 4, stride, weights, taps, static_cast<std::uint32_t>(pixels - j), sums + j * 3);
}

// Two output pixels per vector, columns a and a + 4 of a group in the two
// lanes: a pair's two source pixels are interleaved channel by channel
// ([b0 b1 g0 g1 r0 r1 0 0]), multiplied by their weights and added in one
// madd. `words` points at the columns' first pair.
template <unsigned Fixed>
QRD_AVX2 inline __m256i columns(const std::uint16_t* sums, const std::uint32_t* start, const std::uint32_t* words,
                                unsigned pairs, __m256i interleave) {
  const std::uint16_t* p0 = sums + start[0];
  const std::uint16_t* p1 = sums + start[4];
  __m256i acc = _mm256_setzero_si256();
  for (unsigned p = 0; p < pairs; ++p, p0 += 6, p1 += 6, words += 4 * 8) {
    const __m256i two = _mm256_shuffle_epi8(lanes(p0, p1), interleave);
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(two, w));
  }
  return _mm256_srli_epi32(acc, kShift);
}

// [b0 g0 r0 b1 g1 r1 ..] to [b0 b1 g0 g1 r0 r1 0 0] in each lane.
QRD_AVX2 inline __m256i interleave_pairs() {
  constexpr char z = static_cast<char>(0x80);
  return _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, z, z, z, z,  //
                          0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, z, z, z, z);
}

// A group's eight pixels from lanes (a, a+4), (a+1, a+5), ...: the packs
// put them in order.
QRD_AVX2 inline void store_group(std::uint8_t* out, const __m256i (&s)[4]) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(s[0], s[1]), _mm256_packs_epi32(s[2], s[3]));
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(bytes, opaque));
}

template <unsigned Fixed>
QRD_AVX2 void horizontal_pairs(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                               std::int64_t end, std::uint8_t* out) {
  const unsigned pairs = Fixed != 0 ? Fixed : f.pairs;
  const __m256i interleave = interleave_pairs();
  std::int64_t a = ColumnFilter::first_group(begin, end);
  horizontal_plain(sums, f, begin, a, out);
  for (; a + ColumnFilter::kGroup <= end; a += ColumnFilter::kGroup) {
    const std::uint32_t* words = f.words + f.word_at(static_cast<std::uint64_t>(a), 0);
    __m256i s[4];
    for (unsigned k = 0; k < 4; ++k) s[k] = columns<Fixed>(sums, f.start + a + k, words + k * 8, pairs, interleave);
    store_group(out + a * 4, s);
  }
  horizontal_plain(sums, f, a, end, out);
}

// The same for a filter that repeats every four columns: the columns'
// offsets from the group's first and their weights stay in registers, so a
// group costs one index load besides its pixels.
template <unsigned Pairs>
QRD_AVX2 void horizontal_periodic(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                                  std::int64_t end, std::uint8_t* out) {
  const __m256i interleave = interleave_pairs();
  std::int64_t a = ColumnFilter::first_group(begin, end);
  horizontal_plain(sums, f, begin, a, out);
  const std::size_t offset[4] = {0, f.start[1] - f.start[0], f.start[2] - f.start[0], f.start[3] - f.start[0]};
  const std::size_t period = f.period;
  __m256i w[4][Pairs];
  for (unsigned k = 0; k < 4; ++k) {
    for (unsigned p = 0; p < Pairs; ++p) {
      w[k][p] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f.words + f.word_at(k, p)));
    }
  }
  for (; a + ColumnFilter::kGroup <= end; a += ColumnFilter::kGroup) {
    const std::uint16_t* base = sums + f.start[a];
    __m256i s[4];
    for (unsigned k = 0; k < 4; ++k) {
      const std::uint16_t* p0 = base + offset[k];
      __m256i acc = _mm256_setzero_si256();
      for (unsigned p = 0; p < Pairs; ++p, p0 += 6) {
        const __m256i two = _mm256_shuffle_epi8(lanes(p0, p0 + period), interleave);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(two, w[k][p]));
      }
      s[k] = _mm256_srli_epi32(acc, kShift);
    }
    store_group(out + a * 4, s);
  }
  horizontal_plain(sums, f, a, end, out);
}

}  // namespace

QRD_AVX2 void vertical_avx2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                            unsigned taps, std::uint32_t pixels, std::uint16_t* sums) {
  switch (taps) {
    case 1: return vertical_taps<1>(row, stride, weights, taps, pixels, sums);
    case 2: return vertical_taps<2>(row, stride, weights, taps, pixels, sums);
    case 3: return vertical_taps<3>(row, stride, weights, taps, pixels, sums);
    default: return vertical_taps<0>(row, stride, weights, taps, pixels, sums);
  }
}

QRD_AVX2 void vertical_shared_avx2(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                                   std::uint32_t pixels, std::uint16_t* first, std::uint16_t* second) {
  const Spread spread = spread_masks();
  const __m256i half = _mm256_set1_epi16(kHalf);
  __m256i w[4];
  for (unsigned t = 0; t < 4; ++t) w[t] = _mm256_set1_epi16(static_cast<short>(weights[t]));
  std::size_t j = 0;
  for (; j + 16 <= pixels; j += 16) {
    const std::uint8_t* p = row + j * 4;
    for (unsigned r = 0; r < 3; ++r) fetch_ahead(p + r * stride);
    for (unsigned i = 0; i < 3; ++i) {
      const __m256i middle = colours(p + stride, i, spread);
      const __m256i above = colours(p, i, spread), below = colours(p + 2 * stride, i, spread);
      const __m256i a = _mm256_add_epi16(_mm256_mulhi_epu16(above, w[0]), _mm256_mulhi_epu16(middle, w[1]));
      const __m256i b = _mm256_add_epi16(_mm256_mulhi_epu16(middle, w[2]), _mm256_mulhi_epu16(below, w[3]));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(first + j * 3) + i, _mm256_add_epi16(a, half));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(second + j * 3) + i, _mm256_add_epi16(b, half));
    }
  }
  const auto rest = static_cast<std::uint32_t>(pixels - j);
  vertical_plain(row + j * 4, stride, weights, 2, rest, first + j * 3);
  vertical_plain(row + stride + j * 4, stride, weights + 2, 2, rest, second + j * 3);
}

QRD_AVX2 void horizontal_avx2(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                              std::int64_t end, std::uint8_t* out) {
  if (f.period != 0 && f.pairs == 1) return horizontal_periodic<1>(sums, f, begin, end, out);
  if (f.period != 0 && f.pairs == 2) return horizontal_periodic<2>(sums, f, begin, end, out);
  switch (f.pairs) {
    case 1: return horizontal_pairs<1>(sums, f, begin, end, out);
    case 2: return horizontal_pairs<2>(sums, f, begin, end, out);
    default: return horizontal_pairs<0>(sums, f, begin, end, out);
  }
}

#undef QRD_AVX2

}  // namespace qrd::scale_detail

#endif
