// The area scaler's AVX2 inner loops. Only the functions marked with the
// target attribute use AVX2, so nothing shared with other files (inline
// functions, templates from headers) is built for it; the caller checks the
// CPU before calling them.

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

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
template <unsigned Fixed>
QRD_AVX2 void vertical_taps(const std::uint8_t* row, std::size_t stride, const std::uint16_t* weights,
                            unsigned taps, std::uint32_t pixels, std::uint16_t* sums) {
  if constexpr (Fixed != 0) taps = Fixed;
  // Colour byte k of a 16-pixel block is byte 4⌊k/3⌋ + k mod 3. Vector 0
  // holds k = 0..15 (bytes 0..20), vector 1 k = 16..31 (bytes 21..41),
  // vector 2 k = 32..47 (bytes 42..62); each is loaded into lanes from
  // bytes 0-15 | 8-23, 16-31 | 32-47 and 40-55 | 48-63, so that no shuffle
  // has to cross lanes.
  const __m256i m0 = spread(0, 1, 2, 4, 5, 6, 8, 9, 2, 4, 5, 6, 8, 9, 10, 12);
  const __m256i m1 = spread(5, 6, 8, 9, 10, 12, 13, 14, 0, 1, 2, 4, 5, 6, 8, 9);
  const __m256i m2 = spread(2, 4, 5, 6, 8, 9, 10, 12, 5, 6, 8, 9, 10, 12, 13, 14);
  const __m256i half = _mm256_set1_epi16(kHalf);
  __m256i fixed_w[Fixed == 0 ? 1 : Fixed];
  if constexpr (Fixed != 0) {
    for (unsigned t = 0; t < Fixed; ++t) fixed_w[t] = _mm256_set1_epi16(static_cast<short>(weights[t]));
  }
  std::size_t j = 0;
  for (; j + 16 <= pixels; j += 16) {
    __m256i s0 = half, s1 = half, s2 = half;
    for (unsigned t = 0; t < taps; ++t) {
      const __m256i w = Fixed != 0 ? fixed_w[t] : _mm256_set1_epi16(static_cast<short>(weights[t]));
      const std::uint8_t* p = row + t * stride + j * 4;
      const __m256i v0 = _mm256_shuffle_epi8(lanes(p, p + 8), m0);
      const __m256i v1 = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), m1);
      const __m256i v2 = _mm256_shuffle_epi8(lanes(p + 40, p + 48), m2);
      s0 = _mm256_add_epi16(s0, _mm256_mulhi_epu16(v0, w));
      s1 = _mm256_add_epi16(s1, _mm256_mulhi_epu16(v1, w));
      s2 = _mm256_add_epi16(s2, _mm256_mulhi_epu16(v2, w));
    }
    auto* o = reinterpret_cast<__m256i*>(sums + j * 3);
    _mm256_storeu_si256(o, s0);
    _mm256_storeu_si256(o + 1, s1);
    _mm256_storeu_si256(o + 2, s2);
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

template <unsigned Fixed>
QRD_AVX2 void horizontal_pairs(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                               std::int64_t end, std::uint8_t* out) {
  const unsigned pairs = Fixed != 0 ? Fixed : f.pairs;
  constexpr char z = static_cast<char>(0x80);
  const __m256i interleave = _mm256_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, z, z, z, z,  //
                                              0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, z, z, z, z);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  constexpr auto group = static_cast<std::int64_t>(ColumnFilter::kGroup);
  std::int64_t a = std::min(end, (begin + group - 1) / group * group);
  horizontal_plain(sums, f, begin, a, out);
  for (; a + group <= end; a += group) {
    const std::uint32_t* start = f.start + a;
    const std::uint32_t* words = f.words + f.word_at(static_cast<std::uint64_t>(a), 0);
    // Lanes (a, a+4), (a+1, a+5), ...: the packs put them in order.
    const __m256i s0 = columns<Fixed>(sums, start, words, pairs, interleave);
    const __m256i s1 = columns<Fixed>(sums, start + 1, words + 8, pairs, interleave);
    const __m256i s2 = columns<Fixed>(sums, start + 2, words + 16, pairs, interleave);
    const __m256i s3 = columns<Fixed>(sums, start + 3, words + 24, pairs, interleave);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(s0, s1), _mm256_packs_epi32(s2, s3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + a * 4), _mm256_or_si256(bytes, opaque));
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

QRD_AVX2 void horizontal_avx2(const std::uint16_t* sums, const ColumnFilter& f, std::int64_t begin,
                              std::int64_t end, std::uint8_t* out) {
  switch (f.pairs) {
    case 1: return horizontal_pairs<1>(sums, f, begin, end, out);
    case 2: return horizontal_pairs<2>(sums, f, begin, end, out);
    default: return horizontal_pairs<0>(sums, f, begin, end, out);
  }
}

#undef QRD_AVX2

}  // namespace qrd::scale_detail

#endif
