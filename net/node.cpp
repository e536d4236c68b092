/*
 * Keeps a reference-counted table of DDS domains and builds the names, configuration and QoS that
 * entities on them use. AcquireParticipant resolves the domain id, checks the interface name,
 * renders the configuration and then either joins the entry of that id or creates it;
 * ReleaseParticipant undoes one acquire. The table is shared by all threads under one mutex, while
 * the error text is kept per thread. Each successful acquire needs its own release, made after the
 * caller has deleted its own entities.
 */
#include "net/node.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace qnet {
namespace {

// The config text is kept so that a later user's request can be compared with the one the domain
// was created from.
struct Domain {
    std::string config;
    dds_entity_t domain = 0;
    dds_entity_t participant = 0;
    int users = 0;
};

// Guards g_domains, and is held through creation and deletion too, so two threads cannot both
// create the same domain.
std::mutex g_lock;
std::map<int, Domain> g_domains;
thread_local std::string t_lastError;

bool ValidName(const char *s)
{
    // An interface name or address goes into the XML: no markup may ride in it.
    if (s == nullptr || *s == '\0' || std::strlen(s) > 63) return false;
    for (const char *p = s; *p; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}

} // namespace

void SetLastError(const std::string &text)
{
    t_lastError = text;
}

int Fail(int result, const std::string &text)
{
    t_lastError = text;
    return result;
}

int FailDds(dds_return_t rc, const char *what)
{
    return Fail(QNET_ERROR_DDS, std::string(what) + ": " + dds_strretcode(rc));
}

// Null options and any negative id both defer to the environment variable; unset or empty then
// means 0. Trailing text is refused, so "12x" gives -1, and so does "233".
int DomainId(const qnet_options *options)
{
    int id = options != nullptr ? options->domain : -1;
    if (id < 0) {
        const char *env = std::getenv("ROS_DOMAIN_ID");
        if (env == nullptr || *env == '\0') return 0;
        char *end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (*end != '\0' || v < 0 || v > 232) return -1;
        id = int(v);
    }
    return id <= 232 ? id : -1;
}

std::string DomainConfig(const qnet_options *options)
{
    const bool network = options != nullptr && options->network != 0;
    std::string xml = "<CycloneDDS><Domain id=\"any\"><General>";
    if (!network) {
        // Loopback has no multicast on Linux: discovery goes by unicast to
        // the ports of every participant index on this machine.
        xml += "<Interfaces><NetworkInterface address=\"127.0.0.1\"/></Interfaces>"
               "<AllowMulticast>false</AllowMulticast>";
        xml += "<MaxMessageSize>65500B</MaxMessageSize>";
    } else if (options->interface_name != nullptr) {
        const std::string name = options->interface_name;
        const bool address = name.find_first_not_of("0123456789.") == std::string::npos;
        xml += "<Interfaces><NetworkInterface " + std::string(address ? "address" : "name") + "=\"" + name +
               "\"/></Interfaces>";
    }
    xml += "</General>";
    if (!network)
        xml +=
            "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60</MaxAutoParticipantIndex>"
            "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery>";
    xml += "<Internal><SocketReceiveBufferSize min=\"default\" max=\"8MB\"/></Internal>";
    xml += "</Domain></CycloneDDS>";
    return xml;
}

dds_entity_t AcquireParticipant(const qnet_options *options)
{
    const int id = DomainId(options);
    if (id < 0) return Fail(QNET_ERROR_ARGUMENT, "the DDS domain id (ROS_DOMAIN_ID) is not a number from 0 to 232");
    if (options != nullptr && options->network != 0 && options->interface_name != nullptr &&
        !ValidName(options->interface_name))
        return Fail(QNET_ERROR_ARGUMENT, "not an interface name or address: " + std::string(options->interface_name));
    // The name has to pass ValidName before this call, because DomainConfig puts it into the XML
    // unescaped.
    const std::string config = DomainConfig(options);
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_domains.find(id);
    if (it != g_domains.end()) {
        if (it->second.config != config)
            return Fail(QNET_ERROR_ARGUMENT,
                        "DDS domain " + std::to_string(id) + " is already in use in this process on another network");
        ++it->second.users;
        return it->second.participant;
    }
    Domain d;
    d.config = config;
    // The domain is created explicitly and first, because a participant on a domain that does not
    // exist yet would bring it up with the default configuration instead of this one.
    d.domain = dds_create_domain(dds_domainid_t(id), config.c_str());
    if (d.domain < 0) return FailDds(d.domain, "DDS domain");
    d.participant = dds_create_participant(dds_domainid_t(id), nullptr, nullptr);
    if (d.participant < 0) {
        const int r = FailDds(d.participant, "DDS participant");
        dds_delete(d.domain);
        return r;
    }
    d.users = 1;
    const dds_entity_t participant = d.participant;
    // The entry is stored only once both handles exist, so a failed attempt leaves nothing behind
    // and the next acquire starts afresh.
    g_domains.emplace(id, d);
    return participant;
}

void ReleaseParticipant(dds_entity_t participant)
{
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto it = g_domains.begin(); it != g_domains.end(); ++it) {
        if (it->second.participant != participant) continue;
        // With two users the first release only lowers the count to 1; the second deletes the
        // entities. The erase invalidates the iterator, which is why the loop is left right after.
        // An unknown handle matches no entry and changes nothing.
        if (--it->second.users == 0) {
            dds_delete(it->second.participant);
            dds_delete(it->second.domain);
            g_domains.erase(it);
            // The last user gone: DDS's own threads end too, rather than run
            // on into the program's exit (the next user starts them again).
            if (g_domains.empty()) dds_delete(DDS_CYCLONEDDS_HANDLE);
        }
        return;
    }
}

std::string SensorNamespace(const std::string &serial)
{
    return "/quorvan/" + serial;
}

std::string TopicName(const std::string &serial, const char *leaf)
{
    return "rt" + SensorNamespace(serial) + "/" + leaf;
}

// The caller owns the returned QoS and must delete it. The depth counts only for best effort. In
// reliable mode a write blocked by full history gives up after one second with an error.
dds_qos_t *FramesQos(bool reliable, int depth)
{
    dds_qos_t *qos = dds_create_qos();
    if (reliable) {
        // Every frame, in order: the writer keeps what is not yet
        // acknowledged (up to kReliableFrames) and waits when that is full,
        // so a slow subscriber slows the publisher rather than losing frames.
        dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
        dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
        dds_qset_resource_limits(qos, kReliableFrames, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
    } else {
        dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, depth);
    }
    dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

// Transient local with a history of one hands a late reader the latest state, not the earlier
// ones. The caller deletes the result.
dds_qos_t *StateQos()
{
    dds_qos_t *qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_MSECS(200));
    dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(qos, 1, &xcdr1);
    return qos;
}

} // namespace qnet

extern "C" QNET_API const char *QNET_CALL qnet_last_error(void)
{
    // The pointer refers to this thread's own string, so it holds only until that text is next
    // replaced on the same thread.
    return qnet::t_lastError.c_str();
}
