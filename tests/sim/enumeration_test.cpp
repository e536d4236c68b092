// Finding and opening the device: the SetupAPI sets, the interface and detail
// records, the open name, and the accounting of what a client left behind.
#include "sim_fixture.h"

namespace simtest {
namespace {

// Walks the route a client takes to the device: query a set for the interface class, take the
// record at index 0, ask for the size of the detail record, fetch the path into a heap block of
// that size, and open the path with the open name appended. The tests break single steps of that
// route and expect a refusal, or look at what is left afterwards. The simulator ties set, record
// and block together, so the order of the calls matters. Live sets, handles and blocks are counted
// in accounting().
class EnumerationTest : public SimTest {};

TEST_F(EnumerationTest, PresentDeviceEnumeratesItsPathOnce)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    ASSERT_NE(set, nullptr);
    InterfaceRecord rec;
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
    // The class GUID follows the 4-byte cbSize at the start of the record.
    EXPECT_EQ(std::memcmp(rec.bytes + 4, &kSensorInterfaceClass, 16), 0) << "the record names the class";
    InterfaceRecord second;
    EXPECT_FALSE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 1, second.bytes)) << "one interface only";

    const std::string path = sim().devicePath();
    uint32_t required = 0;
    // The size query returns false even though it works: with no buffer and size 0, the answer is
    // in `required`.
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr));
    // The size is the 4-byte cbSize, the path and its terminating zero.
    EXPECT_EQ(required, 4 + path.size() + 1);

    DetailBlock detail(required);
    uint32_t again = 0;
    ASSERT_TRUE(sim().interfaceDetail(set, rec.bytes, detail.data(), required, &again, nullptr));
    EXPECT_EQ(again, required);
    // The path starts right behind cbSize, at byte 4, with no padding in between.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(detail.data() + 4)), path);
    EXPECT_EQ(path, qsim::Machine::defaultDevicePath());

    EXPECT_TRUE(sim().destroySet(set));
    EXPECT_FALSE(sim().destroySet(set)) << "a set is destroyed once";
    EXPECT_EQ(sim().accounting().liveSets, 0);
}

TEST_F(EnumerationTest, DetailRecordIsCheckedBeforeThePathIsWritten)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    InterfaceRecord rec;
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
    // Worked out by hand instead of queried, so that the short sizes below can be derived from it.
    const uint32_t needed = static_cast<uint32_t>(4 + sim().devicePath().size() + 1);

    struct Case {
        const char *what;
        uint32_t cbSize;
        uint32_t size;
    };
    // The first two rows give a wrong cbSize with enough room, the last two a right cbSize with
    // too little room.
    const Case cases[] = {
        {"cbSize of the other bitness", kOtherDetailCbSize, needed},
        {"cbSize 0", 0, needed},
        {"buffer below the fixed part", kDetailCbSize, kDetailCbSize - 1},
        {"buffer one byte short", kDetailCbSize, needed - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The block has 8 bytes to spare, so the size passed in the call, not the real memory, is
        // what falls short.
        DetailBlock detail(needed + 8, c.cbSize);
        EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, detail.data(), c.size, nullptr, nullptr));
        // Byte 4 is where the path would begin; the block's fill value must still be there.
        EXPECT_EQ(detail[4], 0xEE) << "nothing written";
    }
    uint32_t required = 0;
    // Only a null buffer with size 0 is a size query. Here the size is 8, so the call fails and
    // `required` stays 0.
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 8, &required, nullptr))
        << "a size without a buffer is refused";
    EXPECT_EQ(required, 0u);

    InterfaceRecord forged = rec;
    // cbSize takes 4 bytes, the GUID 16 and the flags 4, which puts Reserved at byte 24. One
    // flipped bit is enough to make the record foreign to its set.
    forged.bytes[24] ^= 1; // Reserved ties the record to its set
    DetailBlock detail(needed);
    EXPECT_FALSE(sim().interfaceDetail(set, forged.bytes, detail.data(), needed, nullptr, nullptr));
    sim().destroySet(set);
}

// SetupAPI refuses an interface record sized for the other bitness, both when
// filling it and when it comes back for the detail query.
TEST_F(EnumerationTest, InterfaceRecordOfAnotherSizeIsRefused)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    // Tries the other bitness's size, no size at all, and a size 4 bytes too large; a bigger
    // record is no more welcome than a smaller one.
    for (const uint32_t cbSize : {kOtherInterfaceRecordBytes, 0u, kInterfaceRecordBytes + 4}) {
        SCOPED_TRACE(cbSize);
        InterfaceRecord rec(cbSize);
        EXPECT_FALSE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
        // Byte 4 would receive the first byte of the class GUID, so a zero shows that the record
        // was left alone.
        EXPECT_EQ(rec.bytes[4], 0) << "nothing written";
    }
    InterfaceRecord rec;
    // A record filled properly and then given another cbSize differs from a good one in that field
    // alone, so the refusal below can only come from the size.
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
    const uint32_t other = kOtherInterfaceRecordBytes;
    std::memcpy(rec.bytes, &other, 4);
    uint32_t required = 0;
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr));
    EXPECT_EQ(required, 0u) << "no size reported for a foreign record";
    sim().destroySet(set);
}

TEST_F(EnumerationTest, NoInterfaceWithoutPresentDeviceOrMatchingQuery)
{
    const qdriver::InterfaceClass other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    struct Case {
        const char *what;
        bool attached;
        const qdriver::InterfaceClass *guid;
        uint32_t flags;
    };
    // Each row spoils one condition: the device's presence, the class asked for, or the flag that
    // asks for interfaces.
    const Case cases[] = {
        {"device absent", false, &kSensorInterfaceClass, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
        {"other class", true, &other, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE},
        {"without DIGCF_DEVICEINTERFACE", true, &kSensorInterfaceClass, DIGCF_PRESENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set anew for each row, because the first one unplugs the device and the later ones need
        // it back.
        sim().attach(c.attached);
        void *set = sim().classDevs(c.guid, c.flags);
        ASSERT_NE(set, nullptr) << "the query itself succeeds with an empty set";
        InterfaceRecord rec;
        // The enumeration asks for the sensor's class in each row, even where the set was queried
        // for another one.
        EXPECT_FALSE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
        EXPECT_TRUE(sim().destroySet(set));
    }
    EXPECT_EQ(sim().accounting().liveSets, 0);
    // One query per row: those that find nothing are counted too.
    EXPECT_EQ(sim().accounting().classQueries, 3u);
}

TEST_F(EnumerationTest, OnlyTheDevicesOwnQueryFindsIt)
{
    const char busName[] = "USB";
    int window = 0;
    struct Case {
        const char *what;
        uint32_t flags;
        const char *enumerator;
        const void *window;
        bool filter; // a device filter in the enumeration
        bool found;
    };
    // The first row is the query that works; each later row changes one thing in it, so a failure
    // names its cause.
    const Case cases[] = {
        {"the query of the contract", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, false, true},
        {"without DIGCF_PRESENT", DIGCF_DEVICEINTERFACE, nullptr, nullptr, false, false},
        {"with DIGCF_ALLCLASSES", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE | 0x04, nullptr, nullptr, false, false},
        {"with DIGCF_PROFILE", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE | 0x08, nullptr, nullptr, false, false},
        {"with an enumerator", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, busName, nullptr, false, false},
        {"with a window", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, &window, false, false},
        {"with a device filter", DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, true, false},
    };
    // Only passed in the filter row. The filter belongs to the enumeration call, so that row's set
    // is queried just as in the first one.
    uint8_t devInfo[28] = {28};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *set = sim().classDevs(&kSensorInterfaceClass, c.flags, c.enumerator, c.window);
        // A query the device does not answer still yields a set, which has to be destroyed like a
        // full one.
        ASSERT_NE(set, nullptr);
        InterfaceRecord rec;
        EXPECT_EQ(sim().enumInterface(set, c.filter ? devInfo : nullptr, &kSensorInterfaceClass, 0, rec.bytes),
                  c.found);
        EXPECT_TRUE(sim().destroySet(set));
    }
}

TEST_F(EnumerationTest, DetailRecordMustBeTheBlockOfTheReportedSize)
{
    void *set = sim().classDevs(&kSensorInterfaceClass, presentFlags());
    InterfaceRecord rec;
    ASSERT_TRUE(sim().enumInterface(set, nullptr, &kSensorInterfaceClass, 0, rec.bytes));
    const uint32_t needed = static_cast<uint32_t>(4 + sim().devicePath().size() + 1);
    {
        // The size and cbSize are right here; what is missing is the size query that must come
        // before the fetch.
        DetailBlock early(needed);
        EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, early.data(), needed, nullptr, nullptr))
            << "no size was reported yet";
    }
    uint32_t required = 0;
    // From here on the set has reported a size, so the refusals below are about the block itself.
    ASSERT_FALSE(sim().interfaceDetail(set, rec.bytes, nullptr, 0, &required, nullptr));
    ASSERT_EQ(required, needed);

    // Has the right length, but its memory comes from the C++ heap and not from the simulator's
    // allocator.
    std::vector<uint8_t> stack(needed, 0);
    const uint32_t cb = 5;
    std::memcpy(stack.data(), &cb, 4);
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, stack.data(), needed, nullptr, nullptr)) << "not a heap block";
    DetailBlock larger(needed + 1);
    // One byte too many is refused when the true size is passed, and again below when the reported
    // size is passed for the larger block. Block, argument and reported size must all agree.
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, larger.data(), needed + 1, nullptr, nullptr))
        << "a block larger than reported";
    EXPECT_FALSE(sim().interfaceDetail(set, rec.bytes, larger.data(), needed, nullptr, nullptr))
        << "a size other than the block's";
    DetailBlock exact(needed);
    // Succeeds after three refused fetches, so a refusal does not use up the reported size.
    EXPECT_TRUE(sim().interfaceDetail(set, rec.bytes, exact.data(), needed, nullptr, nullptr));
    sim().destroySet(set);
}

TEST_F(EnumerationTest, DeviceOpensOnlyAsItsDriverExpects)
{
    // The device is opened by its interface path, a backslash and the open name.
    const std::string path = sim().devicePath() + "\\" + kOpenName;
    const uint32_t rw = GENERIC_READ | GENERIC_WRITE;
    const uint32_t shared = FILE_SHARE_READ | FILE_SHARE_WRITE;
    int other = 0;
    struct Case {
        const char *what;
        uint32_t access, share, disposition, flags;
        const void *security, *templateFile;
        bool opens;
    };
    // The first row opens; each other row changes one argument of it, so the simulator has to
    // check each argument separately.
    const Case cases[] = {
        {"the open of the contract", rw, shared, OPEN_EXISTING, 0, nullptr, nullptr, true},
        {"read access only", GENERIC_READ, shared, OPEN_EXISTING, 0, nullptr, nullptr, false},
        {"no access", 0, shared, OPEN_EXISTING, 0, nullptr, nullptr, false},
        {"exclusive", rw, 0, OPEN_EXISTING, 0, nullptr, nullptr, false},
        {"shared for reading only", rw, FILE_SHARE_READ, OPEN_EXISTING, 0, nullptr, nullptr, false},
        {"OPEN_ALWAYS", rw, shared, 4, 0, nullptr, nullptr, false},
        {"overlapped", rw, shared, OPEN_EXISTING, 0x40000000u, nullptr, nullptr, false},
        {"normal attributes", rw, shared, OPEN_EXISTING, 0x80, nullptr, nullptr, false},
        {"security attributes", rw, shared, OPEN_EXISTING, 0, &other, nullptr, false},
        {"a template", rw, shared, OPEN_EXISTING, 0, nullptr, &other, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        void *h = sim().open(path.c_str(), c.access, c.share, c.disposition, c.flags, c.security, c.templateFile);
        // A refused open gives a null pointer here, where CreateFile itself returns
        // INVALID_HANDLE_VALUE.
        EXPECT_EQ(h != nullptr, c.opens);
        if (h != nullptr) {
            EXPECT_TRUE(sim().close(h));
        }
    }
}

TEST_F(EnumerationTest, CustomDevicePathIsEnumeratedAndOpened)
{
    const std::string path = "\\\\?\\usb#vid_0000&pid_0001#custom#{00000000-0000-0000-0000-000000000000}";
    sim().setDevicePath(path);
    // The new path must come back from the whole enumeration, not just from the setter.
    EXPECT_EQ(enumeratePath(), path);
    void *h = openDevice();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(sim().close(h));

    const std::string longPath(1015, 'p'); // the longest path the library's open buffer takes
    sim().setDevicePath(longPath);
    // At this length only the enumeration is checked; the open above used the short path.
    EXPECT_EQ(enumeratePath(), longPath);
}

TEST_F(EnumerationTest, OpenNeedsTheExactNameAndAnExistingDevice)
{
    const std::string good = sim().devicePath() + "\\" + kOpenName;
    struct Case {
        const char *what;
        std::string path;
        uint32_t disposition;
    };
    // The first three rows get the name wrong by leaving it out, cutting it short or running past
    // it. The last has the right name but asks to create the file.
    const Case cases[] = {
        {"device path alone", sim().devicePath(), OPEN_EXISTING},
        {"other name", sim().devicePath() + "\\usbtes", OPEN_EXISTING},
        {"trailing byte", good + "x", OPEN_EXISTING},
        {"creates a file", good, 2 /* CREATE_ALWAYS */},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim().open(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             c.disposition, 0),
                  nullptr);
    }
    // A null name is refused without a crash and still counts as an attempt below.
    EXPECT_EQ(sim().open(nullptr, 0, 0, OPEN_EXISTING, 0), nullptr);
    sim().attach(false);
    EXPECT_EQ(openDevice(), nullptr);
    sim().attach(true);
    // This handle stays open on purpose, as the one the accounting must show.
    EXPECT_NE(openDevice(), nullptr);
    EXPECT_EQ(sim().accounting().openHandles, 1);
    // Attempts are counted, not successes: four rows, the null name, the absent device and the
    // last open make 7.
    EXPECT_EQ(sim().accounting().opens, 7u);
}

TEST_F(EnumerationTest, HandlesAreDistinctAndClosedOnce)
{
    void *a = openDevice();
    void *b = openDevice();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Two handles may be open at once, and each needs a value of its own for the closes below to
    // tell them apart.
    EXPECT_NE(a, b);
    EXPECT_EQ(sim().accounting().openHandles, 2);
    EXPECT_TRUE(sim().close(a));
    // A handle that is already closed and a null one are both refused, and the count of open
    // handles stays at 1.
    EXPECT_FALSE(sim().close(a));
    EXPECT_FALSE(sim().close(nullptr));
    EXPECT_EQ(sim().accounting().openHandles, 1);
    EXPECT_TRUE(stream(b, true)) << "the other handle still works";
    EXPECT_FALSE(stream(a, false)) << "a closed handle answers nothing";
}

TEST_F(EnumerationTest, UnpluggedDeviceKillsOpenHandles)
{
    void *h = openDevice();
    ASSERT_TRUE(stream(h, true));
    sim().attach(false);
    EXPECT_FALSE(stream(h, false));
    // readRegister gives -1 when the request fails, which no register byte can equal.
    EXPECT_EQ(readRegister(h, kTargetRead, reg::kSleep), -1);
    // Unplugging stops the requests but leaves the handle to its owner, so a client can still
    // clean up after a lost device.
    EXPECT_TRUE(sim().close(h)) << "the handle can still be closed";
}

TEST_F(EnumerationTest, ResetDropsSetsAndHandlesButKeepsHeapBlocks)
{
    // The set is dropped without being destroyed, so that the reset has a leftover to clear.
    sim().classDevs(&kSensorInterfaceClass, presentFlags());
    void *h = openDevice();
    void *zeroed = sim().alloc(0x40 /* LMEM_ZEROINIT */, 16);
    void *raw = sim().alloc(0, 16);
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(static_cast<uint8_t *>(zeroed)[15], 0);
    // A client that forgets to clear its memory would pass by luck if this block were zero.
    EXPECT_NE(static_cast<uint8_t *>(raw)[15], 0) << "uninitialised memory is not handed out as zeros";

    qsim::Accounting a = sim().accounting();
    EXPECT_EQ(a.liveSets, 1);
    EXPECT_EQ(a.openHandles, 1);
    EXPECT_EQ(a.liveBlocks, 2);
    EXPECT_EQ(a.allocations, 2u);

    sim().reset(qsim::ClockMode::Virtual);
    // accounting() was copied into `a`, so it has to be read again to see the effect of the reset.
    a = sim().accounting();
    EXPECT_EQ(a.liveSets, 0);
    EXPECT_EQ(a.openHandles, 0);
    EXPECT_EQ(a.liveBlocks, 2) << "blocks outlive a reset";
    // A handle from before the reset is unknown afterwards, so closing it fails.
    EXPECT_FALSE(sim().close(h));

    // As with LocalFree, null means success and the block's own address means failure.
    EXPECT_EQ(sim().free(zeroed), nullptr);
    EXPECT_EQ(sim().free(zeroed), zeroed) << "a second free fails and returns the block";
    int local = 0;
    EXPECT_EQ(sim().free(&local), &local) << "not a block of this heap";
    EXPECT_EQ(sim().free(nullptr), nullptr);
    // A block allocated before the reset can still be freed after it, which brings the live count
    // to 0.
    EXPECT_EQ(sim().free(raw), nullptr);
    EXPECT_EQ(sim().accounting().liveBlocks, 0);
}

} // namespace
} // namespace simtest
