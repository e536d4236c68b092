// The tool's own pieces: PNG encoders read back by an independent decoder,
// the depth colour scale, file names kept inside the output folder, number
// and range parsing, and command lines that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "tools/quorvan/capture/capture.h"
#include "tools/quorvan/capture/output.h"
#include "tools/quorvan/cli/app.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/settings_file.h"
#include "tools/quorvan/pictures/pictures.h"
#ifdef QUORVAN_TOOL_SIMULATOR
#include "sim/qsim_c.h"
#include "tools/quorvan/simulator/controls.h"
#endif

namespace fs = std::filesystem;
using namespace quorvan;

namespace {

// A folder of its own under the system's temporary folder, removed after.
class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The running test's name goes into the folder's name, so a folder left behind by a crash
        // tells which test made it.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Unique, since build trees may run their tests at the same time.
        dir_ = fs::temp_directory_path() /
               ("quorvan_tool_test_" + std::string(info->name()) + "_" + std::to_string(std::random_device{}()));
        // Cleared before it is made: create_directories accepts a folder that already exists, so
        // leftovers under the same name would otherwise be counted by the tests that list the
        // folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not fail a test whose checks have passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Reads in binary, so the bytes come back without line-end translation. A file that cannot be
    // opened gives an empty string, not an error, so a comparison with the expected text is what
    // catches a missing file.
    static std::string ReadAll(const fs::path &p)
    {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

} // namespace

// ------------------------------------------------------------------- PNG

TEST(Png16, SamplesReadBackExactlyThroughAnotherDecoder)
{
    // Values whose two bytes differ catch a swapped byte order; the rest
    // cover the extremes and the "sub" filter's wrap-around.
    constexpr int kW = 37, kH = 11;
    // 37 by 11 gives 407 samples. The sides differ, so a swap of width and height shows in the
    // header checks as well as in the pixels.
    std::vector<uint16_t> samples(kW * kH);
    std::mt19937 random(7);
    // The seed is fixed and the standard defines mt19937's output, so every run and platform gets
    // the same samples. The cast keeps the low 16 bits of each 32-bit number.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(random());
    const uint16_t special[] = {0x0000, 0x0001, 0x00FF, 0x0100, 0x0102, 0x1234, 0x8000, 0xFF00, 0xFFFF, 1500, 1023};
    // The eleven special values overwrite the start of the first row, next to each other, so the
    // differences between neighbours wrap there: 0x00FF to 0x0100 raises the high byte by one
    // while the low byte falls from 255 to 0. The byte-order check below relies on 0x0102 standing
    // at index 4.
    std::copy(std::begin(special), std::end(special), samples.begin());

    const Bytes png = EncodePng16(samples.data(), kW, kH);
    // Checked first because the comparison below reads eight bytes whatever the size of the
    // result.
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(0, std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8));
    // IHDR: width, height, bit depth 16, grey.
    EXPECT_EQ(png[16 + 3], kW);
    // The width starts at byte 16, after the 8 signature bytes and the chunk's 4-byte length and
    // 4-byte type, and the height at byte 20. Both are big-endian 32-bit numbers, so offset 3 is
    // the lowest byte, which holds the whole value while the sides stay below 256.
    EXPECT_EQ(png[20 + 3], kH);
    EXPECT_EQ(png[24], 16);
    EXPECT_EQ(png[25], 0);

    int w = 0, h = 0, channels = 0;
    // The last argument, 0, asks for the channels the file itself has; a fixed number would make
    // stb convert and hide a wrong colour type. The decoder returns samples in the machine's own
    // byte order, so they compare directly with the input.
    stbi_us *decoded = stbi_load_16_from_memory(png.data(), int(png.size()), &w, &h, &channels, 0);
    // An assertion, since the comparisons below read through this pointer.
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    EXPECT_EQ(channels, 1);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), decoded));
    // With its bytes swapped this sample would read 0x0201. The check repeats part of the
    // comparison above so that a failure names the likely cause.
    EXPECT_EQ(decoded[4], 0x0102) << "byte order";
    stbi_image_free(decoded);
}

// The 8-bit RGB encoder goes through the same round trip: 19 by 7 pixels make 399 random bytes,
// and the decoder must report three channels and return each byte unchanged.
TEST(Png8, PictureReadsBack)
{
    Picture p(19, 7);
    std::mt19937 random(3);
    for (auto &b : p.rgb) b = uint8_t(random());
    const Bytes png = EncodePng(p);
    int w = 0, h = 0, channels = 0;
    stbi_uc *decoded = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &channels, 0);
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    EXPECT_EQ(w, 19);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(channels, 3);
    EXPECT_TRUE(std::equal(p.rgb.begin(), p.rgb.end(), decoded));
    stbi_image_free(decoded);
}

// Four samples in two rows, with a maximum of 1023 and an enlargement of 3, become 6 by 6 pixels.
// Pixel (x, y) shows sample (x / 3, y / 3) in whole-number division, so the corners of the picture
// show the four samples.
TEST(GreyPicture, ScalesToFullRangeAndEnlarges)
{
    const uint16_t samples[4] = {0, 1023, 512, 2000};
    const Picture p = GreyPicture(samples, 2, 2, 1023, 3);
    ASSERT_EQ(p.width, 6);
    ASSERT_EQ(p.height, 6);
    // Reads the red byte of a pixel. The 6 is the picture's width, so the size assertions above
    // must hold before this indexes the data.
    auto at = [&](int x, int y) { return p.rgb[(size_t(y) * 6 + size_t(x)) * 3]; };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(5, 0), 255);
    // Pixel 2 is the last one of the first block, since 2 / 3 is 0. Blocks one pixel too small
    // would show the fourth sample here, which is white.
    EXPECT_EQ(at(2, 2), 0); // still the first sample
    // Sample 512 scales to 512 * 255 / 1023 = 127.6, so the expected 128 also pins rounding to the
    // nearest value; cutting off the fraction would give 127.
    EXPECT_EQ(at(0, 5), 128);
    // Sample 2000 would scale to about 498, which a plain cast to a byte would turn into 242.
    EXPECT_EQ(at(5, 5), 255); // above max: clipped, not wrapped
}

// ------------------------------------------------------------- depth scale

TEST(DepthColour, EndsClampAndNearbyDepthsStayApart)
{
    // The range is 400 wide, so the step of 8 in the loop below is 2 % of it.
    const DepthRange range{200, 600};
    uint8_t lo[3], hi[3], below[3], above[3];
    DepthColour(200, range, lo);
    DepthColour(600, range, hi);
    DepthColour(0, range, below);
    DepthColour(1500, range, above);
    // A depth outside the range takes exactly the colour of the nearer end: 0 looks like 200, and
    // 1500 looks like 600.
    EXPECT_EQ(0, std::memcmp(lo, below, 3));
    EXPECT_EQ(0, std::memcmp(hi, above, 3));
    EXPECT_GT(lo[2], lo[0]) << "near is blue";
    EXPECT_GT(hi[0], hi[2]) << "far is red";
    // Depths 2 % of the range apart get colours a person tells apart.
    uint8_t prev[3];
    DepthColour(200, range, prev);
    // Compares each depth with the one just before it, 50 pairs from 200 and 208 up to 592 and
    // 600. The measure is the sum of the differences of the three channels, so a change spread
    // over channels counts as much as one in a single channel. Far-apart depths are not compared.
    for (int v = 208; v <= 600; v += 8) {
        uint8_t c[3];
        DepthColour(v, range, c);
        const int diff = std::abs(c[0] - prev[0]) + std::abs(c[1] - prev[1]) + std::abs(c[2] - prev[2]);
        EXPECT_GE(diff, 6) << "at " << v;
        // Moves the reference along, so that the next round again compares neighbours and not the
        // start of the scale.
        std::memcpy(prev, c, 3);
    }
}

TEST(DepthRange, RoundsOutwardToTheScaleStep)
{
    // The lowest and highest sample, and the range that must come out. A row can be worked out by
    // hand: 103 to 497 spans 394, which eight steps of 50 cover and eight of 20 do not, so the
    // ends move out to 100 and 500.
    struct Case {
        int lo, hi;
        DepthRange want;
    };
    // The second row spans 1391 and needs steps of 200: 100 goes down to 0, and 1491 would go up
    // to 1600 but for the limit of 1500. The rows with a small span show that the range stays at
    // least 10 wide; at 1500 there is no room above, so it opens downwards to 1490.
    const Case cases[] = {
        {103, 497, {100, 500}}, // the room: labels every 50 cm
        {100, 1491, {0, 1500}}, // the ramp: cut at the top of K
        {250, 250, {250, 260}}, // one depth: still a span
        {0, 0, {0, 10}},        {1500, 1500, {1490, 1500}}, {1497, 1500, {1490, 1500}}, {0, 1500, {0, 1500}},
    };
    for (const Case &c : cases) {
        // The highest sample comes first and the lowest second, so code that took the first and
        // last samples as the ends of the range would fail.
        const uint16_t samples[3] = {uint16_t(c.hi), uint16_t(c.lo), uint16_t((c.lo + c.hi) / 2)};
        const DepthRange r = RangeOfSamples(samples, 3);
        EXPECT_EQ(r.lo, c.want.lo) << c.lo << ".." << c.hi;
        EXPECT_EQ(r.hi, c.want.hi) << c.lo << ".." << c.hi;
        // The rule behind the table: rounding may widen the range but must not leave a sample
        // outside it, where its colour would be clamped.
        EXPECT_LE(r.lo, c.lo);
        EXPECT_GE(r.hi, c.hi);
    }
}

// The step must come from the 1, 2, 5 series, cover the span in at most eight steps, and be the
// smallest that does. The spans lie on both sides of the changes: 8 takes step 1 and 9 takes 2, 40
// takes 5 and 41 takes 10, 400 takes 50 and 401 takes 100.
TEST(DepthRange, ScaleStepIsTheSmallestRoundStepWithAtMostEightSteps)
{
    const int steps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
    for (int span : {1, 7, 8, 9, 16, 17, 40, 41, 80, 400, 401, 1500}) {
        const int step = ScaleStep({100, 100 + span});
        const int *at = std::find(std::begin(steps), std::end(steps), step);
        // An assertion, because the lines below look at the entry before this one.
        ASSERT_NE(at, std::end(steps)) << span << ": " << step;
        EXPECT_LE(span, 8 * step) << span;
        // The next smaller step must need more than eight steps, or the result is not the
        // smallest. Step 1 has no smaller neighbour, and reading at[-1] there would leave the
        // array.
        if (at != std::begin(steps)) {
            EXPECT_GT(span, 8 * at[-1]) << span;
        }
    }
    EXPECT_EQ(ScaleStep({200, 600}), 50);
    // 1500 in steps of 200 is 7.5 steps; the next smaller step, 100, would take 15.
    EXPECT_EQ(ScaleStep({0, 1500}), 200);
}

TEST(DepthPicture, ScaleBarRunsFromFarAtTheTopToNearAtTheBottom)
{
    // The samples are chosen so that the bar can be told from the image: none is at 600, so the
    // image cannot supply the far colour, and the only one at 200 is in the top left corner, so
    // the image's bottom row cannot supply the near colour.
    std::vector<uint16_t> samples(160 * 120, 400);
    samples[0] = 200;
    const DepthRange range{200, 600};
    const Picture p = DepthPicture(samples.data(), 160, 120, range, "K frame 1");
    // 160 by 120 samples enlarged four times fill 640 by 480 pixels. The picture must be larger
    // both ways, to hold the scale at the side and the caption above.
    ASSERT_GT(p.width, 640);
    ASSERT_GT(p.height, 480);
    // The image sits below the caption; find the bar as the last column of
    // the far colour on the top row of the image.
    uint8_t far[3], nearColour[3], mid[3];
    DepthColour(600, range, far);
    DepthColour(200, range, nearColour);
    DepthColour(400, range, mid);
    // Searches from the top for the first row that holds the colour of 400, which almost the whole
    // image has. That row is the image's top edge, wherever the caption's height puts it. The
    // inner break leaves the row and the condition on top ends the outer loop.
    int top = -1;
    for (int y = 0; y < p.height && top < 0; ++y)
        for (int x = 0; x < p.width; ++x)
            if (std::memcmp(&p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3], mid, 3) == 0) {
                top = y;
                break;
            }
    // Without this, a top of -1 would send the row checks below to memory before the picture.
    ASSERT_GE(top, 0) << "no image found";
    // Looks for an exact match of all three bytes anywhere in a row, so the checks do not depend
    // on the column where the bar starts or on its width.
    auto rowHas = [&](int y, const uint8_t colour[3]) {
        for (int x = 0; x < p.width; ++x)
            if (std::memcmp(&p.rgb[(size_t(y) * size_t(p.width) + size_t(x)) * 3], colour, 3) == 0) return true;
        return false;
    };
    EXPECT_TRUE(rowHas(top, far));
    // The image is 480 rows high, so its last row is 479 below its first. The bar must reach
    // exactly that far, and end on the near colour.
    EXPECT_TRUE(rowHas(top + 479, nearColour));
}

// One format for every version the tool shows: the exports' hex parts as
// the handle library's decimal ones, anything else as it is.
TEST(VersionWords, TheExportsTextAsMajorMinorPatch)
{
    // Text is converted only when it is exactly three parts of two hexadecimal digits: 0E becomes
    // 14, 10 becomes 16 and FF becomes 255. 1.0.14 must pass unchanged, since reading its last
    // part as hexadecimal would show 20. A letter outside the digits, a trailing space or a
    // missing digit leaves the text as it is.
    const struct {
        const char *text, *shown;
    } cases[] = {
        {"01.00.0E", "1.0.14"},
        {"0A.10.FF", "10.16.255"},
        {"1.0.14", "1.0.14"},
        {"01.00.0G", "01.00.0G"},
        {"01.00.0E ", "01.00.0E "},
        {"01.00.E", "01.00.E"},
        {"", ""},
        {"------", "------"},
    };
    for (const auto &c : cases) EXPECT_EQ(quorvan::VersionWords(c.text), c.shown) << c.text;
}

// ----------------------------------------------------------- settings file

TEST(SettingsFile, ReadsOnlyWhatTheSensorTakes)
{
    // The serial number is in lower case on purpose: it must come back in upper case, and the row
    // with this entry twice expects the message to show it so.
    const std::string entry = R"({"serial_number": "1a2b3c", "sleep_mode": 1, "speed_mode": 25, "frequency_mode": 2})";
    const std::string head = R"({"quorvan_settings": 1, "sensors": [)";
    // Rows are a whole file's text and a part of the reason expected. The bad entries are
    // otherwise complete up to the field at fault, so the reason has to name that field. They also
    // show that a short serial number such as 12 is accepted, that seven digits or none are not,
    // and that numbers must be whole and unquoted.
    struct Case {
        std::string text;
        const char *why; // nullptr: read
    } cases[] = {
        {head + entry + "]}", nullptr},
        {head + "]}", nullptr},
        {"", "no JSON object"},
        {"[1]", "no JSON object"},
        {R"({"sensors": []})", "no \"quorvan_settings\" version"},
        {R"({"quorvan_settings": 2, "sensors": []})", "version 2"},
        {R"({"quorvan_settings": 1})", "no \"sensors\" list"},
        {head + "7]}", "sensor 0: not an object"},
        {head + R"({"sleep_mode": 0, "speed_mode": 20, "frequency_mode": 0}]})", "no serial_number"},
        {head + R"({"serial_number": "1A2B3C4", "sleep_mode": 0, "speed_mode": 20, "frequency_mode": 0}]})",
         "no serial_number"},
        {head + R"({"serial_number": "", "sleep_mode": 0, "speed_mode": 20, "frequency_mode": 0}]})",
         "no serial_number"},
        {head + entry + "," + entry + "]}", "sensor 1: the serial number 1A2B3C comes twice"},
        {head + R"({"serial_number": "12", "sleep_mode": 2, "speed_mode": 20, "frequency_mode": 0}]})",
         "sleep_mode 2 is not one"},
        {head + R"({"serial_number": "12", "sleep_mode": 0, "speed_mode": 17, "frequency_mode": 0}]})",
         "speed_mode 17 is not one the sensor takes (15, 20, 25, 30)"},
        {head + R"({"serial_number": "12", "sleep_mode": 0, "speed_mode": 20.5, "frequency_mode": 0}]})",
         "speed_mode 20.5"},
        {head + R"({"serial_number": "12", "sleep_mode": 0, "speed_mode": 20, "frequency_mode": "1"}]})",
         "frequency_mode \"1\""},
        {head + R"({"serial_number": "12", "sleep_mode": 0, "speed_mode": 20}]})", "no frequency_mode"},
    };
    for (const Case &c : cases) {
        std::string why;
        const auto read = quorvan::ParseSettings(c.text, &why);
        if (c.why == nullptr) {
            EXPECT_TRUE(read) << c.text << ": " << why;
        } else {
            EXPECT_FALSE(read) << c.text;
            // The reason is searched for a part of its text, so it may say more, such as which
            // sensor of the list it concerns.
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
    std::string why;
    const auto one = quorvan::ParseSettings(head + entry + "]}", &why);
    ASSERT_TRUE(one && one->size() == 1);
    EXPECT_EQ((*one)[0].serial, "1A2B3C");
    // Packs the three modes into one number so that one check covers them: sleep 1, speed 25 and
    // frequency 2 give (1 * 100 + 25) * 10 + 2 = 1252.
    EXPECT_EQ(((*one)[0].sleep * 100 + (*one)[0].speed) * 10 + (*one)[0].frequency, 1252);
    // What is written reads back as it was.
    const auto again = quorvan::ParseSettings(quorvan::FormatSettings(*one), &why);
    ASSERT_TRUE(again && again->size() == 1) << why;
    EXPECT_EQ((*again)[0].speed, 25);
}

// Saving merges by serial number. The second save passes only the first sensor, with speed 15;
// that entry is replaced where it stands, and the second sensor keeps its place and its speed of
// 30.
TEST_F(TempFolder, SavingASensorKeepsTheOthersInTheFile)
{
    const std::string path = (dir_ / "rig.json").string();
    quorvan::SensorSettings a{"1A2B3C", 0, 20, 0}, b{"2B3C4D", 1, 30, 2};
    quorvan::SaveSettingsFile(path, {a, b});
    a.speed = 15;
    quorvan::SaveSettingsFile(path, {a});
    const auto all = quorvan::ReadSettingsFile(path, false);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial + std::to_string(all[0].speed), "1A2B3C15");
    EXPECT_EQ(all[1].serial + std::to_string(all[1].speed), "2B3C4D30");
    // Counts the folder's entries: a file written under another name and left there would make
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no working file left";
    // A file that is no settings file is never replaced.
    const std::string other = (dir_ / "notes.txt").string();
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the save looks at the file.
    std::ofstream(other) << "my notes\n";
    EXPECT_THROW(quorvan::SaveSettingsFile(other, {a}), std::runtime_error);
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "my notes\n");
}

// ----------------------------------------------------------------- numbers

TEST(ParseNumber, DecimalOrHexNeverOctal)
{
    // The greatest value allowed is itself accepted: with 255 as the limit, 255 passes and 256
    // does not.
    struct Case {
        const char *text;
        uint32_t max;
        // Signed and wider than the parsed type, so that -1 can mark a refusal without colliding
        // with a value.
        long long want; // -1: refused
    };
    // 010 must give 10, where C's automatic base would read octal and give 8. Signs, leading
    // spaces and trailing letters are refused, though the C library's parsers accept or skip them.
    // The long row of nines does not fit in 64 bits, so it must be refused as an overflow and not
    // wrapped into range.
    const Case cases[] = {
        {"0", 255, 0},
        {"255", 255, 255},
        {"256", 255, -1},
        {"0x51", 255, 0x51},
        {"0X7022", 0xFFFF, 0x7022},
        {"0xffff", 0xFFFF, 0xFFFF},
        {"0x10000", 0xFFFF, -1},
        {"010", 255, 10},
        {"0x", 255, -1},
        {"", 255, -1},
        {"-1", 255, -1},
        {"+1", 255, -1},
        {"12a", 255, -1},
        {"0x1g", 255, -1},
        {" 1", 255, -1},
        {"99999999999999999999", 0xFFFF, -1},
    };
    for (const Case &c : cases) {
        const auto got = ParseNumber(c.text, c.max);
        if (c.want < 0) EXPECT_FALSE(got) << "'" << c.text << "'";
        else EXPECT_EQ(got.value_or(99999), uint32_t(c.want)) << "'" << c.text << "'";
    }
}

// Both ends of 0 to 1500 are allowed, but the first must be below the second: 100:100 is refused
// because it spans nothing. Both numbers must be there, and a sign is refused as it is for single
// numbers.
TEST(ParseDepthRange, NeedsMinBelowMaxWithinK)
{
    EXPECT_TRUE(ParseDepthRange("100:600"));
    EXPECT_EQ(ParseDepthRange("0:1500")->hi, 1500);
    for (const char *bad : {"600:100", "100:100", "100", "100:1501", ":600", "100:", "a:b", "-5:10"})
        EXPECT_FALSE(ParseDepthRange(bad)) << bad;
}

// ---------------------------------------------------------- output folder

TEST(PlainFileName, OnlyNamesThatStayInTheFolder)
{
    // Letters, digits, dots, dashes and underscores are accepted; a dot may not come first, which
    // also rules out the two names that mean folders.
    for (const char *ok : {"k_0001.png", "run-2", "A.b_c"}) EXPECT_TRUE(IsPlainFileName(ok)) << ok;
    // Backslash and colon are refused on every platform, not just where they separate paths. The
    // last name is one accented letter, two bytes in UTF-8.
    for (const char *bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd", "C:x", ".hidden", "a b", "\xc3\xa9"})
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    // Each character here is allowed, so only the length can be the reason to refuse it.
    EXPECT_FALSE(IsPlainFileName(std::string(129, 'a')));
}

using OutputFolderTest = TempFolder;

TEST_F(OutputFolderTest, CreatesMissingFoldersAndWritesInside)
{
    // Neither level exists yet; the constructor makes both, so write needs no folders made
    // beforehand.
    const OutputFolder folder(dir_ / "a" / "b");
    folder.write("x.png", Bytes{1, 2, 3});
    EXPECT_EQ(ReadAll(dir_ / "a" / "b" / "x.png"), std::string("\1\2\3"));
    EXPECT_TRUE(folder.path().is_absolute());
}

TEST_F(OutputFolderTest, RefusesAFileInPlaceOfTheFolder)
{
    std::ofstream(dir_ / "file") << "x";
    EXPECT_THROW(OutputFolder(dir_ / "file"), std::runtime_error);
    // A path below a plain file fails at a different point, while folders are being made, yet must
    // give the same type of exception as the file itself.
    EXPECT_THROW(OutputFolder(dir_ / "file" / "sub"), std::runtime_error);
    EXPECT_THROW(OutputFolder(""), std::runtime_error);
}

// The reason is the system's own, from the call that failed, with the path.
TEST_F(OutputFolderTest, FolderErrorsCarryTheSystemsReason)
{
    std::ofstream(dir_ / "file") << "x";
    try {
        OutputFolder folder(dir_ / "file" / "sub");
        // Reached only if the constructor did not throw. FAIL records the failure and returns from
        // the test; it is not caught below.
        FAIL() << "a folder under a file";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find((dir_ / "file" / "sub").string() + " cannot be used: Not a directory"),
                  std::string::npos)
            << e.what();
    }
#ifndef _WIN32
    // Root may write whatever the permission bits say, so the refusals expected below would not
    // come. The part above has already run by then.
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::create_directories(dir_ / "locked");
    // Read and execute without write: the folder can be entered and listed, but nothing new can be
    // made in it.
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    try {
        OutputFolder folder(dir_ / "locked" / "new");
        FAIL() << "a folder in a read-only folder";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("cannot be used: Permission denied"), std::string::npos) << e.what();
    }
    // Given back so that TearDown can empty and remove the folder.
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
    fs::create_directories(dir_ / "ro");
    // Opened while the folder can still be written, so that the probe below is the call that meets
    // the refusal. This is the case of a folder that turns read-only after it was accepted.
    const OutputFolder folder(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    try {
        folder.probe();
        FAIL() << "a probe of a read-only folder";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("ro cannot be written: Permission denied"), std::string::npos) << e.what();
    }
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
#endif
}

TEST_F(OutputFolderTest, WritesWholeFilesAndFindsAnEarlierRun)
{
    const OutputFolder folder(dir_ / "out");
    EXPECT_TRUE(folder.earlierRun().empty());
    folder.write("k_0001.png", Bytes{1});
    folder.write("notes.txt", std::string("mine"));
    // Written past the folder object, as a run that ended without tidying up would leave it.
    std::ofstream(dir_ / "out" / TemporaryName("frames.csv")) << "left by a killed run";
    // The exact list also fixes the order, with the temporary file first, and that notes.txt is
    // not taken for the tool's own even though the folder object wrote it. What counts is the form
    // of the name.
    EXPECT_EQ(folder.earlierRun(), (std::vector<std::string>{".frames.csv.part", "k_0001.png"}));
    folder.removeEarlierRun();
    EXPECT_TRUE(folder.earlierRun().empty());
    EXPECT_TRUE(fs::exists(dir_ / "out" / "notes.txt")) << "a file the tool did not write stays";
    // Looks at each remaining entry, so a temporary left under another name than the one above
    // would be found too.
    for (const auto &entry : fs::directory_iterator(dir_ / "out"))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos);
}

TEST_F(OutputFolderTest, RefusesNamesThatEscape)
{
    const OutputFolder folder(dir_ / "out");
    // A bad name gives logic_error, where failures of the system give runtime_error: callers are
    // expected to build valid names, so this is a mistake in the program, not in the folder.
    for (const char *bad : {"../escape.png", "sub/x.png", "..", ""})
        EXPECT_THROW(folder.write(bad, Bytes{1}), std::logic_error) << bad;
    // From inside out, ../escape.png would land here, one level up.
    EXPECT_FALSE(fs::exists(dir_ / "escape.png"));
}

#ifndef _WIN32
// Opening the link for writing would follow it and change the file it points to. write must
// instead put a new file in the link's place: the target keeps its text, and the name is a link no
// longer.
TEST_F(OutputFolderTest, ReplacesALinkInsteadOfWritingThroughIt)
{
    std::ofstream(dir_ / "victim") << "keep";
    const OutputFolder folder(dir_ / "out");
    fs::create_symlink(dir_ / "victim", dir_ / "out" / "k_0001.png");
    folder.write("k_0001.png", Bytes{'n', 'e', 'w'});
    EXPECT_EQ(ReadAll(dir_ / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "out" / "k_0001.png"));
    EXPECT_EQ(ReadAll(dir_ / "out" / "k_0001.png"), "new");
}
#endif

// A run that wrote nothing takes away only the folders it made itself, and
// only while they hold nothing: never one the user had, nor anything in it.
TEST_F(OutputFolderTest, RemovesOnlyTheFoldersItMadeWhileEmpty)
{
    struct Case {
        const char *what;
        const char *before; // made before the run ("" for none)
        const char *folder;
        const char *written; // written into the folder (or "" for nothing)
        const char *foreign; // put by another hand ("" for nothing)
        // The value removeIfNothingWritten must return. It speaks of the folder itself and not its
        // parents: with p/notes.txt put beside p/q it is true, since p/q goes, although p stays.
        bool gone;
        std::vector<const char *> remaining; // of before/folder's levels
        std::vector<const char *> removed;
    };
    // The first row removes three levels, the deepest first, since each is empty only once the one
    // below has gone. The third stops at the user's folder. In the last row the run wrote nothing,
    // but the folder holds another's file, so it stays.
    const Case cases[] = {
        {"made, with its parents, and left empty", "", "a/b/c", "", "", true, {}, {"a", "a/b", "a/b/c"}},
        {"the user's folder", "u", "u", "", "", false, {"u"}, {}},
        {"a new folder inside the user's", "u", "u/run", "", "", true, {"u"}, {"u/run"}},
        {"made and written into", "", "w", "frames.csv", "", false, {"w", "w/frames.csv"}, {}},
        {"something else put in a parent it made", "", "p/q", "", "p/notes.txt", true, {"p", "p/notes.txt"}, {"p/q"}},
        {"something else put in it", "", "f", "", "f/notes.txt", false, {"f", "f/notes.txt"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir_ / "case";
        // Each row starts from an empty root, so what one leaves behind cannot decide the next.
        fs::remove_all(root);
        fs::create_directories(root);
        if (*c.before) fs::create_directories(root / c.before);
        const OutputFolder folder(root / c.folder);
        if (*c.written) folder.write(c.written, std::string("x"));
        // Goes around the folder object, which therefore cannot know of the file from its own
        // writes and has to find it on disk.
        if (*c.foreign) std::ofstream(root / c.foreign) << "mine";
        EXPECT_EQ(folder.removeIfNothingWritten(), c.gone);
        for (const char *p : c.remaining) EXPECT_TRUE(fs::exists(root / p)) << p;
        for (const char *p : c.removed) EXPECT_FALSE(fs::exists(root / p)) << p;
        // The root was there before the folder object was made, so it must survive even in the
        // first row, where it ends up empty.
        EXPECT_TRUE(fs::exists(root));
    }
}

// frames.csv is written as the frames come, under its temporary name until
// it is whole; given up, or never committed, it leaves nothing.
TEST_F(OutputFolderTest, AStreamedFileStandsUnderItsNameOnlyOnceWhole)
{
    const OutputFolder folder(dir_ / "out");
    {
        // The block ends the object's life before the checks after it, so they see the state its
        // destructor leaves.
        StreamedFile f(folder, "frames.csv");
        f.append("header\n");
        f.append("0,line\n");
        EXPECT_FALSE(fs::exists(dir_ / "out" / "frames.csv"));
        EXPECT_TRUE(fs::exists(dir_ / "out" / TemporaryName("frames.csv")));
        // Until here both lines are only under the temporary name; commit moves the whole file to
        // its own name.
        f.commit();
    }
    EXPECT_EQ(ReadAll(dir_ / "out" / "frames.csv"), "header\n0,line\n");
    EXPECT_FALSE(fs::exists(dir_ / "out" / TemporaryName("frames.csv")));
    {
        StreamedFile f(folder, "other.csv");
        // No commit follows, so the destructor has to remove the temporary file.
        f.append("never whole");
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "other.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / TemporaryName("other.csv")));
    fs::create_directories(dir_ / "out" / "taken.csv");
    // The name is taken by a folder, which commit could not replace. The constructor refuses at
    // once, before a long run streams its lines in vain.
    EXPECT_THROW(StreamedFile(folder, "taken.csv"), std::runtime_error);
#ifndef _WIN32
    // A disk that refuses more (here a file-size limit): the error names the
    // file and the system's reason, and no temporary stays.
    struct rlimit saved {};
    // The limit holds for the whole process, so the old value is kept to be put back.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it leaves
    // the write to fail with an error that the code can report.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. A lowered hard limit could not be raised again without
    // privileges.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        StreamedFile f(folder, "big.csv");
        // 1000 lines of 61 bytes make 61000 bytes, far beyond 4096. Whether an append or the
        // commit meets the limit depends on buffering, so both are inside the try block.
        for (int i = 0; i < 1000; ++i) f.append(std::string(60, 'x') + "\n");
        f.commit();
    } catch (const std::runtime_error &e) {
        error = e.what();
    }
    // Put back before the checks, so that the limit does not touch files written from here on.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_NE(error.find("cannot write " + (folder.path() / "big.csv").string() + ": File too large"),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(dir_ / "out" / "big.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / TemporaryName("big.csv")));
#endif
}

// A frame is written whole or not at all: when one of its files cannot be
// written, those written before it go again, and the first error is kept.
TEST_F(OutputFolderTest, AFrameThatCannotBeWrittenWholeLeavesNoFile)
{
    const OutputFolder folder(dir_ / "out");
    // A folder cannot be replaced by a file, so writing this name fails even for root, which a
    // permission bit would not achieve.
    fs::create_directories(dir_ / "out" / "n_0000.png"); // in the way of the frame's third file
    PictureSink sink(folder, "", 1, Outputs());
    sink.setRange(DepthRange{0, 1500});
    Frame frame;
    frame.kind = Kind::KN;
    // A flat image is enough here: the test is about which files exist, not what they show.
    frame.first.assign(FirstSamples(Kind::KN), 500);
    frame.second.assign(SecondSamples(Kind::KN), 100);
    EXPECT_THROW(sink.take(frame), std::runtime_error);
    // Files written and then taken away again do not count, so the number agrees with what is on
    // disk.
    EXPECT_EQ(sink.files(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "out" / "k_0000.png"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "k_0000_raw16.png"));
    EXPECT_NE(sink.firstError().find("n_0000.png"), std::string::npos) << sink.firstError();
    // The next index gives names that nothing blocks. The sink must go on after a failure: this
    // frame's four files, a picture and the samples for each of K and N, are all written.
    frame.record.index = 1;
    sink.take(frame);
    EXPECT_EQ(sink.files(), 4);
    EXPECT_NE(sink.firstError().find("n_0000.png"), std::string::npos) << "the first error is kept";
}

// The number is padded to four digits but not cut to them, so 10000 takes five. An empty prefix
// leaves no leading underscore.
TEST(FileNames, PrefixAndNumbering)
{
    EXPECT_EQ(PictureName("", "k", 3), "k_0003.png");
    EXPECT_EQ(SamplesName("", "n", 12), "n_0012_raw16.png");
    EXPECT_EQ(PictureName("room", "h", 10000), "room_h_10000.png");
    EXPECT_TRUE(IsPlainFileName(SamplesName("run-1", "k", 1)));
}

// ---------------------------------------------------------- command line

namespace {

// What one run of the tool leaves for the checks: its exit status and the text of its two streams.
struct Outcome {
    int status;
    std::string out, err;
};

// Runs the tool inside the test process, with string streams in place of the console. Environment
// variables and the simulator's state are therefore shared between runs, and a test that changes
// them has to put them back.
Outcome RunArgs(std::vector<std::string> args)
{
    // The tool expects its own name first, as main receives it, so the tests can list just the
    // arguments.
    args.insert(args.begin(), "quorvan");
    std::vector<const char *> argv;
    // The pointers lead into the strings of args, which must not be changed from here until the
    // run is over.
    for (const auto &a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    const int status = RunTool(int(argv.size()), argv.data(), out, err, false);
    return Outcome{status, out.str(), err.str()};
}

} // namespace

TEST_F(TempFolder, RefusedCommandLinesTouchNeitherSensorNorDisk)
{
    const std::string out = (dir_ / "never").string();
    struct Case {
        std::vector<std::string> args;
        const char *message; // part of what is printed on stderr
    };
    // A row's message must name what was wrong, not merely fail. The changes show the boundary: -n
    // 10 records frames 0 to 9, so a change before frame 10 is refused just as one before frame
    // 500.
    const Case cases[] = {
        {{}, "a command is required"},
        {{"fly"}, "unknown command 'fly'"},
        {{"--scene", "ramp", "bogus", "--frames", "2"}, "unknown command 'bogus'"},
        {{"capture", "--frames", "3"}, "--out is required"},
        {{"capture", "--kind", "x", "--out", out}, "x not in {h,k,kn}"},
        {{"capture", "--frames", "0", "--out", out}, "--frames"},
        {{"capture", "--frames", "many", "--out", out}, "'many' is no number of frames"},
        {{"capture", "--frames", "1000001", "--out", out}, "--frames"},
        {{"capture", "-t", "0", "--out", out}, "--seconds: '0' is no number of seconds (1..864000)"},
        {{"capture", "-t", "1.5", "--out", out}, "'1.5' is no number of seconds"},
        {{"capture", "--seconds", "soon", "--out", out}, "'soon' is no number of seconds"},
        {{"capture", "-t", "864001", "-n", "5", "--out", out}, "'864001' is no number of seconds"},
        {{"capture", "--prefix", "../escape", "--out", out}, "may hold only letters"},
        {{"capture", "--prefix", "a b", "--out", out}, "the prefix 'a b' may hold only letters"},
        {{"capture", "-k", "h", "--range", "100:600", "--out", out}, "--kind h captures none"},
        {{"capture", "--overwrite", "--run-folder", "--out", out}, "exclude each other"},
        {{"capture", "--writers", "9", "--out", out}, "no number of writer threads"},
        {{"capture", "--queue-memory", "8", "--out", out}, "no queue size"},
        {{"sim"}, "A subcommand is required"},
        {{"capture", "--range", "600:100", "--out", out}, "no depth range"},
        {{"set", "speed", "17"}, "17 not in {15,20,25,30}"},
        {{"set", "freq", "3"}, "3 not in"},
        {{"set", "sleep"}, "VALUE is required"},
        {{"set"}, "A subcommand is required"},
        {{"set", "colour", "1"}, "set has no 'colour' (it takes sleep, speed, freq"},
        {{"reg", "peek", "0x51"}, "reg has no 'peek' (it takes read, write"},
        // A range is offered in hexadecimal only where it is a register's and exact.
        {{"record", "-o", out, "-t", "1e3"}, "not a number of seconds (0..864000) (see"},
        {{"view", "--port", "0x10000"}, "not a port (0..65535) (see"},
        // A change after the last frame would never be made.
        {{"record", "-o", out, "-n", "10", "--change", "500:speed=30"}, "--change 500:speed=30 comes after the last"},
        {{"record", "-o", out, "-n", "10", "--change", "5:freq=1", "--change", "10:speed=30"},
         "-n 10 records frames 0 to 9"},
        {{"reg", "read", "0x100", "0x7022"}, "'0x100' is not a target"},
        {{"reg", "read", "0x51", "0x10000"}, "not a register address"},
        {{"reg", "write", "0x50", "0x7022", "256"}, "'256' is not a byte"},
        {{"reg", "write", "0x50", "0x7022"}, "VALUE is required"},
        {{"info", "extra"}, "extra"},
    // The tool's own options point to the tool's help, not the command's.
#ifdef QUORVAN_TOOL_SIMULATOR
        {{"--scene", "garden", "info"}, "garden not in {room,ramp,bars,plane,checkerboard} (see quorvan --help)"},
        {{"--fault", "bogus=1", "info"}, "bad fault item 'bogus=1' (see quorvan --fault help)"},
        {{"--fault", "sensor1:absent", "info"}, "there is no sensor 1"},
#else
        {{"--scene", "ramp", "info"}, "--scene is an option of the simulated sensor's build"},
        {{"--fault", "absent", "info"}, "set QUORVAN_SIM_FAULTS instead"},
#endif
        {{"--replay-pace", "slow", "info"}, "(see quorvan --help)"},
    };
    for (const Case &c : cases) {
        // The arguments joined into one line, to tell in a failure message which row it was.
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        const Outcome r = RunArgs(c.args);
        EXPECT_EQ(r.status, kExitUsage) << line;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        // rfind from position 0 finds the text only at the very start, which makes it a test for a
        // prefix.
        EXPECT_EQ(r.err.rfind("quorvan: ", 0), 0u) << "every message starts with the program's name: " << r.err;
    }
    EXPECT_FALSE(fs::exists(out));
    // Where the prefix ../escape would have put the first picture: one level above the output
    // folder.
    EXPECT_FALSE(fs::exists(dir_ / "escape_k_0001.png"));
}

#ifdef QUORVAN_TOOL_SIMULATOR
// A change the simulated sensor cannot remember is reported after the
// command, with the file and the system's reason.
TEST_F(TempFolder, UnsavedSimulatorStateIsReported)
{
    std::ofstream(dir_ / "blocker") << "a file where the state's folder should be";
    const std::string state = (dir_ / "blocker" / "sim.state").string();
    // Set before the run, in this process's environment, which the tool reads because it runs
    // here. The path goes through a plain file, so making its folder fails with ENOTDIR even for
    // root.
    setenv("QUORVAN_SIM_STATE", state.c_str(), 1);
    const Outcome r = RunArgs({"set", "speed", "25"});
    // Turned off before the checks, so that later runs in this process do not meet the blocked
    // path.
    setenv("QUORVAN_SIM_STATE", "off", 1);
    // The sensor took the new speed, so the command succeeded; the unsaved state is only a message
    // on stderr.
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_NE(r.err.find("quorvan: the simulated sensor's state could not be saved to " + state + ": " +
                         std::generic_category().message(ENOTDIR)),
              std::string::npos)
        << r.err;
}

// The viewer's fault box and --fault reach the sensor an item names, and
// --sensor then drives the sensors still plugged in.
TEST(SimulatorControls, FaultsReachTheSensorTheyName)
{
    setenv("QUORVAN_SIM_SENSORS", "3", 1);
    // SetUpSimulator returns the reason for a failure, so an empty string means that it worked.
    ASSERT_EQ(SetUpSimulator("", {}), "");
    std::string why;
    ASSERT_TRUE(InjectFaults("sensor1:absent", &why)) << why;
    EXPECT_EQ(qsim_sensor_attached(0), 1);
    EXPECT_EQ(qsim_sensor_attached(1), 0);
    EXPECT_EQ(qsim_sensor_attached(2), 1);
    // Sensors are counted from 0, so three of them end at sensor 2. The refusal has to name the
    // number asked for.
    EXPECT_FALSE(InjectFaults("sensor5:absent", &why));
    EXPECT_NE(why.find("sensor 5"), std::string::npos) << why;
    ClearFaults();
    // Clearing the faults plugs the absent sensor in again and leaves the others attached.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(qsim_sensor_attached(i), 1) << i;

    // Serial 2B3C4D belongs to sensor 1, the one unplugged. The message lists the sensors that
    // remain, so the user can pick another.
    const Outcome absent = RunArgs({"--fault", "sensor1:absent", "--sensor", "2B3C4D", "info"});
    EXPECT_EQ(absent.status, kExitFailed);
    EXPECT_NE(absent.err.find("no sensor with serial 2B3C4D; sensors present: 1A2B3C, 3C4D5E"), std::string::npos)
        << absent.err;
    const Outcome other = RunArgs({"--fault", "sensor1:absent", "--sensor", "3C4D5E", "info"});
    EXPECT_EQ(other.status, kExitOk) << other.err;
    EXPECT_NE(other.out.find("serial number     3C4D5E"), std::string::npos) << other.out;
    // A run without --sensor is back on the exports and the default sensor.
    const Outcome plain = RunArgs({"info"});
    EXPECT_EQ(plain.status, kExitOk) << plain.err;
    EXPECT_NE(plain.out.find("serial number     1A2B3C"), std::string::npos) << plain.out;
    // Removed so that later tests have the simulator's default number of sensors again.
    unsetenv("QUORVAN_SIM_SENSORS");
}

// Why frames stop, told from what the open sensor says after the fault
// struck: its sleep register, its silence, its absence from the list. On the
// exports and on a handle of the handle library alike.
TEST(Reasons, WhyNoFramesReadsTheSensor)
{
    struct Case {
        const char *name;
        const char *fault; // injected once the sensor is open
        bool asleep;       // ChangeSleep(1) once open
        // No value means that the sensor shows no reason: it is awake, present and answering, with
        // modes the table knows.
        std::optional<Reason> want;
    };
    // The third row settles the order of the reasons: a sensor both asleep and unplugged is
    // reported as unplugged, since waking it would not bring frames back.
    const Case cases[] = {
        {"streaming", "", false, std::nullopt},
        {"asleep", "", true, Reason::Asleep},
        {"asleep and unplugged", "absent", true, Reason::Unplugged},
        {"unplugged", "absent", false, Reason::Unplugged},
        {"silent", "code=register-result", false, Reason::NoAnswer},
        {"speed registers off the table", "fixed=0x145A:0x00", false, Reason::ModeNotInTable},
        {"sleep register off its values", "fixed=0x7022:0x07", false, Reason::ModeNotInTable},
    };
    setenv("QUORVAN_SIM_CLOCK", "virtual", 1); // the open's settling pause takes no time
    // The whole table runs twice, first over the exports and then over a handle, and the reasons
    // must be the same.
    for (const bool handle : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (handle ? " (handle)" : " (exports)"));
            // Set up afresh for each row, so that sleep mode or a fault from the row before does
            // not carry over.
            ASSERT_EQ(SetUpSimulator("", {}), "");
            // An empty choice selects the exports, and a default SensorChoice selects the handle
            // library. This has to come before the session, which works on the device chosen here.
            Device::current().choose(handle ? std::optional<SensorChoice>(SensorChoice{}) : std::nullopt);
            Session session;
            // Read while the sensor still answers. After the fault it may be gone, and WhyNoFrames
            // needs the serial number to look for it in the list.
            const std::string serial = Device::current().serial();
            if (c.asleep) {
                ASSERT_EQ(Device::current().changeSleep(1), 0);
            }
            std::string why;
            if (*c.fault != '\0') {
                ASSERT_TRUE(InjectFaults(c.fault, &why)) << why;
            }
            EXPECT_EQ(WhyNoFrames(serial), c.want);
            // Cleared while the session is still open, so that it ends on a sensor that answers.
            ClearFaults();
        }
    }
    // The current device is shared by the whole process, so it goes back to the exports for the
    // tests that follow.
    Device::current().choose(std::nullopt);
    unsetenv("QUORVAN_SIM_CLOCK");
}

TEST(Reasons, AnUnknownModeIsToldFromItsRegisters)
{
    // The fault is in place before the session opens, unlike in the test above: register 0x0000
    // reads 0x33 from the start.
    ASSERT_EQ(SetUpSimulator("", {"fixed=0x0000:0x33"}), "");
    Device::current().choose(std::nullopt);
    Session session;
    const std::string serial = Device::current().serial();
    std::string detail;
    // Both queries must blame the value, not the connection: the register answered, but with
    // something the table does not hold. The detail gives target, register and value, so the
    // reader can check it.
    EXPECT_EQ(WhyModeUnknown(ModeQuery::Speed, serial, &detail), Reason::ModeNotInTable);
    EXPECT_NE(detail.find("0x51:0x0000 = 0x33"), std::string::npos) << detail;
    EXPECT_EQ(WhyModeUnknown(ModeQuery::Freq, serial, &detail), Reason::ModeNotInTable);
    std::string why;
    // Now a register cannot be read at all. The reason changes to NoAnswer, since a value that
    // never came cannot be called wrong, and the detail names the register that failed.
    ASSERT_TRUE(InjectFaults("reg=0x145B", &why)) << why;
    EXPECT_EQ(WhyModeUnknown(ModeQuery::Speed, serial, &detail), Reason::NoAnswer);
    EXPECT_EQ(detail, "the register 0x51:0x145B could not be read");
    ClearFaults();
}

// Two sensors captured at once, and one of them unplugged once it has
// delivered frames: that one stops and says why, the other captures every
// frame asked for. The unplug waits for the second sensor's second frame on
// disk; 60 frames at the sensor's 20 a second leave it three seconds.
TEST_F(TempFolder, SeveralSensorsOneUnpluggedDuringTheRun)
{
    setenv("QUORVAN_SIM_SENSORS", "3", 1);
    constexpr int kFrames = 60;
    const fs::path out = dir_ / "two";
    // Written by the thread below and read only after the join, which is what makes the
    // unsynchronised access correct.
    Outcome r{};
    std::thread run([&] {
        // One sensor is chosen by its index and the other by its serial number, so both forms are
        // used in one run. The third sensor stays plugged in but is not asked for.
        r = RunArgs({"--sensor", "0", "--sensor", "2B3C4D", "capture", "-n", std::to_string(kFrames), "-k", "k",
                     "--write", "samples", "-q", "-o", out.string()});
    });
    // The run has set the simulator up (which plugs every sensor in) once
    // a frame of it is on disk.
    while (!fs::exists(out / "2B3C4D" / "k_0002_raw16.png")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string why;
    // An expectation and not an assertion: an assertion would return while the thread is still
    // running, and destroying a std::thread that was not joined ends the process.
    EXPECT_TRUE(InjectFaults("sensor1:absent", &why)) << why;
    run.join();
    ClearFaults();
    unsetenv("QUORVAN_SIM_SENSORS");

    // One sensor that failed is enough to fail the run, even though the other delivered all its
    // frames.
    EXPECT_EQ(r.status, kExitFailed) << r.err;
    EXPECT_NE(r.err.find("quorvan: sensor 2B3C4D: "), std::string::npos) << r.err;
    // (A slow build may warn of frames the sensor replaced: no failure.)
    EXPECT_EQ(r.err.find("quorvan: sensor 1A2B3C:"), std::string::npos)
        << "the sensor left plugged in failed: " << r.err;
    const auto summary = nlohmann::json::parse(ReadAll(out / "capture.json"));
    ASSERT_EQ(summary["sensors"].size(), 2u) << summary.dump();
    EXPECT_EQ(summary["exit_status"], kExitFailed);
    EXPECT_EQ(summary["error"].get<std::string>().rfind("sensor 2B3C4D: ", 0), 0u) << summary["error"];
    // The summary lists the sensors in the order of the --sensor options, so the first is the one
    // left plugged in.
    const auto &kept = summary["sensors"][0], &gone = summary["sensors"][1];
    EXPECT_EQ(kept["serial_number"], "1A2B3C");
    EXPECT_EQ(kept["frames"]["written"], kFrames) << kept.dump();
    EXPECT_EQ(kept["stop"]["reason"], "done");
    EXPECT_EQ(gone["serial_number"], "2B3C4D");
    EXPECT_GE(gone["frames"]["written"].get<int>(), 2) << gone.dump();
    // Fewer than were asked for, which shows that the unplug struck during the run and not after
    // its end.
    EXPECT_LT(gone["frames"]["written"].get<int>(), kFrames) << gone.dump();
    // Unplugged for good: the library follows it, so its run goes on to its
    // count of image calls, each failed, rather than giving up.
    EXPECT_TRUE(gone["stop"]["reason"] == "done" || gone["stop"]["reason"] == "no-device" ||
                gone["stop"]["reason"] == "failures")
        << gone.dump();
    // Each sensor's own summary beside its frames says the same.
    EXPECT_EQ(nlohmann::json::parse(ReadAll(out / "2B3C4D" / "capture.json"))["stop"], gone["stop"]);
    // Frames are numbered from 0, so the last of 60 is k_0059; a k_0060 would be one too many.
    EXPECT_FALSE(fs::exists(out / "1A2B3C" / ("k_00" + std::to_string(kFrames) + "_raw16.png")));
}

// Every command's statuses, as --help and the README list them: 0 done, 1
// failed (an output in the way included), 2 a wrong command line. The rows
// run in order: the second capture finds the first's folder, convert reads
// the recording made above it. (Signals, 130 and 143, in tool_checks.py.)
TEST_F(TempFolder, EveryCommandExitsAsTheTableSays)
{
    const std::string d = dir_.string() + "/";
    // Stands for a folder the user already had. It serves as an output folder for a failed capture
    // and as a path that is no recording.
    fs::create_directories(dir_ / "folder");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *err; // part of stderr; "" for none at all
    };
    // A failed run uses an output name of its own, except where the name being taken is the point,
    // so a row does not fail because of what an earlier one left.
    const Case cases[] = {
        {{"list"}, kExitOk, ""},
        {{"list", "--all"}, kExitUsage, "--all"},
        {{"info"}, kExitOk, ""},
        {{"--fault", "absent", "info"}, kExitFailed, "no sensor found"},
        {{"info", "extra"}, kExitUsage, "extra"},
        {{"capture", "-n", "1", "-o", d + "c"}, kExitOk, ""},
        {{"capture", "-n", "1", "-o", d + "c"}, kExitFailed, "holds an earlier capture"},
        {{"--fault", "absent", "capture", "-n", "1", "-o", d + "c2/run"}, kExitFailed, "no sensor found"},
        {{"--fault", "absent", "capture", "-n", "1", "-o", d + "folder"}, kExitFailed, "no sensor found"},
        {{"capture", "-n", "0", "-o", d + "c3"}, kExitUsage, "--frames"},
        {{"record", "-o", d + "r.qvr", "-n", "2"}, kExitOk, ""},
        {{"record", "-o", d + "r.qvr", "-n", "2"}, kExitFailed, "r.qvr exists: record does not replace"},
        {{"--fault", "absent", "record", "-o", d + "r2.qvr", "-n", "2"}, kExitFailed, "no sensor found"},
        {{"record", "-o", d + "r3.qvr", "--compression", "0"}, kExitUsage, "--compression"},
        // A change a time limit leaves unmade is no failure, but said.
        {{"record", "-o", d + "r4.qvr", "-t", "1", "--change", "100000:speed=30"},
         kExitOk,
         "warning: the change before frame 100000 (ChangeSpeed 30) was not made: the recording ended after"},
        {{"convert", d + "r.qvr", "-o", d + "conv"}, kExitOk, ""},
        {{"convert", d + "missing.qvr", "-o", d + "conv2"}, kExitFailed, "missing.qvr"},
        {{"convert", d + "folder", "-o", d + "conv3"}, kExitFailed, "folder: a folder, not a recording"},
        {{"--replay", d + "folder", "info"}, kExitFailed, "folder: a folder, not a recording"},
        {{"convert", d + "r.qvr", "-o", d + "conv4", "--format", "gif"}, kExitUsage, "no list of png"},
        {{"set", "speed", "20"}, kExitOk, ""},
        {{"set", "--scene", "ramp", "speed", "20"}, kExitOk, ""}, // the tool's options may follow a command
        {{"--fault", "absent", "set", "speed", "20"}, kExitFailed, "no sensor found"},
        {{"set", "colour", "1"}, kExitUsage, "no 'colour'"},
        {{"defaults"}, kExitOk, ""},
        {{"--fault", "absent", "defaults"}, kExitFailed, "no sensor found"},
        {{"defaults", "now"}, kExitUsage, "now"},
        {{"reg", "read", "0x51", "0x7022"}, kExitOk, ""},
        {{"--fault", "absent", "reg", "write", "0x50", "0x7022", "2"}, kExitFailed, "no sensor found"},
        {{"reg", "read", "0x51"}, kExitUsage, "REG is required"},
        {{"--fault", "absent", "view", "--port", "0"}, kExitFailed, "no sensor found"},
        {{"view", "--port", "65536"}, kExitUsage, "not a port"},
        {{"sim", "where"}, kExitOk, ""},
        {{"sim", "rest"}, kExitUsage, "sim has no 'rest'"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        const Outcome r = RunArgs(c.args);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.err;
        // An empty text asks for an entirely empty stderr, so a stray warning in a successful run
        // fails the row. Otherwise the text only has to occur somewhere.
        if (*c.err == '\0') EXPECT_EQ(r.err, "") << line;
        else EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    }
    // The input was refused before the output folder was made.
    EXPECT_FALSE(fs::exists(dir_ / "conv3"));
    // No empty folder stands for a capture that found no sensor; the
    // user's own folder stays.
    EXPECT_FALSE(fs::exists(dir_ / "c2"));
    // The failed capture was pointed at this empty folder, but did not make it, and so may not
    // remove it.
    EXPECT_TRUE(fs::is_directory(dir_ / "folder"));
}

// With --json a failure is one JSON object on stdout, as is the command's
// answer: scripts read stdout alone.
TEST_F(TempFolder, JsonFailuresAreOneObjectOnStdout)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *error; // part of "error"
    };
    const std::string out = (dir_ / "c").string();
    const Case cases[] = {
        {{"--fault", "absent", "info", "--json"}, kExitFailed, "no sensor found (InitImageDriver result 2)"},
        {{"--fault", "reg=0x7022", "info", "--json"}, kExitFailed, "did not answer every query"},
        {{"--fault", "absent", "capture", "--json", "-n", "1", "-o", out}, kExitFailed, "no sensor found"},
        {{"capture", "--json", "--kind", "x", "-o", out}, kExitUsage, "--kind: x not in"},
        {{"list", "--json", "extra"}, kExitUsage, "extra"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const auto &a : c.args) line += a + " ";
        const Outcome r = RunArgs(c.args);
        EXPECT_EQ(r.status, c.status) << line << r.err;
        // Exactly one line end means the object stands on one line with nothing printed before or
        // after it on lines of their own. It is an assertion because the parse below would only
        // repeat the failure.
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << line << r.out;
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which the next line reports along with the output.
        const auto shown = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(shown.is_object()) << line << r.out;
        // The default of -1 is no exit status of the tool, so a missing field fails the comparison
        // instead of throwing.
        EXPECT_EQ(shown.value("exit_status", -1), c.status) << line << r.out;
        EXPECT_NE(shown.value("error", std::string()).find(c.error), std::string::npos) << line << r.out;
    }
    // The sensor was never opened: no summary to write.
    EXPECT_FALSE(fs::exists(dir_ / "c" / "capture.json"));
}

// Once the sensor is open the summary is written, with the verdict the exit
// status gives and the reason stderr gives.
TEST_F(TempFolder, CaptureSummaryCarriesTheVerdict)
{
    const std::string out = (dir_ / "t").string();
    // The fault makes each frame read fail but lets the sensor open, which is what separates this
    // from the failures that write no summary.
    const Outcome r = RunArgs({"--fault", "code=read-frame", "capture", "--json", "-n", "3", "-o", out});
    EXPECT_EQ(r.status, kExitFailed) << r.err;
    const auto summary = nlohmann::json::parse(ReadAll(dir_ / "t" / "capture.json"), nullptr, false);
    ASSERT_TRUE(summary.is_object());
    // Compared as parsed values, so the layout of the file and of the line on stdout may differ.
    EXPECT_EQ(nlohmann::json::parse(r.out, nullptr, false), summary);
    EXPECT_EQ(summary.value("exit_status", -1), kExitFailed);
    const std::string error = summary.value("error", std::string());
    EXPECT_NE(error.find("3 of 3 frames were not captured"), std::string::npos) << error;
    // Stderr holds the summary's error and nothing else, so the two cannot tell different stories.
    EXPECT_EQ(r.err, "quorvan: " + error + "\n");

    // A second run, without the fault, in the same process: the fault given to the first must not
    // reach it.
    const Outcome good = RunArgs({"capture", "--json", "-n", "1", "-o", (dir_ / "g").string()});
    EXPECT_EQ(good.status, kExitOk) << good.err;
    const auto fine = nlohmann::json::parse(good.out, nullptr, false);
    EXPECT_EQ(fine.value("exit_status", -1), kExitOk);
    // The field is present but null after a success, so scripts can read it without asking whether
    // it exists. contains comes first because reading a missing key of a const object is
    // undefined.
    EXPECT_TRUE(fine.contains("error") && fine["error"].is_null()) << good.out;
}

TEST(CommandLine, FaultHelpListsTheItemsAndTheRequestNames)
{
    // Asking for this list needs no command after it, although an empty command line is refused
    // for want of one.
    const Outcome r = RunArgs({"--fault", "help"});
    EXPECT_EQ(r.status, kExitOk);
    EXPECT_NE(r.out.find("code=REQUEST[*n]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("read-frame"), std::string::npos) << r.out;
}
#endif

TEST(CommandLine, HelpForEveryCommandSucceeds)
{
    // Nested commands are listed beside their parents, and -h beside --help, since each level
    // prints a help text of its own.
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},           {"info", "--help"},         {"capture", "--help"},
        {"set", "--help"},    {"set", "speed", "-h"},     {"defaults", "--help"},
        {"reg", "--help"},    {"reg", "read", "--help"},  {"reg", "write", "--help"},
        {"sim", "--help"},    {"sim", "reset", "--help"}, {"list", "--help"},
        {"record", "--help"}, {"convert", "--help"},      {"view", "--help"},
    };
    for (const auto &args : commands) {
        const Outcome r = RunArgs(args);
        EXPECT_EQ(r.status, kExitOk) << args[0];
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args[0];
        // Each command's own footer keeps the table of exit statuses.
        EXPECT_NE(r.out.find(kExitStatusHelp), std::string::npos) << args[0];
    }
    // An option of capture itself, to show that this is the command's help and not the tool's
    // general one.
    EXPECT_NE(RunArgs({"capture", "--help"}).out.find("--kind"), std::string::npos);
}
