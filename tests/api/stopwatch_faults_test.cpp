// Waits whose length the performance counter cannot tell end as failed; they
// never take an unreadable counter for "no time has passed".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sensor_fixture.h"

namespace {

class StopwatchFaultsTest : public SensorTest {};

TEST_F(StopwatchFaultsTest, WaitsEndAtTheirFirstFailedPoll)
{
    struct Case {
        const char *what;
        bool asleep;
        std::function<int()> run;
        int result;
        const char *trace;
    };
    const Case calls[] = {
        {"GetImageK, no frame", false,
         [] {
             std::vector<uint16_t> k(QV_KN_SAMPLES);
             return GetImageK(k.data());
         },
         QV_IMAGE_TIMEOUT, "F!"},
        // Asleep, so every attempt opens with a ready wait that cannot be timed.
        {"ChangeSleep(1), handshake busy", true, [] { return ChangeSleep(1); }, 1,
         "R51:7022=01 R51:FFFD=AA R51:FFFD=AA R51:FFFD=AA"},
    };
    for (const bool frequency : {false, true}) {
        for (const Case &c : calls) {
            SCOPED_TRACE(::testing::Message() << c.what << (frequency ? ", no frequency" : ", no counter"));
            sim().reset(qsim::ClockMode::Virtual);
            Open();
            if (c.asleep) {
                sim().poke(0x50, 0x7022, 1);
                sim().poke(0x51, 0x7022, 1);
            } else {
                ASSERT_EQ(IsoStreamStop(), 1); // no frame will come
                sim().clearLog();
            }
            qsim::FaultPlan plan;
            (frequency ? plan.failFrequency : plan.failCounter) = qsim::kAlways;
            plan.handshakeNeverReady = true;
            sim().setFaults(plan);
            // A library that kept polling would hang the test; lift the faults
            // after a while so that it ends, and fails the checks below.
            sim().setSleepHook([](uint64_t, uint32_t) {
                if (sim().accounting().sleepCalls > 5000) sim().clearFaults();
            });
            const uint64_t sleeps = sim().accounting().sleepCalls;
            EXPECT_EQ(c.run(), c.result);
            sim().setSleepHook(nullptr);
            EXPECT_EQ(Trace(), c.trace);
            // Only the pauses of the register transfers themselves.
            EXPECT_EQ(sim().accounting().sleepCalls - sleeps, c.asleep ? 20u : 0u);
            sim().clearFaults();
            FreeImageDriver();
        }
    }
}

} // namespace
