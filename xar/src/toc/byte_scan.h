// The TOC scanner's inner loops: the next byte of one kind, noting on the way whether any
// byte of a few others came before it. Sixteen bytes a step where SSE2 is there (every
// x86-64), a byte a step elsewhere and for the tail.
#pragma once

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace xar {

struct ByteScan {
    size_t at;     // the first Stop at or after from, or end
    bool special;  // one of the Specials lies in [from, at)
};

template <char Stop, char... Specials>
inline ByteScan scanTo(const char *data, size_t from, size_t end) {
    bool special = false;
    size_t i = from;
#ifdef __SSE2__
    for (; i + 16 <= end; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(Stop))));
        const unsigned specials =
            (0u | ... | static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(Specials)))));
        if (stops) {
            const unsigned first = static_cast<unsigned>(__builtin_ctz(stops));
            return {i + first, special || (specials & ((1u << first) - 1)) != 0};
        }
        special = special || specials != 0;
    }
#endif
    for (; i < end; ++i) {
        const char c = data[i];
        if (c == Stop) return {i, special};
        special = special || (false || ... || (c == Specials));
    }
    return {end, special};
}

// The first byte at or after from that is not XML white space, or end.
inline size_t skipSpace(const char *data, size_t from, size_t end) {
    size_t i = from;
#ifdef __SSE2__
    for (; i + 16 <= end; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFF;
        if (other) return i + static_cast<unsigned>(__builtin_ctz(other));
    }
#endif
    for (; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return i;
    }
    return end;
}

// Equality of two short runs of bytes, without a call to memcmp.
inline bool sameBytes(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace xar
