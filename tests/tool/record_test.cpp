// Record and replay, end to end through the library: what an application
// gets from a replayed recording is what it got from the live sensor, frame
// for frame and sample for sample, with the same results, modes and serial
// number; a recording cut short replays every whole frame before the cut.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Quorvandll.h"
#include "recording/recording.h"
#include "sim/sim.h"
#include "tools/quorvan/record/record_command.h"
#include "tools/quorvan/record/record_source.h"

namespace fs = std::filesystem;
using namespace quorvan;

namespace {

struct Case {
    const char *name;
    qsim::Scene scene;
    qrec::FrameKind kind;
    const char *faults; // on the live sensor; the recording carries their effect
};

const Case kCases[] = {
    {"room_kn", qsim::Scene::Room, qrec::FrameKind::KN, ""},
    {"bars_h", qsim::Scene::Bars, qrec::FrameKind::H, ""},
    {"untagged_n_word", qsim::Scene::Ramp, qrec::FrameKind::KN, "untag=19300"},
    {"untagged_h_word", qsim::Scene::Ramp, qrec::FrameKind::H, "untag=7"},
    {"short_frame", qsim::Scene::Room, qrec::FrameKind::KN, "short=19000"},
};

constexpr int kFrames = 8;
// Made before frame 3 and frame 6, as record --change makes them.
const ScheduledChange kChanges[] = {{3, qrec::SettingCall::ChangeSpeed, 30}, {6, qrec::SettingCall::ChangeFreq, 2}};

// What the application sees: each image call's result and images, and the
// queries before the first frame and after each change.
struct Seen {
    std::vector<int> results;
    std::vector<std::vector<uint16_t>> first, second;
    std::vector<std::string> queries; // at the start (as the recorder read them) and after the last frame
    std::vector<std::string> between; // after each change (replay as fast as read only)
};

std::string Queries(const std::string &serial, int sleep, int speed, int freq)
{
    std::ostringstream s;
    s << serial << " sleep " << sleep << " speed " << speed << " freq " << freq;
    return s.str();
}

std::string Queries()
{
    const std::string serial = Serialnum();
    const int sleep = Sleepmode(), speed = Speedmode(), freq = Freqmode();
    return Queries(serial, sleep, speed, freq);
}

std::string Queries(const qrec::State &s)
{
    return Queries(s.serial, s.sleepMode, s.speedMode, s.frequencyMode);
}

void Grab(qrec::FrameKind kind, Seen *seen)
{
    std::vector<uint16_t> a(kind == qrec::FrameKind::H ? QV_H_SAMPLES : QV_KN_SAMPLES), b(QV_KN_SAMPLES);
    seen->results.push_back(kind == qrec::FrameKind::H ? GetImageH(a.data()) : GetImageKN(a.data(), b.data()));
    seen->first.push_back(a);
    seen->second.push_back(kind == qrec::FrameKind::H ? std::vector<uint16_t>() : b);
}

void PowerOn(const Case &c)
{
    qsim::Machine &m = qsim::machine();
    m.reset(qsim::ClockMode::Virtual);
    m.setSerial(0xC0FFEE);
    // Another frequency base, still in frequency mode 0.
    m.setFrequencyBase(0x30);
    m.poke(0x50, 0x058E, 0x30);
    m.poke(0x51, 0x058E, 0x30);
    m.setScene(c.scene);
    qsim::FaultPlan plan;
    ASSERT_TRUE(qsim::parseFaults(c.faults, &plan));
    m.setFaults(plan);
}

// The live sensor, driven the way the recorder drives it: the state read,
// the changes made between the same frames, one image call per frame.
Seen Live(const Case &c)
{
    PowerOn(c);
    Seen seen;
    EXPECT_EQ(InitImageDriver(), QV_DRIVER_READY);
    seen.queries.push_back(Queries(ReadSensorState("live")));
    size_t next = 0;
    for (int i = 0; i < kFrames; ++i) {
        if (next < std::size(kChanges) && kChanges[next].atFrame == uint32_t(i)) MakeChange(kChanges[next++], 0, 0);
        Grab(c.kind, &seen);
    }
    seen.queries.push_back(Queries());
    FreeImageDriver();
    return seen;
}

void RecordTo(const Case &c, const std::string &path)
{
    PowerOn(c);
    RecordOptions o;
    o.path = path;
    o.kind = c.kind;
    o.frames = kFrames;
    o.changes.assign(std::begin(kChanges), std::end(kChanges));
    std::ostringstream progress;
    const uint64_t start = MonotonicUs();
    ASSERT_EQ(InitImageDriver(), QV_DRIVER_READY);
    const RecordSummary s = Record(o, start, progress);
    FreeImageDriver();
    ASSERT_EQ(s.frames, uint64_t(kFrames));
    ASSERT_EQ(s.changes.size(), std::size(kChanges));
}

// A replay on a sensor that knows nothing of the live one: no faults, the
// default serial number and scene.
Seen Replayed(const Case &c, const std::string &path, qsim::ReplayPace pace, int frames = kFrames)
{
    qsim::Machine &m = qsim::machine();
    m.reset(qsim::ClockMode::Virtual);
    qsim::ReplayOptions options;
    options.pace = pace;
    std::string why;
    EXPECT_TRUE(m.replay(path, options, &why)) << why;
    Seen seen;
    EXPECT_EQ(InitImageDriver(), QV_DRIVER_READY);
    // The recorder's own reads, so that at the recorded pace the frames are
    // read when they were read.
    seen.queries.push_back(Queries(ReadSensorState("replay")));
    size_t next = 0;
    for (int i = 0; i < frames; ++i) {
        if (next < std::size(kChanges) && kChanges[next].atFrame == uint32_t(i)) {
            ReadStateRegisters();
            ++next;
            if (pace == qsim::ReplayPace::AsRead) seen.between.push_back(Queries());
        }
        Grab(c.kind, &seen);
    }
    seen.queries.push_back(Queries());
    FreeImageDriver();
    return seen;
}

void ExpectSame(const Seen &live, const Seen &replay)
{
    EXPECT_EQ(replay.queries, live.queries);
    ASSERT_EQ(replay.results.size(), live.results.size());
    for (size_t i = 0; i < live.results.size(); ++i) {
        EXPECT_EQ(replay.results[i], live.results[i]) << "frame " << i;
        EXPECT_TRUE(replay.first[i] == live.first[i]) << "first image of frame " << i;
        EXPECT_TRUE(replay.second[i] == live.second[i]) << "second image of frame " << i;
    }
}

std::string TempPath(const std::string &name)
{
    return (fs::temp_directory_path() / ("quorvan_record_" + name + "_" + std::to_string(std::random_device{}())))
        .string();
}

class RecordReplay : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        qsim::machine().reset(qsim::ClockMode::Virtual);
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string path_ = TempPath(GetParam().name);
};

TEST_P(RecordReplay, ReplayIsTheLiveCaptureSampleForSample)
{
    const Case &c = GetParam();
    const Seen live = Live(c);
    // The live run must show what it claims to: changes that took, and
    // damaged frames where the faults damage them.
    ASSERT_EQ(live.queries.size(), 2u);
    EXPECT_EQ(live.queries[0], "C0FFEE sleep 0 speed 20 freq 0");
    EXPECT_EQ(live.queries[1], "C0FFEE sleep 0 speed 30 freq 2");
    const int expected = std::string(c.faults).empty() ? QV_IMAGE_OK : QV_IMAGE_BAD_WORD;
    for (int r : live.results) EXPECT_EQ(r, expected);

    RecordTo(c, path_);
    const Seen fast = Replayed(c, path_, qsim::ReplayPace::AsRead);
    ExpectSame(live, fast);
    // Each recorded change is in force from the frame it came before.
    EXPECT_EQ(fast.between,
              (std::vector<std::string>{"C0FFEE sleep 0 speed 30 freq 0", "C0FFEE sleep 0 speed 30 freq 2"}));
    ExpectSame(live, Replayed(c, path_, qsim::ReplayPace::Recorded));
}

INSTANTIATE_TEST_SUITE_P(Record, RecordReplay, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

std::vector<uint8_t> Slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Cut inside each of the last two frames and the end record: the replay
// serves every frame whole before the cut, and then none.
TEST(RecordCut, EveryByteOfTheLastFramesReplaysEveryWholeFrameBeforeIt)
{
    const Case c{"cut", qsim::Scene::Bars, qrec::FrameKind::KN, ""};
    const std::string path = TempPath("cut"), cutPath = path + ".cut";
    const Seen live = Live(c);
    RecordTo(c, path);
    const std::vector<uint8_t> whole = Slurp(path);

    // Where the frame records end.
    std::vector<uint64_t> ends;
    qrec::Reader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path, &error)) << error;
    for (qrec::Reader::Item item; (item = reader.next()) != qrec::Reader::Item::Eof;) {
        ASSERT_NE(item, qrec::Reader::Item::Error) << reader.error();
        if (item == qrec::Reader::Item::Frame) ends.push_back(reader.offset());
    }
    ASSERT_EQ(ends.size(), size_t(kFrames));

    const uint64_t from = ends[kFrames - 3]; // the record of frame kFrames - 2 starts about here
    for (uint64_t cut = from; cut < whole.size(); ++cut) {
        {
            std::ofstream out(cutPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(whole.data()), std::streamsize(cut));
        }
        int wholeFrames = 0;
        while (wholeFrames < kFrames && ends[size_t(wholeFrames)] <= cut) ++wholeFrames;

        qsim::Machine &m = qsim::machine();
        m.reset(qsim::ClockMode::Virtual);
        qsim::ReplayOptions options;
        options.pace = qsim::ReplayPace::AsRead;
        ASSERT_TRUE(m.replay(cutPath, options, &error)) << "cut " << cut << ": " << error;
        ASSERT_EQ(InitImageDriver(), QV_DRIVER_READY);
        std::vector<uint16_t> k(QV_KN_SAMPLES), n(QV_KN_SAMPLES);
        for (int i = 0; i < wholeFrames; ++i) {
            ASSERT_EQ(GetImageKN(k.data(), n.data()), live.results[size_t(i)]) << "cut " << cut << " frame " << i;
            ASSERT_TRUE(k == live.first[size_t(i)] && n == live.second[size_t(i)]) << "cut " << cut << " frame " << i;
        }
        ASSERT_EQ(GetImageKN(k.data(), n.data()), QV_IMAGE_TIMEOUT) << "cut " << cut;
        FreeImageDriver();
    }
    qsim::machine().reset(qsim::ClockMode::Virtual);
    std::remove(path.c_str());
    std::remove(cutPath.c_str());
}

} // namespace
