/*
 * Records sensor frames into one file on the calling thread: each pass of the loop checks the stop
 * flag and limits, makes the setting changes that are due, waits for one raw frame and writes it.
 * Reading and writing alternate, so a slow write delays the next read. The count of frames written
 * drives the frame limit, the schedule of changes and the end record. A failed write throws; a
 * lost stream or a stop request still closes the file with its reason, which the printed summary
 * then reports.
 */
#include "tools/quorvan/record.h"

#include <cstdio>
#include <ostream>
#include <stdexcept>

#include "Quorvandll.h"

namespace quorvan {

namespace {

// Redraws one console line: the leading carriage return goes back over the old text, and the flush
// is needed because no newline follows. For example, 60 frames and 3145728 bytes in 2 seconds show
// as 30.0 fps, 3.0 MB and 51.2 KB/frame. Zero frames or zero time give 0.0 instead of a division
// by zero.
void Show(std::ostream &out, const RecordOptions &o, uint64_t frames, uint64_t bytes, double seconds)
{
    char line[160];
    const double rate = seconds > 0 ? double(frames) / seconds : 0.0;
    const double perFrame = frames > 0 ? double(bytes) / double(frames) / 1024.0 : 0.0;
    if (o.frames > 0)
        std::snprintf(line, sizeof line, "\rrecording %llu/%llu frames  %5.1f fps  %.1f MB  %.1f KB/frame   ",
                      static_cast<unsigned long long>(frames), static_cast<unsigned long long>(o.frames), rate,
                      double(bytes) / 1048576.0, perFrame);
    else
        std::snprintf(line, sizeof line, "\rrecording %llu frames  %5.1f fps  %.1f MB  %.1f KB/frame  (Ctrl-C stops)",
                      static_cast<unsigned long long>(frames), rate, double(bytes) / 1048576.0, perFrame);
    out << line << std::flush;
}

} // namespace

RecordSummary Record(const RecordOptions &o, uint64_t streamStartUs, std::ostream &progress)
{
    RecordSummary summary;
    qrec::Writer writer;
    writer.setCompressionLevel(o.compression);
    std::string error;
    const qrec::State state = ReadSensorState(o.recorder);
    if (!writer.open(o.path, state, &error)) throw std::runtime_error(error);

    std::vector<uint16_t> words(qrec::frameWords(o.kind));
    size_t nextChange = 0;
    int inARow = 0;
    const uint64_t start = MonotonicUs();
    // Times in the file count from the start of the stream, while `start` only measures how long
    // the recording ran.
    auto since = [&](uint64_t t) { return t - streamStartUs; };
    uint64_t lastShown = 0;
    for (;;) {
        if (o.stop != nullptr && o.stop->load() != 0) {
            summary.reason = qrec::EndReason::Interrupted;
            break;
        }
        if (o.frames > 0 && summary.frames >= o.frames) break;
        if (o.seconds > 0 && double(MonotonicUs() - start) / 1e6 >= o.seconds) break;
        // A change with atFrame 30 is made once 30 frames are written, before the next read. The
        // list must be in ascending order, as an entry not yet due holds back those behind it.
        // nextChange moves on at once, so a failed wait doesn't repeat a change.
        while (nextChange < o.changes.size() && o.changes[nextChange].atFrame <= summary.frames) {
            qrec::SettingChange c =
                MakeChange(o.changes[nextChange++], since(MonotonicUs()), uint32_t(summary.frames));
            if (!writer.writeSetting(c, &error)) throw std::runtime_error(error);
            summary.changes.push_back(std::move(c));
        }
        uint32_t returned = 0;
        const int r = ReadRawFrame(o.kind, words.data(), &returned);
        const uint64_t arrival = MonotonicUs();
        if (r != QV_IMAGE_OK) {
            ++summary.timeouts;
            if (++inARow >= kRecordTimeoutsInARow) {
                summary.reason = qrec::EndReason::StreamLost;
                break;
            }
            continue;
        }
        // Only an unbroken run of failed waits ends the recording; one good frame starts the count
        // again.
        inARow = 0;
        if (!writer.writeFrame(since(arrival), o.kind, words.data(), returned, &error))
            throw std::runtime_error(error);
        ++summary.frames;
        // Draws at most about ten times a second, but always for the last frame asked for, so the
        // count reaches its total.
        if (o.progress && (arrival - lastShown > 100000 || summary.frames == o.frames)) {
            lastShown = arrival;
            Show(progress, o, summary.frames, writer.bytesWritten(), double(arrival - start) / 1e6);
        }
    }
    const uint64_t end = MonotonicUs();
    summary.seconds = double(end - start) / 1e6;
    if (!writer.finish({since(end), uint32_t(summary.frames), summary.reason}, &error))
        throw std::runtime_error(error);
    // Taken after finish, so that the size includes the end record.
    summary.bytes = writer.bytesWritten();
    if (o.progress) {
        Show(progress, o, summary.frames, summary.bytes, summary.seconds);
        progress << "\n";
    }
    return summary;
}

void PrintRecordSummary(const RecordOptions &o, const RecordSummary &s, std::ostream &out)
{
    char line[200];
    std::snprintf(line, sizeof line, "recorded %llu %s frames in %.2f s (%.1f frames per second) into %s",
                  static_cast<unsigned long long>(s.frames), qrec::frameKindName(o.kind), s.seconds,
                  s.seconds > 0 ? double(s.frames) / s.seconds : 0.0, o.path.c_str());
    out << line << "\n";
    std::snprintf(line, sizeof line, "file: %llu bytes, %.0f bytes per frame",
                  static_cast<unsigned long long>(s.bytes), s.frames > 0 ? double(s.bytes) / double(s.frames) : 0.0);
    out << line << "\n";
    for (const qrec::SettingChange &c : s.changes)
        out << "before frame " << c.framesBefore << ": " << qrec::settingCallName(c.call) << "(" << c.argument
            << ") returned " << c.result << (c.result == QV_SETTING_OK ? "" : " (failed)") << "\n";
    if (s.timeouts > 0) out << "frame waits without a frame: " << s.timeouts << "\n";
    switch (s.reason) {
    case qrec::EndReason::Interrupted: out << "stopped by the user\n"; break;
    case qrec::EndReason::StreamLost:
        out << "stopped: " << kRecordTimeoutsInARow << " frame waits in a row ended without a frame\n";
        break;
    default: break;
    }
}

} // namespace quorvan
