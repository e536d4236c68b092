// The request log and its rendered tokens.
#include "sim_fixture.h"

namespace simtest {
namespace {

using TraceTest = OpenSimTest;

TEST_F(TraceTest, EveryTokenOnce)
{
    // Faults are chosen by request index, counted from 0. A register read that runs to completion
    // takes two requests, so the numbers beside the calls below must be kept in step with this
    // set.
    qsim::FaultPlan plan;
    plan.failRequests = {3, 5, 7};
    sim().setFaults(plan);
    readRegister(h_, kTargetRead, reg::kSleep);            // 0, 1: R51:7022=02
    transfer(h_, kTargetRead, false, reg::kHandshake, 0);  // 2: R51:FFFD (no result follows)
    transfer(h_, kTargetWrite, false, reg::kSerialLow, 0); // 3: R50:2003!
    uint8_t byte = 0;
    result(h_, &byte);                                       // 4: RES!
    transfer(h_, kTargetRead, false, 0x0000, 0);             // 5: R51:0000!
    writeRegister(h_, kTargetWrite, reg::kSleep, kSleepOff); // 6: W50:7022=02
    writeRegister(h_, kTargetWrite, 0x600C, 0x52);           // 7: W50:600C=52!
    transfer(h_, kTargetRead, false, 0x600C, 0);             // 8
    // Changing the plan does not restart the request count: index 9 still means the tenth request
    // since the fixture began, which is the result half of the read sent as request 8.
    sim().setFaults(qsim::FaultPlan{});
    qsim::FaultPlan later;
    later.failRequests = {9};
    sim().setFaults(later);
    result(h_, &byte); // 9: R51:600C=!
    stream(h_, true);  // 10: START
    sim().advance(50);
    std::vector<uint16_t> words;
    readFrame(h_, qsim::FrameKind::KN, words); // 11: F76800
    readFrame(h_, qsim::FrameKind::H, words);  // 12: F!
    uint32_t returned = 0;
    sim().ioctl(h_, 0x222040, nullptr, 0, nullptr, 0, &returned); // 13: X222040!
    // Three bytes are one short of a register packet, so the renderer shows the raw control code
    // and registerOps leaves the request out.
    uint8_t three[3] = {};
    sim().ioctl(h_, IOCTL_REGISTER_REQUEST, three, 3, nullptr, 0, &returned); // 14: X22202C!
    sim().setFaults(qsim::FaultPlan{});
    later.failRequests = {15, 16};
    sim().setFaults(later);
    stream(h_, false); // 15: STOP!
    stream(h_, true);  // 16: START!
    stream(h_, false); // 17: STOP

    const std::string expected = "R51:7022=02 R51:FFFD R50:2003! RES! R51:0000! W50:7022=02 W50:600C=52! "
                                 "R51:600C=! START F76800 F! X222040! X22202C! STOP! START! STOP";
    EXPECT_EQ(qsim::renderTrace(sim().log()), expected);
    // The register view drops the two frame tokens, F76800 and F!, and keeps the rest in the same
    // order.
    EXPECT_EQ(qsim::renderRegisterTrace(sim().log()),
              "R51:7022=02 R51:FFFD R50:2003! RES! R51:0000! W50:7022=02 W50:600C=52! "
              "R51:600C=! START X222040! X22202C! STOP! START! STOP");

    const std::vector<qsim::RegisterOp> ops = qsim::registerOps(sim().log());
    // Seven transfers count: requests 0, 2, 3, 5, 6, 7 and 8. The lone RES! and the three-byte
    // request 14 are not operations.
    ASSERT_EQ(ops.size(), 7u);
    EXPECT_FALSE(ops[0].write);
    EXPECT_EQ(ops[0].target, kTargetRead);
    EXPECT_EQ(ops[0].reg, reg::kSleep);
    EXPECT_EQ(ops[0].data, kSleepOff);
    EXPECT_TRUE(ops[0].ok);
    EXPECT_TRUE(ops[0].hasResult);
    EXPECT_FALSE(ops[1].hasResult);
    EXPECT_FALSE(ops[2].ok);
    EXPECT_TRUE(ops[4].write);
    EXPECT_EQ(ops[4].data, kSleepOff);
    EXPECT_FALSE(ops[5].ok);
    // A result request followed the transfer, so hasResult is true although request 9 failed; ok
    // is false because it covers both halves.
    EXPECT_TRUE(ops[6].hasResult);
    EXPECT_FALSE(ops[6].ok);
}

TEST_F(TraceTest, LogRecordsTimesSizesAndIndices)
{
    sim().sleep(7);
    readRegister(h_, kTargetRead, 0x145A);
    const std::vector<qsim::Request> log = sim().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].index, 0u);
    EXPECT_EQ(log[1].index, 1u);
    EXPECT_EQ(log[0].timeMs, 7u);
    EXPECT_EQ(log[0].code, IOCTL_REGISTER_REQUEST);
    EXPECT_EQ(log[0].inSize, 4u);
    // The first byte is the target doubled, with bit 0 clear for a read: 0x51 * 2 = 0xA2. The
    // register follows low byte first, so 0x145A travels as 5A 14.
    EXPECT_EQ(log[0].in[0], 0xA2);
    EXPECT_EQ(log[0].in[1], 0x5A);
    EXPECT_EQ(log[0].in[2], 0x14);
    EXPECT_EQ(log[1].outSize, 4u);
    EXPECT_EQ(log[1].returned, 4u);
    EXPECT_EQ(log[1].out[3], 0x87);
    EXPECT_EQ(sim().requestCount(), 2u);
}

// Each write is one request, so five writes into a log of three leave indices 2 to 4, while the
// request count still says 5.
TEST_F(TraceTest, CapacityDropsTheOldestAndClearRestartsIndices)
{
    sim().setLogCapacity(3);
    for (int i = 0; i < 5; ++i) writeRegister(h_, kTargetWrite, 0x1000, static_cast<uint8_t>(i));
    EXPECT_EQ(trace(), "W50:1000=02 W50:1000=03 W50:1000=04");
    EXPECT_EQ(sim().log().front().index, 2u);
    EXPECT_EQ(sim().requestCount(), 5u) << "dropped requests still count";
    sim().clearLog();
    EXPECT_EQ(trace(), "");
    writeRegister(h_, kTargetWrite, 0x1000, 9);
    EXPECT_EQ(sim().log().front().index, 0u);
    // Lowering the capacity also discards what is already logged, here the single write made after
    // the clear.
    sim().setLogCapacity(0);
    EXPECT_TRUE(sim().log().empty());
}

TEST(TraceRenderTest, ResultAtTheStartOfALogIsNotJoined)
{
    // A log cut between a read's two requests still renders every request.
    qsim::Request res;
    res.code = IOCTL_REGISTER_RESULT;
    res.ok = true;
    qsim::Request other;
    other.code = 0x222040;
    other.ok = true;
    // With no transfer before it, the result becomes a token of its own, RES, instead of supplying
    // the data of a read.
    EXPECT_EQ(qsim::renderTrace({res, other}), "RES X222040");
    EXPECT_EQ(qsim::renderTrace({}), "");
}

} // namespace
} // namespace simtest
