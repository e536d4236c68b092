// Remote handles of the handle API on a sensor published through the network
// library in this process: the images decoded from the words that were sent,
// settings refused, the state's answers, the publisher's leaving, a close
// that cuts a wait short, and the opens that must fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/qnet.h"
#include "quorvan.h"

namespace {

// Drives the public handle API against a sensor that the same process publishes through qnet. A
// test calls Publish, opens a remote handle by serial, and where it needs images passes words from
// LocalFrame to Send, then compares what the handle returns with a direct decode of those words.
// Publisher and handle meet because both take their domain from the environment variable set once
// for the suite. The publisher and its topics are kept in the fixture, and each test closes its
// own handles.
constexpr int kKnWidth = 160, kKnHeight = 240; // the sensor's K+N read, in words

class RemoteHandle : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the suite, so the variable is in place before
    // a publisher or a remote handle is opened.
    static void SetUpTestSuite()
    {
        // The library's domain is ROS_DOMAIN_ID's; one of this process alone.
        static std::string domain = std::to_string(100 + getpid() % 60);
        setenv("ROS_DOMAIN_ID", domain.c_str(), 1);
    }

    void Publish(const char *serial)
    {
        qnet_options o{};
        // A domain of -1 leaves the choice to ROS_DOMAIN_ID, the same source the remote opens
        // below rely on when they pass no options.
        o.domain = -1;
        o.reliable = 1;
        ASSERT_EQ(qnet_publisher_open(&o, &publisher_), QNET_OK) << qnet_last_error();
        qnet_state s{};
        std::snprintf(s.serial, sizeof s.serial, "%s", serial);
        std::snprintf(s.host, sizeof s.host, "rig-a");
        s.kind = QNET_KIND_KN;
        s.sleep_mode = QUORVAN_SLEEP_AWAKE;
        s.speed_mode = 30;
        s.frequency_mode = -9; // that query failed on the publisher's machine: QUORVAN_ERROR_NO_ANSWER
        s.register_count = 1;
        s.registers[0].target = 0x51;
        s.registers[0].address = 0x10;
        s.registers[0].value = 0x77;
        ASSERT_EQ(qnet_publisher_add(publisher_, &s, nullptr, &topics_), QNET_OK) << qnet_last_error();
    }

    // Runs after a failed ASSERT as well. A test that closes the publisher itself must set
    // publisher_ to nullptr, or the same publisher would be closed twice.
    void TearDown() override { qnet_publisher_close(publisher_); }

    // Waits until the remote handle's reader is matched, then sends one frame.
    void Send(uint64_t sequence, const std::vector<uint16_t> &words)
    {
        for (int i = 0; i < 500 && qnet_publisher_matched(topics_) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        qnet_frame f{};
        f.sequence = sequence;
        f.kind = QNET_KIND_KN;
        f.width = kKnWidth;
        f.height = kKnHeight;
        ASSERT_EQ(qnet_publish(topics_, &f, words.data(), uint32_t(words.size() * 2), nullptr), QNET_OK);
    }

    qnet_publisher *publisher_ = nullptr;
    qnet_sensor_topics *topics_ = nullptr;
};

// A frame of the simulated sensor, read raw from a local handle, as the
// publisher's machine would read it.
std::vector<uint16_t> LocalFrame()
{
    std::vector<uint16_t> words(size_t(kKnWidth) * kKnHeight);
    quorvan_sensor *local = nullptr;
    EXPECT_EQ(quorvan_open_index(0, &local), QUORVAN_OK);
    uint32_t count = 0;
    // The local read does not wait for a frame, so it is tried up to 400 times, 1 ms apart. A
    // complete read is 38400 words, 76800 bytes.
    for (int i = 0; i < 400; ++i) {
        if (quorvan_read_raw(local, kKnWidth, kKnHeight, words.data(), uint32_t(words.size() * 2), &count) ==
            QUORVAN_OK)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count, words.size() * 2);
    quorvan_close(local);
    return words;
}

TEST_F(RemoteHandle, ImagesAreTheDecodeOfTheWordsSent)
{
    Publish("A1B2C3");
    quorvan_sensor *s = nullptr;
    ASSERT_EQ(quorvan_open_remote("a1b2c3", nullptr, &s), QUORVAN_OK);
    EXPECT_STREQ(quorvan_serial(s), "A1B2C3");
    EXPECT_STREQ(quorvan_path(s), "dds://rig-a/quorvan/A1B2C3");

    const std::vector<uint16_t> words = LocalFrame();
    std::vector<uint16_t> k(QUORVAN_KN_SAMPLES), n(QUORVAN_KN_SAMPLES), wantK(k.size()), wantN(n.size());
    // The expected images come from decoding the same words directly, so the comparison holds
    // whatever the simulated sensor delivers.
    ASSERT_EQ(
        quorvan_decode_kn(words.data(), uint32_t(words.size() * 2), wantK.data(), wantN.data(), QUORVAN_KN_SAMPLES),
        QUORVAN_OK);
    Send(0, words);
    quorvan_frame f{};
    ASSERT_EQ(quorvan_grab_kn(s, k.data(), n.data(), QUORVAN_KN_SAMPLES, &f), QUORVAN_OK);
    EXPECT_EQ(k, wantK);
    EXPECT_EQ(n, wantN);
    EXPECT_EQ(f.sequence, 0u);

    // A raw read gives the words themselves; with none waiting it answers as the driver's read does.
    Send(1, words);
    std::vector<uint16_t> raw(words.size());
    uint32_t count = 0;
    int r = QUORVAN_ERROR_REQUEST;
    // A raw read with no frame waiting returns QUORVAN_ERROR_REQUEST at once, so the loop polls
    // for up to 2000 x 1 ms and stops at any other result.
    for (int i = 0; i < 2000 && r == QUORVAN_ERROR_REQUEST; ++i) {
        r = quorvan_read_raw(s, kKnWidth, kKnHeight, raw.data(), uint32_t(raw.size() * 2), &count);
        if (r == QUORVAN_ERROR_REQUEST) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(r, QUORVAN_OK);
    EXPECT_EQ(raw, words);
    EXPECT_EQ(count, words.size() * 2);
    // The successful read consumed the frame, so the next one finds none.
    EXPECT_EQ(quorvan_read_raw(s, kKnWidth, kKnHeight, raw.data(), uint32_t(raw.size() * 2), &count),
              QUORVAN_ERROR_REQUEST);
    // An H grab on a publisher of K+N frames finds no H frame.
    std::vector<uint16_t> h(QUORVAN_H_SAMPLES, 1);
    EXPECT_EQ(quorvan_grab_h(s, h.data(), QUORVAN_H_SAMPLES, nullptr), QUORVAN_ERROR_TIMEOUT);
    // The buffer was filled with 1, so the zero shows that a grab which times out still clears the
    // caller's image.
    EXPECT_EQ(h[0], 0);

    // The 9s make sure that the zeros expected below were really written by the call. Sequences 0
    // and 1 follow each other, so none counts as lost.
    uint64_t received = 0, malformed = 9, lost = 9;
    ASSERT_EQ(quorvan_remote_counts(s, &received, &malformed, &lost), QUORVAN_OK);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(malformed, 0u);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

TEST_F(RemoteHandle, SettingsAreRefusedAndQueriesAnswerThePublishersState)
{
    Publish("00BEEF");
    quorvan_sensor *s = nullptr;
    // A short serial is matched as if padded with leading zeros, so BEEF finds 00BEEF.
    ASSERT_EQ(quorvan_open_remote("BEEF", nullptr, &s), QUORVAN_OK);
    // The calls run while the table is being built, in the order of its rows, and their results
    // are checked afterwards.
    struct {
        const char *call;
        int result;
    } refused[] = {
        {"quorvan_set_sleep_mode", quorvan_set_sleep_mode(s, QUORVAN_SLEEP_ASLEEP)},
        {"quorvan_set_speed_mode", quorvan_set_speed_mode(s, 30)},
        {"quorvan_set_frequency_mode", quorvan_set_frequency_mode(s, 0)},
        {"quorvan_load_defaults", quorvan_load_defaults(s)},
        {"quorvan_write_register", quorvan_write_register(s, 0x51, 0x10, 1)},
        {"quorvan_start", quorvan_start(s)},
        {"quorvan_stop", quorvan_stop(s)},
    };
    for (const auto &c : refused) EXPECT_EQ(c.result, QUORVAN_ERROR_REMOTE) << c.call;
    int mode = -1;
    EXPECT_EQ(quorvan_sleep_mode(s, &mode), QUORVAN_OK);
    EXPECT_EQ(mode, QUORVAN_SLEEP_AWAKE);
    EXPECT_EQ(quorvan_speed_mode(s, &mode), QUORVAN_OK);
    EXPECT_EQ(mode, 30);
    EXPECT_EQ(quorvan_frequency_mode(s, &mode), QUORVAN_ERROR_NO_ANSWER);
    uint8_t value = 0;
    // Registers are answered from the published list, which holds only address 0x10 of target
    // 0x51; 0x11 is not in it and is refused. The value is still 0x77 although the table above
    // tried to write 1 to it.
    EXPECT_EQ(quorvan_read_register(s, 0x51, 0x10, &value), QUORVAN_OK);
    EXPECT_EQ(value, 0x77);
    EXPECT_EQ(quorvan_read_register(s, 0x51, 0x11, &value), QUORVAN_ERROR_REMOTE);
    EXPECT_NE(std::string(quorvan_result_text(QUORVAN_ERROR_REMOTE)), "unknown result");
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

TEST_F(RemoteHandle, OpensThatFail)
{
    Publish("C0FFEE");
    quorvan_sensor *s = nullptr;
    EXPECT_EQ(quorvan_open_remote("12345G", nullptr, &s), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_open_remote("C0FFEE", nullptr, nullptr), QUORVAN_ERROR_ARGUMENT);
    EXPECT_EQ(quorvan_open_remote("C0FFEE", "bad<name>", &s), QUORVAN_ERROR_ARGUMENT);
    // The serial is well formed but belongs to no publisher. After all these failures the handle
    // must still be null.
    EXPECT_EQ(quorvan_open_remote("ABCDEF", nullptr, &s), QUORVAN_ERROR_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(quorvan_open_remote("C0FFEE", nullptr, &s), QUORVAN_OK);
    quorvan_sensor *again = nullptr;
    // One process may hold one remote handle per sensor at a time, and the serial's case makes no
    // difference to that.
    EXPECT_EQ(quorvan_open_remote("c0ffee", nullptr, &again), QUORVAN_ERROR_IN_USE);
    // A local handle has no remote counts.
    quorvan_sensor *local = nullptr;
    ASSERT_EQ(quorvan_open_index(0, &local), QUORVAN_OK);
    uint64_t received = 0;
    EXPECT_EQ(quorvan_remote_counts(local, &received, nullptr, nullptr), QUORVAN_ERROR_ARGUMENT);
    quorvan_close(local);

    quorvan_remote_info infos[4]{};
    int count = 0;
    ASSERT_EQ(quorvan_list_remote(nullptr, 1500, infos, 4, &count), QUORVAN_OK);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(infos[0].serial, "C0FFEE");
    EXPECT_STREQ(infos[0].host, "rig-a");
    EXPECT_EQ(infos[0].kind, 1);
    EXPECT_GE(infos[0].topic_count, 4);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

TEST_F(RemoteHandle, CloseCutsAWaitShortAndAPublisherGoneIsUnplugged)
{
    Publish("0A0B0C");
    quorvan_sensor *s = nullptr;
    ASSERT_EQ(quorvan_open_remote("0A0B0C", nullptr, &s), QUORVAN_OK);
    for (int i = 0; i < 500 && qnet_publisher_matched(topics_) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    qnet_publisher_close(publisher_);
    publisher_ = nullptr;
    std::vector<uint16_t> k(QUORVAN_KN_SAMPLES);
    // The publisher's departure may take a while to be noticed, and grabs made before then time
    // out. The loop allows 50 of them and ends at the first different result.
    int r = QUORVAN_ERROR_TIMEOUT;
    for (int i = 0; i < 50 && r == QUORVAN_ERROR_TIMEOUT; ++i)
        r = quorvan_grab_kn(s, k.data(), nullptr, QUORVAN_KN_SAMPLES, nullptr);
    EXPECT_EQ(r, QUORVAN_ERROR_UNPLUGGED);
    int unplugged = 0;
    EXPECT_EQ(quorvan_unplug_state(s, &unplugged, nullptr, nullptr), QUORVAN_OK);
    EXPECT_EQ(unplugged, 1);

    // The thread keeps grabbing through every other result, unplugged included, and leaves only on
    // QUORVAN_ERROR_CLOSED. If the close did not deliver that result, the join below would never
    // return.
    std::thread grabber([&] {
        for (;;) {
            const int g = quorvan_grab_kn(s, k.data(), nullptr, QUORVAN_KN_SAMPLES, nullptr);
            if (g == QUORVAN_ERROR_CLOSED) return;
        }
    });
    // Gives the thread time to be inside its loop when the handle is closed under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
    grabber.join();
}

TEST_F(RemoteHandle, CallsFromSeveralThreadsWhileFramesArrive)
{
    Publish("0D0E0F");
    quorvan_sensor *s = nullptr;
    ASSERT_EQ(quorvan_open_remote("0D0E0F", nullptr, &s), QUORVAN_OK);
    const std::vector<uint16_t> words = LocalFrame();
    // The one flag that ends all three threads; each looks at it between calls.
    std::atomic<bool> done{false};
    std::atomic<int> grabbed{0};
    std::thread publisher([&] {
        for (uint64_t i = 0; !done.load(); ++i) {
            Send(i, words);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread grabber([&] {
        std::vector<uint16_t> k(QUORVAN_KN_SAMPLES), n(QUORVAN_KN_SAMPLES);
        while (!done.load())
            if (quorvan_grab_kn(s, k.data(), n.data(), QUORVAN_KN_SAMPLES, nullptr) == QUORVAN_OK) ++grabbed;
    });
    // The answers are ignored here. These queries are made only to overlap with the grabs and the
    // arriving frames on the same handle.
    std::thread asker([&] {
        while (!done.load()) {
            uint64_t received = 0;
            int unplugged = 0, mode = 0;
            uint8_t value = 0;
            quorvan_remote_counts(s, &received, nullptr, nullptr);
            quorvan_unplug_state(s, &unplugged, nullptr, nullptr);
            quorvan_speed_mode(s, &mode);
            quorvan_read_register(s, 0x51, 0x10, &value);
        }
    });
    // Ends as soon as 20 grabs have succeeded, or after about 5 s, so a stalled stream fails the
    // check below instead of hanging.
    for (int i = 0; i < 500 && grabbed.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done.store(true);
    // All threads are joined before the handle is closed, and the publishing thread before
    // TearDown closes the publisher it sends through.
    grabber.join();
    asker.join();
    publisher.join();
    EXPECT_GE(grabbed.load(), 20);
    EXPECT_EQ(quorvan_close(s), QUORVAN_OK);
}

} // namespace
