// The simulated sensor's memory between processes: the state file's text,
// the merge of two writers under the lock, and the machine that loads its
// registers at configuration and keeps every change.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "sim/state.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

namespace fs = std::filesystem;

class StateTest : public SimTest {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        dir_ = fs::temp_directory_path() / ("qsim_state_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        file_ = (dir_ / "nested" / "sim.state").string();
    }
    void TearDown() override
    {
        SimTest::TearDown();
        unsetenv("QUORVAN_SIM_NAME");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A new process: power-on, then the environment with this state file.
    void powerUpWithState()
    {
        setenv("QUORVAN_SIM_STATE", file_.c_str(), 1);
        sim().reset(qsim::ClockMode::Virtual);
        ASSERT_TRUE(sim().configureFromEnvironment());
    }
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
    const qsim::RegisterBytes bytes = {{qsim::registerKey(0x50, 0x148C), 0x0B}, {qsim::registerKey(0x51, 0x7022), 1}};
    const std::string text = qsim::renderState(bytes);
    qsim::RegisterBytes back;
    ASSERT_TRUE(qsim::parseState(text, &back));
    EXPECT_EQ(back, bytes);
    const std::string header = text.substr(0, text.find('\n') + 1);
    for (const std::string &bad : {std::string(), text.substr(0, text.size() - 1), "x\n" + text.substr(header.size()),
                                   header + "52:0000=01\n", header + "51:7022=1\n", header + "51:70G2=01\n"}) {
        qsim::RegisterBytes untouched = bytes;
        EXPECT_FALSE(qsim::parseState(bad, &untouched)) << bad;
        EXPECT_EQ(untouched, bytes);
    }
}

TEST_F(StateTest, TwoWritersAtOnceLoseNothingOfEachOther)
{
    const qsim::RegisterBytes none;
    auto writer = [&](uint16_t base) {
        for (uint16_t i = 0; i < 40; ++i)
            ASSERT_TRUE(qsim::mergeState(file_, {{qsim::registerKey(0x51, uint16_t(base + i)), 0x5A}}, none));
    };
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
    EXPECT_NE(readAll(file_).find("51:7022=01"), std::string::npos) << readAll(file_);

    powerUpWithState(); // the next process
    EXPECT_TRUE(sim().asleep());
    EXPECT_EQ(sim().statePath(), file_);

    // Powered off and on: the file goes, the registers are the power-on ones.
    ASSERT_TRUE(sim().forgetState());
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_FALSE(sim().asleep());
    EXPECT_EQ(sim().peek(kTargetWrite, reg::kSerialHigh), 0x1A) << "the sensor's parameters stay";
    powerUpWithState();
    EXPECT_FALSE(sim().asleep());

    // reset() makes the machine this process's alone: nothing is written.
    sim().reset(qsim::ClockMode::Virtual);
    h = openDevice();
    ASSERT_TRUE(writeRegister(h, kTargetWrite, reg::kSleep, kSleepOn));
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(StateTest, PlaceFollowsTheVariables)
{
    setenv("QUORVAN_SIM_STATE", "off", 1);
    EXPECT_FALSE(qsim::stateFromEnvironment().enabled);
    unsetenv("QUORVAN_SIM_STATE");
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    setenv("QUORVAN_SIM_NAME", "bench-2", 1);
    EXPECT_EQ(qsim::stateFromEnvironment().path, (dir_ / "quorvan" / "sim-bench-2.state").string());
    setenv("QUORVAN_SIM_NAME", "../x", 1);
    const qsim::StatePlace bad = qsim::stateFromEnvironment();
    EXPECT_FALSE(bad.enabled);
    EXPECT_NE(bad.error.find("QUORVAN_SIM_NAME"), std::string::npos);
    std::string why;
    EXPECT_FALSE(sim().configureFromEnvironment(&why));
    EXPECT_NE(why.find("QUORVAN_SIM_NAME"), std::string::npos);
    unsetenv("XDG_STATE_HOME");
}

} // namespace
} // namespace simtest
