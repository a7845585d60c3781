#include "crc16_clmul.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace {

// Barrett reduction of one 64-bit step, in the reflected bit order the
// register has. With V the step's polynomial (register XOR data) the new
// register is V * x^16 mod P, P = x^16 + x^15 + x^2 + 1: the quotient is
// V + floor(V * mu / x^64), mu = floor(x^80 / P) without its x^64 term, and
// the remainder is the low 16 bits of quotient * P. Reflected, the low half
// of the first product comes out one bit short (hence the shift) and the
// remainder sits at bits 63..78 of the second.
constexpr uint64_t kMuReflected = 0xf87ff5ffe7ffdfffull;
constexpr uint64_t kPolyReflected = 0xA001;

#define KRO_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

KRO_CLMUL_TARGET inline uint32_t reduce(uint64_t v) {
    const __m128i mu = _mm_cvtsi64_si128(static_cast<long long>(kMuReflected));
    const __m128i poly = _mm_cvtsi64_si128(static_cast<long long>(kPolyReflected));
    const __m128i vv = _mm_cvtsi64_si128(static_cast<long long>(v));
    const __m128i t = _mm_clmulepi64_si128(vv, mu, 0x00);
    const __m128i q = _mm_xor_si128(vv, _mm_slli_epi64(t, 1));
    const __m128i rem = _mm_clmulepi64_si128(q, poly, 0x00);
    const uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(rem));
    const uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(rem, 1));
    return static_cast<uint32_t>(((lo >> 63) | (hi << 1)) & 0xFFFF);
}

}  // namespace

bool crc16_clmul_available() {
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
}

KRO_CLMUL_TARGET uint32_t crc16_clmul_update(uint32_t r, const uint8_t* p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);  // the register's bit order is the bytes' little-endian order
        r = reduce(w ^ r);
    }
    if (n > 0) {
        // A short step: its bytes at the top of the word, and what of the
        // register reaches past them carried over unchanged.
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        const unsigned bits = static_cast<unsigned>(8 * n);
        const uint64_t v = ((w ^ r) & ((uint64_t{1} << bits) - 1)) << (64 - bits);
        r = reduce(v) ^ static_cast<uint32_t>(uint64_t{r} >> bits);
    }
    return r;
}

#else

bool crc16_clmul_available() { return false; }
uint32_t crc16_clmul_update(uint32_t r, const uint8_t*, size_t) { return r; }

#endif
