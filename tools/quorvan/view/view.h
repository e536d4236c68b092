// The view command: the sensor live in the browser.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tools/quorvan/common/device.h"
#include "tools/quorvan/view/view_grabber.h"

namespace quorvan {

struct ViewOptions {
    uint16_t port = 8765; // 0 picks a free port
    std::string bind;     // empty: 127.0.0.1 only
    bool open = false;    // start the user's browser on the page
    view::Images images = view::Images::Both;
    // Where the page's snapshots and recordings go; made when first used.
    std::string snapshots = "snapshots";
    std::string recordings = "recordings";
    // Several sensors (--sensor more than once, or all): each its own panel
    // on the page. Empty: the one sensor the process drives.
    std::vector<SensorEntry> several;
};

// Opens the sensor, serves the page until Ctrl-C (SIGINT, SIGTERM), then
// stops the stream and closes the sensor. Returns the exit status.
int RunView(const ViewOptions &options, std::ostream &out, std::ostream &err);

} // namespace quorvan
