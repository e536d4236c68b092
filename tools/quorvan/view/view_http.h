// What the viewer answers to one HTTP request, apart from the sockets: the
// checks of who asks (Host, Origin), the embedded files, the setting forms.
// Kept free of I/O so that the fuzz target and the tests reach it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/quorvan/view/beast.h"
#include "tools/quorvan/view/view_types.h"

namespace quorvan::view {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Bounds of what one client may send and how many may be connected.
constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 1024;
constexpr int kMaxConnections = 32; // sockets of every kind, pages included
constexpr int kMaxPages = 8;        // live pages (WebSocket streams)
constexpr int kRequestSeconds = 10; // to send a whole request
// Places are few, so that one local program cannot hold them all: a
// connection gets seconds for the first byte of each request, and when every
// place is taken the connection that has waited longest for its request
// gives its place to a new one.
constexpr int kIdleSeconds = 2;
// A page that takes no part of a message for this long is closed; one that
// took nothing for kStalledPageSeconds gives its place to a new page when
// every place is taken.
constexpr int kPageStallSeconds = 5;
constexpr int kStalledPageSeconds = 1;

// Whom the server answers.
struct Policy {
    uint16_t port = 0;
    // Host names and address literals (lower case, IPv6 in brackets) a
    // request may name in its Host header, with `port`.
    std::vector<std::string> hosts;
    // Bound to every interface: any address literal is accepted too (never
    // a name, so DNS rebinding stays out).
    bool anyAddressLiteral = false;
    bool simulated = false; // /api/sim is there
    // The serial numbers of the sensors shown, in the page's order. With
    // more than one, every change names its sensor (sensor=INDEX|SERIAL).
    std::vector<std::string> sensors;
};

// The sensor a form's `sensor` field names: its place "0".."N-1" (one or
// two digits, as --sensor counts), or its serial number, letter case aside.
// Nothing when no sensor shown is named so; with no serials known, one
// sensor, 0, is shown.
std::optional<size_t> SensorOfField(std::string_view value, const Policy &policy);

// "name[:port]" of a Host header, accepted by the policy.
bool HostAllowed(std::string_view host, const Policy &policy);
// The Origin of the page that the request's (already accepted) Host serves.
bool SameOrigin(std::string_view origin, std::string_view host);

struct Routed {
    enum class Kind {
        Respond,     // send `response`
        Upgrade,     // a page's frame stream: hand the socket to a WebSocket
        Command,     // run `command` on the grab thread, answer with its result
        Status,      // answer with the status document
        Hold,        // keep the frames `kn` and `h` for a paused page
        Snapshot,    // write the frames `kn` and `h` (0: none) as a snapshot
        RecordStart, // start a recording of `recordKind`
        RecordStop,  // stop it
        Download,    // a file `file` of the snapshot `snapshot`
    };
    Kind kind = Kind::Respond;
    Response response;
    Command command;
    size_t sensor = 0;              // the sensor's place among those shown
    uint32_t kn = 0, h = 0;         // frame sequence numbers
    int rangeLo = -1, rangeHi = -1; // the K picture's scale in K units; -1: the frame's own
    std::string recordKind = "kn";  // "kn" or "h"
    std::string snapshot, file;     // plain names, checked
    bool head = false;              // a HEAD request: the headers alone
};

Routed Route(const Request &request, const Policy &policy);

// The answer to a request that could not be parsed (too large, malformed);
// the connection is then closed.
Response ParseErrorResponse(const boost::beast::error_code &error);

// Answers built by the server around Route.
Response TextResponse(http::status status, const std::string &text, unsigned version, bool keepAlive);
Response JsonResponse(http::status status, std::string json, unsigned version, bool keepAlive);
// Headers every answer carries: no caching, no sniffing, no framing, and
// resources only from the page's own origin.
void SecureHeaders(Response &response);

// The result of a command as JSON.
std::string CommandJson(const CommandResult &result);
// The status document (/status.json, and what the pages get, with a
// "type" member there).
std::string StatusJson(const Status &status, int pages, uint64_t skippedForPages, const char *type = nullptr);
// Several sensors: the first one's document, with every sensor's (each with
// its place, "sensor") in "sensors"; one sensor: its document alone.
std::string StatusJson(const std::vector<Status> &sensors, int pages, uint64_t skippedForPages,
                       const char *type = nullptr);

// A name the tool made: letters, digits, '-', '_' and '.', not starting
// with '.', at most 128 characters; never a path.
bool PlainName(std::string_view name);

// application/x-www-form-urlencoded: "a=1&b=x%20y". False when malformed.
bool ParseForm(std::string_view body, std::vector<std::pair<std::string, std::string>> *fields);

} // namespace quorvan::view
