// The writers' PNG files byte for byte as the writers of earlier releases
// made them (png_reference.c), for every kind of file a capture writes: the
// H, K and N pictures and the 16-bit samples of each image, on fixed frames,
// through buffers reused from a larger file to a smaller one and back, as a
// writer thread reuses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "noisy_ramp.h"
#include "png_reference.h"
#include "tools/quorvan/pictures/pictures.h"
#include "tools/quorvan/pictures/png_deflate.h"

using namespace quorvan;

namespace {

Bytes Owned(unsigned char *data, int size)
{
    if (data == nullptr) return {};
    Bytes b(data, data + size);
    std::free(data);
    return b;
}

Bytes ReferencePicture(const Picture &p)
{
    int size = 0;
    unsigned char *data = reference_png_rgb(p.rgb.data(), p.width, p.height, &size);
    return Owned(data, size);
}

Bytes ReferenceSamples(const std::vector<uint16_t> &s, int w, int h)
{
    int size = 0;
    unsigned char *data = reference_png_16(s.data(), w, h, &size);
    return Owned(data, size);
}

// The first offset at which two files differ, for the message.
size_t FirstDifference(const Bytes &a, const Bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

struct Frames {
    std::vector<uint16_t> h = NoisyRamp(320, 240, 3, 1100);
    std::vector<uint16_t> k = NoisyRamp(160, 120, 1, 1500);
    std::vector<uint16_t> n = NoisyRamp(160, 120, 2, 300);
    std::vector<uint16_t> flat = std::vector<uint16_t>(160 * 120, 700);
    Frames()
    {
        k[5] = 0xFFFF; // beyond the scale
        k[6] = 4000;
    }
};

struct PictureCase {
    const char *name;
    std::function<void(Picture &)> draw;
};

// The pictures of a capture, largest first, then a smaller one over the
// larger's memory and back; the last ones at the edges of the encoder's rows.
std::vector<PictureCase> PictureCases(const Frames &f)
{
    return {
        {"h", [&](Picture &p) { DrawGreyPicture(p, f.h.data(), 320, 240, 1023, 2); }},
        {"k auto",
         [&](Picture &p) {
             DrawDepthPicture(p, f.k.data(), 160, 120, RangeOfSamples(f.k.data(), f.k.size()),
                              "K frame 7 - depth auto");
         }},
        {"n", [&](Picture &p) { DrawGreyPicture(p, f.n.data(), 160, 120, 255, 4); }},
        {"k fixed",
         [&](Picture &p) {
             DrawDepthPicture(p, f.k.data(), 160, 120, DepthRange{300, 900}, "K frame 8 - K 300 to 900");
         }},
        {"k flat",
         [&](Picture &p) {
             DrawDepthPicture(p, f.flat.data(), 160, 120, DepthRange{100, 1500}, "K frame 1234567 - K 100 to 1500");
         }},
        {"h again", [&](Picture &p) { DrawGreyPicture(p, f.h.data(), 320, 240, 1023, 2); }},
        {"one pixel", [&](Picture &p) { DrawGreyPicture(p, f.h.data(), 1, 1, 1023, 1); }},
        {"one column", [&](Picture &p) { DrawGreyPicture(p, f.n.data(), 1, 120, 255, 1); }},
        {"one row", [&](Picture &p) { DrawGreyPicture(p, f.h.data(), 320, 1, 1023, 3); }},
    };
}

struct SamplesCase {
    const char *name;
    const std::vector<uint16_t> *samples;
    int width, height;
};

std::vector<SamplesCase> SamplesCases(const Frames &f, const std::vector<uint16_t> &extremes)
{
    return {
        {"h", &f.h, 320, 240},       {"k", &f.k, 160, 120},        {"n", &f.n, 160, 120},
        {"flat", &f.flat, 160, 120}, {"h again", &f.h, 320, 240},  {"extremes", &extremes, 37, 11},
        {"one sample", &f.k, 1, 1},  {"one column", &f.k, 1, 120}, {"one row", &f.h, 320, 1},
    };
}

// Every 16-bit value that the sub filter's byte differences wrap on.
std::vector<uint16_t> Extremes()
{
    std::vector<uint16_t> s = NoisyRamp(37, 11, 9, 0xFFFF);
    const uint16_t special[] = {0x0000, 0xFFFF, 0x0001, 0x00FF, 0x0100, 0xFF00, 0x8000, 0x7FFF, 0x0102, 1500, 1023};
    for (size_t i = 0; i < std::size(special); ++i) s[i * 3] = special[i];
    return s;
}

} // namespace

TEST(PngBytes, PicturesAsEarlierWriters)
{
    const Frames frames;
    Picture reused;
    Bytes bytes;
    for (const PictureCase &c : PictureCases(frames)) {
        SCOPED_TRACE(c.name);
        c.draw(reused);
        const Bytes expected = ReferencePicture(reused);
        ASSERT_FALSE(expected.empty());
        EncodePng(reused, bytes);
        EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes against " << expected.size()
                                       << ", first difference at " << FirstDifference(bytes, expected);
        EXPECT_TRUE(EncodePng(reused) == expected) << "fresh buffers";
    }
}

TEST(PngBytes, SamplesAsEarlierWriters)
{
    const Frames frames;
    const std::vector<uint16_t> extremes = Extremes();
    Bytes bytes, rows;
    for (const SamplesCase &c : SamplesCases(frames, extremes)) {
        SCOPED_TRACE(c.name);
        const std::vector<uint16_t> samples(c.samples->begin(), c.samples->begin() + c.width * c.height);
        const Bytes expected = ReferenceSamples(samples, c.width, c.height);
        ASSERT_FALSE(expected.empty());
        EncodePng16(samples.data(), c.width, c.height, bytes, rows);
        EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes against " << expected.size()
                                       << ", first difference at " << FirstDifference(bytes, expected);
        EXPECT_TRUE(EncodePng16(samples.data(), c.width, c.height) == expected) << "fresh buffers";
    }
}

namespace {

// The reference bytes of every case, pictures and samples in turn.
struct Expected {
    std::vector<Picture> pictures;
    std::vector<Bytes> pictureFiles, samplesFiles;
    std::vector<SamplesCase> samples;
};

Expected ExpectedFiles(const Frames &frames, const std::vector<uint16_t> &extremes)
{
    Expected e;
    for (const PictureCase &c : PictureCases(frames)) {
        e.pictures.emplace_back();
        c.draw(e.pictures.back());
        e.pictureFiles.push_back(ReferencePicture(e.pictures.back()));
    }
    e.samples = SamplesCases(frames, extremes);
    for (const SamplesCase &c : e.samples) e.samplesFiles.push_back(ReferenceSamples(*c.samples, c.width, c.height));
    return e;
}

// Encodes every case with one encoder, a picture then samples, as a
// capture's writer does; the number of files that differ from the reference.
int Mismatches(PngEncoder &encoder, const Expected &e, Bytes &bytes)
{
    int wrong = 0;
    const size_t n = std::max(e.pictures.size(), e.samples.size());
    for (size_t i = 0; i < n; ++i) {
        if (i < e.pictures.size()) {
            encoder.encode(e.pictures[i], bytes);
            wrong += bytes != e.pictureFiles[i];
        }
        if (i < e.samples.size()) {
            const SamplesCase &c = e.samples[i];
            encoder.encode16(c.samples->data(), c.width, c.height, bytes);
            wrong += bytes != e.samplesFiles[i];
        }
    }
    return wrong;
}

} // namespace

TEST(PngBytes, OneEncoderForEveryFile)
{
    const Frames frames;
    const std::vector<uint16_t> extremes = Extremes();
    const Expected e = ExpectedFiles(frames, extremes);
    PngEncoder encoder;
    Bytes bytes;
    for (int round = 0; round < 2; ++round) EXPECT_EQ(Mismatches(encoder, e, bytes), 0) << "round " << round;
    // Moved, it goes on with its stream.
    PngEncoder moved = std::move(encoder);
    EXPECT_EQ(Mismatches(moved, e, bytes), 0);
}

TEST(PngBytes, EncodersOnSeveralThreads)
{
    // As many as a capture's writers at most, each with its encoder, at once.
    const Frames frames;
    const std::vector<uint16_t> extremes = Extremes();
    const Expected e = ExpectedFiles(frames, extremes);
    std::vector<int> wrong(8, -1);
    std::vector<std::thread> writers;
    for (size_t t = 0; t < wrong.size(); ++t)
        writers.emplace_back([&, t] {
            PngEncoder encoder;
            Bytes bytes;
            wrong[t] = Mismatches(encoder, e, bytes) + Mismatches(encoder, e, bytes);
        });
    for (std::thread &w : writers) w.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "writer " << t;
}

TEST(PngBytes, RefusesWhatIsNoPicture)
{
    Picture shortRows(4, 3);
    shortRows.rgb.pop_back();
    Picture empty;
    Picture noRows(5, 0);
    const std::vector<uint16_t> samples(12, 100);
    PngEncoder encoder;
    Bytes bytes;
    for (const Picture *p : {&shortRows, &empty, &noRows}) {
        EXPECT_THROW(encoder.encode(*p, bytes), std::runtime_error);
        EXPECT_THROW(EncodePng(*p), std::runtime_error);
    }
    for (const auto &[w, h] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{-1, 2}}) {
        EXPECT_THROW(encoder.encode16(samples.data(), w, h, bytes), std::runtime_error);
        EXPECT_THROW(EncodePng16(samples.data(), w, h), std::runtime_error);
    }
    // The encoder still makes good files after a refusal.
    Picture p(4, 3, 77);
    encoder.encode(p, bytes);
    EXPECT_TRUE(bytes == ReferencePicture(p));
    encoder.encode16(samples.data(), 4, 3, bytes);
    EXPECT_TRUE(bytes == ReferenceSamples(samples, 4, 3));
}

TEST(PngBytes, ChecksumAsZlibs)
{
    // The encoders' Adler-32 against zlib's at the edges of its 16-byte
    // steps and of its blocks between reductions (5552 bytes), from odd
    // addresses, on bytes that push the sums highest (all 255) and on noise,
    // each continued from a checksum part-way as well as from the start.
    std::vector<uint8_t> ones(3 * 5552 + 64, 0xFF), noise(ones.size());
    uint32_t x = 5;
    for (uint8_t &b : noise) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    const size_t sizes[] = {0, 1, 15, 16, 17, 31, 5551, 5552, 5553, 5552 + 16, 2 * 5552 + 7, 3 * 5552 + 33};
    for (const std::vector<uint8_t> *bytes : {&ones, &noise})
        for (size_t offset : {0, 1, 7})
            for (size_t size : sizes)
                for (unsigned long start : {1ul, reference_adler32(1, bytes->data(), 4000), 0xFFF0FFF0ul}) {
                    const uint8_t *data = bytes->data() + offset;
                    EXPECT_EQ(quorvan_png_adler32(start, data, size), reference_adler32(start, data, size))
                        << (bytes == &ones ? "255s" : "noise") << ", offset " << offset << ", size " << size
                        << ", from " << start;
                }
}
