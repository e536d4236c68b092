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

namespace {

using qrec::FrameKind;

// Words with their tags and a pattern that compresses like a scene does.
std::vector<uint16_t> frameWords(FrameKind kind, uint32_t seed)
{
    std::vector<uint16_t> w(qrec::frameWords(kind));
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t v = uint32_t(i % 160) * 3 + uint32_t(i / 160) + seed * 5;
        if (kind == FrameKind::H) w[i] = uint16_t(0x4000 | (v & 0x3FF));
        else if (i < w.size() / 2) w[i] = uint16_t(0x8000 | (v & 0x7FF));
        else w[i] = uint16_t(0x2000 | (v & 0xFF));
    }
    return w;
}

qrec::State sampleState()
{
    qrec::State s;
    s.startUnixMs = 1718186400123ull;
    s.sleepMode = 0;
    s.speedMode = 30;
    s.frequencyMode = 1;
    s.serial = "00BEEF";
    s.libraryVersion = "01.00.0E";
    s.recorder = "recording test";
    for (size_t i = 0; i < qrec::kStateRegisterCount; ++i)
        s.registers.push_back({qrec::kStateRegisters[i].target, qrec::kStateRegisters[i].address, uint8_t(i * 17)});
    return s;
}

// Unique per test and run: ctest runs the cases side by side.
std::string tempPath(const std::string &name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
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

// A recording of `frames` frames of alternating kinds with a setting change
// after the second frame; returns the byte offset where each frame record
// starts, and the end record last; `ends` receives where each frame ends.
std::vector<uint64_t> writeSample(const std::string &path, int frames, std::vector<uint64_t> *ends = nullptr)
{
    qrec::Writer w;
    std::string error;
    EXPECT_TRUE(w.open(path, sampleState(), &error)) << error;
    std::vector<uint64_t> starts;
    for (int i = 0; i < frames; ++i) {
        starts.push_back(w.bytesWritten());
        const FrameKind kind = i % 3 == 2 ? FrameKind::H : FrameKind::KN;
        const auto words = frameWords(kind, uint32_t(i));
        EXPECT_TRUE(w.writeFrame(40000u * uint64_t(i + 1), kind, words.data(),
                                 uint32_t(words.size() * 2 - (i == 1 ? 10 : 0)), &error))
            << error;
        if (ends) ends->push_back(w.bytesWritten());
        if (i == 1) {
            qrec::SettingChange c;
            c.timeUs = 40000u * 2 + 100;
            c.framesBefore = 2;
            c.call = qrec::SettingCall::ChangeSpeed;
            c.argument = 15;
            c.result = 0;
            c.registers = {{0x51, 0x0000, 0x61}, {0x51, 0x1464, 0x0C}};
            EXPECT_TRUE(w.writeSetting(c, &error)) << error;
        }
    }
    starts.push_back(w.bytesWritten());
    EXPECT_TRUE(w.finish({40000u * uint64_t(frames + 1), uint32_t(frames), qrec::EndReason::Done}, &error));
    return starts;
}

uint32_t crc(const std::vector<uint8_t> &b, size_t from, size_t n)
{
    return uint32_t(crc32(0L, b.data() + from, uInt(n)));
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Recomputes the checksums of the record at `at`, so that a test can change
// a field and still reach the check behind the checksums.
void reseal(std::vector<uint8_t> &b, size_t at)
{
    const uint32_t length =
        uint32_t(b[at + 4]) | uint32_t(b[at + 5]) << 8 | uint32_t(b[at + 6]) << 16 | uint32_t(b[at + 7]) << 24;
    if (at + 16 + length <= b.size()) put32(b, at + 8, crc(b, at + 16, length));
    put32(b, at + 12, crc(b, at, 12));
}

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
        const FrameKind kind = i % 3 == 2 ? FrameKind::H : FrameKind::KN;
        EXPECT_EQ(c.frames[i].number, i);
        EXPECT_EQ(c.frames[i].kind, kind);
        EXPECT_EQ(c.frames[i].timeUs, 40000u * (i + 1));
        EXPECT_EQ(c.frames[i].words, frameWords(kind, uint32_t(i))) << "frame " << i;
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

    for (size_t cut = size_t(starts[2]); cut < whole.size(); ++cut) {
        qrec::Reader r;
        std::string error;
        ASSERT_TRUE(r.open(qrec::memorySource(whole.data(), cut), "cut.qvr", &error)) << cut << ": " << error;
        uint32_t frames = 0;
        qrec::Reader::Item item;
        while ((item = r.next()) == qrec::Reader::Item::Frame || item == qrec::Reader::Item::Setting) {
            if (item == qrec::Reader::Item::Frame) {
                ASSERT_EQ(r.frame().words, frameWords(r.frame().kind, frames)) << "cut " << cut;
                ++frames;
            }
        }
        ASSERT_EQ(item, qrec::Reader::Item::Eof) << "cut " << cut << ": " << r.error();
        uint32_t wholeFrames = 0;
        while (wholeFrames < ends.size() && ends[wholeFrames] <= cut) ++wholeFrames;
        ASSERT_EQ(frames, wholeFrames) << "cut " << cut;
        ASSERT_FALSE(r.ended()) << "cut " << cut;
    }
}

TEST(Recording, ACutInsideTheHeaderOrTheStateIsAnError)
{
    const std::string path = tempPath("head.qvr");
    const std::vector<uint64_t> starts = writeSample(path, 1);
    const std::vector<uint8_t> whole = slurp(path);
    std::remove(path.c_str());
    for (size_t cut = 1; cut < starts[0]; ++cut) {
        qrec::Reader r;
        std::string error;
        EXPECT_FALSE(r.open(qrec::memorySource(whole.data(), cut), "head.qvr", &error)) << cut;
        EXPECT_NE(error.find("head.qvr: "), std::string::npos) << error;
        EXPECT_NE(error.find("cut short"), std::string::npos) << error;
    }
}

// A file changed by hand, and what the reader says of it.
struct BadFile {
    const char *name;
    void (*damage)(std::vector<uint8_t> &b, const std::vector<uint64_t> &starts);
    const char *says;
};

const BadFile kBadFiles[] = {
    {"empty", [](std::vector<uint8_t> &b, const std::vector<uint64_t> &) { b.clear(); }, "empty"},
    {"foreign", [](std::vector<uint8_t> &b, const std::vector<uint64_t> &) { b.assign(100, 'x'); },
     "not a Quorvan recording"},
    {"damaged header", [](std::vector<uint8_t> &b, const std::vector<uint64_t> &) { b[10] ^= 1; },
     "the file header is damaged (checksum mismatch) (at byte 8)"},
    {"newer major version",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &) {
         b[8] = 2;
         put32(b, 12, crc(b, 0, 12));
     },
     "format version 2.0 is newer than this reader"},
    {"damaged record header",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) { b[size_t(s[1]) + 5] ^= 0x40; },
     "record header is damaged"},
    {"absurd size",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         put32(b, size_t(s[1]) + 4, 0x7FFFFFF0u);
         reseal(b, size_t(s[1]));
     },
     "claims 2147483632 bytes"},
    {"damaged frame data",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) { b[size_t(s[2]) + 16 + 30] ^= 0x55; },
     "frame 2 is damaged (checksum mismatch of its data) (at byte"},
    {"frame of the wrong length",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         put32(b, size_t(s[1]) + 16 + 20, 76798);
         reseal(b, size_t(s[1]));
     },
     "frame 1 holds 76798 bytes of words; a K/N frame has 76800"},
    {"words that unpack short",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         // Frame 2 is an H frame: claim the K/N shape for its words.
         b[size_t(s[2]) + 16 + 12] = 2;
         put32(b, size_t(s[2]) + 16 + 16, 76800);
         put32(b, size_t(s[2]) + 16 + 20, 76800);
         reseal(b, size_t(s[2]));
     },
     "frame 2: its words do not unpack to 76800 bytes"},
    {"unknown kind",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         b[size_t(s[0]) + 16 + 12] = 9;
         reseal(b, size_t(s[0]));
     },
     "frame 0 has an unknown kind 9"},
    {"frame out of order",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         b[size_t(s[1]) + 16 + 8] = 7;
         reseal(b, size_t(s[1]));
     },
     "frame 1 is numbered 7"},
    {"more bytes delivered than asked for",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         put32(b, size_t(s[0]) + 16 + 16, 76802);
         reseal(b, size_t(s[0]));
     },
     "frame 0 reports 76802 bytes delivered"},
    {"bytes after the end", [](std::vector<uint8_t> &b, const std::vector<uint64_t> &) { b.insert(b.end(), 3, 0); },
     "3 bytes follow the end record"},
    {"no state record",
     [](std::vector<uint8_t> &b, const std::vector<uint64_t> &s) {
         b.erase(b.begin() + 16, b.begin() + std::ptrdiff_t(s[0]));
     },
     "the first record is not the state record (at byte 16)"},
};

class BadFiles : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadFiles, AreRefusedWithTheFileAndThePlace)
{
    const BadFile &bad = GetParam();
    const std::string path = tempPath("bad.qvr");
    const std::vector<uint64_t> starts = writeSample(path, 4);
    std::vector<uint8_t> b = slurp(path);
    bad.damage(b, starts);
    spit(path, b);

    qrec::Contents c;
    std::string error;
    EXPECT_FALSE(qrec::readAll(path, &c, &error));
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(bad.says), std::string::npos) << error;
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Recording, BadFiles, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile> &p) {
                             std::string n = p.param.name;
                             for (char &ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// A newer minor version may add record types; a reader of the same major
// version skips them and reads the rest.
TEST(Recording, ANewerMinorVersionWithUnknownRecordsReads)
{
    const std::string path = tempPath("minor.qvr");
    const std::vector<uint64_t> starts = writeSample(path, 2);
    std::vector<uint8_t> b = slurp(path);
    b[10] = 3;
    put32(b, 12, crc(b, 0, 12));
    std::vector<uint8_t> extra(16 + 5, 0);
    extra[0] = 'N', extra[1] = 'E', extra[2] = 'W', extra[3] = 'X';
    extra[4] = 5;
    std::memcpy(extra.data() + 16, "hello", 5);
    reseal(extra, 0);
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
