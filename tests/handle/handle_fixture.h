// Fixture of the handle API's tests: a freshly powered simulated sensor,
// process-private, on the virtual clock, and no handle open.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "quorvan.h"
#include "sim/sim.h"

class HandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef _WIN32
        _putenv_s("QUORVAN_SIM_STATE", "off");
#else
        setenv("QUORVAN_SIM_STATE", "off", 1);
#endif
        sim().reset(qsim::ClockMode::Virtual);
    }

    // Whatever the test did, nothing was released twice, and once every
    // handle is closed no device handle stays open.
    void TearDown() override
    {
        const qsim::Accounting a = sim().accounting();
        EXPECT_EQ(a.badCloses, 0u) << "CloseHandle of a handle that was not open";
        EXPECT_EQ(a.badFrees, 0u) << "LocalFree of a block that was not live";
        EXPECT_EQ(a.badSetReleases, 0u) << "SetupDiDestroyDeviceInfoList of a set that was not live";
        EXPECT_EQ(a.openHandles, sim().openHandlesAfterFailedClose()) << "a handle left open";
    }

    static qsim::Machine &sim()
    {
        return qsim::machine();
    }

    static std::string Trace()
    {
        return qsim::renderTrace(sim().log());
    }

    static uint64_t SleptMs()
    {
        return sim().accounting().sleptMs;
    }

    // Opens the first sensor, then forgets the requests that took.
    static quorvan_sensor *Open(int index = 0)
    {
        quorvan_sensor *s = nullptr;
        EXPECT_EQ(quorvan_open_index(index, &s), QUORVAN_OK);
        sim().clearLog();
        return s;
    }
};
