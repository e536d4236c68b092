// The fault plan, field by field, and its text form.
#include <functional>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Tests here start from an open device: h_ is the handle OpenSimTest provides, and it counts as
// one open handle in the accounting.
class FaultsTest : public OpenSimTest {
protected:
    // The plan starts from defaults on each call and setFaults replaces the old one, so two apply
    // calls do not add up. HandshakeFaults relies on this: its second apply also drops
    // handshakeNeverReady.
    void apply(const std::function<void(qsim::FaultPlan &)> &edit)
    {
        qsim::FaultPlan plan;
        edit(plan);
        sim().setFaults(plan);
    }
};

// Counted faults fire the given number of times and then stop.
TEST_F(FaultsTest, CountedPlatformFaultsFireTheirCountThenStop)
{
    struct Case {
        const char *what;
        // A pointer to member lets one loop set a different counter in each case.
        int qsim::FaultPlan::*field;
        // Returns true when the faulted call succeeded. One run must use up exactly one count,
        // since the loop expects a count of 2 to spoil two runs and leave the third alone.
        std::function<bool()> works;
    };
    auto detailWithBuffer = [] {
        void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
        InterfaceRecord rec;
        sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes);
        uint32_t required = 0;
        // A size query returns false even when it goes well; success shows in required, which must
        // have grown past 5 from the 0 set above.
        const bool sized = !sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr) && required > 5;
        // The fallback of 8 only gives the block a valid size when sizing failed. The && in the
        // next statement then skips the second call, so that block is never filled.
        DetailBlock detail(sized ? required : 8);
        const bool ok = sized && sim().interfaceDetail(set, rec.bytes, detail.data(), required, nullptr, nullptr);
        // Runs whether or not the detail call worked; a set skipped here would show up in the
        // liveSets check at the end.
        sim().destroySet(set);
        return ok;
    };
    const Case cases[] = {
        {"class query", &qsim::FaultPlan::failClassQuery,
         [] {
             void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
             // With the fault active set is null, and && keeps destroySet from being called on it,
             // which leaves the release counts alone.
             return set != nullptr && sim().destroySet(set);
         }},
        {"enumeration", &qsim::FaultPlan::failEnumeration,
         [] {
             void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
             InterfaceRecord rec;
             const bool ok = sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes);
             sim().destroySet(set);
             return ok;
         }},
        {"detail with a buffer", &qsim::FaultPlan::failDetail, detailWithBuffer},
        {"open", &qsim::FaultPlan::failOpen,
         [] {
             void *h = openDevice();
             return h != nullptr && sim().close(h);
         }},
        {"close", &qsim::FaultPlan::failClose,
         [] {
             // A failed close leaves the handle open, so it is kept across runs and tried again.
             // Opening a new one each time would leave extra handles behind and break the
             // openHandles check below. With a count of 2, runs one and two fail on the same
             // handle, run three closes it and clears h, and the next round opens another.
             static void *h = nullptr;
             if (h == nullptr) h = openDevice();
             if (!sim().close(h)) return false;
             h = nullptr;
             return true;
         }},
        {"alloc", &qsim::FaultPlan::failAlloc,
         [] {
             void *p = sim().alloc(0, 8);
             // free returns null on success and the pointer itself on failure, hence the
             // comparison with nullptr.
             return p != nullptr && sim().free(p) == nullptr;
         }},
        {"counter", &qsim::FaultPlan::failCounter,
         [] {
             // Starting from -5, a value neither the clock nor the frequency check accepts,
             // catches a call that reports success without writing.
             int64_t value = -5;
             return sim().queryCounter(&value) && value == static_cast<int64_t>(sim().nowUs());
         }},
        {"frequency", &qsim::FaultPlan::failFrequency,
         [] {
             int64_t value = -5;
             return sim().queryFrequency(&value) && value == 1000000;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The dot binds tighter than .*, so this reads p.*(c.field). Counts go 2, 1, 0 over the
        // two failing runs, and the third run finds nothing left to fail.
        apply([&](qsim::FaultPlan &p) { p.*c.field = 2; });
        EXPECT_FALSE(c.works());
        EXPECT_FALSE(c.works());
        EXPECT_TRUE(c.works());
        apply([&](qsim::FaultPlan &p) { p.*c.field = qsim::kAlways; });
        // Five runs are more than the counted round needed, which shows that kAlways is not
        // counted down.
        for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.works());
        // The run after this must succeed for the close case in particular: it is what finally
        // closes the handle held in the static h.
        sim().clearFaults();
        EXPECT_TRUE(c.works());
    }
    EXPECT_EQ(sim().accounting().liveSets, 0);
    EXPECT_EQ(sim().accounting().openHandles, 1) << "only the fixture's handle";
}

TEST_F(FaultsTest, SizeQueryFaults)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    InterfaceRecord rec;
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
    // An arbitrary start value, so that an untouched output can be told from one set to 0.
    uint32_t required = 1234;
    apply([](qsim::FaultPlan &p) { p.sizeQuery = qsim::SizeQuery::NoSize; });
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr));
    EXPECT_EQ(required, 1234u) << "the required size is not touched";
    // Both size faults still return false, just as a good size query does. The caller can notice
    // them only by looking at required: unchanged in the first case, 2 in this one.
    apply([](qsim::FaultPlan &p) {
        p.sizeQuery = qsim::SizeQuery::TooSmall;
        p.tooSmallSize = 2;
    });
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr));
    EXPECT_EQ(required, 2u);
    sim().destroySet(set);
}

// Requests are counted from 0 and a register read takes two of them, a transfer and a result. The
// four steps therefore are 0 and 1 for the first read, 2 for the write, 3 and 4 for the second
// read, and 5 for the start.
TEST_F(FaultsTest, RequestFaultsByIndexCodeTargetAndRegister)
{
    struct Case {
        const char *what;
        std::function<void(qsim::FaultPlan &)> edit;
        // In the trace, "=02" is the byte read or written and "=!" a read whose transfer worked
        // but whose result failed. A "!" directly after a register or START means that request
        // itself failed, and "RES!" is a result asked for with no read pending.
        const char *trace;
    };
    // Each case sends: read 0x51:7022, write 0x50:148C, read 0x50:2001, start.
    const Case cases[] = {
        {"request index 1 and 4",
         [](qsim::FaultPlan &p) {
             // Indexes 1 and 4 are the two result requests, so both reads show "=!" while their
             // transfers, the write and the start go through.
             p.failRequests = {1, 4};
         },
         "R51:7022=! W50:148C=13 R50:2001=! START"},
        {"result code once", [](qsim::FaultPlan &p) { p.failCodes[IOCTL_REGISTER_RESULT] = 1; },
         "R51:7022=! W50:148C=13 R50:2001=1A START"},
        {"start code always", [](qsim::FaultPlan &p) { p.failCodes[IOCTL_ISO_STREAM_START] = qsim::kAlways; },
         "R51:7022=02 W50:148C=13 R50:2001=1A START!"},
        {"target 0x50 twice", [](qsim::FaultPlan &p) { p.failTargets[kTargetWrite] = 2; },
         "R51:7022=02 W50:148C=13! R50:2001! RES! START"},
        {"target 0x51 once", [](qsim::FaultPlan &p) { p.failTargets[kTargetRead] = 1; },
         "R51:7022! W50:148C=13 R50:2001=1A START"},
        {"register 0x2001", [](qsim::FaultPlan &p) { p.failRegisters[reg::kSerialHigh] = qsim::kAlways; },
         "R51:7022=02 W50:148C=13 R50:2001! RES! START"},
        {"register 0x148C once", [](qsim::FaultPlan &p) { p.failRegisters[0x148C] = 1; },
         "R51:7022=02 W50:148C=13! R50:2001=1A START"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Registers, counts and the pending read would otherwise carry over from the case before.
        // A reset also drops open handles, so h_ has to be opened again.
        sim().reset(qsim::ClockMode::Virtual);
        h_ = openDevice();
        // Applied after the open, so that no fault can be spent on opening the device.
        apply(c.edit);
        // Leaves only this case's requests for trace() and for the loop over the log.
        sim().clearLog();
        readRegister(h_, kTargetRead, reg::kSleep);
        writeRegister(h_, kTargetWrite, 0x148C, 0x13);
        uint8_t byte = 0;
        // Sent by hand because readRegister stops after a failed transfer, as "R51:7022!" without
        // a "RES!" shows. In the case of target 0x50 twice, the write and this transfer use up the
        // two counts, and the result then fails only for want of a pending read.
        if (transfer(h_, kTargetWrite, false, reg::kSerialHigh, 0)) result(h_, &byte);
        else result(h_, &byte); // a client that asks anyway gets RES!
        stream(h_, true);
        EXPECT_EQ(trace(), c.trace);
        for (const qsim::Request &rq : sim().log()) {
            // A result can fail on its own when no read is pending, so it is left out. Any other
            // failure here must have come from the plan.
            if (!rq.ok && rq.code != IOCTL_REGISTER_RESULT) {
                EXPECT_TRUE(rq.injected) << rq.index;
            }
        }
    }
}

TEST_F(FaultsTest, ResultCountsForTheTargetOfItsPendingRead)
{
    // Sent before the plan is set, so the transfer cannot use up the counts and the read is
    // already pending when the result is asked for.
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    apply([](qsim::FaultPlan &p) {
        p.failTargets[kTargetRead] = 1;
        p.failRegisters[reg::kSleep] = 1; // counts for transfers only
    });
    uint8_t byte = 0;
    EXPECT_FALSE(result(h_, &byte));
    // The result call names no target; the simulator charges it to the target of the pending read.
    // faults() shows the counts as they stand now, so 1 has become 0. Since operator[] also gives
    // 0 for a missing key, this holds whether a spent entry is kept or erased.
    EXPECT_EQ(sim().faults().failTargets[kTargetRead], 0);
    EXPECT_EQ(sim().faults().failRegisters[reg::kSleep], 1);
    EXPECT_EQ(trace(), "R51:7022=!");
    EXPECT_TRUE(sim().log().back().injected);
}

TEST_F(FaultsTest, FailedTransferLeavesNoPendingReadAndInjectedFlagIsSet)
{
    // Index 0 is the transfer. It fails before a read becomes pending, so the result that follows
    // has nothing to fetch and leaves the buffer at 0x11.
    apply([](qsim::FaultPlan &p) { p.failRequests = {0}; });
    EXPECT_FALSE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    uint8_t byte = 0x11;
    EXPECT_FALSE(result(h_, &byte));
    EXPECT_EQ(byte, 0x11);
    const std::vector<qsim::Request> log = sim().log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].injected);
    EXPECT_FALSE(log[1].injected) << "refused by the driver, not by the plan";
}

TEST_F(FaultsTest, HandshakeFaults)
{
    apply([](qsim::FaultPlan &p) { p.handshakeNeverReady = true; });
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
    // The argument is in milliseconds, so this waits ten seconds against the 10 ms after which a
    // handshake request is normally taken.
    sim().advance(10000);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
    EXPECT_EQ(sim().peek(kTargetRead, reg::kHandshake), kHandshakeReady) << "peek sees past the faults";

    apply([](qsim::FaultPlan &p) { p.handshakeStopsWhenAwake = true; });
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest) << "awake at power-on";
    // Sleep lifts the fault: the real value, ready, shows through at once without waiting.
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, reg::kSleep, kSleepOn));
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);
    // Asleep, a new request is answered in the usual 10 ms. Waking the sensor then makes the same
    // register read as a request again, though nobody wrote one, because the fault depends on the
    // sleep state at the time of the read.
    ASSERT_TRUE(writeRegister(h_, kTargetRead, reg::kHandshake, kHandshakeRequest));
    sim().advance(10);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady);
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, reg::kSleep, kSleepOff));
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
}

TEST_F(FaultsTest, IgnoredWritesAndFixedReadback)
{
    // The two faults act at different ends: ignoreWrites loses the byte on its way to the sensor,
    // while fixedReadback lets the write through and changes only what a read returns.
    apply([](qsim::FaultPlan &p) {
        p.ignoreWrites = {0x1464};
        p.fixedReadback[0x148C] = 0x99;
        p.fixedReadback[reg::kHandshake] = 0x00;
    });
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x1464, 0x05));
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x1464), 0x0B) << "the sensor kept its byte";
    // The write target keeps its own copy, so it shows the 0x05 that the sensor behind the read
    // target never took.
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x1464), 0x05);
    ASSERT_TRUE(writeRegister(h_, kTargetWrite, 0x148C, 0x0B));
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0x99);
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x148C), 0x0B) << "only the read target is fixed";
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), 0x00);
    // The write did arrive: peek gives 0x0B where a read through the read target gives 0x99.
    EXPECT_EQ(sim().peek(kTargetRead, 0x148C), 0x0B);
    // Only half of the change got through: 0x148C moved from 0x13 to 0x0B while 0x1464 stayed at
    // 0x0B. The rate follows these live bytes, not the written or faked ones, and 0 means no
    // match.
    EXPECT_EQ(sim().frameRate(), 0) << "the live registers form no row";
}

// A differing read returns the byte with all bits flipped: 0x13 becomes 0xEC. The first read goes
// through the write target and must not use up a count, otherwise only one 0xEC would follow.
TEST_F(FaultsTest, ReadbackThatDiffersCountedTimes)
{
    apply([](qsim::FaultPlan &p) { p.differReadback[0x148C] = 2; });
    EXPECT_EQ(readRegister(h_, kTargetWrite, 0x148C), 0x13) << "only reads through the read target differ";
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0xEC);
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0xEC);
    EXPECT_EQ(readRegister(h_, kTargetRead, 0x148C), 0x13);
    EXPECT_EQ(sim().peek(kTargetRead, 0x148C), 0x13);
}

// From request 2 on the handshake register reads as a request still waiting, although none was
// written. The first read takes requests 0 and 1 and is still answered normally; the second read
// begins at request 2.
TEST_F(FaultsTest, HangFromARequestOn)
{
    apply([](qsim::FaultPlan &p) { p.hangFromRequest = 2; });
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeReady); // requests 0, 1
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest);
    sim().advance(1000);
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kHandshake), kHandshakeRequest) << "for good";
    EXPECT_EQ(readRegister(h_, kTargetRead, reg::kSleep), kSleepOff) << "other registers still answer";
}

TEST_F(FaultsTest, FailedResultLeavesWhatTheDriverWrote)
{
    // Index 0 is the transfer and index 1 its result, so the read is pending when its result
    // fails. The failing call still writes failedResultByte into the caller's buffer.
    apply([](qsim::FaultPlan &p) {
        p.failRequests = {1};
        p.failedResultByte = 0x3C;
    });
    uint8_t byte = 0x99;
    ASSERT_TRUE(transfer(h_, kTargetRead, false, reg::kSleep, 0));
    EXPECT_FALSE(result(h_, &byte));
    EXPECT_EQ(byte, 0x3C);
    // Refilled before each call; otherwise the 0x3C left by the previous one would satisfy the
    // check without anything being written.
    byte = 0x99;
    EXPECT_FALSE(result(h_, &byte)) << "no read pending: fails on its own";
    EXPECT_EQ(byte, 0x3C);
    sim().clearFaults();
    byte = 0x99;
    EXPECT_FALSE(result(h_, &byte));
    EXPECT_EQ(byte, 0x99) << "without the fault a failed result leaves the buffer alone";
}

// Setting the plan pulls the plug once, as an event. That is why clearing the plan changes nothing
// and attach(true) is needed, after which the old handle h_ works again without being reopened.
TEST_F(FaultsTest, DeviceAbsentUnplugs)
{
    apply([](qsim::FaultPlan &p) { p.deviceAbsent = true; });
    EXPECT_FALSE(sim().attached());
    EXPECT_EQ(enumeratePath(), "");
    EXPECT_FALSE(stream(h_, true));
    sim().clearFaults();
    EXPECT_FALSE(sim().attached()) << "clearing the plan does not plug it back";
    sim().attach(true);
    EXPECT_TRUE(stream(h_, true));
}

TEST(ParseFaultsTest, GoodStrings)
{
    qsim::FaultPlan p;
    std::string error = "untouched";
    // The text mixes what the parser must put up with: capitals, spaces around items, both comma
    // and semicolon, and an empty item at ",,". Numbers may be hex or decimal, so code=2236448 is
    // 0x222020 and target=80 is 0x50. Without *n a fault lasts for good.
    ASSERT_TRUE(qsim::parseFaults(" Class*2, enum; detail*1 ,open,close*3,alloc ,nosize,smallsize=4,"
                                  "req=7,req=0x10,code=0x222030*2,code=2236448,target=0x51*1,target=80,"
                                  "reg=0x7022,reg=0xFFFD*3,short=100,untag=0,untag=19200,handshake=never,"
                                  "handshake=awake,nowrite=0x1464,fixed=0x148C:0x99,fixed=10:255,absent,,"
                                  "counter*2,frequency,differ=0x600C*1,differ=0x145A,hang=40,resultbyte=0x3C",
                                  &p, &error));
    // Success must leave the error text alone, so callers have to go by the return value.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(p.failClassQuery, 2);
    EXPECT_EQ(p.failEnumeration, qsim::kAlways);
    EXPECT_EQ(p.failDetail, 1);
    EXPECT_EQ(p.failOpen, qsim::kAlways);
    EXPECT_EQ(p.failClose, 3);
    EXPECT_EQ(p.failAlloc, qsim::kAlways);
    EXPECT_EQ(p.sizeQuery, qsim::SizeQuery::TooSmall) << "the later size item wins";
    EXPECT_EQ(p.tooSmallSize, 4u);
    EXPECT_EQ(p.failRequests, (std::set<uint64_t>{7, 16}));
    EXPECT_EQ(p.failCodes, (std::map<uint32_t, int>{{0x222030, 2}, {0x222020, qsim::kAlways}}));
    EXPECT_EQ(p.failTargets, (std::map<uint8_t, int>{{0x51, 1}, {0x50, qsim::kAlways}}));
    EXPECT_EQ(p.failRegisters, (std::map<uint16_t, int>{{0x7022, qsim::kAlways}, {0xFFFD, 3}}));
    EXPECT_EQ(p.shortFrameWords, 100u);
    EXPECT_EQ(p.untaggedWords, (std::set<size_t>{0, 19200}));
    // The two handshake items set separate flags and both stay on, unlike the size items, where
    // the later one replaces the earlier.
    EXPECT_TRUE(p.handshakeNeverReady);
    EXPECT_TRUE(p.handshakeStopsWhenAwake);
    EXPECT_EQ(p.ignoreWrites, (std::set<uint16_t>{0x1464}));
    EXPECT_EQ(p.fixedReadback, (std::map<uint16_t, uint8_t>{{0x148C, 0x99}, {10, 255}}));
    EXPECT_TRUE(p.deviceAbsent);
    EXPECT_EQ(p.failCounter, 2);
    EXPECT_EQ(p.failFrequency, qsim::kAlways);
    EXPECT_EQ(p.differReadback, (std::map<uint16_t, int>{{0x600C, 1}, {0x145A, qsim::kAlways}}));
    EXPECT_EQ(p.hangFromRequest, 40u);
    EXPECT_EQ(p.failedResultByte, 0x3C);

    // A target names the sensor: the default sensor's plan takes sensor0:
    // and untargeted items, and items of other sensors are checked only.
    qsim::FaultPlan first;
    // Items for sensors 1 and 127 must still be well formed, but they leave no mark on this plan.
    // 127 is the highest number accepted; sensor128 is among the bad strings below.
    ASSERT_TRUE(qsim::parseFaults("Sensor0:open*2, sensor1:absent, sensor127:code=read-frame, sensor0:class", &first));
    EXPECT_EQ(first.failOpen, 2);
    EXPECT_FALSE(first.deviceAbsent);
    EXPECT_TRUE(first.failCodes.empty());
    EXPECT_EQ(first.failClassQuery, qsim::kAlways);
    // The index in the vector is the sensor number, and "sensor02" means 2. An item without a
    // target goes to plan 0 only, which is why plans[1].failOpen stays 0.
    std::vector<qsim::FaultPlan> plans(3);
    ASSERT_TRUE(qsim::parseSensorFaults("open, sensor2:absent, sensor1:fixed=0x148C:0x99, sensor02:short=5", &plans));
    EXPECT_EQ(plans[0].failOpen, qsim::kAlways);
    EXPECT_EQ(plans[1].fixedReadback, (std::map<uint16_t, uint8_t>{{0x148C, 0x99}}));
    EXPECT_TRUE(plans[2].deviceAbsent);
    EXPECT_EQ(plans[2].shortFrameWords, 5u);
    EXPECT_EQ(plans[1].failOpen, 0);

    // The same plan is reused on purpose: parsing adds to what is there, so nosize has to override
    // the smallsize set just before. Empty and null text both count as a valid list with no items.
    qsim::FaultPlan q;
    EXPECT_TRUE(qsim::parseFaults("", &q));
    EXPECT_TRUE(qsim::parseFaults(nullptr, &q));
    EXPECT_TRUE(qsim::parseFaults("smallsize", &q));
    EXPECT_EQ(q.tooSmallSize, 3u) << "default size below the fixed part";
    EXPECT_TRUE(qsim::parseFaults("nosize", &q));
    EXPECT_EQ(q.sizeQuery, qsim::SizeQuery::NoSize);
}

// Every item the parser takes is in the help that --fault help prints, so a
// new fault is not left for users to find in the source.
TEST(ParseFaultsTest, HelpNamesEveryItem)
{
    const std::string help = qsim::faultHelp();
    // The loop checks only what is listed here, so a new fault item needs its own row.
    const struct {
        const char *item;  // a valid use of it
        const char *shown; // how the help lists it
    } items[] = {
        {"class", "class[*n]"},
        {"enum", "enum[*n]"},
        {"detail", "detail[*n]"},
        {"nosize", "nosize"},
        {"smallsize=2", "smallsize[=n]"},
        {"open", "open[*n]"},
        {"close", "close[*n]"},
        {"alloc", "alloc[*n]"},
        {"counter", "counter[*n]"},
        {"frequency", "frequency[*n]"},
        {"absent", "absent"},
        {"port=5", "port=n"},
        {"serial=ABCDEF", "serial=HEX"},
        {"req=3", "req=i"},
        {"code=read-frame", "code=REQUEST[*n]"},
        {"target=0x51", "target=t[*n]"},
        {"reg=0x7022", "reg=r[*n]"},
        {"short=10", "short=w"},
        {"untag=5", "untag=w"},
        {"handshake=never", "handshake=never"},
        {"handshake=awake", "handshake=awake"},
        {"nowrite=0x7022", "nowrite=r"},
        {"fixed=1:2", "fixed=r:b"},
        {"differ=0x7022", "differ=r[*n]"},
        {"hang=4", "hang=i"},
        {"shortret=0x222030:3", "shortret=c:n"},
        {"resultbyte=0x3C", "resultbyte=b"},
    };
    for (const auto &i : items) {
        qsim::FaultPlan p;
        std::string error;
        EXPECT_TRUE(qsim::parseFaults(i.item, &p, &error)) << i.item << ": " << error;
        // The two spaces before and the one after tie the match to a whole help entry, so the text
        // cannot be found as part of a longer word. The help layout has to keep that spacing.
        EXPECT_NE(help.find(std::string("  ") + i.shown + " "), std::string::npos) << i.shown;
    }
    EXPECT_NE(help.find("ITEM@FROM-TO"), std::string::npos) << "the time windows";
}

// The five names must give the same map as their codes, counts included: read-frame*3 and
// 0x222028*3 both end as {0x222028, 3}. Names ignore case, as Stream-Start shows.
TEST(ParseFaultsTest, RequestsByNameAreTheirControlCodes)
{
    qsim::FaultPlan byName, byCode;
    ASSERT_TRUE(qsim::parseFaults("code=read-frame*3, code=Stream-Start, code=register-transfer*1, "
                                  "code=register-result, code=stream-stop*2",
                                  &byName));
    ASSERT_TRUE(
        qsim::parseFaults("code=0x222028*3, code=0x222020, code=0x22202C*1, code=0x222030, code=0x22201C*2", &byCode));
    EXPECT_EQ(byName.failCodes, byCode.failCodes);
    qsim::FaultPlan p;
    // One letter too many must fail, so a name is not matched by its beginning.
    EXPECT_FALSE(qsim::parseFaults("code=read-frames", &p));
    EXPECT_FALSE(qsim::parseFaults("code=read-frame*0", &p));
    const std::string help = qsim::faultHelp();
    for (const char *item : {"untag=w", "nowrite=r", "read-frame", "0x222028", "register-result"})
        EXPECT_NE(help.find(item), std::string::npos) << item;
}

TEST(ParseFaultsTest, BadStringsNameTheItem)
{
    // Many entries sit just past a limit: target=0x100, reg=0x10000, fixed=1:256, sensor128.
    // Others put a count on an item that takes none, such as req=1*2, or a count of 0. Class,
    // alloc, counter and frequency are refused for sensors other than 0, even though sensor0:class
    // is fine.
    const char *bad[] = {
        "frobnicate",
        "class=2",
        "class*0",
        "class*",
        "classy",
        "open*-1",
        "smallsize=8",
        "smallsize=x",
        "req",
        "req=",
        "req=-1",
        "req=1*2",
        "code=0x",
        "code=12z",
        "code=1*0",
        "target=0x100",
        "target=-1",
        "reg=0x10000",
        "reg=1*x",
        "short=",
        "untag=a",
        "handshake",
        "handshake=sometimes",
        "nowrite=0x10000",
        "fixed=1",
        "fixed=1:256",
        "fixed=:1",
        "fixed=1:",
        "absent=1",
        "nosize*2",
        "reg=017x",
        "counter=1",
        "frequency*x",
        "differ",
        "differ=0x10000",
        "differ=1*0",
        "hang",
        "hang=-1",
        "resultbyte=256",
        "resultbyte",
        "sensor:open",
        "sensorx:open",
        "sensor1",
        "sensor1:",
        "sensor-1:open",
        "sensor128:open",
        "sensor1:bogus",
        "sensor1:class",
        "sensor2:alloc*1",
        "sensor1:counter",
        "sensor1:frequency",
        "port",
        "port=0",
        "port=10000",
        "port=x",
        "serial",
        "serial=",
        "serial=0x",
        "serial=1234567",
        "serial=12345g",
        "serial=-1",
        // Time windows: the item and the window are checked alike.
        "absent@4-2",
        "absent@2-2",
        "absent@",
        "absent@-1",
        "absent@-1-2",
        "absent@2-",
        "absent@x",
        "absent@2s",
        "absent@2-4-6",
        "absent@2@4",
        "absent@1e3",
        "absent@.5",
        "absent@1.",
        "absent@0.1234567",
        "absent@10000001",
        "bogus@1-2",
        "open*0@1",
        "sensor1:class@1-2",
        "sensor2:alloc*1@1",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        qsim::FaultPlan p;
        std::string error;
        EXPECT_FALSE(qsim::parseFaults(text, &p, &error));
        // Messages put the offending item in single quotes, so a quote shows that the item was
        // named. The exact wording is checked for a few cases below.
        EXPECT_NE(error.find('\''), std::string::npos) << error;
    }
    qsim::FaultPlan p;
    std::string error;
    // Items are applied one by one from the left and nothing is undone on failure. A caller that
    // wants all or nothing has to parse into a spare plan and use it only on success.
    EXPECT_FALSE(qsim::parseFaults("open, reg=0x7022, bogus=1, close", &p, &error));
    EXPECT_EQ(error, "bad fault item 'bogus=1'");
    EXPECT_EQ(p.failOpen, qsim::kAlways) << "items before the bad one are kept";
    EXPECT_EQ(p.failClose, 0) << "items after it are not";
    // The window is checked although the item belongs to another sensor, and the new message
    // replaces the old one in error.
    EXPECT_FALSE(qsim::parseFaults("sensor1:absent@4-2", &p, &error));
    EXPECT_EQ(error, "bad fault item 'sensor1:absent@4-2': the window ends before it starts");
    EXPECT_FALSE(qsim::parseFaults("absent@2-x", &p, &error));
    EXPECT_EQ(error, "bad fault item 'absent@2-x': a time window is @FROM-TO or @FROM, in seconds since the sensor "
                     "was first opened (@2-4, @0.5)");
}

// A window keeps its item apart, as text, with its times in µs on the
// sensor's clock; the plan's own fields stay as they were.
TEST(ParseFaultsTest, TimeWindows)
{
    struct Case {
        const char *text;
        const char *item;
        uint64_t fromUs, toUs;
    };
    // A window with no end, such as "absent@2", gets this as its toUs.
    const uint64_t forever = qsim::FaultPlan::kForever;
    // The stored item is tidied: lower case, no spaces, no sensor0: prefix and no window. Seconds
    // become whole microseconds, so 1.5-2.25 is 1500000 to 2250000 and 0.000001 is 1, the smallest
    // step. Leading zeros are harmless: 007 is 7 seconds.
    const Case cases[] = {
        {"absent@2-4", "absent", 2000000, 4000000},
        {"Absent @ 2", "absent", 2000000, forever},
        {"absent@0", "absent", 0, forever},
        {"code=read-frame*3@1.5-2.25", "code=read-frame*3", 1500000, 2250000},
        {"port=5@4", "port=5", 4000000, forever},
        {"serial=ABCDEF@4-10", "serial=abcdef", 4000000, 10000000},
        {"open*1@0.000001-0.000002", "open*1", 1, 2},
        {"alloc@1-2", "alloc", 1000000, 2000000},
        {"sensor0:req=3@007-008", "req=3", 7000000, 8000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        qsim::FaultPlan p;
        std::string error;
        ASSERT_TRUE(qsim::parseFaults(c.text, &p, &error)) << error;
        ASSERT_EQ(p.timed.size(), 1u);
        EXPECT_EQ(p.timed[0].item, c.item);
        EXPECT_EQ(p.timed[0].fromUs, c.fromUs);
        EXPECT_EQ(p.timed[0].toUs, c.toUs);
        // A timed item must not take effect while parsing. For "port=5@4" the port remains 0, and
        // -1 is how swappedSerial says that no serial was given.
        EXPECT_FALSE(p.deviceAbsent);
        EXPECT_EQ(p.port, 0);
        EXPECT_EQ(p.swappedSerial, -1);
        EXPECT_TRUE(p.failCodes.empty());
    }

    // Each sensor's plan takes its own windows, in the order given; the
    // port and serial items without a window set the plan itself.
    std::vector<qsim::FaultPlan> plans(3);
    // The plain items for sensor2 set its fields directly and leave timed empty. The untargeted
    // untag=3@1 goes to plan 0, but as a window, so untaggedWords there stays empty.
    ASSERT_TRUE(qsim::parseSensorFaults(
        "sensor1:absent@2-4, sensor1:port=5@4, sensor2:serial=0x00beef, sensor2:port=7, untag=3@1", &plans));
    ASSERT_EQ(plans[1].timed.size(), 2u);
    EXPECT_EQ(plans[1].timed[0].item, "absent");
    EXPECT_EQ(plans[1].timed[1].item, "port=5");
    EXPECT_EQ(plans[2].swappedSerial, 0x00BEEF);
    EXPECT_EQ(plans[2].port, 7);
    EXPECT_TRUE(plans[2].timed.empty());
    ASSERT_EQ(plans[0].timed.size(), 1u);
    EXPECT_TRUE(plans[0].untaggedWords.empty());
}

// A leading 0 does not switch the base: "010" has to give 10, where C's octal reading would give
// 8. Only 0x changes it, so 0x0A is 10 as well.
TEST(ParseFaultsTest, DecimalNeverOctal)
{
    qsim::FaultPlan p;
    ASSERT_TRUE(qsim::parseFaults("reg=010,req=0x0A", &p));
    EXPECT_EQ(p.failRegisters.count(10), 1u);
    EXPECT_EQ(p.failRequests.count(10), 1u);
}

} // namespace
} // namespace simtest
