// Snapshots of the frames a page shows: the viewer keeps the newest frames,
// and those a paused page holds, so that a snapshot is of the frame on the
// page, not of a newer one; a snapshot is written by the capture's own
// picture writer into a folder of its own, and kept for the page to download.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/quorvan/pictures/pictures.h"
#include "tools/quorvan/view/view_types.h"

namespace quorvan::view {

// The frames a snapshot may be asked for, by sequence number. Asio thread only.
class FrameStore {
public:
    // The newest frames: a page draws one of the last few it was sent.
    static constexpr size_t kRecent = 16;
    // Frames held for paused pages, the oldest hold given up first.
    static constexpr size_t kHeld = 16;

    void add(std::shared_ptr<const FrameMessage> frame);
    // Keeps a recent frame for as long as kHeld newer holds allow; false
    // when the frame is no longer there.
    bool hold(uint32_t sequence);
    std::shared_ptr<const FrameMessage> find(uint32_t sequence) const;

private:
    std::deque<std::shared_ptr<const FrameMessage>> recent_, held_;
};

struct SnapshotFile {
    std::string name;
    Bytes bytes;
};

struct Snapshot {
    std::string name;             // of its folder, inside the snapshots folder
    std::filesystem::path folder; // where it was written
    std::vector<SnapshotFile> files;
};

// Writes the frames (one K+N and one H frame at most) as `quorvan capture`
// writes a frame, into a new folder inside `root` named by the time and the
// frame, and reads the files back for the download. `range` is the scale of
// the K picture; without one, the frame's own. Throws with the reason when a
// file cannot be written.
// `tag` (one of several sensors' file name, its serial number) goes into
// the folder's name and in front of each file's.
Snapshot WriteSnapshot(const std::vector<std::shared_ptr<const FrameMessage>> &frames,
                       const std::filesystem::path &root, std::optional<DepthRange> range,
                       const std::string &tag = std::string());

// The snapshots written last, for their downloads. Asio thread only.
class SnapshotShelf {
public:
    static constexpr size_t kKept = 8;
    void put(Snapshot snapshot);
    const SnapshotFile *find(const std::string &snapshot, const std::string &file) const;

private:
    std::deque<Snapshot> kept_;
};

} // namespace quorvan::view
