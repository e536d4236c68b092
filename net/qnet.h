/*
 * The network library's C interface: sensors published as ROS 2 topics over
 * DDS, and remote sensors subscribed to. The handle library and the tool load
 * it when first needed (it brings the DDS library with it), so a program that
 * drives local sensors only never loads either. Every function is safe to
 * call from any thread; a publisher's or subscription's own calls are
 * serialised by its caller.
 *
 * Topics of a sensor, under the namespace quorvan/<serial> (DDS topic names
 * carry ROS 2's "rt/" prefix):
 *   depth/image_raw      sensor_msgs/Image, 16UC1, the K image in K units
 *   depth/camera_info    sensor_msgs/CameraInfo of the K image
 *   depth/points         sensor_msgs/PointCloud2 (x y z float32, intensity float32), when asked for
 *   intensity/image_raw  sensor_msgs/Image, mono8, the N image
 *   h/image_raw          sensor_msgs/Image, mono16, the H image (10-bit values)
 *   raw                  quorvan_msgs/RawFrame, the frame's words as the driver delivered them
 *   state                quorvan_msgs/SensorState, reliable and kept for late joiners
 */
#ifndef QUORVAN_NET_QNET_H
#define QUORVAN_NET_QNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(QNET_BUILD)
#define QNET_API __declspec(dllexport)
#else
#define QNET_API __declspec(dllimport)
#endif
#define QNET_CALL __cdecl
#else
#define QNET_API __attribute__((visibility("default")))
#define QNET_CALL
#endif

/* Results. */
#define QNET_OK 0
#define QNET_ERROR_ARGUMENT (-1)    /* a null pointer, a bad size or name */
#define QNET_ERROR_NOT_FOUND (-2)   /* no sensor of that serial on the network in time */
#define QNET_ERROR_DDS (-3)         /* the DDS library refused (its message is in qnet_last_error()) */
#define QNET_ERROR_TIMEOUT (-4)     /* no frame in time */
#define QNET_ERROR_INTERRUPTED (-5) /* qnet_interrupt() cut the wait short */
#define QNET_ERROR_MEMORY (-6)

#define QNET_KIND_KN 1 /* K and N frames */
#define QNET_KIND_H 2  /* H frames */

#define QNET_SERIAL_CHARS 8
#define QNET_HOST_CHARS 64
#define QNET_VERSION_CHARS 32
#define QNET_TOPIC_CHARS 160
#define QNET_MAX_REGISTERS 32
#define QNET_MAX_TOPICS 8

/* Where DDS talks. The default (all zero) is loopback only, on the domain of
 * ROS_DOMAIN_ID (0 when unset). */
typedef struct qnet_options {
    int32_t network;            /* 1: the machine's network interfaces, not loopback alone */
    int32_t domain;             /* -1: ROS_DOMAIN_ID; else 0..232 */
    const char *interface_name; /* with network: one interface by name or address; NULL for DDS's choice */
    int32_t reliable;           /* publisher: frames reliably (default best effort, keep last) */
    int32_t reserved;
} qnet_options;

typedef struct qnet_register {
    uint8_t target;
    uint8_t value;
    uint16_t address;
    int32_t result; /* the read's result (0: read) */
} qnet_register;

/* A sensor's state as its publisher read it when it began. */
typedef struct qnet_state {
    char serial[QNET_SERIAL_CHARS];
    char host[QNET_HOST_CHARS];
    char library_version[QNET_VERSION_CHARS];
    int32_t kind;
    int32_t reliable;
    int32_t calibrated;
    int32_t sleep_mode; /* the query's answer, or its negative result */
    int32_t speed_mode;
    int32_t frequency_mode;
    int64_t start_unix_ns; /* wall time at arrival 0 */
    double depth_scale;    /* metres per K unit (0: unknown) */
    int32_t register_count;
    int32_t unplugged; /* the sensor is unplugged now, and its publisher waits for it to come back */
    qnet_register registers[QNET_MAX_REGISTERS];
} qnet_state;

/* One frame's record. */
typedef struct qnet_frame {
    uint64_t sequence;  /* the publisher's frame number, from 0 */
    int64_t arrival_ns; /* since the publisher began, on the sensor's clock */
    int64_t wait_ns;
    int64_t stamp_unix_ns; /* the header's stamp: start_unix_ns + arrival_ns */
    int32_t result;
    int32_t kind;
    uint32_t width; /* the read's shape, in words */
    uint32_t height;
    uint32_t delivered_bytes;
    uint32_t reserved;
} qnet_frame;

/* The camera of the K image (pinhole), for camera_info and points. */
typedef struct qnet_camera {
    double fx, fy, cx, cy;
    double distortion[5]; /* plumb_bob k1 k2 t1 t2 k3 */
    double depth_scale;   /* metres per K unit */
    int32_t points;       /* 1: publish depth/points too (qnet_images.points) */
    int32_t reserved;
} qnet_camera;

/* The images of one frame, already decoded (NULL where the kind has none). */
typedef struct qnet_images {
    const uint16_t *k;   /* 160 x 120 */
    const uint16_t *n;   /* 160 x 120, values 0..255 */
    const uint16_t *h;   /* 320 x 240 */
    const float *points; /* 160 x 120 x 3 metres (x right, y down, z forward; NaN where no depth), or NULL */
} qnet_images;

typedef struct qnet_publisher qnet_publisher;
typedef struct qnet_sensor_topics qnet_sensor_topics;
typedef struct qnet_subscription qnet_subscription;

/* A remote sensor as discovery sees it. */
typedef struct qnet_remote {
    qnet_state state;
    int32_t topic_count;
    int32_t reserved;
    char topics[QNET_MAX_TOPICS][QNET_TOPIC_CHARS]; /* ROS names, e.g. /quorvan/A1B2C3/depth/image_raw */
} qnet_remote;

/* Counts of a subscription. */
typedef struct qnet_counts {
    uint64_t received;  /* samples that passed the checks */
    uint64_t malformed; /* samples dropped by the checks */
    uint64_t lost;      /* frames missing between the sequences received */
} qnet_counts;

/* Text of the last failure of this thread's call ("" when none). */
QNET_API const char *QNET_CALL qnet_last_error(void);

/* ---- publishing ---- */
QNET_API int QNET_CALL qnet_publisher_open(const qnet_options *options, qnet_publisher **publisher);
/* Announces one sensor: its state (kept for late joiners) and, when camera is
 * not NULL, camera_info and points for every K frame. */
QNET_API int QNET_CALL qnet_publisher_add(qnet_publisher *publisher, const qnet_state *state, const qnet_camera *camera,
                                          qnet_sensor_topics **topics);
/* Publishes one frame: its raw words (raw_bytes of them) and its images. */
QNET_API int QNET_CALL qnet_publish(qnet_sensor_topics *topics, const qnet_frame *frame, const void *raw,
                                    uint32_t raw_bytes, const qnet_images *images);
/* Tells subscribers that the sensor was unplugged (1) or is back (0): the
 * state is published again with it. */
QNET_API int QNET_CALL qnet_publisher_unplugged(qnet_sensor_topics *topics, int unplugged);
/* How many readers match the sensor's raw frames (a publisher may wait for its first subscriber). */
QNET_API int QNET_CALL qnet_publisher_matched(qnet_sensor_topics *topics);
QNET_API void QNET_CALL qnet_publisher_close(qnet_publisher *publisher);

/* ---- finding and subscribing ---- */
/* Remote sensors seen within wait_ms. */
QNET_API int QNET_CALL qnet_discover(const qnet_options *options, uint32_t wait_ms, qnet_remote *remotes, int capacity,
                                     int *count);
/* Subscribes to the raw frames of the sensor with that serial (compared as a
 * number), waiting up to wait_ms for its state. */
QNET_API int QNET_CALL qnet_subscribe(const qnet_options *options, const char *serial, uint32_t wait_ms,
                                      qnet_subscription **subscription, qnet_state *state);
/* The oldest frame not yet taken, waiting up to timeout_ms: QNET_OK with its
 * record and words in buffer (zero beyond what was delivered),
 * QNET_ERROR_TIMEOUT, QNET_ERROR_INTERRUPTED, or QNET_ERROR_ARGUMENT for a
 * buffer below the frame's width x height words. */
QNET_API int QNET_CALL qnet_take(qnet_subscription *subscription, uint32_t timeout_ms, qnet_frame *frame, void *buffer,
                                 uint32_t bytes);
/* Cuts a qnet_take() of another thread short, now and until the subscription is closed. */
QNET_API void QNET_CALL qnet_interrupt(qnet_subscription *subscription);
QNET_API void QNET_CALL qnet_subscription_counts(qnet_subscription *subscription, qnet_counts *counts);
/* How many publishers of the sensor's frames are matched now (0: it has gone from the network). */
QNET_API int QNET_CALL qnet_subscription_matched(qnet_subscription *subscription);
/* 1 while the publisher says its sensor is unplugged (it waits for it to come back), else 0. */
QNET_API int QNET_CALL qnet_subscription_unplugged(qnet_subscription *subscription);
QNET_API void QNET_CALL qnet_unsubscribe(qnet_subscription *subscription);

#ifdef __cplusplus
}
#endif
#endif
