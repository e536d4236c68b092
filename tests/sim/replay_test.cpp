// The simulated sensor serving a recording: frames at their recorded times
// or as fast as they are read, looped or once, in their recorded shape; the
// recorded registers and setting changes; what the application does to the
// sensor still counts; a file it cannot replay leaves nothing half done.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "recording/recording.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

// One frame to be recorded. `returned` may be less than the full size of its kind, which is how a
// short delivery gets into a recording.
struct Planned {
    uint64_t timeUs;
    qrec::FrameKind kind;
    uint32_t returned; // bytes the driver delivered then
};

// Makes words that depend on the frame number, so that frameRead() can recognise a frame by
// content alone. Word 0 is 0x8000 for frame 0 and 0x8061 for frame 1, since 97 is 0x61. For
// numbers up to 15 the shift is at most 1455, below the 2048 at which the pattern repeats, so no
// two of them match.
std::vector<uint16_t> wordsOf(qrec::FrameKind kind, uint32_t n)
{
    std::vector<uint16_t> w(qrec::frameWords(kind));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(0x8000 | ((i + 97 * n) & 0x7FF));
    return w;
}

class ReplayTest : public OpenSimTest {
protected:
    // Runs for tests that never wrote a file as well; removing a missing file just fails and the
    // result is not looked at.
    void TearDown() override
    {
        std::remove(path_.c_str());
        OpenSimTest::TearDown();
    }

    // Frames as planned; a speed change to 30 before frame `changeAt` at
    // time changeUs (none when changeAt < 0).
    void write(const std::vector<Planned> &frames, int changeAt = -1, uint64_t changeUs = 0)
    {
        // The serial number appears twice, as text and as the bytes 0xAB, 0xCD, 0xEF in registers
        // 0x2001 to 0x2003. Tests look for these bytes to tell the recorded sensor from the
        // simulated one.
        qrec::State s;
        s.serial = "ABCDEF";
        s.registers = {{0x50, 0x2001, 0xAB},
                       {0x50, 0x2002, 0xCD},
                       {0x50, 0x2003, 0xEF},
                       {0x50, 0x2100, 0x21},
                       {0x51, 0x600C, 0x53}};
        qrec::Writer w;
        std::string error;
        ASSERT_TRUE(w.open(path_, s, &error)) << error;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The change has to be written before the frame it precedes, and framesBefore has to
            // match that place. The default of -1 equals no index, so no change is written.
            if (int(i) == changeAt) {
                qrec::SettingChange c;
                c.timeUs = changeUs;
                c.framesBefore = uint32_t(i);
                c.argument = 30;
                // The sensor's row of 30 frames a second.
                c.registers = {{0x51, 0x0000, 0x60},
                               {0x51, 0x148C, 0x0B},
                               {0x51, 0x145A, 0x32},
                               {0x51, 0x145B, 0x3D},
                               {0x51, 0x1464, 0x05}};
                ASSERT_TRUE(w.writeSetting(c, &error)) << error;
            }
            const auto words = wordsOf(frames[i].kind, uint32_t(i));
            // The writer gets all the words of the kind, with the delivered byte count beside
            // them.
            ASSERT_TRUE(w.writeFrame(frames[i].timeUs, frames[i].kind, words.data(), frames[i].returned, &error));
        }
        // The recording ends 10 ms after its last frame. back() needs at least one frame, so the
        // plan must not be empty.
        ASSERT_TRUE(w.finish({frames.back().timeUs + 10000, uint32_t(frames.size()), qrec::EndReason::Done}, &error));
    }

    // Returns void because ASSERT_TRUE may only be used in functions that do.
    void replay(qsim::ReplayPace pace, bool loop = false)
    {
        qsim::ReplayOptions o;
        o.pace = pace;
        o.loop = loop;
        std::string error;
        ASSERT_TRUE(sim().replay(path_, o, &error)) << error;
    }

    // The number of the frame a read gets (by its words), -1 for none, -2
    // for words that are no recorded frame's.
    int frameRead(qrec::FrameKind kind, long *bytes = nullptr)
    {
        std::vector<uint16_t> w;
        const long got = readFrame(h_, kind == qrec::FrameKind::H ? qsim::FrameKind::H : qsim::FrameKind::KN, w);
        if (bytes) *bytes = got;
        // Nothing was delivered, either because no frame is held or because the held one is of the
        // other kind.
        if (got < 0) return -1;
        for (uint32_t n = 0; n < 16; ++n) {
            std::vector<uint16_t> want = wordsOf(kind, n);
            // `got` is in bytes and the words are 16 bits, hence the halving. For a delivery of
            // 40000 bytes the first 20000 words must match the pattern and the other 18400 must be
            // 0.
            std::fill(want.begin() + got / 2, want.end(), uint16_t{0});
            if (want == w) return int(n);
        }
        return -2;
    }

    // The random number keeps test processes that run at the same time from writing to each
    // other's recording.
    std::string path_ = ::testing::TempDir() + "qsim_replay_" + std::to_string(std::random_device{}()) + ".qvr";
};

using K = qrec::FrameKind;

TEST_F(ReplayTest, FramesArriveAtTheirRecordedTimesAndTheNewestWins)
{
    // Recorded times are in microseconds from the start of the stream, while advance() takes
    // milliseconds: 49 is just short of the first frame and one more reaches it.
    write({{50000, K::KN, 76800}, {100000, K::KN, 76800}, {180000, K::KN, 76800}});
    replay(qsim::ReplayPace::Recorded);
    EXPECT_EQ(frameRead(K::KN), -1) << "nothing before the stream starts";
    ASSERT_TRUE(stream(h_, true));
    sim().advance(49);
    EXPECT_EQ(frameRead(K::KN), -1);
    sim().advance(1);
    EXPECT_EQ(frameRead(K::KN), 0);
    EXPECT_EQ(frameRead(K::KN), -1) << "a frame read takes the frame";
    // The clock now stands at 200 ms. Frames 1 and 2 came at 100 and 180 ms, and since only one
    // frame is held, number 1 is lost.
    sim().advance(150); // frames 1 and 2 both arrived: the driver holds the newer
    EXPECT_EQ(frameRead(K::KN), 2);
    sim().advance(1000);
    EXPECT_EQ(frameRead(K::KN), -1) << "the recording is over";
}

// With several sensors the recording is the default sensor's; the others
// go on with their scenes and their own clocks.
TEST_F(ReplayTest, OtherSensorsStaySimulatedDuringAReplay)
{
    // The sensors are set up before the replay begins, which then takes over sensor 0 and leaves
    // sensor 1 its own serial number.
    ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(2)));
    write({{50000, K::KN, 76800}});
    replay(qsim::ReplayPace::Recorded);
    EXPECT_TRUE(sim().replaying());
    EXPECT_EQ(sim().sensor(0).serial(), 0xABCDEFu);
    EXPECT_EQ(sim().sensor(1).serial(), 0x2B3C4Du);
    const std::string path = sim().sensor(1).devicePath() + "\\" + kOpenName;
    void *other =
        sim().open(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_TRUE(stream(h_, true));
    ASSERT_TRUE(stream(other, true));
    // 50 ms serves both: the recorded frame is due then, and so is the first frame of a sensor
    // running at 20 frames a second.
    sim().advance(50);
    EXPECT_EQ(frameRead(K::KN), 0) << "sensor 0 serves the recorded frame";
    std::vector<uint16_t> words, scene(qsim::frameWords(qsim::FrameKind::KN));
    ASSERT_EQ(readFrame(other, qsim::FrameKind::KN, words), 76800);
    qsim::renderFrame(sim().sensor(1).scene(), qsim::FrameKind::KN, 0, scene.data());
    EXPECT_EQ(words, scene) << "sensor 1 its own scene";
    EXPECT_TRUE(sim().close(other));
}

TEST_F(ReplayTest, AsFastAsReadLoopedInTheRecordedShapeAndLength)
{
    write({{50000, K::KN, 76800}, {90000, K::H, 153600}, {130000, K::KN, 40000}});
    // In this pace reading alone moves the recording on, so the test never advances the clock.
    replay(qsim::ReplayPace::AsRead, true);
    ASSERT_TRUE(stream(h_, true));
    long bytes = 0;
    EXPECT_EQ(frameRead(K::KN, &bytes), 0);
    EXPECT_EQ(bytes, 76800);
    // A read of the wrong kind fails without using up the held frame, which is why the next read,
    // of the right kind, still gets number 1.
    EXPECT_EQ(frameRead(K::KN), -1) << "the held frame is an H frame";
    EXPECT_EQ(frameRead(K::H, &bytes), 1);
    EXPECT_EQ(bytes, 153600);
    EXPECT_EQ(frameRead(K::KN, &bytes), 2);
    EXPECT_EQ(bytes, 40000) << "as many bytes as the driver delivered";
    EXPECT_EQ(frameRead(K::KN), 0) << "looped";
}

TEST_F(ReplayTest, RecordedRegistersAndChangesApplyAtTheirPlace)
{
    // The change lies at 70 ms, between the two frames, so it has to take effect by its own time
    // and not with the next frame.
    write({{50000, K::KN, 76800}, {100000, K::KN, 76800}}, 1, 70000);
    // Set before the replay on purpose, so that the recorded serial number has something to
    // override.
    sim().setSerial(0x123456); // the recording's serial number wins
    replay(qsim::ReplayPace::Recorded);
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x2001), 0xAB);
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x2003), 0xEF);
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x2100), 0x21);
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x600C), 0x53);
    EXPECT_EQ(sim().frameRate(), 20);
    ASSERT_TRUE(stream(h_, true));
    sim().advance(69);
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0x13);
    sim().advance(1);
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0x0B) << "the recorded change, at its time";
    // The rate is worked out from the registers: the five recorded ones together form the row for
    // 30, where 0x148C alone would not.
    EXPECT_EQ(sim().frameRate(), 30);
}

TEST_F(ReplayTest, FramesThatArriveWhileTheApplicationHasTheSensorAsleepAreLost)
{
    write({{50000, K::KN, 76800}, {100000, K::KN, 76800}, {150000, K::KN, 76800}});
    replay(qsim::ReplayPace::Recorded);
    ASSERT_TRUE(stream(h_, true));
    // Writing 1 puts the sensor to sleep and 2 wakes it. It sleeps from 0 to 120 ms, so the frames
    // at 50 and 100 ms are lost, not held back; the one at 150 ms arrives as usual.
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x7022, 1));
    sim().advance(120);
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x7022, 2));
    EXPECT_EQ(frameRead(K::KN), -1);
    sim().advance(30);
    EXPECT_EQ(frameRead(K::KN), 2);
}

TEST_F(ReplayTest, AFileThatCannotBeReplayedChangesNothing)
{
    {
        // Five bytes are fewer than the 16 of the file header, so opening the recording already
        // fails.
        std::FILE *f = std::fopen(path_.c_str(), "wb");
        std::fputs("QVREC", f);
        std::fclose(f);
    }
    qsim::ReplayOptions o;
    std::string error;
    EXPECT_FALSE(sim().replay(path_, o, &error));
    // rfind with position 0 can only match at the start, so this checks that the message begins
    // with the path.
    EXPECT_EQ(error.rfind(path_ + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("cut short inside its header"), std::string::npos) << error;
    EXPECT_FALSE(sim().replaying());
    // 0x1A belongs to the simulated sensor's own serial number, which shows that no recorded
    // register was taken over. The fixture's handle still works as well.
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x2001), 0x1A);
}

// Words that do not unpack behind valid checksums get past the check when
// the replay begins; the replay then ends at that frame and says why.
TEST_F(ReplayTest, AFrameThatDoesNotUnpackEndsTheReplayThere)
{
    write({{50000, K::KN, 76800}, {100000, K::KN, 76800}});
    std::vector<uint8_t> b;
    {
        std::FILE *f = std::fopen(path_.c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(uint8_t(c));
        std::fclose(f);
    }
    // The second frame record: after the file header, the state record and the first frame.
    auto get32 = [&](size_t at) {
        // Reads a little-endian number. The top byte is widened to unsigned first, because
        // shifting it by 24 as an int could run into the sign bit.
        return uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
    };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // The file header takes 16 bytes. Each record has a 16-byte header with the length of its body
    // at offset 4, so two steps pass the state and frame 0 and land on the record of frame 1.
    size_t at = 16;
    for (int skip = 0; skip < 2; ++skip) at += 16 + get32(at + 4);
    const uint32_t length = get32(at + 4);
    // Skips the record header, then 24 bytes of frame fields, then the 2 bytes of the zlib header,
    // so the damage hits the compressed data itself.
    b[at + 16 + 24 + 2] ^= 0xFF; // into the deflate stream
    // The order matters: the checksum of the body is stored at offset 8, inside the 12 bytes that
    // the header's checksum covers, so the header has to come second.
    put32(at + 8, uint32_t(crc32(0, b.data() + at + 16, length)));
    put32(at + 12, uint32_t(crc32(0, b.data() + at, 12)));
    {
        std::FILE *f = std::fopen(path_.c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    }
    // The start succeeds because the checksums match. The damage shows only when frame 1 is
    // unpacked, after frame 0 has been served.
    replay(qsim::ReplayPace::AsRead);
    ASSERT_TRUE(stream(h_, true));
    EXPECT_EQ(frameRead(K::KN), 0);
    EXPECT_EQ(frameRead(K::KN), -1);
    EXPECT_NE(sim().replayProblem().find("frame 1: its words do not unpack"), std::string::npos)
        << sim().replayProblem();
}

TEST_F(ReplayTest, TheEnvironmentReplaysAndResetEndsIt)
{
    write({{50000, K::KN, 76800}});
    setenv("QUORVAN_SIM_REPLAY", path_.c_str(), 1);
    setenv("QUORVAN_SIM_REPLAY_PACE", "fast", 1);
    // This serial number contradicts the recorded one, so the read of 0x2001 below can tell which
    // of them was used.
    setenv("QUORVAN_SIM_SERIAL", "000001", 1);
    std::string error;
    const bool ok = sim().configureFromEnvironment(&error);
    // The variables are removed before the result is asserted, because a failed ASSERT leaves the
    // test at once and would hand them on to later tests.
    unsetenv("QUORVAN_SIM_REPLAY");
    unsetenv("QUORVAN_SIM_REPLAY_PACE");
    unsetenv("QUORVAN_SIM_SERIAL");
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE(sim().replaying());
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x2001), 0xAB) << "the recording wins over the variables";
    ASSERT_TRUE(stream(h_, true));
    EXPECT_EQ(frameRead(K::KN), 0);

    sim().reset(qsim::ClockMode::Virtual);
    EXPECT_FALSE(sim().replaying());
}

// The sensor a replay serves is the recorded one: the state file that keeps
// this user's simulated sensor between processes is neither taken nor changed,
// whether the replay comes from the environment or is asked for later.
TEST_F(ReplayTest, AReplayNeitherTakesNorChangesTheRememberedSensor)
{
    write({{50000, K::KN, 76800}});
    const std::string state = path_ + ".state";
    // Gives an empty string when there is no file, so a state file that vanished would also show
    // as a change.
    auto text = [&] {
        std::string t;
        if (std::FILE *f = std::fopen(state.c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;) t += char(c);
            std::fclose(f);
        }
        return t;
    };
    setenv("QUORVAN_SIM_STATE", state.c_str(), 1);
    sim().reset(qsim::ClockMode::Virtual);
    ASSERT_TRUE(sim().configureFromEnvironment());
    void *h = openDevice();
    // An ordinary write without a replay goes into the state file. The test first makes sure of
    // that, otherwise an unchanged file would prove nothing later on.
    ASSERT_TRUE(writeRegister(h, kTargetWrite, 0x6008, 0x11));
    const std::string remembered = text();
    ASSERT_NE(remembered.find("6008=11"), std::string::npos) << remembered;

    for (const bool fromEnvironment : {true, false}) {
        if (fromEnvironment) setenv("QUORVAN_SIM_REPLAY", path_.c_str(), 1);
        sim().reset(qsim::ClockMode::Virtual);
        std::string error;
        ASSERT_TRUE(sim().configureFromEnvironment(&error)) << error;
        // In this round the environment names no recording, so the sensor is first configured with
        // the state file and the replay has to take its place afterwards.
        if (!fromEnvironment) replay(qsim::ReplayPace::AsRead);
        unsetenv("QUORVAN_SIM_REPLAY");
        ASSERT_TRUE(sim().replaying());
        // The reset dropped the earlier handle, so each round opens its own.
        h = openDevice();
        EXPECT_EQ(readRegister(h, kTargetRead, 0x6008), 0) << "the remembered byte is not the recording's";
        // The replayed sensor accepts writes and answers with them, but they must not reach the
        // file, which is compared with its earlier text below.
        ASSERT_TRUE(writeRegister(h, kTargetWrite, 0x600D, 0x22));
        EXPECT_EQ(readRegister(h, kTargetRead, 0x600D), 0x22);
        EXPECT_EQ(text(), remembered) << (fromEnvironment ? "from the environment" : "asked for later");
    }
    // The variable stops naming the temporary file before that file and its lock are deleted, so
    // nothing later in this process writes it again.
    setenv("QUORVAN_SIM_STATE", "off", 1);
    std::remove(state.c_str());
    std::remove((state + ".lock").c_str());
}

TEST_F(ReplayTest, AnUnreadableFileInTheEnvironmentIsNamed)
{
    setenv("QUORVAN_SIM_REPLAY", "/nonexistent/x.qvr", 1);
    std::string error;
    const bool ok = sim().configureFromEnvironment(&error);
    unsetenv("QUORVAN_SIM_REPLAY");
    EXPECT_FALSE(ok);
    // The message grows from the outside in: the variable, then the path, then the reason, so the
    // user learns which setting to correct.
    EXPECT_EQ(error.rfind("QUORVAN_SIM_REPLAY: /nonexistent/x.qvr: cannot open", 0), 0u) << error;
    EXPECT_FALSE(sim().replaying());
}

} // namespace
} // namespace simtest
