// Fixture of the export-level tests: a freshly powered simulated sensor on the
// virtual clock, and no device open in the library.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Quorvandll.h"
#include "sim/sim.h"

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CloseLibraryDevice();
        sim().reset(qsim::ClockMode::Virtual);
    }

    void TearDown() override { CloseLibraryDevice(); }

    static qsim::Machine &sim() { return qsim::machine(); }

    // Opens the device and starts the stream, then forgets the requests that took.
    void Open()
    {
        ASSERT_EQ(InitImageDriver(), 0);
        sim().clearLog();
    }

    static std::string Trace() { return qsim::renderTrace(sim().log()); }
    static std::string RegisterTrace() { return qsim::renderRegisterTrace(sim().log()); }

    static uint64_t SleptMs() { return sim().accounting().sleptMs; }

private:
    // The library's handle outlives a simulator reset, so close it while the
    // simulator still knows it.
    static void CloseLibraryDevice()
    {
        sim().clearFaults();
        FreeImageDriver();
    }
};
