// Releases that are not what they should be (a second close, a second free,
// a set destroyed twice, objects never handed out) are refused and counted,
// and requests that succeed with fewer bytes than asked.
#include <cstdint>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

constexpr uint32_t kResultCode = 0x222030;
constexpr uint32_t kFrameCode = 0x222028;
constexpr uint32_t kStartCode = 0x222020;
// The driver's interface class as it lies in memory, and DIGCF_PRESENT |
// DIGCF_DEVICEINTERFACE.
constexpr uint8_t kInterfaceClassBytes[16] = {0x7A, 0x1B, 0x4C, 0x5E, 0x92, 0x3D, 0x0E, 0x4F,
                                              0xA6, 0xB1, 0x2C, 0x8D, 0x9F, 0x07, 0xE3, 0x61};
constexpr uint32_t kPresentInterfaces = 0x12;

class ReleasesTest : public SimTest {};

TEST_F(ReleasesTest, SecondReleasesAndUnknownObjectsAreCountedNotPassedOn)
{
    void *h = openDevice();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(sim().close(h));
    EXPECT_FALSE(sim().close(h));
    int stranger = 0;
    EXPECT_FALSE(sim().close(&stranger));

    void *block = sim().alloc(0, 16);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sim().free(block), nullptr);
    EXPECT_EQ(sim().free(block), block); // never reaches the real heap
    EXPECT_EQ(sim().free(&stranger), &stranger);
    EXPECT_EQ(sim().free(nullptr), nullptr); // freeing null is no release

    void *set = sim().classDevs(kInterfaceClassBytes, kPresentInterfaces);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(sim().destroySet(set));
    EXPECT_FALSE(sim().destroySet(set));

    const qsim::Accounting a = sim().accounting();
    EXPECT_EQ(a.badCloses, 2u);
    EXPECT_EQ(a.badFrees, 2u);
    EXPECT_EQ(a.badSetReleases, 1u);
    EXPECT_EQ(a.failedCloses, 0u);
    EXPECT_EQ(a.openHandles, 0);
    EXPECT_EQ(a.liveBlocks, 0);
}

TEST_F(ReleasesTest, FailedClosesAreCountedPerHandle)
{
    void *kept = openDevice();
    void *lost = openDevice();
    qsim::FaultPlan plan;
    plan.failClose = 2;
    sim().setFaults(plan);
    EXPECT_FALSE(sim().close(kept));
    EXPECT_FALSE(sim().close(lost));
    EXPECT_TRUE(sim().handleOpen(kept));
    EXPECT_EQ(sim().failedClosesOf(lost), 1);
    EXPECT_EQ(sim().openHandlesAfterFailedClose(), 2);
    EXPECT_EQ(sim().openHandlesAfterFailedClose(kept), 1);
    EXPECT_TRUE(sim().close(kept));
    EXPECT_FALSE(sim().handleOpen(kept));
    EXPECT_EQ(sim().accounting().failedCloses, 2u);
    EXPECT_EQ(sim().accounting().badCloses, 0u);
    EXPECT_TRUE(sim().close(lost));
}

TEST_F(ReleasesTest, HandlesDroppedByAResetCountAsReleased)
{
    void *h = openDevice();
    sim().reset(qsim::ClockMode::Virtual);
    EXPECT_FALSE(sim().close(h));
    EXPECT_EQ(sim().accounting().badCloses, 1u);
}

TEST_F(ReleasesTest, ShortReturnsWriteAndReportOnlyThatMany)
{
    void *h = openDevice();
    qsim::FaultPlan plan;
    std::string error;
    ASSERT_TRUE(qsim::parseFaults("shortret=0x222030:3, shortret=0x222028:100", &plan, &error)) << error;
    EXPECT_EQ(plan.shortReturns.at(kResultCode), 3u);
    sim().setFaults(plan);

    // A register result without its data byte: byte 3 keeps the caller's.
    ASSERT_TRUE(transfer(h, 0x51, false, 0x7022, 0));
    uint8_t packet[4] = {0xEE, 0xEE, 0xEE, 0x77};
    uint32_t returned = 99;
    ASSERT_TRUE(sim().ioctl(h, kResultCode, nullptr, 0, packet, 4, &returned));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(packet[1], 0x22);
    EXPECT_EQ(packet[3], 0x77);

    // A frame cut after 100 bytes: the rest of the buffer stays as it was.
    uint8_t start[4] = {};
    ASSERT_TRUE(sim().ioctl(h, kStartCode, start, 4, nullptr, 0, &returned));
    sim().makeFrameReady();
    std::vector<uint16_t> frame(38400, 0xBEEF);
    ASSERT_TRUE(sim().ioctl(h, kFrameCode, nullptr, 0, frame.data(), 76800, &returned));
    EXPECT_EQ(returned, 100u);
    EXPECT_NE(frame[49], 0xBEEF);
    EXPECT_EQ(frame[50], 0xBEEF);
    sim().close(h);
}

TEST_F(ReleasesTest, StillFrameSourceRepeatsFrameZeroOfItsScene)
{
    for (qsim::FrameKind kind : {qsim::FrameKind::H, qsim::FrameKind::KN}) {
        const size_t words = qsim::frameWords(kind);
        std::vector<uint16_t> want(words), got(words, 0);
        qsim::renderFrame(qsim::Scene::Room, kind, 0, want.data());
        const qsim::FrameSource source = qsim::stillFrameSource(qsim::Scene::Room);
        for (uint64_t index : {0u, 7u}) {
            source(kind, index, got.data(), words);
            EXPECT_EQ(got, want);
        }
    }
}

} // namespace
} // namespace simtest
