// The writers' pictures stay those of earlier releases, pixel for pixel:
// tests/tool/pictures/ holds PNG files written by the tool before its picture
// code was made faster (the bytes of a PNG file may change with the
// compressor; its pixels may not). The frames are made here by the same
// formula that made those files. The K pictures' scale was labelled "cm"
// until the label became "K" (K units: metres are the calibration's); with
// QUORVAN_WRITE_PICTURES=DIR the test writes its pictures there instead, to
// replace these files when a picture changes on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "noisy_ramp.h"
#include "tools/quorvan/pictures/pictures.h"

using namespace quorvan;

namespace {

struct Decoded {
    int width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;
};

Decoded Decode(const uint8_t *data, size_t size)
{
    Decoded d;
    stbi_uc *p = stbi_load_from_memory(data, int(size), &d.width, &d.height, &d.channels, 0);
    if (p == nullptr) return d;
    d.pixels.assign(p, p + size_t(d.width) * size_t(d.height) * size_t(d.channels));
    stbi_image_free(p);
    return d;
}

Decoded DecodeFile(const std::string &name)
{
    std::ifstream f(std::string(QUORVAN_TOOL_TEST_PICTURES) + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), {});
    return Decode(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

} // namespace

TEST(Pictures, SameAsEarlierReleasesPixelForPixel)
{
    std::vector<uint16_t> k = NoisyRamp(160, 120, 1, 1500);
    k[5] = 0xFFFF; // beyond the scale
    k[6] = 4000;
    const std::vector<uint16_t> n = NoisyRamp(160, 120, 2, 300);
    const std::vector<uint16_t> h = NoisyRamp(320, 240, 3, 1100);

    struct Case {
        const char *file;
        std::function<void(Picture &)> draw;
    };
    // H first: the larger picture, then smaller ones drawn over its memory.
    const Case cases[] = {
        {"h.png", [&](Picture &p) { DrawGreyPicture(p, h.data(), 320, 240, 1023, 2); }},
        {"k_auto.png",
         [&](Picture &p) {
             DrawDepthPicture(p, k.data(), 160, 120, RangeOfSamples(k.data(), k.size()), "K frame 7 - depth auto");
         }},
        {"n.png", [&](Picture &p) { DrawGreyPicture(p, n.data(), 160, 120, 255, 4); }},
        {"k_fixed.png",
         [&](Picture &p) {
             DrawDepthPicture(p, k.data(), 160, 120, DepthRange{300, 900}, "K frame 8 - K 300 to 900");
         }},
        {"k_auto.png", // the range changes back
         [&](Picture &p) {
             DrawDepthPicture(p, k.data(), 160, 120, RangeOfSamples(k.data(), k.size()), "K frame 7 - depth auto");
         }},
    };
    Picture reused;
    Bytes bytes;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        if (const char *dir = std::getenv("QUORVAN_WRITE_PICTURES")) {
            c.draw(reused);
            EncodePng(reused, bytes);
            std::ofstream(std::string(dir) + "/" + c.file, std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
            continue;
        }
        const Decoded earlier = DecodeFile(c.file);
        ASSERT_FALSE(earlier.pixels.empty()) << "cannot read " << c.file;
        c.draw(reused);
        EncodePng(reused, bytes);
        const Decoded now = Decode(bytes.data(), bytes.size());
        ASSERT_EQ(now.width, earlier.width);
        ASSERT_EQ(now.height, earlier.height);
        ASSERT_EQ(now.channels, earlier.channels);
        EXPECT_TRUE(now.pixels == earlier.pixels);
        // A fresh picture, as convert and the viewer make them, is the same.
        Picture fresh;
        c.draw(fresh);
        EXPECT_TRUE(fresh.rgb == reused.rgb);
    }
}
