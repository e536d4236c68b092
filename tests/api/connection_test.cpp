// Finding, opening and closing the sensor.
#include <cctype>
#include <ostream>
#include <string>

#include "sensor_fixture.h"

namespace {

using ConnectionTest = SensorTest;

// One row pairs a fault or machine state with what both entry points must return for it. The two
// calls number the same outcome differently: opened is 1 from Init and 0 from InitImageDriver, a
// refused open is 2 and 1, and every failure before the open is 3 and 2.
struct OpenCase {
    const char *name;
    // A plain function pointer, so the rows can use only lambdas without captures. Edits to plan
    // count once it is installed, while a change to m, such as detaching the sensor, applies at
    // once.
    void (*arrange)(qsim::FaultPlan &plan, qsim::Machine &m);
    int init;            // Init's result
    int initImageDriver; // InitImageDriver's result on a fresh machine
};

const OpenCase kOpenCases[] = {
    {"present", [](qsim::FaultPlan &, qsim::Machine &) {}, 1, 0},
    {"absent", [](qsim::FaultPlan &, qsim::Machine &m) { m.attach(false); }, 3, 2},
    {"class query fails", [](qsim::FaultPlan &p, qsim::Machine &) { p.failClassQuery = qsim::kAlways; }, 3, 2},
    {"no interface", [](qsim::FaultPlan &p, qsim::Machine &) { p.failEnumeration = qsim::kAlways; }, 3, 2},
    {"size query reports nothing", [](qsim::FaultPlan &p, qsim::Machine &) { p.sizeQuery = qsim::SizeQuery::NoSize; },
     3, 2},
    {"size query too small",
     [](qsim::FaultPlan &p, qsim::Machine &) {
         p.sizeQuery = qsim::SizeQuery::TooSmall;
         // 4 bytes lie below the detail record's fixed part in either bitness (5 or 8), so this
         // row gives the same results in every build.
         p.tooSmallSize = 4;
     },
     3, 2},

    {"allocation fails", [](qsim::FaultPlan &p, qsim::Machine &) { p.failAlloc = qsim::kAlways; }, 3, 2},
    {"detail query fails", [](qsim::FaultPlan &p, qsim::Machine &) { p.failDetail = qsim::kAlways; }, 3, 2},
    {"open fails", [](qsim::FaultPlan &p, qsim::Machine &) { p.failOpen = qsim::kAlways; }, 2, 1},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const OpenCase &c, std::ostream *os)
{
    *os << c.name;
}

class OpenResultTest : public SensorTest, public ::testing::WithParamInterface<OpenCase> {
protected:
    // Has to run before the call under test. The plan starts from its defaults, so a row that
    // edits nothing installs no fault.
    void Arrange()
    {
        qsim::FaultPlan plan;
        GetParam().arrange(plan, sim());
        sim().setFaults(plan);
    }
};

// Whatever the outcome, everything obtained from SetupAPI is released, and a
// handle exists exactly when the device was opened.
TEST_P(OpenResultTest, InitReleasesEverythingOnEveryPath)
{
    Arrange();
    // Live blocks are compared with this snapshot, not with zero, so blocks that were already
    // allocated do not count against Init.
    const qsim::Accounting before = sim().accounting();
    EXPECT_EQ(Init(), GetParam().init);
    const qsim::Accounting after = sim().accounting();
    EXPECT_EQ(after.liveSets, 0);
    EXPECT_EQ(after.liveBlocks, before.liveBlocks);
    EXPECT_EQ(after.openHandles, GetParam().init == 1 ? 1 : 0);
    EXPECT_EQ(Trace(), "") << "Init starts no stream";
}

TEST_P(OpenResultTest, InitImageDriverMapsTheOpenResult)
{
    Arrange();
    EXPECT_EQ(InitImageDriver(), GetParam().initImageDriver);
    // Only a successful open sends the start request and pays the 200 ms wait. A failed one
    // returns without any request or pause.
    EXPECT_EQ(Trace(), GetParam().initImageDriver == 0 ? "START" : "");
    EXPECT_EQ(SleptMs(), GetParam().initImageDriver == 0 ? 200u : 0u);
    EXPECT_EQ(sim().accounting().liveSets, 0);
    // A failed open leaves no device behind: the requests see none.
    if (GetParam().initImageDriver != 0) {
        EXPECT_EQ(IsoStreamStart(), 0);
    }
}

// The size query's answer is usable from the detail record's fixed part up:
// 5 bytes in a 32-bit process, 8 in a 64-bit one. One byte less allocates
// nothing; exactly the fixed part is allocated (and, holding no path, fails
// the detail query and is released).
TEST_F(ConnectionTest, DetailSizeBelowTheFixedPartOfThisBitnessAllocatesNothing)
{
    // The record is a 4-byte DWORD and one CHAR: 5 bytes when packed to 1, padded to 8 under
    // natural alignment.
    const uint32_t fixedPart = sizeof(void *) == 8 ? 8 : 5;
    struct Case {
        uint32_t reported;
        uint64_t allocations;
    };
    for (const Case c : {Case{fixedPart - 1, 0}, Case{fixedPart, 1}}) {
        SCOPED_TRACE(c.reported);
        qsim::FaultPlan plan;
        plan.sizeQuery = qsim::SizeQuery::TooSmall;
        plan.tooSmallSize = c.reported;
        sim().setFaults(plan);
        const qsim::Accounting before = sim().accounting();
        // Both rows end in 3, so the result cannot tell them apart; the allocation count does. In
        // a 32-bit process a reported 4 allocates nothing and a reported 5 allocates one block,
        // which must be gone again afterwards.
        EXPECT_EQ(Init(), 3);
        EXPECT_EQ(sim().accounting().allocations - before.allocations, c.allocations);
        EXPECT_EQ(sim().accounting().liveBlocks, before.liveBlocks);
        EXPECT_EQ(sim().accounting().liveSets, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenResultTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase> &param) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "class query fails" becomes class_query_fails. The cast
                             // keeps a negative char out of isalnum, where it would be undefined.
                             std::string name;
                             for (const char *c = param.param.name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(ConnectionTest, InitWhileOpenDoesNothing)
{
    ASSERT_EQ(Init(), 1);
    const qsim::Accounting before = sim().accounting();
    EXPECT_EQ(Init(), 0);
    // This 0 is also the result of a fresh open, so the counters, the trace and the slept time
    // must show that nothing was done.
    EXPECT_EQ(InitImageDriver(), 0);
    const qsim::Accounting after = sim().accounting();
    EXPECT_EQ(after.classQueries, before.classQueries);
    EXPECT_EQ(after.opens, before.opens);
    EXPECT_EQ(Trace(), "") << "no stream start for a device already open";
    EXPECT_EQ(after.sleptMs, before.sleptMs);
}

TEST_F(ConnectionTest, InitImageDriverStartsTheStreamAndWaits)
{
    const uint64_t start = sim().nowMs();
    ASSERT_EQ(InitImageDriver(), 0);
    EXPECT_TRUE(sim().streaming());
    EXPECT_EQ(sim().nowMs() - start, 200u);
}

TEST_F(ConnectionTest, FailedStreamStartClosesAndNextCallOpensAgain)
{
    qsim::FaultPlan plan;
    // The start request's code: CTL_CODE(0x22, 0x808, 0, 0) is 0x220000 + 0x2020. The count of 1
    // lets the second InitImageDriver below succeed.
    plan.failCodes[0x222020] = 1;
    sim().setFaults(plan);
    EXPECT_EQ(InitImageDriver(), 1);
    EXPECT_EQ(sim().accounting().openHandles, 0);
    EXPECT_EQ(Trace(), "START!") << "no stop request on this path";
    EXPECT_EQ(SleptMs(), 0u);

    EXPECT_EQ(InitImageDriver(), 0);
    // One open for the attempt that was closed again and one for the retry, which shows that the
    // first handle was not reused.
    EXPECT_EQ(sim().accounting().opens, 2u);
}

TEST_F(ConnectionTest, FreeImageDriverWithoutDeviceSendsNothing)
{
    EXPECT_EQ(FreeImageDriver(), 0);
    EXPECT_EQ(Trace(), "");
}

TEST_F(ConnectionTest, FreeImageDriverStopsAndCloses)
{
    Open();
    EXPECT_EQ(FreeImageDriver(), 0);
    EXPECT_EQ(Trace(), "STOP");
    EXPECT_FALSE(sim().streaming());
    EXPECT_EQ(sim().accounting().openHandles, 0);
    EXPECT_EQ(IsoStreamStop(), 0) << "no device after the close";
}

TEST_F(ConnectionTest, FreeImageDriverClosesEvenWhenTheStopFails)
{
    Open();
    qsim::FaultPlan plan;
    // The stop request's code, CTL_CODE(0x22, 0x807, 0, 0). Its failure shows only in the trace;
    // the call's result stays 0.
    plan.failCodes[0x22201C] = 1;
    sim().setFaults(plan);
    EXPECT_EQ(FreeImageDriver(), 0);
    EXPECT_EQ(Trace(), "STOP!");
    EXPECT_EQ(sim().accounting().openHandles, 0);
}

TEST_F(ConnectionTest, FailedCloseKeepsTheDevice)
{
    Open();
    qsim::FaultPlan plan;
    // Only one close fails. The device is kept with its handle, so a stream start still works and
    // a second FreeImageDriver can finish the job.
    plan.failClose = 1;
    sim().setFaults(plan);
    EXPECT_EQ(FreeImageDriver(), 1);
    EXPECT_EQ(Init(), 0) << "the device still counts as open";
    EXPECT_EQ(IsoStreamStart(), 1);
    EXPECT_EQ(FreeImageDriver(), 0);
    EXPECT_EQ(sim().accounting().openHandles, 0);
}

// The open path is the device path, a backslash and "usbtest" in 1024 bytes:
// a device path of 1015 characters is the longest that fits.
TEST_F(ConnectionTest, DevicePathLengthLimit)
{
    const std::string prefix = "\\\\?\\usb#";
    // The prefix has 8 characters, so 1007 are added. 1015 for the path, 8 for the backslash and
    // "usbtest" and 1 for the terminator make exactly 1024.
    sim().setDevicePath(prefix + std::string(1015 - prefix.size(), 'x'));
    EXPECT_EQ(Init(), 1);
    EXPECT_EQ(FreeImageDriver(), 0);

    sim().setDevicePath(prefix + std::string(1016 - prefix.size(), 'x'));
    const uint64_t opens = sim().accounting().opens;
    // One character more needs 1025 bytes. The interface was found, so the result is 2, as for a
    // refused open, and not 3.
    EXPECT_EQ(Init(), 2);
    EXPECT_EQ(sim().accounting().opens, opens) << "a path that does not fit is never opened";
    EXPECT_EQ(sim().accounting().liveSets, 0);
    EXPECT_EQ(sim().accounting().openHandles, 0);

    // Far beyond the whole buffer, not just one byte over: the path must be rejected without a
    // partial copy passing as a name, and the device set still released.
    sim().setDevicePath(prefix + std::string(5000, 'y'));
    EXPECT_EQ(Init(), 2);
    EXPECT_EQ(sim().accounting().liveSets, 0);
}

} // namespace
