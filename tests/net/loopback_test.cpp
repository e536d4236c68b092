// A publisher and subscriptions in one process, through DDS on loopback: the
// frame's words and record arrive as sent, the state reaches a late joiner,
// discovery lists the sensor with its topics, and a close cuts a wait short.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/qnet.h"

namespace {

// A domain of this test process alone, so that tests running beside it on the
// same machine do not see its sensors.
qnet_options Options()
{
    qnet_options o{};
    // The remainder keeps the id between 100 and 159: process 12345 gets 145, since 12345 % 60 is
    // 45.
    o.domain = int32_t(100 + getpid() % 60);
    o.reliable = 1;
    return o;
}

qnet_state State(const char *serial)
{
    qnet_state s{};
    std::snprintf(s.serial, sizeof s.serial, "%s", serial);
    std::snprintf(s.host, sizeof s.host, "bench-host");
    std::snprintf(s.library_version, sizeof s.library_version, "1.0.14");
    s.kind = QNET_KIND_KN;
    s.speed_mode = 30;
    s.register_count = 1;
    s.registers[0].target = 0x51;
    s.registers[0].address = 0x2a;
    s.registers[0].value = 0x23;
    return s;
}

// Keeps one sensor published for the length of a test. The publisher has to be open before the
// sensor is added, and closing it in the destructor also covers a test that a failed ASSERT leaves
// early. The constructor uses EXPECT because gtest's ASSERT macros contain a return that a
// constructor cannot compile.
struct Published {
    qnet_publisher *publisher = nullptr;
    qnet_sensor_topics *topics = nullptr;
    explicit Published(const char *serial)
    {
        qnet_options o = Options();
        EXPECT_EQ(qnet_publisher_open(&o, &publisher), QNET_OK) << qnet_last_error();
        qnet_state s = State(serial);
        EXPECT_EQ(qnet_publisher_add(publisher, &s, nullptr, &topics), QNET_OK) << qnet_last_error();
    }
    ~Published() { qnet_publisher_close(publisher); }
};

TEST(NetLoopback, FrameAndStateArriveAsSent)
{
    Published pub("a1b2c3");
    qnet_options o = Options();
    qnet_subscription *sub = nullptr;
    qnet_state state{};
    // The sensor was published in lower case and is asked for in upper case; the state comes back
    // with the upper-case form.
    ASSERT_EQ(qnet_subscribe(&o, "A1B2C3", 5000, &sub, &state), QNET_OK) << qnet_last_error();
    EXPECT_STREQ(state.serial, "A1B2C3");
    EXPECT_STREQ(state.host, "bench-host");
    EXPECT_EQ(state.speed_mode, 30);
    ASSERT_EQ(state.register_count, 1);
    EXPECT_EQ(state.registers[0].address, 0x2a);
    EXPECT_EQ(state.registers[0].value, 0x23);
    // The subscription's success shows only the reader's side of discovery, so the writer's side
    // is awaited too, for up to 500 x 10 ms, before the first frame goes out.
    for (int i = 0; i < 500 && qnet_publisher_matched(pub.topics) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::vector<uint16_t> words(160 * 240);
    // The cast wraps at 65536, so the pattern uses the full 16 bits: word 9363 is 65541 and is
    // stored as 5.
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i * 7);
    // Sequence 2 is left out on purpose, to give the subscription a gap to count.
    for (uint64_t seq : {0u, 1u, 3u}) {
        qnet_frame f{};
        f.sequence = seq;
        f.arrival_ns = int64_t(seq) * 33000000;
        f.kind = QNET_KIND_KN;
        f.width = 160;
        f.height = 240;
        // The third frame is a short delivery: the rest of the buffer reads zero.
        const uint32_t bytes = seq == 3 ? 1000 : uint32_t(words.size() * 2);
        ASSERT_EQ(qnet_publish(pub.topics, &f, words.data(), bytes, nullptr), QNET_OK) << qnet_last_error();
    }
    std::vector<uint16_t> got(160 * 240, 0xffff);
    for (uint64_t seq : {0u, 1u, 3u}) {
        qnet_frame f{};
        ASSERT_EQ(qnet_take(sub, 5000, &f, got.data(), uint32_t(got.size() * 2)), QNET_OK) << qnet_last_error();
        EXPECT_EQ(f.sequence, seq);
        EXPECT_EQ(f.arrival_ns, int64_t(seq) * 33000000);
        if (seq == 3) {
            EXPECT_EQ(f.delivered_bytes, 1000u);
            EXPECT_EQ(0, std::memcmp(got.data(), words.data(), 1000));
            // 1000 bytes are 500 words, so index 500 is the first one not delivered. The buffer
            // still holds the previous frame, where this word was 3500, so a zero here must have
            // been written by the take.
            EXPECT_EQ(got[500], 0);
            EXPECT_EQ(got.back(), 0);
        } else {
            EXPECT_EQ(got, words);
        }
    }
    qnet_counts counts{};
    qnet_subscription_counts(sub, &counts);
    EXPECT_EQ(counts.received, 3u);
    EXPECT_EQ(counts.lost, 1u); // frame 2 never came
    EXPECT_EQ(counts.malformed, 0u);
    qnet_frame f{};
    // All three frames have been taken, so a short wait has to run out.
    EXPECT_EQ(qnet_take(sub, 10, &f, got.data(), uint32_t(got.size() * 2)), QNET_ERROR_TIMEOUT);
    qnet_unsubscribe(sub);
}

TEST(NetLoopback, DiscoveryListsTheSensorWithItsTopics)
{
    Published pub("00BEEF");
    qnet_options o = Options();
    qnet_remote remotes[4]{};
    int count = 0;
    ASSERT_EQ(qnet_discover(&o, 1500, remotes, 4, &count), QNET_OK) << qnet_last_error();
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(remotes[0].state.serial, "00BEEF");
    // Copying the names into strings makes std::find compare their text. They are listed without
    // the "rt" prefix that wire_publisher.cpp puts before the DDS topic names.
    std::vector<std::string> topics(remotes[0].topics, remotes[0].topics + remotes[0].topic_count);
    EXPECT_NE(std::find(topics.begin(), topics.end(), "/quorvan/00BEEF/depth/image_raw"), topics.end());
    EXPECT_NE(std::find(topics.begin(), topics.end(), "/quorvan/00BEEF/raw"), topics.end());
}

TEST(NetLoopback, NoSuchSensorAndInterruptedWaits)
{
    qnet_options o = Options();
    qnet_subscription *sub = nullptr;
    qnet_state state{};
    // Nothing is published yet, so a well-formed serial ends as not found, while the G in the next
    // one is no hex digit and makes it a bad argument. Neither failure may set the subscription
    // pointer.
    EXPECT_EQ(qnet_subscribe(&o, "123456", 300, &sub, &state), QNET_ERROR_NOT_FOUND);
    EXPECT_EQ(qnet_subscribe(&o, "12345G", 300, &sub, &state), QNET_ERROR_ARGUMENT);
    EXPECT_EQ(sub, nullptr);

    Published pub("C0FFEE");
    ASSERT_EQ(qnet_subscribe(&o, "c0ffee", 5000, &sub, &state), QNET_OK) << qnet_last_error();
    // No frame is ever sent in this test, so only the interrupt can end the long wait below with
    // this result.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        qnet_interrupt(sub);
    });
    std::vector<uint16_t> got(160 * 240);
    qnet_frame f{};
    EXPECT_EQ(qnet_take(sub, 30000, &f, got.data(), uint32_t(got.size() * 2)), QNET_ERROR_INTERRUPTED);
    closer.join();
    // The interrupt lasts: a later take returns the same result without a second call. The join
    // comes before the unsubscribe, so the other thread cannot still be using the subscription.
    EXPECT_EQ(qnet_take(sub, 30000, &f, got.data(), uint32_t(got.size() * 2)), QNET_ERROR_INTERRUPTED);
    qnet_unsubscribe(sub);
}

} // namespace
