// With several sensors present, the exports drive the first interface of
// the set, whichever sensor that is, and no request reaches another sensor.
// Run on Linux and, through the Wine adapter, against the shipping DLL.
#include <cstdint>
#include <vector>

#include "sensor_fixture.h"

namespace {

class FirstInterfaceTest : public SensorTest {
protected:
    void SetUp() override
    {
        SensorTest::SetUp();
        ASSERT_TRUE(sim().setSensors(qsim::defaultSensors(3)));
    }
};

TEST_F(FirstInterfaceTest, ExportsOpenTheFirstSensorOfTheSetOnly)
{
    ASSERT_EQ(InitImageDriver(), QV_DRIVER_READY);
    EXPECT_STREQ(Serialnum(), "1A2B3C");
    std::vector<uint16_t> k(QV_KN_SAMPLES), n(QV_KN_SAMPLES);
    sim().advance(100);
    EXPECT_EQ(GetImageKN(k.data(), n.data()), QV_IMAGE_OK);
    EXPECT_EQ(sim().sensor(0).framesRead(), 1u);
    EXPECT_EQ(sim().sensor(1).requestCount(), 0u) << "no request reaches the second sensor";
    EXPECT_EQ(sim().sensor(2).requestCount(), 0u);
    EXPECT_EQ(sim().openHandlesOf(0), 1);
    FreeImageDriver();

    // The first sensor unplugged, the first interface of the set is the
    // second sensor's: the exports drive that one.
    sim().sensor(0).attach(false);
    ASSERT_EQ(InitImageDriver(), QV_DRIVER_READY);
    EXPECT_STREQ(Serialnum(), "2B3C4D");
    EXPECT_EQ(sim().openHandlesOf(1), 1);
    EXPECT_TRUE(sim().sensor(1).streaming());
    EXPECT_FALSE(sim().sensor(2).streaming());
    FreeImageDriver();
    EXPECT_FALSE(sim().sensor(1).streaming());
}

} // namespace
