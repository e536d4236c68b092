// The network library's publishing calls, loaded when `publish` first needs
// them (on Windows quorvan_net.dll beside quorvan.exe, which brings the DDS
// DLL beside it): every other command runs without either.
#pragma once

#include <string>

#include "net/qnet.h"

namespace quorvan {

struct NetPublishing {
    const char *(QNET_CALL *lastError)(void);
    int(QNET_CALL *open)(const qnet_options *, qnet_publisher **);
    int(QNET_CALL *add)(qnet_publisher *, const qnet_state *, const qnet_camera *, qnet_sensor_topics **);
    int(QNET_CALL *publish)(qnet_sensor_topics *, const qnet_frame *, const void *, uint32_t, const qnet_images *);
    int(QNET_CALL *matched)(qnet_sensor_topics *);
    void(QNET_CALL *close)(qnet_publisher *);
};

// The calls, or throws std::runtime_error naming the library it looked for.
const NetPublishing &LoadNetPublishing();

} // namespace quorvan
