// A sensor on another machine, as a handle of the handle API: its frames come
// from the network library, its state from what its publisher read when it
// began. Nothing is ever sent to it: settings are refused.
#pragma once

#include <cstdint>

#include "quorvan.h"
#include "usb_dll/api/net_library.h"

struct CRemote {
    const CNetLibrary *m_pNet = nullptr;
    qnet_subscription *m_pSubscription = nullptr;
    qnet_state m_state{};
    // Frames of the other kind than a call asked for, skipped.
    uint64_t m_nOtherKind = 0;
};

// Opens the subscription of the sensor with that serial on the network the
// text names: QUORVAN_OK, QUORVAN_ERROR_NOT_FOUND (no such sensor in time),
// QUORVAN_ERROR_ARGUMENT or QUORVAN_ERROR_NETWORK.
int RemoteOpen(const char *serial, const char *network, CRemote *remote);
void RemoteClose(CRemote *remote);
// Cuts a wait of another thread short: the handle is closing.
void RemoteInterrupt(CRemote *remote);

// The next frame of width x height words, waiting up to timeoutMs; frames of
// another shape are skipped. frame holds bytes, room for the largest frame.
// QUORVAN_OK with *count bytes delivered (zero beyond them),
// QUORVAN_ERROR_TIMEOUT, QUORVAN_ERROR_UNPLUGGED when no publisher of the
// sensor is left, QUORVAN_ERROR_CLOSED.
int RemoteTake(CRemote *remote, uint32_t timeoutMs, int32_t width, int32_t height, uint16_t *frame, uint32_t bytes,
               uint32_t *count);

// A register as the publisher read it at its start; QUORVAN_ERROR_REMOTE
// for one it did not read.
int RemoteRegister(const CRemote *remote, uint8_t target, uint16_t reg, uint8_t *value);
// A mode as the publisher read it at its start (the query's result when it failed there).
int RemoteMode(int mode, int *out);
// Away: no publisher of its frames is left, or its publisher says it is unplugged.
bool RemoteGone(CRemote *remote);

// quorvan_list_remote's look.
int RemoteList(const char *network, uint32_t waitMs, quorvan_remote_info *infos, int capacity, int *count);
