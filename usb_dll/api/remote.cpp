/*
 * Reaches sensors published on the network through the library object that NetLibrary returns, and
 * turns its QNET_ results into QUORVAN_ ones. Opening fills a CRemote with that library, a
 * subscription and the publisher's state. Frame waits then go through the subscription, while
 * register lookups search only the stored state and cause no traffic. Listing needs no CRemote: it
 * runs a discovery of its own and copies what it found into the caller's array.
 */
#include "usb_dll/api/remote.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// NULL or "": loopback alone; "*": the machine's network, on DDS's choice of
// interfaces; anything else names one interface or its address.
bool Options(const char *network, qnet_options *options)
{
    *options = qnet_options{};
    options->domain = -1;
    if (network == nullptr || network[0] == '\0')
        return true;
    options->network = 1;
    if (std::strcmp(network, "*") != 0)
        options->interface_name = network;
    return true;
}

int NetResult(int r)
{
    switch (r) {
    case QNET_OK:
        return QUORVAN_OK;
    case QNET_ERROR_ARGUMENT:
        return QUORVAN_ERROR_ARGUMENT;
    case QNET_ERROR_NOT_FOUND:
        return QUORVAN_ERROR_NOT_FOUND;
    case QNET_ERROR_TIMEOUT:
        return QUORVAN_ERROR_TIMEOUT;
    case QNET_ERROR_INTERRUPTED:
        return QUORVAN_ERROR_CLOSED;
    case QNET_ERROR_MEMORY:
        return QUORVAN_ERROR_SYSTEM;
    default:
        return QUORVAN_ERROR_NETWORK;
    }
}

// How long an open or a list waits to hear of a sensor on the network:
// discovery on loopback takes a few hundred milliseconds.
constexpr uint32_t kFindWaitMs = 3000;

} // namespace

int RemoteOpen(const char *serial, const char *network, CRemote *remote)
{
    // Stored before subscribing because close, interrupt and take all call through it; a non-null
    // m_pSubscription therefore implies a usable m_pNet.
    remote->m_pNet = NetLibrary();
    if (remote->m_pNet == nullptr)
        return QUORVAN_ERROR_NETWORK;
    qnet_options options;
    Options(network, &options);
    const int r = remote->m_pNet->subscribe(&options, serial, kFindWaitMs, &remote->m_pSubscription, &remote->m_state);
    return NetResult(r);
}

void RemoteClose(CRemote *remote)
{
    if (remote->m_pSubscription != nullptr)
        remote->m_pNet->unsubscribe(remote->m_pSubscription);
    // Cleared so that a second close does nothing and RemoteInterrupt and RemoteGone skip the
    // library.
    remote->m_pSubscription = nullptr;
}

void RemoteInterrupt(CRemote *remote)
{
    // The subscription stays allocated here; only RemoteClose gives it up.
    if (remote->m_pSubscription != nullptr)
        remote->m_pNet->interrupt(remote->m_pSubscription);
}

int RemoteTake(CRemote *remote, uint32_t timeoutMs, int32_t width, int32_t height, uint16_t *frame, uint32_t bytes,
               uint32_t *count)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so skipped frames use up the wait instead of restarting it: with 100 ms asked
    // and a skipped frame at 40 ms, the next take gets about 60.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        qnet_frame record{};
        const int r =
            remote->m_pNet->take(remote->m_pSubscription, left > 0 ? uint32_t(left) : 0, &record, frame, bytes);
        // Asked only after a timeout, so a frame that take still delivers is returned even when no
        // publisher is left.
        if (r == QNET_ERROR_TIMEOUT && RemoteGone(remote))
            return QUORVAN_ERROR_UNPLUGGED;
        if (r != QNET_OK)
            return NetResult(r);
        if (int32_t(record.width) == width && int32_t(record.height) == height) {
            *count = record.delivered_bytes;
            return QUORVAN_OK;
        }
        // The publisher reads the other kind: not the frame asked for, and
        // the wait goes on, as a frame wait on the sensor would.
        ++remote->m_nOtherKind;
        // left dates from before the take, so a timeout of 0 still gets one try, without waiting.
        if (left <= 0)
            return QUORVAN_ERROR_TIMEOUT;
    }
}

int RemoteRegister(const CRemote *remote, uint8_t target, uint16_t reg, uint8_t *value)
{
    // The second bound keeps the search inside the array whatever count the state carries.
    for (int i = 0; i < remote->m_state.register_count && i < QNET_MAX_REGISTERS; ++i) {
        const qnet_register &r = remote->m_state.registers[i];
        if (r.target == target && r.address == reg) {
            // A nonzero result fails the call and leaves *value untouched.
            if (r.result != 0)
                return QUORVAN_ERROR_REQUEST;
            *value = r.value;
            return QUORVAN_OK;
        }
    }
    return QUORVAN_ERROR_REMOTE;
}

int RemoteMode(int mode, int *out)
{
    if (mode < 0)
        return mode; // the query's own failure there, a QUORVAN_ERROR_ value
    *out = mode;
    return QUORVAN_OK;
}

bool RemoteGone(CRemote *remote)
{
    // Without a subscription the answer is false, not gone.
    return remote->m_pSubscription != nullptr && remote->m_pNet->matched(remote->m_pSubscription) == 0;
}

int RemoteList(const char *network, uint32_t waitMs, quorvan_remote_info *infos, int capacity, int *count)
{
    const CNetLibrary *net = NetLibrary();
    if (net == nullptr)
        return QUORVAN_ERROR_NETWORK;
    qnet_options options;
    Options(network, &options);
    qnet_remote remotes[QUORVAN_MAX_SENSORS];
    int found = 0;
    const int r = net->discover(&options, waitMs == 0 ? kFindWaitMs : waitMs, remotes, QUORVAN_MAX_SENSORS, &found);
    if (r != QNET_OK)
        return NetResult(r);
    int n = 0;
    // Sensors beyond capacity are dropped, and *count tells the entries written: 5 found with
    // capacity 2 gives 2.
    for (int i = 0; i < found && n < capacity; ++i, ++n) {
        quorvan_remote_info &info = infos[n];
        info = quorvan_remote_info{};
        std::snprintf(info.serial, sizeof info.serial, "%s", remotes[i].state.serial);
        std::snprintf(info.host, sizeof info.host, "%s", remotes[i].state.host);
        info.kind = remotes[i].state.kind;
        info.calibrated = remotes[i].state.calibrated;
        info.reliable = remotes[i].state.reliable;
        for (int t = 0; t < remotes[i].topic_count && info.topic_count < QUORVAN_REMOTE_TOPICS; ++t) {
            // An overlong topic is left out, since a shortened one would be a different name; >=
            // keeps room for the terminating zero.
            if (std::strlen(remotes[i].topics[t]) >= QUORVAN_TOPIC_CHARS)
                continue;
            std::snprintf(info.topics[info.topic_count++], QUORVAN_TOPIC_CHARS, "%s", remotes[i].topics[t]);
        }
    }
    *count = n;
    return QUORVAN_OK;
}
