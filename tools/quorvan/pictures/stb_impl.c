/* zlib's side of the tool's PNG files (png_deflate.h). The files were once
   written by stb's PNG writer over zlib's compress2; the tool now assembles
   their chunks itself (pictures.cpp) around one zlib stream per encoder, and
   the files are the same to the byte: deflateReset leaves a stream exactly
   as deflateInit does, one deflate call that finishes is what compress2
   makes of an input that fits in one call, and zlib's wrapper around the
   deflate data (two header bytes, the Adler-32 of the input after it) is
   written here, the checksum sixteen bytes at a time: zlib's own, a byte at a
   time, took an eighth of a capture's time. */
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tools/quorvan/pictures/png_deflate.h"

/* zlib's level for every PNG file of the tool, chosen by measurement
   (docs/benchmarks.md, Writers): on K, N and H pictures level 2 compresses
   two to four times faster than stb's deflate at its level 8, into files 5 to
   17 % smaller; level 1 is no faster and larger, level 4 and up cost two to
   three times the time for at most a third less. */
enum { kPngLevel = 2 };

struct quorvan_png_stream {
    z_stream z;
    int used; /* deflated a file since it was set up: reset before the next */
};

/* zlib's two header bytes for the tool's streams: deflate with a 32 KiB
   window, the class zlib gives the level (0 below 2, 1 up to 5, 2 at 6, 3
   above) and the check bits that make the pair a multiple of 31. */
static unsigned zlib_header(int level)
{
    const unsigned level_class = level < 2 ? 0u : level < 6 ? 1u : level == 6 ? 2u : 3u;
    const unsigned header = (0x78u << 8) | (level_class << 6);
    return header + 31u - header % 31u;
}

quorvan_png_stream *quorvan_png_stream_open(void)
{
    quorvan_png_stream *stream = (quorvan_png_stream *)calloc(1, sizeof *stream);
    if (stream == NULL) return NULL;
    /* compress2's parameters (its level, a 32 KiB window, memory level 8),
       without zlib's wrapper, which quorvan_png_stream_deflate writes. */
    if (deflateInit2(&stream->z, kPngLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        free(stream);
        return NULL;
    }
    return stream;
}

void quorvan_png_stream_close(quorvan_png_stream *stream)
{
    if (stream == NULL) return;
    deflateEnd(&stream->z);
    free(stream);
}

size_t quorvan_png_bound(size_t size)
{
    if (size > UINT_MAX / 2) return 0;
    return (size_t)compressBound((uLong)size);
}

size_t quorvan_png_stream_deflate(quorvan_png_stream *stream, const unsigned char *data, size_t size,
                                  unsigned char *out, size_t capacity)
{
    z_stream *z = &stream->z;
    const unsigned header = zlib_header(kPngLevel);
    unsigned long adler;
    size_t deflated;
    if (size > UINT_MAX / 2 || capacity > UINT_MAX || capacity < 6) return 0;
    if (stream->used && deflateReset(z) != Z_OK) return 0;
    stream->used = 1;
    z->next_in = (z_const Bytef *)data;
    z->avail_in = (uInt)size;
    z->next_out = out + 2;
    z->avail_out = (uInt)(capacity - 6);
    /* All of it in one call, as compress2 does: the bound leaves room. */
    if (deflate(z, Z_FINISH) != Z_STREAM_END) return 0;
    deflated = (size_t)z->total_out;
    out[0] = (unsigned char)(header >> 8);
    out[1] = (unsigned char)header;
    adler = quorvan_png_adler32(1, data, size);
    out[2 + deflated] = (unsigned char)(adler >> 24);
    out[3 + deflated] = (unsigned char)(adler >> 16);
    out[4 + deflated] = (unsigned char)(adler >> 8);
    out[5 + deflated] = (unsigned char)adler;
    return deflated + 6;
}

enum {
    kAdlerBase = 65521, /* the largest prime below 65536 */
    kAdlerMax = 5552    /* the most bytes before the sums must be reduced to stay in 32 bits */
};

#if defined(__SSE2__)
static uint64_t sum_lanes(__m128i v)
{
    uint32_t lanes[4];
    _mm_storeu_si128((__m128i *)lanes, v);
    return (uint64_t)lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

unsigned long quorvan_png_adler32(unsigned long adler, const unsigned char *data, size_t size)
{
    uint32_t s1 = (uint32_t)(adler & 0xFFFF), s2 = (uint32_t)((adler >> 16) & 0xFFFF);
#if defined(__SSE2__)
    /* Over a block of L bytes x[i]: s1 gains the bytes' sum, s2 gains L times
       the s1 it started with and each byte times L - i. By 16-byte steps:
       (L - i) = 16 (steps after this one) + (16 - place in the step), so s2
       gains 16 times the sum, over the steps, of s1 before each step, and the
       bytes times 16, 15, ..., 1 by their place. */
    const __m128i zero = _mm_setzero_si128();
    const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (size >= 16) {
        size_t steps = size / 16, k;
        __m128i sums = zero, before = zero, weighted = zero;
        uint64_t gain;
        if (steps > kAdlerMax / 16) steps = kAdlerMax / 16;
        size -= steps * 16;
        gain = (uint64_t)s1 * (steps * 16);
        for (k = 0; k < steps; ++k, data += 16) {
            const __m128i v = _mm_loadu_si128((const __m128i *)data);
            before = _mm_add_epi32(before, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(v, zero));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), first_half));
            weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), second_half));
        }
        gain += 16 * sum_lanes(before) + sum_lanes(weighted);
        s2 = (uint32_t)((s2 + gain) % kAdlerBase);
        s1 = (uint32_t)((s1 + sum_lanes(sums)) % kAdlerBase);
    }
#endif
    while (size > 0) {
        size_t n = size < kAdlerMax ? size : kAdlerMax;
        size -= n;
        while (n-- > 0) {
            s1 += *data++;
            s2 += s1;
        }
        s1 %= kAdlerBase;
        s2 %= kAdlerBase;
    }
    return ((unsigned long)s2 << 16) | s1;
}

unsigned long quorvan_png_crc32(unsigned long crc, const unsigned char *data, size_t size)
{
    /* In pieces zlib's length type holds on every platform. */
    while (size > 0) {
        const uInt piece = size > UINT_MAX / 2 ? UINT_MAX / 2 : (uInt)size;
        crc = crc32(crc, data, piece);
        data += piece;
        size -= piece;
    }
    return crc;
}
