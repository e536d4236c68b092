// The recording format: what is written reads back whole; a file cut short
// reads up to its last whole frame; a damaged or foreign file is refused with
// a message that names the file and the place.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "recording/recording.h"
#include "sample.h"

namespace {

using qrec::FrameKind;

using qrectest::frameWords;
using qrectest::sampleState;

// Unique per test and run: ctest runs the cases side by side.
std::string tempPath(const std::string &name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    // A parameterised test has slashes in its suite and case names, as in Recording/BadFiles, and
    // each would otherwise be taken for a directory.
    for (char &c : test)
        if (c == '/') c = '_';
    return ::testing::TempDir() + "qrec_" + test + "_" + std::to_string(std::random_device{}()) + "_" + name;
}

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// The sample recording (qrectest::writeSample): where each frame record
// starts, and the end record last; `ends` receives where each frame ends.
std::vector<uint64_t> writeSample(const std::string &path, int frames, std::vector<uint64_t> *ends = nullptr)
{
    qrectest::Layout layout;
    std::string error;
    // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning a vector
    // cannot do. On failure the Layout stays as constructed, since qrectest::writeSample fills it
    // only on success.
    EXPECT_TRUE(qrectest::writeSample(path, frames, &layout, &error)) << error;
    if (ends) *ends = layout.frameEnds;
    std::vector<uint64_t> starts = layout.frames;
    // For N frames the result has N + 1 entries: starts[N] is the end record, and starts[0] is
    // also where the header and the state record stop.
    starts.push_back(layout.end);
    return starts;
}

using qrectest::crc;
using qrectest::put32;
using qrectest::reseal;

TEST(Recording, WhatIsWrittenReadsBackWhole)
{
    const std::string path = tempPath("whole.qvr");
    writeSample(path, 5);
    qrec::Contents c;
    std::string error;
    ASSERT_TRUE(qrec::readAll(path, &c, &error)) << error;

    const qrec::State want = sampleState();
    EXPECT_EQ(c.state.startUnixMs, want.startUnixMs);
    EXPECT_EQ(c.state.speedMode, 30);
    EXPECT_EQ(c.state.frequencyMode, 1);
    EXPECT_EQ(c.state.serial, "00BEEF");
    EXPECT_EQ(c.state.libraryVersion, "01.00.0E");
    EXPECT_EQ(c.state.recorder, "recording test");
    ASSERT_EQ(c.state.registers.size(), want.registers.size());
    for (size_t i = 0; i < want.registers.size(); ++i) {
        EXPECT_EQ(c.state.registers[i].target, want.registers[i].target);
        EXPECT_EQ(c.state.registers[i].address, want.registers[i].address);
        EXPECT_EQ(c.state.registers[i].value, want.registers[i].value);
    }

    ASSERT_EQ(c.frames.size(), 5u);
    for (size_t i = 0; i < c.frames.size(); ++i) {
        // The same rule as in qrectest::writeSample: index 2 is an H frame; 0, 1, 3 and 4 are K/N.
        const FrameKind kind = i % 3 == 2 ? FrameKind::H : FrameKind::KN;
        EXPECT_EQ(c.frames[i].number, i);
        EXPECT_EQ(c.frames[i].kind, kind);
        EXPECT_EQ(c.frames[i].timeUs, 40000u * (i + 1));
        EXPECT_EQ(c.frames[i].words, frameWords(kind, uint32_t(i))) << "frame " << i;
        // Frame 1 is written as 10 bytes short, 76790 of 76800. Only the count is lower: its words
        // are still compared in full above.
        EXPECT_EQ(c.frames[i].returnedBytes, c.frames[i].words.size() * 2 - (i == 1 ? 10 : 0));
    }
    ASSERT_EQ(c.settings.size(), 1u);
    EXPECT_EQ(c.settings[0].framesBefore, 2u);
    EXPECT_EQ(c.settings[0].call, qrec::SettingCall::ChangeSpeed);
    EXPECT_EQ(c.settings[0].argument, 15);
    ASSERT_EQ(c.settings[0].registers.size(), 2u);
    EXPECT_EQ(c.settings[0].registers[1].address, 0x1464);
    EXPECT_EQ(c.settings[0].registers[1].value, 0x0C);
    EXPECT_TRUE(c.ended);
    EXPECT_FALSE(c.truncated);
    EXPECT_EQ(c.end.frames, 5u);
    EXPECT_EQ(c.end.reason, qrec::EndReason::Done);
    std::remove(path.c_str());
}

TEST(Recording, RewindReadsTheFramesAgain)
{
    const std::string path = tempPath("rewind.qvr");
    writeSample(path, 3);
    qrec::Reader r;
    std::string error;
    ASSERT_TRUE(r.open(path, &error)) << error;
    for (int pass = 0; pass < 2; ++pass) {
        int frames = 0;
        qrec::Reader::Item item;
        while ((item = r.next()) != qrec::Reader::Item::Eof) {
            ASSERT_NE(item, qrec::Reader::Item::Error) << r.error();
            if (item == qrec::Reader::Item::Frame) {
                // The post-increment compares and then counts: the numbers must run 0, 1, 2 in
                // both passes, so the second pass also shows that rewind() puts the reader's
                // numbering back.
                EXPECT_EQ(r.frame().number, uint32_t(frames++));
            }
        }
        EXPECT_EQ(frames, 3);
        r.rewind();
    }
    std::remove(path.c_str());
}

// Every cut inside the last frames, the setting change and the end record:
// every frame before the cut reads whole, nothing after it is invented.
TEST(Recording, CutAtEveryByteReadsEveryWholeFrameBeforeTheCut)
{
    const std::string path = tempPath("cut.qvr");
    std::vector<uint64_t> ends;
    const std::vector<uint64_t> starts = writeSample(path, 4, &ends);
    const std::vector<uint8_t> whole = slurp(path);
    std::remove(path.c_str());

    // starts[2] is where frame 2 begins, behind the setting change, so frames 0 and 1 are whole at
    // each cut. The full size is left out, because the uncut file is complete and would fail the
    // two checks at the end.
    for (size_t cut = size_t(starts[2]); cut < whole.size(); ++cut) {
        qrec::Reader r;
        std::string error;
        ASSERT_TRUE(r.open(qrec::memorySource(whole.data(), cut), "cut.qvr", &error)) << cut << ": " << error;
        uint32_t frames = 0;
        qrec::Reader::Item item;
        while ((item = r.next()) == qrec::Reader::Item::Frame || item == qrec::Reader::Item::Setting) {
            if (item == qrec::Reader::Item::Frame) {
                // The running count doubles as the seed of frameWords, so a lost or repeated frame
                // shows up as wrong words.
                ASSERT_EQ(r.frame().words, frameWords(r.frame().kind, frames)) << "cut " << cut;
                ++frames;
            }
        }
        ASSERT_EQ(item, qrec::Reader::Item::Eof) << "cut " << cut << ": " << r.error();
        // A frame counts as whole when its end is at or before the cut: a cut at ends[2] expects 3
        // frames, one byte less expects 2.
        uint32_t wholeFrames = 0;
        while (wholeFrames < ends.size() && ends[wholeFrames] <= cut) ++wholeFrames;
        ASSERT_EQ(frames, wholeFrames) << "cut " << cut;
        ASSERT_FALSE(r.ended()) << "cut " << cut;
        ASSERT_TRUE(r.truncated()) << "cut " << cut << ": a recording without its end record is cut short";
    }
}

TEST(Recording, ACutInsideTheHeaderOrTheStateIsAnError)
{
    const std::string path = tempPath("head.qvr");
    const std::vector<uint64_t> starts = writeSample(path, 1);
    const std::vector<uint8_t> whole = slurp(path);
    std::remove(path.c_str());
    // Starts at 1 because an empty file has its own message, tested in BadFiles, and stops before
    // starts[0], where the header and the state are whole.
    for (size_t cut = 1; cut < starts[0]; ++cut) {
        qrec::Reader r;
        std::string error;
        EXPECT_FALSE(r.open(qrec::memorySource(whole.data(), cut), "head.qvr", &error)) << cut;
        EXPECT_NE(error.find("head.qvr: "), std::string::npos) << error;
        EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    }
}

using qrectest::BadFile;

class BadFiles : public ::testing::TestWithParam<BadFile> {};

// Each case damages a fresh sample on disk, so no case sees another's changes, and reads it
// through readAll, which reports the errors of opening as well as those found in later records.
TEST_P(BadFiles, AreRefusedWithTheFileAndThePlace)
{
    const BadFile &bad = GetParam();
    const std::string path = tempPath("bad.qvr");
    qrectest::Layout layout;
    std::string error;
    ASSERT_TRUE(qrectest::writeSample(path, qrectest::kBadFileFrames, &layout, &error)) << error;
    std::vector<uint8_t> b = slurp(path);
    bad.damage(b, layout);
    spit(path, b);

    qrec::Contents c;
    EXPECT_FALSE(qrec::readAll(path, &c, &error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    // The expected text is a fragment; for some cases it ends before a byte offset that depends on
    // how well the frames compress.
    EXPECT_NE(error.find(bad.says), std::string::npos) << error;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Recording, BadFiles,
                         ::testing::ValuesIn(qrectest::kBadFiles, qrectest::kBadFiles + qrectest::kBadFileCount),
                         [](const ::testing::TestParamInfo<BadFile> &p) {
                             // Test names may hold only letters, digits and underscores: "bytes
                             // after a frame's words" becomes bytes_after_a_frame_s_words. Two
                             // entries that differ only in these characters would collide.
                             std::string n = p.param.name;
                             for (char &ch : n)
                                 if (ch == ' ' || ch == '\'') ch = '_';
                             return n;
                         });

// A newer minor version may add record types; a reader of the same major
// version skips them and reads the rest.
TEST(Recording, ANewerMinorVersionWithUnknownRecordsReads)
{
    const std::string path = tempPath("minor.qvr");
    const std::vector<uint64_t> starts = writeSample(path, 2);
    std::vector<uint8_t> b = slurp(path);
    // The low byte of the minor version. The header checksum at byte 12 covers the 12 bytes before
    // it and has to follow, or the file would be refused as damaged.
    b[10] = 3;
    put32(b, 12, crc(b, 0, 12));
    std::vector<uint8_t> extra(16 + 5, 0);
    extra[0] = 'N', extra[1] = 'E', extra[2] = 'W', extra[3] = 'X';
    // The payload length, low byte first; the other three bytes are already 0. It has to be set
    // before reseal, which reads it to know what to checksum.
    extra[4] = 5;
    std::memcpy(extra.data() + 16, "hello", 5);
    reseal(extra, 0);
    // Placed between frame 0 and frame 1, so that frame 1 is reached only by stepping over exactly
    // 16 + 5 bytes.
    b.insert(b.begin() + std::ptrdiff_t(starts[1]), extra.begin(), extra.end());
    spit(path, b);

    qrec::Reader r;
    std::string error;
    ASSERT_TRUE(r.open(path, &error)) << error;
    EXPECT_EQ(r.versionMinor(), 3);
    int frames = 0;
    qrec::Reader::Item item;
    while ((item = r.next()) != qrec::Reader::Item::Eof) {
        ASSERT_NE(item, qrec::Reader::Item::Error) << r.error();
        frames += item == qrec::Reader::Item::Frame;
    }
    EXPECT_EQ(frames, 2);
    EXPECT_TRUE(r.ended());
    std::remove(path.c_str());
}

TEST(Recording, AMissingFileIsNamed)
{
    qrec::Reader r;
    std::string error;
    EXPECT_FALSE(r.open("/nonexistent/dir/x.qvr", &error));
    EXPECT_EQ(error.rfind("/nonexistent/dir/x.qvr: cannot open", 0), 0u) << error;
}

} // namespace
