/* Cyclone DDS as our builds have it, on loopback alone:
 *   dds_smoke self                          one sample from a writer to a reader of one process
 *   dds_smoke echo DOMAIN NONCE NAME        waits for the ping of NONCE and answers it
 *   dds_smoke ask DOMAIN NONCE NAME         sends the ping of NONCE and waits for its answer
 * Exit status 0 when the sample (or the answer) came, 1 when it did not within the deadline, 2 on a usage
 * error. The nonce keeps a run to its own samples: another test on the same domain id is ignored, not
 * taken for an answer. */
#include <dds/dds.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "ping.h"

/* Loopback alone with unicast discovery: Linux's lo has no MULTICAST flag, and a test sends nothing past the
 * machine. Discovery probes the participant indices up to 32 of the peer 127.0.0.1, so several processes of
 * one domain find each other on one host. */
static const char kConfig[] =
    "<General><Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General>"
    "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>";

/* Far past the second or two that discovery and one exchange take, also under Wine on a loaded machine. */
static const dds_duration_t kDeadline = DDS_SECS(30);
static const dds_duration_t kPoll = DDS_MSECS(10);

static unsigned long processId(void)
{
#ifdef _WIN32
    return (unsigned long)GetCurrentProcessId();
#else
    return (unsigned long)getpid();
#endif
}

static int fail(const char *what, dds_return_t rc)
{
    fprintf(stderr, "dds_smoke: %s: %s\n", what, dds_strretcode(rc));
    fflush(stderr);
    return 1;
}

typedef struct {
    dds_entity_t participant;
    dds_entity_t pingTopic;
    dds_entity_t pongTopic;
    dds_qos_t *qos;
} Session;

/* Reliable and kept for a reader that matches late: the exchange does not depend on which side discovers
 * the other first. */
static int openSession(Session *s, dds_domainid_t domain)
{
    memset(s, 0, sizeof *s);
    dds_entity_t d = dds_create_domain(domain, kConfig);
    if (d < 0) return fail("dds_create_domain", d);
    s->participant = dds_create_participant(domain, NULL, NULL);
    if (s->participant < 0) return fail("dds_create_participant", s->participant);
    s->qos = dds_create_qos();
    dds_qset_reliability(s->qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
    dds_qset_durability(s->qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(s->qos, DDS_HISTORY_KEEP_LAST, 1);
    s->pingTopic = dds_create_topic(s->participant, &quorvan_smoke_Ping_desc, "quorvan_smoke_ping", s->qos, NULL);
    if (s->pingTopic < 0) return fail("dds_create_topic ping", s->pingTopic);
    s->pongTopic = dds_create_topic(s->participant, &quorvan_smoke_Ping_desc, "quorvan_smoke_pong", s->qos, NULL);
    if (s->pongTopic < 0) return fail("dds_create_topic pong", s->pongTopic);
    return 0;
}

static void closeSession(Session *s)
{
    if (s->qos) dds_delete_qos(s->qos);
    dds_delete(DDS_CYCLONEDDS_HANDLE);
}

static int makeEndpoint(dds_entity_t *out, int writer, const Session *s, dds_entity_t topic)
{
    *out = writer ? dds_create_writer(s->participant, topic, s->qos, NULL)
                  : dds_create_reader(s->participant, topic, s->qos, NULL);
    return *out < 0 ? fail(writer ? "dds_create_writer" : "dds_create_reader", *out) : 0;
}

/* Until the writer has a reader, so that what it writes is not written to no one. */
static int waitForReader(dds_entity_t writer, dds_time_t deadline)
{
    for (;;) {
        dds_publication_matched_status_t st;
        dds_return_t rc = dds_get_publication_matched_status(writer, &st);
        if (rc != DDS_RETCODE_OK) return fail("dds_get_publication_matched_status", rc);
        if (st.current_count > 0) return 0;
        if (dds_time() >= deadline) return fail("no reader matched the writer", DDS_RETCODE_TIMEOUT);
        dds_sleepfor(kPoll);
    }
}

/* The next sample of this run's nonce, or a failure at the deadline. */
static int takeOwn(dds_entity_t reader, uint32_t nonce, quorvan_smoke_Ping *out, dds_time_t deadline)
{
    for (;;) {
        quorvan_smoke_Ping sample;
        void *samples[1] = {&sample};
        dds_sample_info_t info;
        dds_return_t n = dds_take(reader, samples, &info, 1, 1);
        if (n < 0) return fail("dds_take", n);
        if (n > 0 && info.valid_data && sample.nonce == nonce) {
            *out = sample;
            return 0;
        }
        if (n == 0) {
            if (dds_time() >= deadline) return fail("no sample came", DDS_RETCODE_TIMEOUT);
            dds_sleepfor(kPoll);
        }
    }
}

static void fillPing(quorvan_smoke_Ping *p, uint32_t nonce, uint32_t seq, const char *name)
{
    memset(p, 0, sizeof *p);
    p->nonce = nonce;
    p->seq = seq;
    strncpy(p->sender, name, sizeof p->sender - 1);
}

/* Wine gives its first processes the same small ids run after run: the clock is mixed in, so that two runs
 * at once (the 32-bit and the 64-bit build's) are on different domains. */
static uint32_t runSeed(void)
{
    uint64_t t = (uint64_t)dds_time();
    uint32_t x = (uint32_t)processId() * 2654435761u ^ (uint32_t)t ^ (uint32_t)(t >> 32);
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    return x;
}

static int runSelf(void)
{
    uint32_t seed = runSeed();
    dds_domainid_t domain = (dds_domainid_t)(seed % 231u);
    uint32_t nonce = seed * 2246822519u + 1u;
    dds_time_t deadline = dds_time() + kDeadline;
    Session s;
    dds_entity_t writer = 0, reader = 0;
    quorvan_smoke_Ping sent, got;
    int rc = openSession(&s, domain);
    if (rc == 0) rc = makeEndpoint(&reader, 0, &s, s.pingTopic);
    if (rc == 0) rc = makeEndpoint(&writer, 1, &s, s.pingTopic);
    if (rc == 0) rc = waitForReader(writer, deadline);
    if (rc == 0) {
        fillPing(&sent, nonce, 7, "self");
        dds_return_t w = dds_write(writer, &sent);
        rc = w == DDS_RETCODE_OK ? takeOwn(reader, nonce, &got, deadline) : fail("dds_write", w);
    }
    if (rc == 0 && (got.seq != sent.seq || strcmp(got.sender, sent.sender) != 0)) {
        fprintf(stderr, "dds_smoke: the sample came back as seq %u from \"%s\"\n", (unsigned)got.seq, got.sender);
        rc = 1;
    }
    if (rc == 0)
        printf("domain %d: one sample from writer to reader, %d ms after the start\n", (int)domain,
               (int)((dds_time() - (deadline - kDeadline)) / DDS_MSECS(1)));
    closeSession(&s);
    return rc;
}

/* echo and ask: the ping goes out on one topic, the answer comes back on the other with the same nonce and
 * counter and the answering side's name. */
static int runPair(int asking, dds_domainid_t domain, uint32_t nonce, const char *name)
{
    dds_time_t deadline = dds_time() + kDeadline;
    Session s;
    dds_entity_t writer = 0, reader = 0;
    quorvan_smoke_Ping sample, got;
    int rc = openSession(&s, domain);
    if (rc == 0) rc = makeEndpoint(&reader, 0, &s, asking ? s.pongTopic : s.pingTopic);
    if (rc == 0) rc = makeEndpoint(&writer, 1, &s, asking ? s.pingTopic : s.pongTopic);
    if (rc == 0 && asking) {
        rc = waitForReader(writer, deadline);
        if (rc == 0) {
            fillPing(&sample, nonce, 1, name);
            dds_return_t w = dds_write(writer, &sample);
            rc = w == DDS_RETCODE_OK ? takeOwn(reader, nonce, &got, deadline) : fail("dds_write", w);
        }
        if (rc == 0 && got.seq != 1) {
            fprintf(stderr, "dds_smoke: the answer has seq %u, not 1\n", (unsigned)got.seq);
            rc = 1;
        }
        if (rc == 0) printf("domain %d: %s answered %s\n", (int)domain, got.sender, name);
    } else if (rc == 0) {
        rc = takeOwn(reader, nonce, &got, deadline);
        if (rc == 0) {
            fillPing(&sample, nonce, got.seq, name);
            dds_return_t w = dds_write(writer, &sample);
            if (w != DDS_RETCODE_OK) rc = fail("dds_write", w);
        }
        /* Stays until the asker has the answer: a transient-local sample lives only as long as its writer. */
        if (rc == 0) rc = waitForReader(writer, deadline);
        if (rc == 0) {
            dds_return_t a = dds_wait_for_acks(writer, deadline - dds_time());
            if (a != DDS_RETCODE_OK) rc = fail("the answer was not acknowledged", a);
        }
        if (rc == 0) printf("domain %d: %s answered %s\n", (int)domain, name, got.sender);
    }
    fflush(stdout);
    closeSession(&s);
    return rc;
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "self") == 0) return runSelf();
    if (argc == 5 && (strcmp(argv[1], "echo") == 0 || strcmp(argv[1], "ask") == 0)) {
        char *end1, *end2;
        long domain = strtol(argv[2], &end1, 10);
        unsigned long nonce = strtoul(argv[3], &end2, 10);
        if (*end1 == '\0' && *end2 == '\0' && domain >= 0 && domain <= 230 && nonce <= 0xffffffffu)
            return runPair(argv[1][0] == 'a', (dds_domainid_t)domain, (uint32_t)nonce, argv[4]);
    }
    fprintf(stderr, "usage: dds_smoke self | echo DOMAIN NONCE NAME | ask DOMAIN NONCE NAME  (DOMAIN 0..230)\n");
    return 2;
}
