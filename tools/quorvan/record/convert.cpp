/*
 * Turns a recording into pictures, sample files, NumPy stacks, CSV tables and point clouds.
 * ConvertInto walks the recording twice in step: a reader supplies kinds, times and setting
 * changes, while a replay through the device supplies the decoded images, one image call for each
 * frame item. Per-frame files are written as the loop goes, whereas stacks and tables are
 * completed only after the last frame. Convert wraps this and, when a write fails, adds to the
 * message how many files had been counted by then.
 */
#include "tools/quorvan/record/convert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Quorvandll.h"
#include "recording/recording.h"
#include "tools/quorvan/capture/capture.h"
#include "tools/quorvan/capture/output.h"
#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/pictures/ply.h"
#include "tools/quorvan/pipeline/frames_csv.h"
#include "tools/quorvan/simulator/replay.h"

namespace quorvan {

namespace {

// One .npy file of uint16 images, written as they come: the header's frame
// count is patched at the end, within room kept for it. Written under a
// passing name (.NAME.part) and renamed when whole, so that a disk that
// fills leaves no stack whose header claims frames it does not hold.
class NpyStack {
public:
    // The passing name lies in the same folder as the final one, so the rename in finish stays
    // within one file system. For k.npy it is .k.npy.part; a leftover from an earlier run is
    // removed first.
    NpyStack(const std::filesystem::path &path, int rows, int cols)
        : path_(path), part_(path.parent_path() / ("." + path.filename().string() + ".part")), rows_(rows), cols_(cols)
    {
        std::error_code ec;
        std::filesystem::remove(part_, ec);
        out_ = std::fopen(part_.string().c_str(), "wb");
        if (out_ == nullptr) fail(errno);
        // Holds the place with a count of 0. The samples follow it directly, and finish writes
        // over it.
        writeHeader(0);
    }
    NpyStack(const NpyStack &) = delete;
    NpyStack &operator=(const NpyStack &) = delete;
    // Without a completed finish the partial file is deleted, so a conversion that throws leaves
    // no stack behind.
    ~NpyStack()
    {
        if (out_ != nullptr) std::fclose(out_);
        if (!done_) {
            std::error_code ec;
            std::filesystem::remove(part_, ec);
        }
    }

    // Expects rows times cols samples. They are split by hand into low byte then high byte, as the
    // '<u2' in the header promises, whatever the machine's own byte order: 0x1234 is written as 34
    // 12.
    void append(const uint16_t *samples)
    {
        const size_t n = size_t(rows_) * size_t(cols_);
        bytes_.resize(n * 2);
        for (size_t i = 0; i < n; ++i) {
            bytes_[2 * i] = char(samples[i] & 0xFF);
            bytes_[2 * i + 1] = char(samples[i] >> 8);
        }
        put(bytes_.data(), bytes_.size());
        ++count_;
    }

    // To be called once, after the last append. Until the rename succeeds the stack is not done,
    // and the destructor removes the partial file.
    void finish()
    {
        if (std::fseek(out_, 0, SEEK_SET) != 0) fail(errno);
        writeHeader(count_);
        // Closing flushes what is still buffered, so a full disk may show only here. The pointer
        // is cleared before the result is checked, or the destructor would close the file a second
        // time.
        const int closed = std::fclose(out_);
        out_ = nullptr;
        if (closed != 0) fail(errno);
        std::error_code ec;
        std::filesystem::rename(part_, path_, ec);
        if (ec) throw std::runtime_error("cannot write " + path_.string() + ": " + ec.message());
        done_ = true;
    }

private:
    [[noreturn]] void fail(int error) const
    {
        // Convert recognises write failures by the words this message begins with, so the two must
        // change together. An error number of 0 is reported as a general I/O error.
        throw std::runtime_error("cannot write " + path_.string() + ": " + std::strerror(error != 0 ? error : EIO));
    }

    void put(const char *data, size_t size)
    {
        // Cleared first so that a short write is not blamed on an older error.
        errno = 0;
        if (std::fwrite(data, 1, size, out_) != size) fail(errno);
    }

    void writeHeader(uint64_t count)
    {
        char dict[128];
        std::snprintf(dict, sizeof dict, "{'descr': '<u2', 'fortran_order': False, 'shape': (%12llu, %d, %d), }",
                      static_cast<unsigned long long>(count), rows_, cols_);
        std::string header(dict);
        // The size is the same for every count, which lets the second header cover the first
        // exactly. Of the 128 bytes, 8 are magic and version and 2 the length, leaving 118: the
        // dictionary padded to 117 and a newline. The length is stored low byte first.
        const size_t total = 128; // magic, version, length and the padded dictionary
        header.append(total - 10 - header.size() - 1, ' ');
        header += '\n';
        const char magic[8] = {'\x93', 'N', 'U', 'M', 'P', 'Y', 1, 0};
        put(magic, 8);
        const char length[2] = {char(header.size() & 0xFF), char(header.size() >> 8)};
        put(length, 2);
        put(header.data(), header.size());
    }

    std::filesystem::path path_, part_;
    int rows_, cols_;
    std::FILE *out_ = nullptr;
    bool done_ = false;
    uint64_t count_ = 0;
    std::vector<char> bytes_;
};

void WriteText(const OutputFolder &folder, const std::string &name, const std::string &text)
{
    folder.write(name, Bytes(text.begin(), text.end()));
}

} // namespace

// Replaces the whole choice rather than adding to it: "png,csv" turns the other three off. An
// empty list, an unknown name or an empty item as in "png,,csv" returns false, and the flags may
// by then be partly changed, so the options are not to be used after a false.
bool SetConvertFormats(const std::string &list, ConvertOptions *o)
{
    o->pictures = o->samples = o->npy = o->csv = o->ply = false;
    std::stringstream in(list);
    std::string item;
    bool any = false;
    while (std::getline(in, item, ',')) {
        if (item == "png") o->pictures = true;
        else if (item == "raw16") o->samples = true;
        else if (item == "npy") o->npy = true;
        else if (item == "csv") o->csv = true;
        else if (item == "ply") o->ply = true;
        else return false;
        any = true;
    }
    return any;
}

namespace {

// The conversion, into `summary` as it goes: what was written is known when
// a write fails.
void ConvertInto(const ConvertOptions &o, std::ostream &progressOut, ConvertSummary &summary)
{
    // What the file holds, read alongside the replay: kinds, times, counts.
    // A folder opens for reading on some systems and then reads as an empty file.
    std::error_code ec;
    if (std::filesystem::is_directory(o.path, ec))
        throw std::runtime_error(o.path + ": a folder, not a recording (convert takes a file made with record, "
                                          "e.g. walk.qvr)");
    qrec::Reader reader;
    std::string error;
    if (!reader.open(o.path, &error)) throw std::runtime_error(error);

    ReplaySetup setup;
    setup.path = o.path;
    // The replay is set up and checked before the session is opened, since it is the recording
    // that the device calls below are to read.
    setup.fast = true;
    setup.virtualClock = true;
    setup.clean = true;
    UseRecording(setup);
    CheckReplaying(o.path);
    const OutputFolder folder(o.outDir);
    Session session;

    std::vector<uint16_t> first(QV_H_SAMPLES), second(QV_KN_SAMPLES);
    std::unique_ptr<NpyStack> kStack, nStack, hStack;
    std::vector<FrameRecord> frames;
    std::ostringstream changes;
    changes << "before_frame,time_us,call,argument,result\n";
    bool anyChange = false;
    // Without a range from the user, the first complete K frame sets it, after filtering, and
    // later frames keep it, so that colours mean the same depth across all pictures.
    std::optional<DepthRange> range = o.range;
    const std::string stem = o.prefix.empty() ? std::string() : o.prefix + "_";
    Calibration calibration;
    std::vector<float> points;
    if (o.ply) {
        std::string warning;
        // Looked up by the serial in the recording, and only for point clouds, since no other
        // format uses a calibration.
        calibration = FindCalibration(o.calibration, reader.state().serial, &warning);
        if (!warning.empty()) progressOut << "quorvan: warning: " << warning << "\n";
        summary.calibration = calibration.source;
    }

    std::unique_ptr<DepthFilters> filters;
    if (!o.filters.empty()) filters = std::make_unique<DepthFilters>(o.filters);

    for (;;) {
        // Takes items in file order. Setting changes are noted with the number of frames before
        // them and use up no image call; other kinds of item are skipped.
        const qrec::Reader::Item item = reader.next();
        if (item == qrec::Reader::Item::Error) throw std::runtime_error(reader.error());
        if (item == qrec::Reader::Item::Eof) break;
        if (item == qrec::Reader::Item::Setting) {
            const qrec::SettingChange &c = reader.setting();
            changes << c.framesBefore << "," << c.timeUs << "," << qrec::settingCallName(c.call) << "," << c.argument
                    << "," << c.result << "\n";
            anyChange = true;
            continue;
        }
        if (item != qrec::Reader::Item::Frame) continue;
        const qrec::Frame &f = reader.frame();
        const bool h = f.kind == qrec::FrameKind::H;
        // Exactly one image call for each frame item keeps the replay level with the reader. A
        // frame skipped before this call would pair every later image with the wrong number and
        // time.
        const int result =
            h ? Device::current().imageH(first.data()) : Device::current().imageKN(first.data(), second.data());
        // These two results mean that the replay has no image for a frame the reader did find, so
        // the two no longer match and the conversion ends. Other bad results belong to a damaged
        // frame, which is recorded as failed.
        if (result == QV_IMAGE_TIMEOUT || result == QV_IMAGE_NO_DEVICE)
            throw std::runtime_error(o.path + ": the replay gave no frame " + std::to_string(f.number) + " (" +
                                     ImageResultWords(result) + ")");
        // Runs before anything is stored, so stacks, pictures and points all get the filtered K.
        // N, H and damaged frames are left as decoded.
        if (filters && !h && result == QV_IMAGE_OK) {
            const std::string why = filters->apply(first.data(), QV_KN_SAMPLES);
            if (!why.empty()) throw std::runtime_error(o.path + ": frame " + std::to_string(f.number) + ": " + why);
        }
        // Numbered as the recording numbers them, from 0, as capture does.
        const uint64_t index = f.number;
        ++summary.frames;
        FrameRecord record;
        record.index = index;
        record.kind = h ? Kind::H : Kind::KN;
        record.result = result;
        // A time of 1500000 us becomes an arrival of 1.5 s. The wall-clock time stays unset when
        // the recording has no start time.
        record.arrivalS = double(f.timeUs) / 1e6;
        // The file's wall-clock start is that of its time 0.
        if (reader.state().startUnixMs != 0)
            record.wallUs = int64_t(reader.state().startUnixMs) * 1000 + int64_t(f.timeUs);
        record.deliveredBytes = f.returnedBytes;
        record.fate = result == QV_IMAGE_OK ? Fate::Written : Fate::Failed;
        if (o.csv) frames.push_back(record);
        // Comes before the check for damage, so a damaged frame keeps its place. If frame 2 of
        // five KN frames is damaged, k.npy still has five images, while pictures exist for 0, 1, 3
        // and 4. The damaged entry holds whatever the buffers held after the call.
        if (o.npy) {
            if (h) {
                // Made at the first frame of its kind, so a recording without H frames yields no
                // h.npy.
                if (!hStack) hStack.reset(new NpyStack(folder.path() / (stem + "h.npy"), QV_H_HEIGHT, QV_H_WIDTH));
                hStack->append(first.data());
            } else {
                if (!kStack) kStack.reset(new NpyStack(folder.path() / (stem + "k.npy"), QV_KN_HEIGHT, QV_KN_WIDTH));
                if (!nStack) nStack.reset(new NpyStack(folder.path() / (stem + "n.npy"), QV_KN_HEIGHT, QV_KN_WIDTH));
                kStack->append(first.data());
                nStack->append(second.data());
            }
        }
        if (result != QV_IMAGE_OK) continue; // the library stopped at a damaged word: no picture
        ++summary.complete;
        if (h) {
            if (o.pictures)
                folder.write(PictureName(o.prefix, "h", index),
                             EncodePng(GreyPicture(first.data(), QV_H_WIDTH, QV_H_HEIGHT, QV_H_MAX, 2)));
            if (o.samples)
                folder.write(SamplesName(o.prefix, "h", index), EncodePng16(first.data(), QV_H_WIDTH, QV_H_HEIGHT));
            summary.files += int(o.pictures) + int(o.samples);
        } else {
            if (!range) range = RangeOfSamples(first.data(), QV_KN_SAMPLES);
            char caption[96];
            std::snprintf(caption, sizeof caption, "K frame %llu - K %d to %d", static_cast<unsigned long long>(index),
                          range->lo, range->hi);
            if (o.pictures) {
                folder.write(PictureName(o.prefix, "k", index),
                             EncodePng(DepthPicture(first.data(), QV_KN_WIDTH, QV_KN_HEIGHT, *range, caption)));
                folder.write(PictureName(o.prefix, "n", index),
                             EncodePng(GreyPicture(second.data(), QV_KN_WIDTH, QV_KN_HEIGHT, QV_N_MAX, 4)));
            }
            if (o.samples) {
                folder.write(SamplesName(o.prefix, "k", index), EncodePng16(first.data(), QV_KN_WIDTH, QV_KN_HEIGHT));
                folder.write(SamplesName(o.prefix, "n", index), EncodePng16(second.data(), QV_KN_WIDTH, QV_KN_HEIGHT));
            }
            // K and N each get a file per chosen format: with pictures and samples both on, that
            // is 4.
            summary.files += 2 * (int(o.pictures) + int(o.samples));
            if (o.ply) {
                DeprojectK(first.data(), calibration, &points);
                // Each point cloud carries the N samples beside the points, and comments naming
                // the source frame and the calibration, so the file can be traced back.
                folder.write(PlyName(o.prefix, index),
                             EncodePly(points.data(), second.data(), QV_KN_SAMPLES,
                                       {"quorvan convert: K frame " + std::to_string(index) + " of " +
                                            std::filesystem::path(o.path).filename().u8string(),
                                        "calibration: " + calibration.source}));
                ++summary.files;
            }
        }
        if (o.progress && summary.frames % 10 == 0)
            progressOut << "\rconverted " << summary.frames << " frames" << std::flush;
    }
    summary.cutShort = reader.truncated();
    session.close();
    // Only here do the stacks get their true counts and final names; an exception anywhere earlier
    // discards them.
    for (auto *stack : {&kStack, &nStack, &hStack})
        if (*stack) {
            (*stack)->finish();
            ++summary.files;
        }
    if (o.csv) {
        WriteText(folder, stem + "frames.csv", FramesCsv(frames));
        ++summary.files;
        // Without a setting change there would be just the heading line, so the file is left out.
        if (anyChange) {
            WriteText(folder, stem + "changes.csv", changes.str());
            ++summary.files;
        }
    }
    // Ends the progress line, which first appears at frame 10; a shorter run printed none.
    if (o.progress && summary.frames >= 10) progressOut << "\n";
}

} // namespace

ConvertSummary Convert(const ConvertOptions &o, std::ostream &progressOut)
{
    // Lives outside the try block so that the file count survives the exception.
    ConvertSummary summary;
    try {
        ConvertInto(o, progressOut, summary);
    } catch (const std::runtime_error &e) {
        // A full disk, say: what is there is whole (every file is written
        // under a passing name and renamed when whole), and the user is told
        // how much that is.
        if (std::string(e.what()).rfind("cannot write", 0) != 0) throw;
        throw std::runtime_error(std::string(e.what()) + "; the conversion stopped there, and the " +
                                 std::to_string(summary.files) + " files it wrote in " + o.outDir +
                                 " before that are whole");
    }
    return summary;
}

} // namespace quorvan
