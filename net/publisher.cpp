// Publishing: each sensor's frames as ROS 2 topics. Nothing is read from the
// network here, so nothing a peer sends can reach a sensor.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "net/checks.h"
#include "net/node.h"
#include "quorvan_msgs.h"
#include "sensor_msgs.h"

namespace {

constexpr uint32_t kKWidth = 160, kKHeight = 120;
constexpr uint32_t kHWidth = 320, kHHeight = 240;
// 19200 samples for K or N and 76800 for H; the buffers and loops below are sized by these.
constexpr size_t kKSamples = size_t(kKWidth) * kKHeight, kHSamples = size_t(kHWidth) * kHHeight;
constexpr uint32_t kPointStep = 16; // x y z intensity, float32 each
constexpr uint8_t kFloat32 = 7;     // sensor_msgs/PointField FLOAT32

// The header borrows frameId's characters, so that string must outlive the write. Negative times
// are clamped to 0, since a negative remainder would wrap in the unsigned nanosec. 1500000000 ns
// becomes 1 s and 500000000 ns.
void Stamp(std_msgs_msg_dds__Header_ &header, int64_t unixNs, const std::string &frameId)
{
    if (unixNs < 0) unixNs = 0;
    header.stamp.sec = int32_t(unixNs / 1000000000);
    header.stamp.nanosec = uint32_t(unixNs % 1000000000);
    header.frame_id = const_cast<char *>(frameId.c_str());
}

} // namespace

// One sensor's writers and its reusable conversion buffers. A handle of 0 means the topic was not
// made for this sensor, and qnet_publish tests for that. As the buffers are overwritten by each
// frame, calls for the same sensor must not overlap.
struct qnet_sensor_topics {
    std::string serial;
    std::string frameId;
    bool hasCamera = false;
    qnet_camera camera{};
    dds_entity_t raw = 0, state = 0, depth = 0, info = 0, points = 0, intensity = 0, h = 0;
    std::vector<uint8_t> n8;     // the N image as mono8
    std::vector<uint8_t> cloud;  // the point cloud's data
    std::vector<uint8_t> kBytes; // K and H in little-endian byte order
    // Topic handles are kept apart from the writers so that DeleteEntities can remove a topic
    // whose writer was refused.
    std::vector<dds_entity_t> ddsTopics;
    qnet_state announced{}; // as announced, the serial in its published form
    bool reliable = false, calibrated = false;
};

// Owns its sensors through pointers, so the addresses handed out as topics stay the same when the
// vector grows.
struct qnet_publisher {
    dds_entity_t participant = 0;
    bool reliable = false;
    dds_entity_t tRaw = 0, tState = 0, tImage = 0, tInfo = 0, tCloud = 0;
    std::vector<std::unique_ptr<qnet_sensor_topics>> sensors;
};

namespace {

// Takes over qos and deletes it on both paths, so each call needs a fresh one. Returns the writer,
// or the negative DDS code of whichever step failed; the caller gathers these and checks them
// together.
dds_entity_t Writer(qnet_publisher *p, qnet_sensor_topics *t, const dds_topic_descriptor_t *desc,
                    const std::string &name, dds_qos_t *qos)
{
    const dds_entity_t topic = dds_create_topic(p->participant, desc, name.c_str(), nullptr, nullptr);
    if (topic < 0) {
        dds_delete_qos(qos);
        return topic;
    }
    t->ddsTopics.push_back(topic);
    const dds_entity_t writer = dds_create_writer(p->participant, topic, qos, nullptr);
    dds_delete_qos(qos);
    return writer;
}

// Writers go before the topics they write to. The test for a positive handle skips both topics not
// made (0) and refused writers (negative), so it also cleans up after a half-finished add.
void DeleteEntities(qnet_sensor_topics &t)
{
    for (dds_entity_t e : {t.raw, t.state, t.depth, t.intensity, t.info, t.points, t.h})
        if (e > 0) dds_delete(e);
    for (dds_entity_t e : t.ddsTopics) dds_delete(e);
    t.ddsTopics.clear();
}

// The sensor's state, as announced and with its unplugged flag now.
int WriteState(qnet_sensor_topics &t)
{
    const qnet_state &state = t.announced;
    quorvan_msgs_msg_dds__SensorState_ s{};
    // The sample holds bare pointers into these strings, and into regs below, so they must live
    // until dds_write returns; it serialises the sample before that.
    std::string host = state.host, version = state.library_version, serial = state.serial;
    Stamp(s.header, state.start_unix_ns, t.frameId);
    s.serial = const_cast<char *>(serial.c_str());
    s.host = const_cast<char *>(host.c_str());
    s.library_version = const_cast<char *>(version.c_str());
    s.kind = state.kind;
    s.reliable = t.reliable;
    s.calibrated = t.calibrated;
    s.unplugged = state.unplugged != 0;
    s.sleep_mode = state.sleep_mode;
    s.speed_mode = state.speed_mode;
    s.frequency_mode = state.frequency_mode;
    s.start_unix_ns = state.start_unix_ns;
    s.depth_scale = state.depth_scale;
    quorvan_msgs_msg_dds__Register_ regs[QNET_MAX_REGISTERS]{};
    // The count has no check here: qnet_publisher_add has already limited it to
    // 0..QNET_MAX_REGISTERS, the size of regs.
    for (int i = 0; i < state.register_count; ++i) {
        regs[i].target = state.registers[i].target;
        regs[i].address = state.registers[i].address;
        regs[i].value = state.registers[i].value;
        regs[i].result = state.registers[i].result;
    }
    s.registers._buffer = regs;
    s.registers._length = s.registers._maximum = uint32_t(state.register_count);
    // Marks the buffer as borrowed, so that DDS does not try to free the stack array.
    s.registers._release = false;
    const dds_return_t rc = dds_write(t.state, &s);
    return rc < 0 ? qnet::FailDds(rc, "publishing the sensor's state") : QNET_OK;
}

// Writes the low byte first whatever the host's byte order, matching is_bigendian = 0 in
// WriteImage: 0x0123 becomes 23 01. The output needs two bytes for each sample.
void Little16(const uint16_t *in, size_t count, uint8_t *out)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = uint8_t(in[i] & 0xff);
        out[2 * i + 1] = uint8_t(in[i] >> 8);
    }
}

int WriteImage(dds_entity_t writer, const std_msgs_msg_dds__Header_ &header, uint32_t width, uint32_t height,
               const char *encoding, uint32_t bytesPerPixel, uint8_t *data)
{
    sensor_msgs_msg_dds__Image_ image{};
    image.header = header;
    image.height = height;
    image.width = width;
    image.encoding = const_cast<char *>(encoding);
    image.is_bigendian = 0;
    // Rows carry no padding. A 16-bit K image has a step of 160 x 2 = 320 bytes and 320 x 120 =
    // 38400 bytes of data, which the caller's buffer must hold.
    image.step = width * bytesPerPixel;
    image.data._buffer = data;
    image.data._length = image.data._maximum = image.step * height;
    image.data._release = false;
    const dds_return_t rc = dds_write(writer, &image);
    return rc < 0 ? qnet::FailDds(rc, "publishing an image") : QNET_OK;
}

} // namespace

extern "C" {

QNET_API int QNET_CALL qnet_publisher_open(const qnet_options *options, qnet_publisher **publisher)
{
    if (publisher == nullptr) return qnet::Fail(QNET_ERROR_ARGUMENT, "no publisher pointer");
    *publisher = nullptr;
    auto *p = new (std::nothrow) qnet_publisher;
    if (p == nullptr) return qnet::Fail(QNET_ERROR_MEMORY, "out of memory");
    // From here on, success holds one use of the shared participant, which qnet_publisher_close
    // gives back. On failure the negative result passes through, with the error text already set.
    const dds_entity_t participant = qnet::AcquireParticipant(options);
    if (participant < 0) {
        delete p;
        return participant;
    }
    p->participant = participant;
    p->reliable = options != nullptr && options->reliable != 0;
    *publisher = p;
    return QNET_OK;
}

// Checks the state, makes the writers its kind calls for, then publishes the state. The topics
// pointer is set only after all of that has succeeded; until then it is null and the local
// unique_ptr frees the object on failure. The publisher keeps ownership, so the caller must not
// free it.
QNET_API int QNET_CALL qnet_publisher_add(qnet_publisher *p, const qnet_state *state, const qnet_camera *camera,
                                          qnet_sensor_topics **topics)
{
    if (p == nullptr || state == nullptr || topics == nullptr)
        return qnet::Fail(QNET_ERROR_ARGUMENT, "a null argument");
    *topics = nullptr;
    uint32_t serialValue = 0;
    if (!qnet::ParseSerial(state->serial, &serialValue))
        return qnet::Fail(QNET_ERROR_ARGUMENT, "the serial number is not one to six hex digits");
    if (state->kind != QNET_KIND_KN && state->kind != QNET_KIND_H)
        return qnet::Fail(QNET_ERROR_ARGUMENT, "unknown frame kind");
    if (state->register_count < 0 || state->register_count > QNET_MAX_REGISTERS)
        return qnet::Fail(QNET_ERROR_ARGUMENT, "too many registers");
    auto t = std::make_unique<qnet_sensor_topics>();
    char serial[8];
    // Puts the serial into one form for topic names, frame id and state: "2b3c" becomes "002B3C".
    // Six digits and the terminator fit in the 8 characters.
    std::snprintf(serial, sizeof serial, "%06X", unsigned(serialValue));
    t->serial = serial;
    t->frameId = "quorvan_" + t->serial + "_optical_frame";
    t->hasCamera = camera != nullptr;
    if (camera != nullptr) t->camera = *camera;
    const int depth = 16;
    // Results are not tested one by one; a refusal stays in its field as a negative handle until
    // the check after the last writer.
    t->raw = Writer(p, t.get(), &quorvan_msgs_msg_dds__RawFrame__desc, qnet::TopicName(t->serial, "raw"),
                    qnet::FramesQos(p->reliable, depth));
    t->state = Writer(p, t.get(), &quorvan_msgs_msg_dds__SensorState__desc, qnet::TopicName(t->serial, "state"),
                      qnet::StateQos());
    if (state->kind == QNET_KIND_KN) {
        t->depth = Writer(p, t.get(), &sensor_msgs_msg_dds__Image__desc, qnet::TopicName(t->serial, "depth/image_raw"),
                          qnet::FramesQos(p->reliable, depth));
        t->intensity = Writer(p, t.get(), &sensor_msgs_msg_dds__Image__desc,
                              qnet::TopicName(t->serial, "intensity/image_raw"), qnet::FramesQos(p->reliable, depth));
        // Camera info needs only a camera, while the point cloud also needs its points flag.
        // Without them the handles stay 0 and qnet_publish passes those topics over.
        if (camera != nullptr)
            t->info = Writer(p, t.get(), &sensor_msgs_msg_dds__CameraInfo__desc,
                             qnet::TopicName(t->serial, "depth/camera_info"), qnet::FramesQos(p->reliable, depth));
        if (camera != nullptr && camera->points != 0) {
            t->points = Writer(p, t.get(), &sensor_msgs_msg_dds__PointCloud2__desc,
                               qnet::TopicName(t->serial, "depth/points"), qnet::FramesQos(p->reliable, depth));
        }
        t->n8.resize(kKSamples);
        // Two bytes for each sample: 38400 for K here, or 153600 in the H branch. A sensor has one
        // kind, so one buffer serves either image.
        t->kBytes.resize(kKSamples * 2);
        if (camera != nullptr && camera->points != 0) t->cloud.resize(kKSamples * kPointStep);
    } else {
        t->h = Writer(p, t.get(), &sensor_msgs_msg_dds__Image__desc, qnet::TopicName(t->serial, "h/image_raw"),
                      qnet::FramesQos(p->reliable, depth));
        t->kBytes.resize(kHSamples * 2);
    }
    const std::initializer_list<dds_entity_t> made = {t->raw,  t->state,  t->depth, t->intensity,
                                                      t->info, t->points, t->h};
    // Only negative values count as refused, since 0 marks a topic this kind does not have. The
    // code is copied out before the entities are deleted and is then turned into the error text.
    const auto refused = std::find_if(made.begin(), made.end(), [](dds_entity_t e) { return e < 0; });
    if (refused != made.end()) {
        const dds_entity_t e = *refused;
        DeleteEntities(*t);
        return qnet::FailDds(e, "DDS writer");
    }

    t->announced = *state;
    // Replaces the caller's spelling of the serial, so that the state carries the same form as the
    // topic names.
    std::snprintf(t->announced.serial, sizeof t->announced.serial, "%s", serial);
    // These two come from how the publisher was opened and from the camera, not from the caller's
    // state; WriteState sends them in place of the state's own fields.
    t->reliable = p->reliable;
    t->calibrated = camera != nullptr && camera->points != 0;
    const int written = WriteState(*t);
    if (written != QNET_OK) {
        DeleteEntities(*t);
        return written;
    }
    *topics = t.get();
    // Moving the unique_ptr does not move the object, so the pointer just handed out stays valid
    // until the publisher is closed.
    p->sensors.push_back(std::move(t));
    return QNET_OK;
}

// Sends the raw words first, then each image that has both a writer and data. A failed raw write
// ends the call at once; after a failed image the remaining steps are skipped and that error is
// returned. Topics written before the failure have already gone out.
QNET_API int QNET_CALL qnet_publish(qnet_sensor_topics *t, const qnet_frame *frame, const void *raw, uint32_t raw_bytes,
                                    const qnet_images *images)
{
    // A null raw pointer is accepted with a byte count of 0, which publishes a record without
    // data, for instance one that carries only a result.
    if (t == nullptr || frame == nullptr || (raw == nullptr && raw_bytes > 0) || raw_bytes > qnet::kMaxFrameBytes)
        return qnet::Fail(QNET_ERROR_ARGUMENT, "a null argument or a frame too large");
    // One header serves all messages of the frame, so subscribers can match image, camera info and
    // points by equal stamps.
    std_msgs_msg_dds__Header_ header{};
    Stamp(header, frame->stamp_unix_ns, t->frameId);

    quorvan_msgs_msg_dds__RawFrame_ r{};
    r.header = header;
    r.frame_sequence = frame->sequence;
    r.arrival_ns = frame->arrival_ns;
    r.wait_ns = frame->wait_ns;
    r.result = frame->result;
    r.kind = frame->kind;
    r.width = frame->width;
    r.height = frame->height;
    // The count comes from the argument, not from the frame's own delivered_bytes, so it agrees
    // with the data length that CheckRawFrame compares it with.
    r.delivered_bytes = raw_bytes;
    // The cast only satisfies the sequence type; the words are borrowed for the write and not
    // changed.
    r.data._buffer = static_cast<uint8_t *>(const_cast<void *>(raw));
    r.data._length = r.data._maximum = raw_bytes;
    r.data._release = false;
    dds_return_t rc = dds_write(t->raw, &r);
    if (rc < 0) return qnet::FailDds(rc, "publishing a frame");
    if (images == nullptr) return QNET_OK;

    int result = QNET_OK;
    if (t->depth > 0 && images->k != nullptr) {
        Little16(images->k, kKSamples, t->kBytes.data());
        result = WriteImage(t->depth, header, kKWidth, kKHeight, "16UC1", 2, t->kBytes.data());
    }
    if (result == QNET_OK && t->intensity > 0 && images->n != nullptr) {
        // Values above 255 are capped rather than cut to their low byte: 300 becomes 255, where a
        // plain cast would give 44.
        for (size_t i = 0; i < t->n8.size(); ++i) t->n8[i] = uint8_t(images->n[i] > 255 ? 255 : images->n[i]);
        result = WriteImage(t->intensity, header, kKWidth, kKHeight, "mono8", 1, t->n8.data());
    }
    if (result == QNET_OK && t->h > 0 && images->h != nullptr) {
        Little16(images->h, kHSamples, t->kBytes.data());
        result = WriteImage(t->h, header, kHWidth, kHHeight, "mono16", 2, t->kBytes.data());
    }
    // Depends on the writer alone, so camera info goes out even for a frame whose k pointer is
    // null, as long as images itself is given.
    if (result == QNET_OK && t->info > 0) {
        sensor_msgs_msg_dds__CameraInfo_ info{};
        info.header = header;
        info.height = kKHeight;
        info.width = kKWidth;
        info.distortion_model = const_cast<char *>("plumb_bob");
        // Borrows the five coefficients held in t; they stay there for as long as the sensor does.
        info.d._buffer = t->camera.distortion;
        info.d._length = info.d._maximum = 5;
        info.d._release = false;
        const qnet_camera &c = t->camera;
        const double k[9] = {c.fx, 0, c.cx, 0, c.fy, c.cy, 0, 0, 1};
        const double r9[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // The 3 x 4 projection is the camera matrix with a fourth column of zeros, stored row by
        // row. With the identity above as rotation, it describes one camera without rectification
        // or a stereo offset.
        const double p[12] = {c.fx, 0, c.cx, 0, 0, c.fy, c.cy, 0, 0, 0, 1, 0};
        std::memcpy(info.k, k, sizeof k);
        std::memcpy(info.r, r9, sizeof r9);
        std::memcpy(info.p, p, sizeof p);
        rc = dds_write(t->info, &info);
        if (rc < 0) result = qnet::FailDds(rc, "publishing camera_info");
    }
    if (result == QNET_OK && t->points > 0 && images->points != nullptr) {
        // The byte offsets must follow the order of v below: four floats of 4 bytes make up
        // kPointStep, 16.
        sensor_msgs_msg_dds__PointField_ fields[4] = {{const_cast<char *>("x"), 0, kFloat32, 1},
                                                      {const_cast<char *>("y"), 4, kFloat32, 1},
                                                      {const_cast<char *>("z"), 8, kFloat32, 1},
                                                      {const_cast<char *>("intensity"), 12, kFloat32, 1}};
        uint8_t *out = t->cloud.data();
        for (size_t i = 0; i < size_t(kKWidth) * kKHeight; ++i) {
            // Three floats in, four out. Pixel 161, the second of the second row, reads points
            // from index 483 and lands at byte 2576, which is one row_step of 2560 plus 16.
            // Intensity is not capped here as it is in the mono8 image, and is 0 when there is no
            // N image.
            float v[4] = {images->points[3 * i], images->points[3 * i + 1], images->points[3 * i + 2],
                          images->n != nullptr ? float(images->n[i]) : 0.0f};
            std::memcpy(out + i * kPointStep, v, sizeof v);
        }
        sensor_msgs_msg_dds__PointCloud2_ cloud{};
        cloud.header = header;
        cloud.height = kKHeight;
        cloud.width = kKWidth;
        cloud.fields._buffer = fields;
        cloud.fields._length = cloud.fields._maximum = 4;
        cloud.fields._release = false;
        cloud.is_bigendian = false;
        cloud.point_step = kPointStep;
        cloud.row_step = kPointStep * kKWidth;
        cloud.data._buffer = t->cloud.data();
        cloud.data._length = cloud.data._maximum = uint32_t(t->cloud.size());
        cloud.data._release = false;
        // Points without depth are NaN, so the cloud must not be declared dense; readers then know
        // to test the coordinates.
        cloud.is_dense = false;
        rc = dds_write(t->points, &cloud);
        if (rc < 0) result = qnet::FailDds(rc, "publishing points");
    }
    return result;
}

QNET_API int QNET_CALL qnet_publisher_unplugged(qnet_sensor_topics *t, int unplugged)
{
    if (t == nullptr || (unplugged != 0 && unplugged != 1)) return qnet::Fail(QNET_ERROR_ARGUMENT, "a bad argument");
    // Repeating the flag already held writes nothing. A change sends the complete state again,
    // because the topic keeps one sample and a late reader gets only that one.
    if (t->announced.unplugged == unplugged) return QNET_OK;
    t->announced.unplugged = unplugged;
    return WriteState(*t);
}

// Returns 0 for a null pointer or a failed query as well as for no readers, so 0 alone does not
// show which it was. Only readers of the raw topic count.
QNET_API int QNET_CALL qnet_publisher_matched(qnet_sensor_topics *t)
{
    if (t == nullptr) return 0;
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(t->raw, &status) < 0) return 0;
    return int(status.current_count);
}

QNET_API void QNET_CALL qnet_publisher_close(qnet_publisher *p)
{
    if (p == nullptr) return;
    // Entities are deleted one by one because the participant may be shared and outlive this
    // publisher; left alone, they would stay on the network. Deleting p then frees the sensors, so
    // the topics pointers given out earlier end here.
    for (const auto &t : p->sensors) DeleteEntities(*t);
    qnet::ReleaseParticipant(p->participant);
    delete p;
}

} // extern "C"
