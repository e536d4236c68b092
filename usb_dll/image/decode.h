// Decoding of the sensor's frame words into the H, K and N images.
#pragma once

#include <cstddef>
#include <cstdint>

#include "usb_dll/link/sensor_contract.h"

// Per-column correction subtracted from each K sample: entry 0 is 10, entry c
// of columns 1 to 159 is 9 - c / 8.
constexpr int32_t ColumnOffset(size_t column)
{
    return column == 0 ? 10 : 9 - static_cast<int32_t>(column / 8);
}

struct ColumnOffsetTable {
    int32_t entry[kKImageWidth];
};

constexpr ColumnOffsetTable MakeColumnOffsetTable()
{
    ColumnOffsetTable table{};
    for (size_t c = 0; c < kKImageWidth; ++c)
        table.entry[c] = ColumnOffset(c);
    return table;
}

constexpr ColumnOffsetTable kColumnOffset = MakeColumnOffsetTable();

// Decode a whole frame, word by word, stopping at the first word without its
// tag. Return the number of words decoded: the frame's word count when every
// word carried its tag, otherwise the index of the word that lacked it. The
// images are written only up to that point.
//
// DecodeH: 76,800 H words into h.
// DecodeKN: 19,200 K words into k, then 19,200 N words into n; with n null the
// N words are tag-tested only.
size_t DecodeH(const uint16_t *frame, uint16_t *h);
size_t DecodeKN(const uint16_t *frame, uint16_t *k, uint16_t *n);

// The same decoders built for the baseline instruction set alone (SSE2 on
// x86), which DecodeH and DecodeKN run where the CPU or the system lacks AVX2,
// and built word by word, which they run where there is no vector build.
// The tests compare every build.
size_t DecodeHPortable(const uint16_t *frame, uint16_t *h);
size_t DecodeKNPortable(const uint16_t *frame, uint16_t *k, uint16_t *n);
size_t DecodeHWordwise(const uint16_t *frame, uint16_t *h);
size_t DecodeKNWordwise(const uint16_t *frame, uint16_t *k, uint16_t *n);

// The AVX2 and AVX-512 builds by name, so that the tests and the benchmark
// reach each one the CPU can run, not only the widest. Each runs where its
// ...Runs() is true; elsewhere (another CPU or system, or a compiler without
// the build) it runs the baseline build instead.
bool Avx2DecoderRuns();
size_t DecodeHAvx2(const uint16_t *frame, uint16_t *h);
size_t DecodeKNAvx2(const uint16_t *frame, uint16_t *k, uint16_t *n);
bool Avx512DecoderRuns();
size_t DecodeHAvx512(const uint16_t *frame, uint16_t *h);
size_t DecodeKNAvx512(const uint16_t *frame, uint16_t *k, uint16_t *n);

// The build DecodeH and DecodeKN run on this CPU ("avx512", "avx2", "sse2"
// or "wordwise"), and the one DecodeHPortable and DecodeKNPortable run.
const char *DecoderBuildName();
const char *PortableDecoderBuildName();
