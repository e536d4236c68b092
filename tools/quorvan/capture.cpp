#include "tools/quorvan/capture.h"

#include <chrono>
#include <cstdio>
#include <ostream>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/numbers.h"
#include "tools/quorvan/sensor.h"

namespace quorvan {

std::optional<Kind> KindFromName(const std::string &name)
{
    if (name == "h")
        return Kind::H;
    if (name == "k")
        return Kind::K;
    if (name == "kn")
        return Kind::KN;
    return std::nullopt;
}

const char *KindLabel(Kind kind)
{
    switch (kind) {
    case Kind::H:
        return "H";
    case Kind::K:
        return "K";
    default:
        return "K+N";
    }
}

const char *ImageCall(Kind kind)
{
    switch (kind) {
    case Kind::H:
        return "GetImageH";
    case Kind::K:
        return "GetImageK";
    default:
        return "GetImageKN";
    }
}

std::optional<DepthRange> ParseDepthRange(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const auto lo = ParseNumber(text.substr(0, colon), 1500);
    const auto hi = ParseNumber(text.substr(colon + 1), 1500);
    if (!lo || !hi || *lo >= *hi)
        return std::nullopt;
    return DepthRange{int(*lo), int(*hi)};
}

namespace {

std::string FrameStem(const std::string &prefix, const char *image, int index)
{
    char number[16];
    std::snprintf(number, sizeof number, "%04d", index);
    return (prefix.empty() ? std::string() : prefix + "_") + image + "_" + number;
}

class Progress {
public:
    Progress(std::ostream &out, bool on, int total) : out_(out), on_(on), total_(total) {}

    void show(int done, int captured, double seconds)
    {
        if (!on_)
            return;
        constexpr int kWidth = 32;
        const int filled = total_ > 0 ? done * kWidth / total_ : kWidth;
        char rate[32];
        std::snprintf(rate, sizeof rate, "%5.1f fps", seconds > 0 ? captured / seconds : 0.0);
        out_ << "\r[" << std::string(size_t(filled), '#') << std::string(size_t(kWidth - filled), '.') << "] "
             << done << "/" << total_ << "  " << rate << std::flush;
        shown_ = true;
    }

    void finish()
    {
        if (shown_)
            out_ << "\n" << std::flush;
    }

private:
    std::ostream &out_;
    bool on_;
    int total_;
    bool shown_ = false;
};

} // namespace

std::string PictureName(const std::string &prefix, const char *image, int index)
{
    return FrameStem(prefix, image, index) + ".png";
}

std::string SamplesName(const std::string &prefix, const char *image, int index)
{
    return FrameStem(prefix, image, index) + "_raw16.png";
}

CaptureSummary Capture(const CaptureOptions &options, const OutputFolder &folder, std::ostream &progressOut)
{
    CaptureSummary summary;
    const bool h = options.kind == Kind::H;
    std::vector<uint16_t> first(h ? QV_H_SAMPLES : QV_KN_SAMPLES);
    std::vector<uint16_t> second(options.kind == Kind::KN ? QV_KN_SAMPLES : 0);
    std::optional<DepthRange> range = options.range;

    Progress progress(progressOut, options.progress, options.frames);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    int inARow = 0;
    progress.show(0, 0, 0);

    for (int i = 1; i <= options.frames; ++i) {
        int result;
        switch (options.kind) {
        case Kind::H:
            result = GetImageH(first.data());
            break;
        case Kind::K:
            result = GetImageK(first.data());
            break;
        default:
            result = GetImageKN(first.data(), second.data());
            break;
        }
        ++summary.attempted;
        if (result == QV_IMAGE_OK) {
            ++summary.captured;
            inARow = 0;
            const double writeStart = elapsed();
            if (h) {
                folder.write(PictureName(options.prefix, "h", i),
                             EncodePng(GreyPicture(first.data(), QV_H_WIDTH, QV_H_HEIGHT, 1023, 2)));
                folder.write(SamplesName(options.prefix, "h", i), EncodePng16(first.data(), QV_H_WIDTH, QV_H_HEIGHT));
                summary.files += 2;
            } else {
                if (!range)
                    range = RangeOfSamples(first.data(), first.size());
                char caption[96];
                std::snprintf(caption, sizeof caption, "K frame %d - depth %d to %d cm", i, range->lo, range->hi);
                folder.write(PictureName(options.prefix, "k", i),
                             EncodePng(DepthPicture(first.data(), QV_KN_WIDTH, QV_KN_HEIGHT, *range, caption)));
                folder.write(SamplesName(options.prefix, "k", i),
                             EncodePng16(first.data(), QV_KN_WIDTH, QV_KN_HEIGHT));
                summary.files += 2;
                if (options.kind == Kind::KN) {
                    folder.write(PictureName(options.prefix, "n", i),
                                 EncodePng(GreyPicture(second.data(), QV_KN_WIDTH, QV_KN_HEIGHT, 255, 4)));
                    folder.write(SamplesName(options.prefix, "n", i),
                                 EncodePng16(second.data(), QV_KN_WIDTH, QV_KN_HEIGHT));
                    summary.files += 2;
                }
            }
            summary.writeSeconds += elapsed() - writeStart;
        } else {
            ++summary.failures[result];
            summary.lastFailure = result;
            // Without a device, or with a stream that stopped, every further
            // frame would fail the same way (and a timeout costs 200 ms).
            if (result == QV_IMAGE_NO_DEVICE || ++inARow >= kFailuresInARow) {
                summary.gaveUp = i < options.frames;
                progress.show(i, summary.captured, elapsed());
                break;
            }
        }
        progress.show(i, summary.captured, elapsed());
    }
    progress.finish();
    summary.seconds = elapsed();
    if (range)
        summary.range = *range;
    return summary;
}

void PrintSummary(const CaptureOptions &options, const CaptureSummary &summary, const OutputFolder &folder,
                  std::ostream &out)
{
    char line[160];
    std::snprintf(line, sizeof line,
                  "captured %d of %d %s frames in %.2f s: %.1f frames per second (%.2f s of it writing files)",
                  summary.captured, options.frames, KindLabel(options.kind), summary.seconds,
                  summary.seconds > 0 ? summary.captured / summary.seconds : 0.0, summary.writeSeconds);
    out << line << "\n";
    if (summary.failures.empty()) {
        out << "failures: none\n";
    } else {
        out << "failures:\n";
        for (const auto &[result, count] : summary.failures)
            out << "  " << count << " x " << ImageResultWords(result) << " (" << ImageCall(options.kind)
                << " result " << result << ")\n";
        if (summary.gaveUp)
            out << "stopped after frame " << summary.attempted << ": "
                << (summary.lastFailure == QV_IMAGE_NO_DEVICE ? std::string("no sensor is open")
                                                              : std::to_string(kFailuresInARow) +
                                                                    " frames failed in a row")
                << "\n";
    }
    if (options.kind != Kind::H && summary.captured > 0)
        out << "depth scale: " << summary.range.lo << " to " << summary.range.hi << " cm\n";
    out << "wrote " << summary.files << " files to " << folder.path().string() << "\n";
}

} // namespace quorvan
