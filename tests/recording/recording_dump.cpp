// Prints recordings as the C++ reader reads them, for the Python reader's
// tests to compare with line by line (tests/python/test_recording_readers.py):
//   quorvan_recording_dump FILE...           each file
//   quorvan_recording_dump --cuts FILE NAME  every cut of FILE, 0 bytes to all, named NAME
//   quorvan_recording_dump --bad-files DIR   writes the sample and the bad-file set into DIR
//   quorvan_recording_dump --extreme-files DIR  writes whole recordings whose signed fields are
//                                            negative or at their limits, and whose unsigned ones
//                                            have the top bit set
// For each recording: "file NAME", the state, one line per frame (its words
// as a CRC-32) and setting change, then the end record and "complete", or
// "truncated", or "error MESSAGE".
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "recording/recording.h"
#include "sample.h"

namespace {

std::string hex(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// As a dict of (target, address) keeps them: the last value of each, in order.
std::string registers(const std::vector<qrec::Register> &list)
{
    std::map<std::pair<int, int>, int> byAddress;
    for (const qrec::Register &r : list) byAddress[{r.target, r.address}] = r.value;
    std::string out;
    for (const auto &[key, value] : byAddress)
        out += " " + std::to_string(key.first) + ":" + std::to_string(key.second) + ":" + std::to_string(value);
    return out;
}

void dump(std::unique_ptr<qrec::Source> source, const std::string &name)
{
    std::printf("file %s\n", name.c_str());
    qrec::Reader r;
    std::string error;
    if (!r.open(std::move(source), name, &error)) {
        std::printf("error %s\n", error.c_str());
        return;
    }
    const qrec::State &s = r.state();
    std::printf("state %llu %d %d %d %s %s %s%s\n", static_cast<unsigned long long>(s.startUnixMs), s.sleepMode,
                s.speedMode, s.frequencyMode, hex(s.serial).c_str(), hex(s.libraryVersion).c_str(),
                hex(s.recorder).c_str(), registers(s.registers).c_str());
    for (;;) {
        switch (r.next()) {
        case qrec::Reader::Item::Frame: {
            const qrec::Frame &f = r.frame();
            // Little-endian words, as the file and numpy hold them.
            std::vector<uint8_t> bytes;
            bytes.reserve(f.words.size() * 2);
            for (uint16_t w : f.words) {
                bytes.push_back(uint8_t(w));
                bytes.push_back(uint8_t(w >> 8));
            }
            std::printf("frame %u %llu %s %u %08lx\n", f.number, static_cast<unsigned long long>(f.timeUs),
                        f.kind == qrec::FrameKind::H ? "H" : "KN", f.returnedBytes,
                        crc32(0L, bytes.data(), uInt(bytes.size())));
            break;
        }
        case qrec::Reader::Item::Setting: {
            const qrec::SettingChange &c = r.setting();
            std::printf("setting %llu %u %s %d %u %u %d%s\n", static_cast<unsigned long long>(c.timeUs), c.framesBefore,
                        qrec::settingCallName(c.call), c.argument, c.target, c.address, c.result,
                        registers(c.registers).c_str());
            break;
        }
        case qrec::Reader::Item::End: break; // once the reader has found nothing after it
        case qrec::Reader::Item::Eof:
            if (r.ended())
                std::printf("end %llu %u %u\n", static_cast<unsigned long long>(r.end().timeUs), r.end().frames,
                            unsigned(r.end().reason));
            std::printf("%s\n", r.truncated() ? "truncated" : "complete");
            return;
        case qrec::Reader::Item::Error: std::printf("error %s\n", r.error().c_str()); return;
        }
    }
}

std::vector<uint8_t> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool spit(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

int writeBadFiles(const std::string &dir)
{
    const std::string sample = dir + "/sample.qvr";
    qrectest::Layout layout;
    std::string error;
    if (!qrectest::writeSample(sample, qrectest::kBadFileFrames, &layout, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", sample.c_str());
    const std::vector<uint8_t> good = slurp(sample);
    for (size_t i = 0; i < qrectest::kBadFileCount; ++i) {
        std::string name = qrectest::kBadFiles[i].name;
        for (char &c : name)
            if (c == ' ' || c == '\'') c = '_';
        std::vector<uint8_t> b = good;
        qrectest::kBadFiles[i].damage(b, layout);
        const std::string path = dir + "/" + name + ".qvr";
        if (!spit(path, b)) {
            std::fprintf(stderr, "%s: cannot write\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}

// Whole, valid recordings with the values a reader gets wrong when it takes
// a signed field as unsigned or narrows a wide one: every signed field
// negative and at both limits, unsigned times and register bytes with the top
// bit set.
int writeExtremeFiles(const std::string &dir)
{
    struct Row {
        const char *name;
        int32_t sleep, speed, frequency, argument, result;
        uint64_t startUnixMs, firstTimeUs;
        uint8_t registerByte;
    };
    const Row rows[] = {
        {"negative", -1, -2, -3, -4, -5, 1718186400123ull, 40000, 0x7F},
        {"lowest", INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, 0, 1, 0x80},
        {"highest", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, UINT64_MAX, 0x7FFFFFFFFFFF0000ull, 0xFF},
        {"top_bit", INT32_MIN + 1, -1, INT32_MAX - 1, -1, INT32_MIN, 1ull << 63, 1ull << 63, 0x81},
    };
    for (const Row &row : rows) {
        qrec::State s = qrectest::sampleState();
        s.startUnixMs = row.startUnixMs;
        s.sleepMode = row.sleep;
        s.speedMode = row.speed;
        s.frequencyMode = row.frequency;
        for (qrec::Register &r : s.registers) r.value = row.registerByte;
        const std::string path = dir + "/" + row.name + ".qvr";
        qrec::Writer w;
        std::string error;
        bool ok = w.open(path, s, &error);
        for (int i = 0; ok && i < 3; ++i) {
            const qrec::FrameKind kind = i == 2 ? qrec::FrameKind::H : qrec::FrameKind::KN;
            const auto words = qrectest::frameWords(kind, uint32_t(i));
            ok = w.writeFrame(row.firstTimeUs + 100u * uint64_t(i), kind, words.data(), uint32_t(words.size() * 2),
                              &error);
            if (ok && i == 0) {
                qrec::SettingChange c;
                c.timeUs = row.firstTimeUs + 50;
                c.framesBefore = 1;
                c.call = qrec::SettingCall::ChangeSpeed;
                c.argument = row.argument;
                c.result = row.result;
                c.registers = {{0x51, 0x0000, row.registerByte}, {0x50, 0xFFFF, row.registerByte}};
                ok = w.writeSetting(c, &error);
            }
        }
        if (ok) ok = w.finish({row.firstTimeUs + 1000, 3, qrec::EndReason::Done}, &error);
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--bad-files") return writeBadFiles(args[1]);
    if (args.size() == 2 && args[0] == "--extreme-files") return writeExtremeFiles(args[1]);
    if (args.size() == 3 && args[0] == "--cuts") {
        const std::vector<uint8_t> data = slurp(args[1]);
        for (size_t n = 0; n <= data.size(); ++n) {
            std::printf("cut %zu\n", n);
            dump(qrec::memorySource(data.data(), n), args[2]);
        }
        return 0;
    }
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        std::fprintf(stderr, "usage: quorvan_recording_dump FILE... | --cuts FILE NAME | --bad-files DIR | "
                             "--extreme-files DIR\n");
        return 2;
    }
    for (const std::string &path : args) {
        std::string error;
        std::unique_ptr<qrec::Source> source = qrec::openFileSource(path, &error);
        if (!source) {
            std::printf("file %s\nerror %s\n", path.c_str(), error.c_str());
            continue;
        }
        dump(std::move(source), path);
    }
    return 0;
}
