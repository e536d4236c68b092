// Fixture of the export-level tests: a freshly powered simulated sensor on the
// virtual clock, and no device open in the library.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <string>

#include "Quorvandll.h"
#include "sim/sim.h"
#if !defined(_WIN32)
#include "usb_dll/link/device.h" // the library's device handle, to compare with what is open
#endif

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

    // Whatever the test did, the library released nothing twice and nothing it
    // never had, and once it has closed its device no handle stays open but
    // those lost to a close that failed.
    void TearDown() override
    {
#if !defined(_WIN32)
        // The handle it holds must be open, and every other open handle one
        // whose close failed.
        const bool holds = g_hDevice != nullptr;
        EXPECT_TRUE(!holds || sim().handleOpen(g_hDevice)) << "the library holds a handle that is not open";
        EXPECT_EQ(sim().accounting().openHandles, (holds ? 1 : 0) + sim().openHandlesAfterFailedClose(g_hDevice))
            << "an open handle that the library does not hold";
#endif
        CloseLibraryDevice();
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

    // Opens the device and starts the stream, then forgets the requests that took.
    void Open()
    {
        ASSERT_EQ(InitImageDriver(), 0);
        sim().clearLog();
    }

    static std::string Trace()
    {
        return qsim::renderTrace(sim().log());
    }
    static std::string RegisterTrace()
    {
        return qsim::renderRegisterTrace(sim().log());
    }

    static uint64_t SleptMs()
    {
        return sim().accounting().sleptMs;
    }

private:
    // The library's handle outlives a simulator reset, so close it while the
    // simulator still knows it.
    static void CloseLibraryDevice()
    {
        sim().clearFaults();
        FreeImageDriver();
    }
};
