// The network library (quorvan_net), loaded when a program first asks for a
// sensor on the network: programs on local sensors never load it, nor the
// DDS library it brings. It is looked for beside this library only.
#pragma once

#include "net/qnet.h"

struct CNetLibrary {
    const char *(QNET_CALL *last_error)();
    int(QNET_CALL *discover)(const qnet_options *, uint32_t, qnet_remote *, int, int *);
    int(QNET_CALL *subscribe)(const qnet_options *, const char *, uint32_t, qnet_subscription **, qnet_state *);
    int(QNET_CALL *take)(qnet_subscription *, uint32_t, qnet_frame *, void *, uint32_t);
    void(QNET_CALL *interrupt)(qnet_subscription *);
    void(QNET_CALL *counts)(qnet_subscription *, qnet_counts *);
    int(QNET_CALL *matched)(qnet_subscription *);
    int(QNET_CALL *unplugged)(qnet_subscription *);
    void(QNET_CALL *unsubscribe)(qnet_subscription *);
};

// The library's functions, or nullptr when it cannot be loaded (its file is
// missing, or a function in it). Loaded once; never unloaded.
const CNetLibrary *NetLibrary();
