// SHA-256 block compression with the x86-64 SHA extensions. Only this file's
// functions are compiled for those instructions; they run only after the CPU
// probe chose the hardware path.
#include <immintrin.h>

#include "core/sha256_common.h"

#define VEX_SHA_TARGET __attribute__((target("sha,sse4.1,avx,avx2")))

namespace vex {

VEX_SHA_TARGET void sha256BlocksHardware(uint32_t state[8], const uint8_t* blocks, size_t count) {
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The round instructions keep the state as ABEF and CDGH.
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
  __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

  for (size_t block = 0; block < count; ++block, blocks += 64) {
    const __m128i savedAbef = abef;
    const __m128i savedCdgh = cdgh;
    __m128i words[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i& current = words[group & 3];
      if (group < 4) {
        current = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byteSwap);
      } else {
        // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]) for the next four t.
        const __m128i& previous = words[(group + 3) & 3];
        __m128i partial = _mm_sha256msg1_epu32(current, words[(group + 1) & 3]);
        partial = _mm_add_epi32(partial, _mm_alignr_epi8(previous, words[(group + 2) & 3], 4));
        current = _mm_sha256msg2_epu32(partial, previous);
      }
      __m128i scheduled = _mm_add_epi32(
          current, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sha256_detail::kRoundConstants + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, scheduled);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(scheduled, 0x0E));
    }
    abef = _mm_add_epi32(abef, savedAbef);
    cdgh = _mm_add_epi32(cdgh, savedCdgh);
  }

  // Back to A..H in memory order.
  __m128i abefInOrder = _mm_shuffle_epi32(abef, 0x1B);
  __m128i ghcd = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(abefInOrder, ghcd, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(ghcd, abefInOrder, 8));
}

void sha256UpdateHardware(Sha256Context& context, std::string_view bytes) {
  sha256_detail::update<sha256BlocksHardware>(context, bytes);
}

void sha256FinalHardware(Sha256Context& context, uint8_t out[kSha256Bytes]) {
  sha256_detail::finish<sha256BlocksHardware>(context, out);
}

}  // namespace vex
