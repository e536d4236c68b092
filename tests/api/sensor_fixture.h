// Fixture of the export-level tests: a freshly powered simulated sensor on the
// virtual clock, and no device open in the library.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "Quorvandll.h"
#include "sim/sim.h"

class SensorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Tests never share the simulated sensor's memory between processes.
#ifdef _WIN32
        _putenv_s("QUORVAN_SIM_STATE", "off");
#else
        setenv("QUORVAN_SIM_STATE", "off", 1);
#endif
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
