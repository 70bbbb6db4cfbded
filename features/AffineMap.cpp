#include "features/AffineMap.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace tamrel {

namespace {

#if defined(__SSE2__)
// The steps of byteOf, eight values at a time, in the same double arithmetic: map; clamp, max
// taking its second operand, 0, when the first is NaN; round by adding and taking away 2^52;
// truncate the integer that remains. The bytes are byteOf's to the last bit.
std::size_t bytesOfSse2(double scale, double offset, const float* values, std::size_t count,
                        std::uint8_t* bytes) {
    const __m128d factor = _mm_set1_pd(scale);
    const __m128d shift = _mm_set1_pd(offset);
    const __m128d zero = _mm_setzero_pd();
    const __m128d top = _mm_set1_pd(255.0);
    const __m128d rounding = _mm_set1_pd(0x1p52);
    const auto rounded = [&](__m128 two) {
        __m128d v = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(two), factor), shift);
        v = _mm_min_pd(_mm_max_pd(v, zero), top);
        return _mm_cvttpd_epi32(_mm_sub_pd(_mm_add_pd(v, rounding), rounding));
    };
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128 low = _mm_loadu_ps(values + i);
        const __m128 high = _mm_loadu_ps(values + i + 4);
        const __m128i first = _mm_unpacklo_epi64(rounded(low), rounded(_mm_movehl_ps(low, low)));
        const __m128i second =
            _mm_unpacklo_epi64(rounded(high), rounded(_mm_movehl_ps(high, high)));
        const __m128i eight = _mm_packus_epi16(_mm_packs_epi32(first, second), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + i), eight);
    }
    return i;
}
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// The same steps on four values at a time, in AVX2 registers of four doubles.
__attribute__((target("avx2"), always_inline)) inline __m128i roundedAvx2(__m128 four, double scale,
                                                                          double offset) {
    __m256d v = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(four), _mm256_set1_pd(scale)),
                              _mm256_set1_pd(offset));
    v = _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    const __m256d rounding = _mm256_set1_pd(0x1p52);
    return _mm256_cvttpd_epi32(_mm256_sub_pd(_mm256_add_pd(v, rounding), rounding));
}

__attribute__((target("avx2"))) std::size_t bytesOfAvx2(double scale, double offset,
                                                        const float* values, std::size_t count,
                                                        std::uint8_t* bytes) {
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m128i first =
            _mm_packs_epi32(roundedAvx2(_mm_loadu_ps(values + i), scale, offset),
                            roundedAvx2(_mm_loadu_ps(values + i + 4), scale, offset));
        const __m128i second =
            _mm_packs_epi32(roundedAvx2(_mm_loadu_ps(values + i + 8), scale, offset),
                            roundedAvx2(_mm_loadu_ps(values + i + 12), scale, offset));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(first, second));
    }
    return i;
}
#endif

using BytesOf = std::size_t (*)(double, double, const float*, std::size_t, std::uint8_t*);

// The vector loop for the processor at hand, or none.
BytesOf vectorBytesOf() {
    static const BytesOf chosen = []() -> BytesOf {
#if defined(__GNUC__) && defined(__x86_64__)
        if (__builtin_cpu_supports("avx2")) {
            return bytesOfAvx2;
        }
#endif
#if defined(__SSE2__)
        return bytesOfSse2;
#else
        return nullptr;
#endif
    }();
    return chosen;
}

}  // namespace

void AffineMap::bytesOf(const float* values, std::size_t count, std::uint8_t* bytes) const {
    const BytesOf vector = vectorBytesOf();
    std::size_t i = vector != nullptr ? vector(scale, offset, values, count, bytes) : 0;
    for (; i < count; ++i) {
        bytes[i] = byteOf(values[i]);
    }
}

}  // namespace tamrel
