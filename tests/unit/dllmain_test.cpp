// The loader's notifications: the handle is forgotten at detach, never closed.
#include <gtest/gtest.h>

#include "Quorvandll.h"
#include "sim/sim.h"
#include "usb_dll/dllmain.h"
#include "usb_dll/link/device.h"

namespace {

// Sends DllMain the thread notifications, then process detach and attach, on one opened simulated
// device, and after them checks the global handle, the simulator's count of open handles and its
// call log.
TEST(DllMainTest, ProcessNotificationsClearTheHandleWithoutClosingIt)
{
    qsim::Machine &sim = qsim::machine();
    sim.reset(qsim::ClockMode::Virtual);
    ASSERT_EQ(InitImageDriver(), 0);
    // Emptied after the open, so that the empty trace expected after the detach covers the
    // notifications alone.
    sim.clearLog();

    EXPECT_EQ(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(DllMain(nullptr, DLL_THREAD_DETACH, nullptr), TRUE);
    EXPECT_NE(g_hDevice, nullptr) << "thread notifications leave the device alone";

    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr), TRUE);
    EXPECT_EQ(g_hDevice, nullptr);
    EXPECT_EQ(sim.accounting().openHandles, 1) << "the handle was dropped, not closed";
    EXPECT_EQ(qsim::renderTrace(sim.log()), "") << "no stop request at detach";

    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_EQ(g_hDevice, nullptr);
    sim.reset(qsim::ClockMode::Virtual);
}

} // namespace
