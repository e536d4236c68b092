/*
 * Keeps recent frame messages in memory and turns chosen ones back into capture frames, which the
 * capture's picture writer saves to disk. A frame enters through the store's add, may be pinned by
 * hold, and is looked up by sequence number for WriteSnapshot. That function unpacks each message,
 * writes its pictures and samples, then reads the files back into a Snapshot, which the shelf can
 * hold for later lookup by name. The store and the shelf take no lock, so one thread must own
 * them.
 */
#include "tools/quorvan/view/view_snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tools/quorvan/capture/capture.h"
#include "tools/quorvan/capture/output.h"

namespace fs = std::filesystem;

namespace quorvan::view {

namespace {

// The frame's number in file names: frames are numbered from 0 in every
// file the tool writes, while a message's sequence counts from 1 (0 is "no
// frame" in the page's requests).
uint32_t FrameNumber(const FrameMessage &m)
{
    // Needs a sequence of at least 1: 1 gives 0, while 0 would wrap to 4294967295.
    return m.sequence - 1;
}

// The frame a message carries, as the capture's writer takes it.
Frame FrameOf(const FrameMessage &m)
{
    Frame f;
    f.record.index = FrameNumber(m);
    f.record.result = 0;
    const bool h = m.kind == kFrameKindH;
    f.kind = h ? Kind::H : Kind::KN;
    const size_t first = FirstSamples(f.kind), second = SecondSamples(f.kind);
    // The copies below trust these counts, so a message of any other length must stop here or they
    // would read past its end.
    if (m.bytes.size() != kFrameHeaderBytes + 2 * (first + second))
        throw std::logic_error("a frame message of the wrong size");
    f.first.resize(first);
    f.second.resize(second);
    std::memcpy(f.first.data(), m.bytes.data() + kFrameHeaderBytes, first * 2);
    if (second > 0) std::memcpy(f.second.data(), m.bytes.data() + kFrameHeaderBytes + first * 2, second * 2);
    return f;
}

Bytes ReadWhole(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read the stream's buffer directly and leave its flags alone, so this catches a
    // file that did not open.
    if (!in.eof() && in.fail()) throw std::runtime_error("cannot read back " + file.string());
    return bytes;
}

} // namespace

void FrameStore::add(std::shared_ptr<const FrameMessage> frame)
{
    recent_.push_back(std::move(frame));
    while (recent_.size() > kRecent) recent_.pop_front();
}

bool FrameStore::hold(uint32_t sequence)
{
    auto same = [sequence](const auto &f) { return f->sequence == sequence; };
    // Looking here first lets a repeated hold succeed after the frame has left recent_, without
    // using a second place.
    if (std::any_of(held_.begin(), held_.end(), same)) return true;
    const auto at = std::find_if(recent_.begin(), recent_.end(), same);
    if (at == recent_.end()) return false;
    held_.push_back(*at);
    while (held_.size() > kHeld) held_.pop_front();
    return true;
}

std::shared_ptr<const FrameMessage> FrameStore::find(uint32_t sequence) const
{
    // The returned pointer shares ownership, so the frame outlives its removal from both lists.
    for (const auto *list : {&recent_, &held_})
        for (const auto &f : *list)
            if (f->sequence == sequence) return f;
    return nullptr;
}

Snapshot WriteSnapshot(const std::vector<std::shared_ptr<const FrameMessage>> &frames, const fs::path &root,
                       std::optional<DepthRange> range, const std::string &tag)
{
    if (frames.empty()) throw std::logic_error("a snapshot of no frame");
    const long long nowUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // "run-20261222-073005" names a capture's run folder; a snapshot's says
    // what it is and which frame it holds.
    const std::string stem = "snapshot-" + (tag.empty() ? "" : tag + "-") + RunFolderName(nowUs).substr(4) + "-frame" +
                             std::to_string(FrameNumber(*frames.front()));
    OutputFolder rootFolder(root);
    Snapshot s;
    s.name = stem;
    std::error_code ec;
    // A second snapshot of the same frame within the same second gets "-2", the next "-3".
    // symlink_status makes a dangling link count as taken.
    for (int n = 2; fs::exists(fs::symlink_status(rootFolder.path() / s.name, ec)); ++n)
        s.name = stem + "-" + std::to_string(n);
    OutputFolder folder(rootFolder.path() / s.name);
    s.folder = folder.path();

    const std::string &prefix = tag; // "2B3C4D_k_0012.png"
    PictureSink sink(folder, prefix, 1, Outputs());
    for (const auto &message : frames) {
        const Frame frame = FrameOf(*message);
        // Set before take, for each K+N frame, so that its K picture is drawn with this scale.
        if (frame.kind != Kind::H)
            sink.setRange(range ? *range : RangeOfSamples(frame.first.data(), frame.first.size()));
        sink.take(frame);
    }
    // A K+N frame yields four files, an H frame two.
    for (const auto &message : frames) {
        const bool h = message->kind == kFrameKindH;
        for (const char *image : h ? std::vector<const char *>{"h"} : std::vector<const char *>{"k", "n"})
            for (const std::string &name :
                 {PictureName(prefix, image, FrameNumber(*message)), SamplesName(prefix, image, FrameNumber(*message))})
                s.files.push_back({name, ReadWhole(s.folder / name)});
    }
    return s;
}

void SnapshotShelf::put(Snapshot snapshot)
{
    kept_.push_back(std::move(snapshot));
    while (kept_.size() > kKept) kept_.pop_front();
}

// The pointer stays valid only until put drops that snapshot, the oldest going when a ninth
// arrives.
const SnapshotFile *SnapshotShelf::find(const std::string &snapshot, const std::string &file) const
{
    for (const Snapshot &s : kept_)
        if (s.name == snapshot)
            for (const SnapshotFile &f : s.files)
                if (f.name == file) return &f;
    return nullptr;
}

} // namespace quorvan::view
