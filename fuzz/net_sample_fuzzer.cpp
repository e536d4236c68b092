// The network library's sample checks (net/checks.cpp) on whatever a peer may
// send. The first byte picks the type (even: RawFrame_, odd: SensorState_);
// the rest is a serialized sample as it arrives in a DATA submessage, the
// 4-byte encapsulation header first. It goes through the DDS library's own
// handling of received data, as a reader does it: the encapsulation decides
// the byte order and CDR version, the stream is normalized (byte-swapped and
// validated against the type) and only then read into a sample. What reads
// goes through CheckRawFrame or CheckState, and a sample that passes must
// hold what the checks promise to the subscriber: a frame's data exactly its
// delivered bytes within a known shape, the state's strings terminated within
// their fields, no more registers than fit.
//
// The sertype is built from the topic's descriptor here rather than through a
// participant (the DDS library does not export its own initialiser): the
// normalizer and the reader take only the type's description.
//
// Seeds: QNET_FUZZ_WRITE_SEEDS=<folder> net_sample_fuzzer writes samples
// serialized by the DDS library itself into the folder and exits.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_cdrstream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/checks.h"
#include "quorvan_msgs.h"

namespace {

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "net sample fuzzer: %s\n", what);
        std::abort();
    }
}

struct Type {
    const dds_topic_descriptor_t *desc;
    ddsi_sertype_default sertype;
};

Type g_frame{&quorvan_msgs_msg_dds__RawFrame__desc, {}};
Type g_state{&quorvan_msgs_msg_dds__SensorState__desc, {}};

// What the normalizer and the stream reader take from a sertype: the
// descriptor's size, flags and ops, plain (final) encoding.
void describe(Type &t)
{
    ddsi_sertype_default &st = t.sertype;
    std::memset(&st, 0, sizeof st);
    st.encoding_format = CDR_ENC_FORMAT_PLAIN;
    st.write_encoding_version = CDR_ENC_VERSION_1;
    st.type.size = t.desc->m_size;
    st.type.align = t.desc->m_align;
    st.type.flagset = t.desc->m_flagset;
    st.type.keys.nkeys = 0;
    st.type.ops.nops = dds_stream_countops(t.desc->m_ops, t.desc->m_nkeys, t.desc->m_keys);
    st.type.ops.ops = const_cast<uint32_t *>(t.desc->m_ops);
    check(t.desc->m_nkeys == 0, "the messages have no keys");
    st.opt_size_xcdr1 = dds_stream_check_optimize(&st.type, CDR_ENC_VERSION_1);
    st.opt_size_xcdr2 = dds_stream_check_optimize(&st.type, CDR_ENC_VERSION_2);
}

// The encapsulation identifier as the wire has it (big-endian), to byte
// order and CDR version; false for those a reader of a final type refuses
// (parameter lists, delimited, unknown).
bool encapsulation(const uint8_t *header, bool *swap, uint32_t *version)
{
    const unsigned id = unsigned(header[0]) << 8 | header[1];
    const bool little = (id & 1) != 0;
    switch (id & ~1u) {
    case 0x0000: // CDR_BE / CDR_LE
        *version = CDR_ENC_VERSION_1;
        break;
    case 0x0006: // CDR2_BE / CDR2_LE
        *version = CDR_ENC_VERSION_2;
        break;
    default: return false;
    }
    const uint16_t probe = 1;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    const bool hostLittle = first == 1;
    *swap = little != hostLittle;
    return true;
}

void assertFrame(const quorvan_msgs_msg_dds__RawFrame_ &s, const qnet_frame &f)
{
    const bool kn = f.kind == QNET_KIND_KN && f.width == 160 && f.height == 240;
    const bool h = f.kind == QNET_KIND_H && f.width == 320 && f.height == 240;
    check(kn || h, "a frame passed with a shape of no kind");
    check(f.delivered_bytes <= f.width * f.height * 2, "a frame passed with more bytes than its shape");
    check(f.delivered_bytes <= qnet::kMaxFrameBytes, "a frame passed beyond the largest frame");
    check(s.data._length == f.delivered_bytes, "a frame passed whose data is not its byte count");
    check(s.data._length == 0 || s.data._buffer != nullptr, "a frame passed with data but no buffer");
    check(f.arrival_ns >= 0 && f.wait_ns >= 0, "a frame passed with a negative time");
    check(f.sequence == s.frame_sequence && f.kind == s.kind, "the record is not the sample's");
    // Every byte the subscriber copies is there to read (ASan sees otherwise).
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < s.data._length; ++i) sum = uint8_t(sum + s.data._buffer[i]);
    (void)sum;
}

bool terminated(const char *text, size_t size)
{
    return std::memchr(text, '\0', size) != nullptr;
}

void assertState(const quorvan_msgs_msg_dds__SensorState_ &s, const qnet_state &st)
{
    check(terminated(st.serial, sizeof st.serial), "the serial is not terminated within its field");
    check(terminated(st.host, sizeof st.host), "the host is not terminated within its field");
    check(terminated(st.library_version, sizeof st.library_version), "the version is not terminated within its field");
    uint32_t serial = 0;
    check(qnet::ParseSerial(st.serial, &serial), "a state passed with a serial of no sensor");
    check(st.kind == QNET_KIND_KN || st.kind == QNET_KIND_H, "a state passed with an unknown kind");
    check(st.register_count >= 0 && st.register_count <= QNET_MAX_REGISTERS, "a state passed with too many registers");
    check(uint32_t(st.register_count) == s.registers._length, "the register count is not the sample's");
    check(std::strcmp(st.host, s.host != nullptr ? s.host : "") == 0, "the host is not the sample's");
    for (int32_t i = 0; i < st.register_count; ++i)
        check(st.registers[i].address == s.registers._buffer[i].address, "a register is not the sample's");
    for (int32_t i = st.register_count; i < QNET_MAX_REGISTERS; ++i)
        check(st.registers[i].address == 0 && st.registers[i].result == 0, "a register beyond the count is set");
}

// One sample through the reader's path; the sample is freed whatever the checks say.
void run(Type &t, const uint8_t *data, size_t size)
{
    if (size < 4 || size > UINT32_MAX / 2) return;
    bool swap = false;
    uint32_t version = 0;
    if (!encapsulation(data, &swap, &version)) return;
    // The low bits of the options count padding bytes at the end of the payload.
    const uint32_t pad = data[3] & 3u;
    const uint32_t payload = uint32_t(size - 4);
    if (payload < pad) return;
    // The stream reader reads aligned words in place: the payload starts on an
    // 8-byte boundary, as in the DDS library's own received samples.
    std::vector<uint64_t> buffer((payload + 7) / 8 + 1);
    std::memcpy(buffer.data(), data + 4, payload);
    uint32_t actual = 0;
    if (!dds_stream_normalize(buffer.data(), payload - pad, swap, version, &t.sertype, false, &actual)) return;
    check(actual <= payload - pad, "the normalizer took more than it was given");
    dds_istream_t is;
    dds_istream_init(&is, actual, buffer.data(), version);
    void *sample = dds_alloc(t.desc->m_size); // zeroed
    dds_stream_read_sample(&is, sample, &t.sertype);
    dds_istream_fini(&is);

    if (&t == &g_frame) {
        const auto &s = *static_cast<const quorvan_msgs_msg_dds__RawFrame_ *>(sample);
        qnet_frame f{};
        if (qnet::CheckRawFrame(s, &f).empty()) assertFrame(s, f);
    } else {
        const auto &s = *static_cast<const quorvan_msgs_msg_dds__SensorState_ *>(sample);
        qnet_state st;
        std::memset(&st, 0x5a, sizeof st); // what the check leaves unset shows
        if (qnet::CheckState(s, &st).empty()) assertState(s, st);
    }
    dds_sample_free(sample, t.desc, DDS_FREE_ALL);
}

// ---------------------------------------------------------------- seeds

std::vector<uint8_t> serialize(Type &t, const void *sample, char selector)
{
    dds_ostreamLE_t os;
    dds_ostreamLE_init(&os, 0, CDR_ENC_VERSION_1);
    check(dds_stream_write_sampleLE(&os, sample, &t.sertype), "the DDS library could not write a seed");
    std::vector<uint8_t> out = {uint8_t(selector), 0x00, 0x01, 0x00, 0x00}; // CDR_LE
    out.insert(out.end(), os.x.m_buffer, os.x.m_buffer + os.x.m_index);
    dds_ostreamLE_fini(&os);
    return out;
}

void writeSeed(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes)
{
    const std::string path = folder + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write a seed file");
    check(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(), "cannot write a seed file");
    std::fclose(f);
}

void writeSeeds(const std::string &folder)
{
    uint8_t words[64];
    for (size_t i = 0; i < sizeof words; ++i) words[i] = uint8_t(i * 37);
    quorvan_msgs_msg_dds__RawFrame_ r{};
    r.header.stamp.sec = 1700000000;
    r.header.stamp.nanosec = 5000;
    r.header.frame_id = const_cast<char *>("quorvan_A1B2C3_optical_frame");
    r.frame_sequence = 7;
    r.arrival_ns = 231000000;
    r.wait_ns = 1200000;
    r.kind = QNET_KIND_KN;
    r.width = 160;
    r.height = 240;
    r.delivered_bytes = sizeof words; // a short delivery: a full frame is beyond the run's input size
    r.data._buffer = words;
    r.data._length = r.data._maximum = sizeof words;
    writeSeed(folder, "frame_kn_short", serialize(g_frame, &r, 0));
    r.kind = QNET_KIND_H;
    r.width = 320;
    r.delivered_bytes = 0;
    r.data._length = r.data._maximum = 0;
    r.result = -2;
    writeSeed(folder, "frame_h_empty", serialize(g_frame, &r, 0));

    quorvan_msgs_msg_dds__Register_ regs[3] = {{0x51, 0x2a, 0x23, 0}, {0x51, 0x2b, 0x00, -1}, {0x52, 0x10, 0x7f, 0}};
    quorvan_msgs_msg_dds__SensorState_ s{};
    s.header = r.header;
    s.serial = const_cast<char *>("A1B2C3");
    s.host = const_cast<char *>("bench-host");
    s.library_version = const_cast<char *>("1.0.14");
    s.kind = QNET_KIND_KN;
    s.reliable = true;
    s.calibrated = true;
    s.sleep_mode = 0;
    s.speed_mode = 30;
    s.frequency_mode = 2;
    s.start_unix_ns = 1700000000000000000;
    s.registers._buffer = regs;
    s.registers._length = s.registers._maximum = 3;
    writeSeed(folder, "state_kn_registers", serialize(g_state, &s, 1));
    s.serial = const_cast<char *>("2B3C");
    s.host = const_cast<char *>("");
    s.kind = QNET_KIND_H;
    s.registers._length = s.registers._maximum = 0;
    writeSeed(folder, "state_h_bare", serialize(g_state, &s, 1));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    describe(g_frame);
    describe(g_state);
    if (const char *folder = std::getenv("QNET_FUZZ_WRITE_SEEDS")) {
        writeSeeds(folder);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    run((data[0] & 1) == 0 ? g_frame : g_state, data + 1, size - 1);
    return 0;
}
