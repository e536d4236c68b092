// Subscribing: remote sensors found through DDS's own discovery, and the raw
// frames of one of them, checked before anything of them is used.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "net/checks.h"
#include "net/node.h"
#include "quorvan_msgs.h"

// Receives one sensor's raw frames over DDS and lists the sensors whose publications are visible.
// Subscribing reads the sensor's state first, since that decides how reliably the frames are read,
// and then builds a reader and a waitset that wakes for data or for an interrupt. The struct holds
// those entities, the counts and the last sequence number, which each take updates. Samples are on
// loan from DDS, so what is kept is copied out before the loan goes back. Unsubscribing frees the
// struct, so no other call may still be using it. Discovery needs no subscription but reads states
// by the same helper.
struct qnet_subscription {
    dds_entity_t participant = 0;
    dds_entity_t topic = 0;
    dds_entity_t reader = 0;
    dds_entity_t waitset = 0;
    dds_entity_t readable = 0;
    dds_entity_t interrupt = 0;
    bool anyTaken = false;
    uint64_t lastSequence = 0;
    qnet_counts counts{};
};

namespace {

// Pads to six upper-case digits, so that one sensor has one spelling in topic names and map keys:
// 0x1A2B gives "001A2B". Six digits and the terminator fit in the 8 bytes; ParseSerial keeps
// longer values out.
std::string SerialText(uint32_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%06X", unsigned(value));
    return text;
}

// Reads the state of one sensor, waiting up to waitMs for it (it is kept for
// late joiners, so it comes as soon as the publisher is matched).
int ReadState(dds_entity_t participant, const std::string &serial, uint32_t waitMs, qnet_state *state,
              uint64_t *malformed)
{
    const dds_entity_t topic = dds_create_topic(participant, &quorvan_msgs_msg_dds__SensorState__desc,
                                                qnet::TopicName(serial, "state").c_str(), nullptr, nullptr);
    if (topic < 0) return qnet::FailDds(topic, "DDS topic");
    dds_qos_t *qos = qnet::StateQos();
    const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
    dds_delete_qos(qos);
    if (reader < 0) {
        dds_delete(topic);
        return qnet::FailDds(reader, "DDS reader");
    }
    const dds_entity_t waitset = dds_create_waitset(participant);
    // Any sample wakes the wait, those without data included, so the loop below has to take them
    // all; one left behind would make the next wait return at once.
    const dds_entity_t readable = dds_create_readcondition(reader, DDS_ANY_STATE);
    dds_waitset_attach(waitset, readable, 0);
    int result = qnet::Fail(QNET_ERROR_NOT_FOUND, "no sensor " + serial + " on the network");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (result != QNET_OK) {
        // Worked out afresh each round, so that malformed samples cannot stretch the wait beyond
        // waitMs.
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        dds_waitset_wait(waitset, nullptr, 0, dds_duration_t(left.count()));
        // A null pointer asks DDS to lend its own memory. It is set back to null after each
        // returned loan, so that the next take borrows again.
        void *samples[1] = {nullptr};
        dds_sample_info_t info;
        // Drains the reader even after a good state, so when several are queued a later valid one
        // also goes through CheckState into the same output.
        while (dds_take(reader, samples, &info, 1, 1) == 1) {
            if (info.valid_data) {
                const std::string why =
                    qnet::CheckState(*static_cast<const quorvan_msgs_msg_dds__SensorState_ *>(samples[0]), state);
                if (why.empty()) result = QNET_OK;
                else if (malformed != nullptr) ++*malformed;
            }
            dds_return_loan(reader, samples, 1);
            samples[0] = nullptr;
        }
    }
    dds_delete(waitset);
    dds_delete(readable);
    dds_delete(reader);
    dds_delete(topic);
    return result;
}

} // namespace

extern "C" {

// wait_ms bounds only the wait for the state. On failure the caller's pointer is null and
// everything built so far has been released. On success the caller owns the subscription until
// qnet_unsubscribe.
QNET_API int QNET_CALL qnet_subscribe(const qnet_options *options, const char *serial, uint32_t wait_ms,
                                      qnet_subscription **subscription, qnet_state *state)
{
    if (subscription == nullptr || state == nullptr) return qnet::Fail(QNET_ERROR_ARGUMENT, "a null argument");
    *subscription = nullptr;
    uint32_t value = 0;
    if (!qnet::ParseSerial(serial, &value))
        return qnet::Fail(QNET_ERROR_ARGUMENT, "the serial number is not one to six hex digits");
    const std::string name = SerialText(value);
    auto *s = new (std::nothrow) qnet_subscription;
    if (s == nullptr) return qnet::Fail(QNET_ERROR_MEMORY, "out of memory");
    s->participant = qnet::AcquireParticipant(options);
    if (s->participant < 0) {
        // The error code lives in the struct, so it is copied before the delete.
        const int r = s->participant;
        delete s;
        return r;
    }
    int r = ReadState(s->participant, name, wait_ms, state, &s->counts.malformed);
    if (r == QNET_OK) {
        s->topic = dds_create_topic(s->participant, &quorvan_msgs_msg_dds__RawFrame__desc,
                                    qnet::TopicName(name, "raw").c_str(), nullptr, nullptr);
        // A reliable publisher is read reliably, so that nothing is lost on the
        // way; keep-last deep enough for a reader that polls between frames.
        dds_qos_t *qos = qnet::FramesQos(state->reliable != 0, 64);
        // A failed topic passes its negative code on as the reader, so the one check below covers
        // both calls.
        s->reader = s->topic < 0 ? s->topic : dds_create_reader(s->participant, s->topic, qos, nullptr);
        dds_delete_qos(qos);
        if (s->reader < 0) r = qnet::FailDds(s->reader, "DDS reader");
    }
    if (r == QNET_OK) {
        s->waitset = dds_create_waitset(s->participant);
        s->readable = dds_create_readcondition(s->reader, DDS_ANY_STATE);
        s->interrupt = dds_create_guardcondition(s->participant);
        // The 0 and 1 attached here are not read back: qnet_take waits without a result array and
        // looks at the guard and the reader itself.
        if (s->waitset < 0 || s->readable < 0 || s->interrupt < 0 ||
            dds_waitset_attach(s->waitset, s->readable, 0) < 0 || dds_waitset_attach(s->waitset, s->interrupt, 1) < 0)
            r = qnet::Fail(QNET_ERROR_DDS, "DDS waitset");
    }
    if (r != QNET_OK) {
        // Works on a half-built subscription, because entities that are still 0 or hold a negative
        // error code are skipped there.
        qnet_unsubscribe(s);
        return r;
    }
    *subscription = s;
    return QNET_OK;
}

// Returns at most one frame per call. The interrupt is looked at before the queue in each round,
// so it wins over frames already waiting. The queue is read before the time is checked, so a
// timeout of 0 still polls once.
QNET_API int QNET_CALL qnet_take(qnet_subscription *s, uint32_t timeout_ms, qnet_frame *frame, void *buffer,
                                 uint32_t bytes)
{
    if (s == nullptr || frame == nullptr || buffer == nullptr)
        return qnet::Fail(QNET_ERROR_ARGUMENT, "a null argument");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        bool interrupted = false;
        // Reading leaves the guard set, so once interrupted, later takes on this subscription end
        // the same way.
        dds_read_guardcondition(s->interrupt, &interrupted);
        if (interrupted) return qnet::Fail(QNET_ERROR_INTERRUPTED, "the subscription is closing");
        void *samples[1] = {nullptr};
        dds_sample_info_t info;
        while (dds_take(s->reader, samples, &info, 1, 1) == 1) {
            int result = 1; // go on
            if (info.valid_data) {
                const auto &sample = *static_cast<const quorvan_msgs_msg_dds__RawFrame_ *>(samples[0]);
                qnet_frame record{};
                const std::string why = qnet::CheckRawFrame(sample, &record);
                if (!why.empty()) {
                    ++s->counts.malformed;
                    qnet::SetLastError("a frame from the network was dropped: " + why);
                } else if (uint64_t(record.width) * record.height * 2 > bytes) {
                    // The sample has already left the reader, so calling again with a larger
                    // buffer gets a later frame, not this one.
                    result = qnet::Fail(QNET_ERROR_ARGUMENT, "the buffer is smaller than the frame");
                } else {
                    // Clears the full frame size first, 153600 bytes for 320 x 240, so that a
                    // sample with less data ends in zeros and not in what the buffer held before.
                    std::memset(buffer, 0, size_t(record.width) * record.height * 2);
                    if (sample.data._length > 0) std::memcpy(buffer, sample.data._buffer, sample.data._length);
                    // Counts the gap in the numbering: 14 after 10 adds 3, for 11, 12 and 13. The
                    // first frame has nothing to compare with and adds none. A lower number, as
                    // after a restarted count, adds none either and becomes the new base.
                    if (s->anyTaken && record.sequence > s->lastSequence + 1)
                        s->counts.lost += record.sequence - s->lastSequence - 1;
                    s->anyTaken = true;
                    s->lastSequence = record.sequence;
                    ++s->counts.received;
                    *frame = record;
                    result = QNET_OK;
                }
            }
            dds_return_loan(s->reader, samples, 1);
            samples[0] = nullptr;
            if (result != 1) return result;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return qnet::Fail(QNET_ERROR_TIMEOUT, "no frame in time");
        // The return value is not needed: after data, an interrupt or a timeout the loop checks
        // all three again.
        dds_waitset_wait(s->waitset, nullptr, 0, dds_duration_t(left.count()));
    }
}

// Meant to be called while another thread waits in qnet_take: setting the guard wakes its waitset.
// It does not wait for that call to return, which must happen before qnet_unsubscribe.
QNET_API void QNET_CALL qnet_interrupt(qnet_subscription *s)
{
    if (s != nullptr && s->interrupt > 0) dds_set_guardcondition(s->interrupt, true);
}

// The malformed count also holds state samples refused during qnet_subscribe, so it can be above
// zero before the first take.
QNET_API void QNET_CALL qnet_subscription_counts(qnet_subscription *s, qnet_counts *counts)
{
    if (s != nullptr && counts != nullptr) *counts = s->counts;
}

// Gives the number of publishers matched now, not over time. 0 also stands for a null subscription
// or a failed query.
QNET_API int QNET_CALL qnet_subscription_matched(qnet_subscription *s)
{
    if (s == nullptr) return 0;
    dds_subscription_matched_status_t status{};
    if (dds_get_subscription_matched_status(s->reader, &status) < 0) return 0;
    return int(status.current_count);
}

QNET_API void QNET_CALL qnet_unsubscribe(qnet_subscription *s)
{
    if (s == nullptr) return;
    // Users go before what they use: the waitset before its conditions, the reader before its
    // topic, and the participant is released last.
    for (dds_entity_t e : {s->waitset, s->readable, s->interrupt, s->reader, s->topic})
        if (e > 0) dds_delete(e);
    if (s->participant > 0) qnet::ReleaseParticipant(s->participant);
    delete s;
}

// Stores at most capacity sensors and sets count to the number stored, so a full array may mean
// that there are more. A null array is accepted with capacity 0.
QNET_API int QNET_CALL qnet_discover(const qnet_options *options, uint32_t wait_ms, qnet_remote *remotes, int capacity,
                                     int *count)
{
    if (count == nullptr || capacity < 0 || (remotes == nullptr && capacity > 0))
        return qnet::Fail(QNET_ERROR_ARGUMENT, "a null argument");
    *count = 0;
    const dds_entity_t participant = qnet::AcquireParticipant(options);
    if (participant < 0) return participant;
    const dds_entity_t reader = dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
    if (reader < 0) {
        qnet::ReleaseParticipant(participant);
        return qnet::FailDds(reader, "DDS discovery reader");
    }
    // Discovery runs on its own; the publications seen by the end of the wait
    // are read at once. Those that have left are not alive any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // Ordered by key, and as the keys are padded to six digits, sensors come out in rising serial
    // order.
    std::map<std::string, std::vector<std::string>> topics; // serial -> ROS names
    std::map<std::string, bool> hasState;
    for (;;) {
        void *samples[16] = {nullptr};
        dds_sample_info_t infos[16];
        // Reading marks samples as read and the mask asks for unread ones only, so each round gets
        // new ones and the loop ends when none are left.
        const int n = dds_read_mask(reader, samples, infos, 16, 16, DDS_NOT_READ_SAMPLE_STATE);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!infos[i].valid_data || infos[i].instance_state != DDS_IST_ALIVE) continue;
            const auto *e = static_cast<const dds_builtintopic_endpoint_t *>(samples[i]);
            if (e->topic_name == nullptr || e->type_name == nullptr) continue;
            const std::string name = e->topic_name;
            const std::string prefix = "rt/quorvan/";
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            // In "rt/quorvan/001A2B/state" the prefix is 11 characters long and this slash is at
            // 17, so the serial is the 6 characters between.
            const size_t slash = name.find('/', prefix.size());
            if (slash == std::string::npos) continue;
            uint32_t value = 0;
            if (!qnet::ParseSerial(name.substr(prefix.size(), slash - prefix.size()).c_str(), &value)) continue;
            const std::string serial = SerialText(value);
            // Drops the "rt" that ROS 2 puts before topic names on DDS, leaving
            // "/quorvan/001A2B/state".
            const std::string ros = name.substr(2);
            auto &list = topics[serial];
            bool known = false;
            // Several publishers on one topic show up as separate endpoints; the name is listed
            // once.
            for (const auto &t : list) known = known || t == ros;
            if (!known) list.push_back(ros);
            if (name.substr(slash + 1) == "state" &&
                std::strcmp(e->type_name, "quorvan_msgs::msg::dds_::SensorState_") == 0)
                hasState[serial] = true;
        }
        dds_return_loan(reader, samples, n);
    }
    int found = 0;
    for (auto &entry : topics) {
        // Without a state publication of the right type ReadState would only run out its second.
        if (!hasState[entry.first]) continue;
        qnet_remote remote{};
        // This wait comes on top of wait_ms, up to a second for each sensor that does not answer;
        // such a sensor is left out.
        if (ReadState(participant, entry.first, 1000, &remote.state, nullptr) != QNET_OK) continue;
        for (const auto &t : entry.second) {
            // Names that would not fit with their terminator are left out whole, not cut, as are
            // those beyond the topic limit.
            if (remote.topic_count == QNET_MAX_TOPICS || t.size() >= QNET_TOPIC_CHARS) continue;
            std::memcpy(remote.topics[remote.topic_count++], t.c_str(), t.size() + 1);
        }
        if (found < capacity) remotes[found] = remote;
        ++found;
    }
    *count = found < capacity ? found : capacity;
    dds_delete(reader);
    qnet::ReleaseParticipant(participant);
    qnet::SetLastError("");
    return QNET_OK;
}

} // extern "C"
