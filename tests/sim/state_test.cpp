// The simulated sensor's memory between processes: the state file's text,
// the merge of two writers under the lock, and the machine that loads its
// registers at configuration and keeps every change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "sim/qsim_c.h"

#include "sim/state.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

// Each test owns a fresh temporary folder, and powerUpWithState() plays the next process: what it
// finds in the registers afterwards can only have come from the state file, since reset() has
// dropped what was in memory.
class StateTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        // The random suffix keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = fs::temp_directory_path() / ("qsim_state_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        // The folder "nested" is left uncreated on purpose: the first save has to make it, and
        // tests may put a plain file, a FIFO or nothing in its place.
        file_ = (dir_ / "nested" / "sim.state").string();
    }
    void TearDown() override
    {
        // The base class resets the machine first, which detaches it from the state file before
        // the folder under it goes.
        SimTest::TearDown();
        // The environment belongs to the whole test process, so a name or a sensor count left here
        // would reach the next test. QUORVAN_SIM_STATE needs no such care, as SetUp() sets it to
        // "off" again.
        unsetenv("QUORVAN_SIM_NAME");
        unsetenv("QUORVAN_SIM_SENSORS");
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // A new process: power-on, then the environment with this state file.
    void powerUpWithState()
    {
        // The variable has to be set before configureFromEnvironment(), which reads it; reset()
        // alone attaches no file. The configuration also succeeds when the file is refused, so
        // callers that care must look at stateProblem().
        setenv("QUORVAN_SIM_STATE", file_.c_str(), 1);
        sim().reset(qsim::ClockMode::Virtual);
        ASSERT_TRUE(sim().configureFromEnvironment());
    }
    // A file that does not exist reads as an empty string, so a search in it finds nothing instead
    // of throwing.
    static std::string readAll(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(StateTest, TextRoundTripsAndAnythingCutOrForeignIsRefused)
{
    // One register of each target the file can name, 50 and 51.
    const qsim::RegisterBytes bytes = {{qsim::registerKey(0x50, 0x148C), 0x0B}, {qsim::registerKey(0x51, 0x7022), 1}};
    const std::string text = qsim::renderState(bytes);
    qsim::RegisterBytes back;
    ASSERT_TRUE(qsim::parseState(text, &back));
    EXPECT_EQ(back, bytes);
    const std::string header = text.substr(0, text.find('\n') + 1);
    // In order: nothing at all, the last character missing, a wrong first line, a target the
    // sensor lacks, a value of one digit instead of two, and an address with a letter that is not
    // hexadecimal.
    for (const std::string &bad : {std::string(), text.substr(0, text.size() - 1), "x\n" + text.substr(header.size()),
                                   header + "52:0000=01\n", header + "51:7022=1\n", header + "51:70G2=01\n"}) {
        // The output starts filled, so a parser that cleared it or stored part of the text before
        // refusing would be caught.
        qsim::RegisterBytes untouched = bytes;
        EXPECT_FALSE(qsim::parseState(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, bytes);
    }
}

TEST_F(StateTest, TwoWritersAtOnceLoseNothingOfEachOther)
{
    // An empty map of power-on values makes zero the power-on value of the registers used here:
    // 0x5A is kept, and the 0 merged further down counts as no difference.
    const qsim::RegisterBytes none;
    // Each round merges a single register, so the file is read and replaced 80 times in all. If
    // the lock did not span both steps, one thread would put back a text that lacks what the other
    // had just added.
    auto writer = [&](uint16_t base) {
        for (uint16_t i = 0; i < 40; ++i)
            ASSERT_TRUE(qsim::mergeState(file_, {{qsim::registerKey(0x51, uint16_t(base + i)), 0x5A}}, none));
    };
    // The ranges 0x1000 to 0x1027 and 0x2000 to 0x2027 do not overlap, hence 80 entries. Both
    // writers live in one process, so the lock must keep threads apart too.
    std::thread a(writer, uint16_t(0x1000)), b(writer, uint16_t(0x2000));
    a.join();
    b.join();
    qsim::RegisterBytes bytes;
    ASSERT_TRUE(qsim::loadState(file_, &bytes));
    EXPECT_EQ(bytes.size(), 80u);
    // A byte back at its power-on value leaves the file.
    ASSERT_TRUE(qsim::mergeState(file_, {{qsim::registerKey(0x51, 0x1000), 0}}, none));
    ASSERT_TRUE(qsim::loadState(file_, &bytes));
    EXPECT_EQ(bytes.size(), 79u);
    // A save goes through a temporary file with ".tmp-" in its name; none may remain beside the
    // finished one.
    for (const auto &entry : fs::directory_iterator(dir_ / "nested"))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "temporary left: " << entry.path();
}

TEST_F(StateTest, RegistersLastFromOneProcessToTheNext)
{
    powerUpWithState();
    void *h = openDevice();
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(writeRegister(h, kTargetWrite, reg::kSleep, kSleepOn));
    ASSERT_TRUE(sim().close(h));
    // The write made through kTargetWrite is filed under target 51, the same entry that later
    // tests get by poking through kTargetRead.
    EXPECT_NE(readAll(file_).find("51:7022=01"), std::string::npos) << readAll(file_);

    powerUpWithState(); // the next process
    EXPECT_TRUE(sim().asleep());
    EXPECT_EQ(sim().statePath(), file_);

    // Powered off and on: the file goes, the registers are the power-on ones.
    ASSERT_TRUE(sim().forgetState());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(sim().asleep());
    // The serial number is part of what the sensor is, not of its memory, so forgetting the state
    // leaves its bytes 1A, 2B and 3C alone.
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialHigh), 0x1A) << "the sensor's parameters stay";
    // Another start shows that nothing was put back on disk after the file went.
    powerUpWithState();
    EXPECT_FALSE(sim().asleep());

    // reset() makes the machine this process's alone: nothing is written.
    sim().reset(qsim::ClockMode::Virtual);
    h = openDevice();
    ASSERT_TRUE(writeRegister(h, kTargetWrite, reg::kSleep, kSleepOn));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(StateTest, EachSensorHasAFileOfItsOwn)
{
    // Sensor 0 keeps the path as given, and the others get their number before the extension. A
    // name without an extension has it appended, and the leading dot of ".state" does not start an
    // extension.
    EXPECT_EQ(qsim::sensorStatePath("/s/sim-default.state", 0), "/s/sim-default.state");
    EXPECT_EQ(qsim::sensorStatePath("/s/sim-default.state", 2), "/s/sim-default.sensor2.state");
    EXPECT_EQ(qsim::sensorStatePath("/s/mine", 1), "/s/mine.sensor1");
    EXPECT_EQ(qsim::sensorStatePath(".state", 1), ".state.sensor1");

    setenv("QUORVAN_SIM_SENSORS", "3", 1);
    powerUpWithState();
    const std::string second = (dir_ / "nested" / "sim.sensor1.state").string();
    EXPECT_EQ(sim().sensor(1).statePath(), second);
    // A poke is saved at once, so the file can be read on the next line without closing or
    // resetting anything.
    sim().sensor(1).poke(kTargetRead, reg::kSleep, kSleepOn);
    EXPECT_NE(readAll(second).find("51:7022=01"), std::string::npos);
    EXPECT_FALSE(fs::exists(file_)) << "sensor 0 changed nothing";
    sim().sensor(0).poke(kTargetRead, 0x148C, 0x0B);

    powerUpWithState(); // the next process
    EXPECT_TRUE(sim().sensor(1).asleep());
    EXPECT_FALSE(sim().sensor(0).asleep());
    EXPECT_FALSE(sim().sensor(2).asleep());
    EXPECT_EQ(sim().sensor(0).peek(kTargetRead, 0x148C), 0x0B);
    // 0x13 is the power-on value: the 0x0B saved for sensor 0 must not appear in sensor 1.
    EXPECT_EQ(sim().sensor(1).peek(kTargetRead, 0x148C), 0x13);
    ASSERT_TRUE(sim().sensor(1).forgetState());
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(file_)) << "one sensor's power cycle leaves the others' memory";
}

// What the loader refuses, with the reason the machine keeps: it never reads
// anything but a regular file (a FIFO would hang it), and a hand-written file
// cannot change what the sensor is.
TEST_F(StateTest, LoaderRefusesWhatTheFileDoesNotKeep)
{
    // Written out and not taken from renderState(), so a changed header, which would make existing
    // state files foreign, fails here.
    const std::string header = "# quorvan simulated sensor: registers that differ from their power-on values\n";
    struct Case {
        const char *what;
        std::function<void()> make;
        const char *says;
    };
    auto write = [&](const std::string &text) {
        fs::create_directories(dir_ / "nested");
        std::ofstream(file_, std::ios::binary) << text;
    };
    // The serial number case puts a valid sleep line first. It shows that lines are counted from
    // one with the header included, and that the valid line is dropped together with the refused
    // one.
    const Case cases[] = {
        {"a FIFO", [&] { fs::create_directories(dir_ / "nested"), mkfifo(file_.c_str(), 0600); },
         "it is a FIFO, not a regular file"},
        {"a folder", [&] { fs::create_directories(file_); }, "it is a folder, not a regular file"},
        {"the serial number", [&] { write(header + "51:7022=01\n50:2002=99\n"); },
         "line 3 (50:2002=99) sets the serial number"},
        {"the frequency base", [&] { write(header + "50:2100=10\n"); }, "sets the frequency base"},
        {"the sleep default", [&] { write(header + "50:2101=01\n"); }, "sets the sleep default"},
        {"the handshake", [&] { write(header + "51:FFFD=AA\n"); }, "sets the handshake register"},
        {"another target", [&] { write(header + "52:7022=01\n"); }, "names a target other than 50 and 51"},
        {"a foreign file", [&] { write("hello\n"); }, "its first line is not the state file's header"},
        {"cut short", [&] { write(header + "51:7022=0"); }, "cut short"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // The previous case may have left a FIFO, a folder or a file at this path.
        fs::remove_all(dir_ / "nested", ec);
        c.make();
        powerUpWithState();
        const std::string problem = sim().stateProblem();
        EXPECT_NE(problem.find("the simulated sensor's state in " + file_ + " was not loaded: "), std::string::npos)
            << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        EXPECT_FALSE(sim().asleep()) << "nothing of a refused file is taken";
        EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialMiddle), 0x2B);
        char text[512];
        // The C call returns the length without the terminator, and the buffer must hold the whole
        // message, path included, for the texts to match.
        EXPECT_EQ(qsim_state_problem(text, sizeof text), problem.size());
        EXPECT_EQ(std::string(text), problem);
    }
    // A file with kept registers only loads, and clears the problem.
    write(header + "51:7022=01\n50:148C=0B\n");
    powerUpWithState();
    EXPECT_EQ(sim().stateProblem(), "");
    EXPECT_TRUE(sim().asleep());
}

// A save that fails keeps the system's reason and is tried again, with every
// change not yet saved, at the next change; a FIFO or a folder in the file's
// place is never written over.
TEST_F(StateTest, FailedSaveSaysWhyAndIsTriedAgain)
{
    // The folder of the file is a regular file: fails for every user, root too.
    const fs::path blocker = dir_ / "nested";
    std::ofstream(blocker.string()) << "not a folder";
    powerUpWithState();
    EXPECT_NE(sim().stateProblem().find(std::generic_category().message(ENOTDIR)), std::string::npos)
        << sim().stateProblem();
    // The register changes in the machine even though its save fails; the next successful save
    // must still carry it.
    sim().poke(kTargetRead, reg::kSleep, kSleepOn);
    const std::string problem = sim().stateProblem();
    // rfind() with position 0 tests for a prefix, so the message must begin with this text.
    EXPECT_EQ(problem.rfind("the simulated sensor's state could not be saved to " + file_ + ": ", 0), 0u) << problem;
    EXPECT_NE(problem.find(std::generic_category().message(ENOTDIR)), std::string::npos) << problem;

    fs::remove(blocker);
    sim().poke(kTargetRead, 0x148C, 0x0B);
    EXPECT_EQ(sim().stateProblem(), "");
    const std::string text = readAll(file_);
    EXPECT_NE(text.find("51:7022=01"), std::string::npos) << "the change that failed is saved with the next: " << text;
    EXPECT_NE(text.find("51:148C=0B"), std::string::npos) << text;

    // A FIFO and a folder where the file should be: refused, left in place.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        fs::remove_all(file_);
        if (fifo) ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
        else fs::create_directories(file_);
        // The values go from 0x0B to 0x0C to 0x0D, so each poke is a real change that calls for a
        // save.
        sim().poke(kTargetRead, 0x148C, fifo ? 0x0C : 0x0D);
        EXPECT_NE(sim().stateProblem().find(fifo ? "it is a FIFO" : "it is a folder"), std::string::npos)
            << sim().stateProblem();
        // A plain rename over a FIFO would succeed and silently replace it, so the type is checked
        // as well as the message.
        EXPECT_EQ(fs::status(file_).type(), fifo ? fs::file_type::fifo : fs::file_type::directory);
    }
    fs::remove_all(file_);

    // A folder the user may not write to (root may write anywhere).
    if (geteuid() == 0) return;
    const fs::path locked = dir_ / "locked";
    fs::create_directories(locked);
    const std::string inside = (locked / "sim.state").string();
    setenv("QUORVAN_SIM_STATE", inside.c_str(), 1);
    sim().reset(qsim::ClockMode::Virtual);
    ASSERT_TRUE(sim().configureFromEnvironment());
    // The folder is locked only after the configuration, so that the save is what fails. Read and
    // search rights remain, but no file can be created.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    sim().poke(kTargetRead, reg::kSleep, kSleepOn);
    EXPECT_NE(sim().stateProblem().find(std::generic_category().message(EACCES)), std::string::npos)
        << sim().stateProblem();
    // Needed for the retry below, and so that TearDown() can delete what the folder holds.
    fs::permissions(locked, fs::perms::owner_all);
    sim().poke(kTargetRead, 0x148C, 0x0B);
    EXPECT_EQ(sim().stateProblem(), "");
    EXPECT_NE(readAll(inside).find("51:7022=01"), std::string::npos);
}

TEST_F(StateTest, IdentityRegistersAreNeverWrittenToTheFile)
{
    powerUpWithState();
    sim().setSerial(0x00BEEF);
    sim().setFrequencyBase(0x50);
    // This change is one the file does keep, so a file gets written and the searches below have a
    // text to look through.
    sim().poke(kTargetRead, reg::kSleep, kSleepOn);
    const std::string text = readAll(file_);
    // "50:20" matches any register from 0x2000 to 0x20FF of target 50, the serial number among
    // them.
    EXPECT_EQ(text.find("50:20"), std::string::npos) << text;
    EXPECT_EQ(text.find("50:2100"), std::string::npos) << text;
    powerUpWithState();
    EXPECT_EQ(sim().stateProblem(), "") << "the file the machine wrote loads again";
    EXPECT_TRUE(sim().asleep());
    // The low byte is 0x3C again and not the 0xEF set before the restart.
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialLow), 0x3C);
}

TEST_F(StateTest, PlaceFollowsTheVariables)
{
    setenv("QUORVAN_SIM_STATE", "off", 1);
    EXPECT_FALSE(qsim::stateFromEnvironment().enabled);
    // While the variable says "off" the name is of no account, so it has to go before the default
    // place can be tested.
    unsetenv("QUORVAN_SIM_STATE");
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    setenv("QUORVAN_SIM_NAME", "bench-2", 1);
    EXPECT_EQ(qsim::stateFromEnvironment().path, (dir_ / "quorvan" / "sim-bench-2.state").string());
    // A name becomes part of a file name, so one that holds a path separator is refused instead of
    // leading out of the folder.
    setenv("QUORVAN_SIM_NAME", "../x", 1);
    const qsim::StatePlace bad = qsim::stateFromEnvironment();
    EXPECT_FALSE(bad.enabled);
    EXPECT_NE(bad.error.find("QUORVAN_SIM_NAME"), std::string::npos);
    std::string why;
    // Unlike a refused file, a bad name makes the configuration itself fail.
    EXPECT_FALSE(sim().configureFromEnvironment(&why));
    EXPECT_NE(why.find("QUORVAN_SIM_NAME"), std::string::npos);
    // TearDown() does not clear this variable, and its folder is about to be deleted.
    unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace simtest
