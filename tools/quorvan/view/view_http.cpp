/*
 * Decides what an HTTP request to the viewer asks for and builds the answers that need no work
 * elsewhere. Route checks the Host header first, then path, method and origin, and returns a
 * Routed: either a finished response or a kind with checked fields for its caller to act on. The
 * parsing helpers report a refusal by their return value, some with a reason in `why`, and Route
 * turns it into an error answer. Text, JSON and asset responses share one builder for length and
 * headers. No state is kept here between calls; the policy, the request and the status come in as
 * arguments.
 */
#include "tools/quorvan/view/view_http.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Quorvandll.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/view/view_assets.h"

namespace quorvan::view {

namespace {

// Lowercases byte by byte for comparing host names and origins. The cast matters: std::tolower is
// undefined for a negative char, which a header byte of 0x80 or more can be.
std::string Lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// True for one to five decimal digits. The bounds are what lets callers pass the text to std::stoi
// unguarded: it throws on empty text and on overflow, and 99999 fits an int.
bool AllDigits(std::string_view text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dotted IPv4 literal, or a bracketed IPv6 literal (hex digits, ':' and '.').
bool AddressLiteral(std::string_view name)
{
    // Only the characters between the brackets are checked, not the IPv6 grammar. That is enough
    // to tell a literal from a DNS name, since a name has no brackets.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        const std::string_view inner = name.substr(1, name.size() - 2);
        return !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
    }
    int parts = 0;
    size_t at = 0;
    while (at <= name.size()) {
        const size_t dot = std::min(name.find('.', at), name.size());
        const std::string_view part = name.substr(at, dot - at);
        if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

// The common builder of text, JSON and asset responses. The version is set before keep_alive,
// because the Connection header that keep_alive writes depends on it.
Response Answer(http::status status, std::string body, const char *type, unsigned version, bool keepAlive)
{
    Response r{status, version};
    r.set(http::field::server, "quorvan-view");
    r.set(http::field::content_type, type);
    r.keep_alive(keepAlive);
    r.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is in place.
    r.prepare_payload();
    SecureHeaders(r);
    return r;
}

std::string ErrorJson(const std::string &message)
{
    // A message may quote bytes of the request, which need not be UTF-8. With the replace handler
    // such bytes become U+FFFD; the default handler would throw while the error answer is being
    // built.
    return nlohmann::json{{"ok", false}, {"error", message}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
}

// One field "name=value" of a setting form, checked against what the page
// can ask for.
bool SettingCommand(const std::string &name, const std::string &value, Command *c, std::string *why)
{
    // Compares the value with the decimal text of each allowed mode instead of parsing it. Nothing
    // can overflow, and just one spelling matches: "030" is refused where "30" would be taken. The
    // command is written only on a match.
    auto pick = [&](std::initializer_list<int> allowed, Command::Type type) {
        for (int a : allowed)
            if (value == std::to_string(a)) {
                c->type = type;
                c->value = a;
                return true;
            }
        *why = "'" + value + "' is no " + name + " mode";
        return false;
    };
    if (name == "sleep") return pick({QV_SLEEP_AWAKE, QV_SLEEP_ASLEEP}, Command::Type::Sleep);
    if (name == "speed") return pick({QV_SPEED_15, QV_SPEED_20, QV_SPEED_25, QV_SPEED_30}, Command::Type::Speed);
    if (name == "freq") return pick({QV_FREQ_0, QV_FREQ_1, QV_FREQ_2}, Command::Type::Freq);
    if (name == "images") {
        // Parsed only to check the name; the command carries the text itself.
        Images images;
        if (!ImagesFromName(value, &images)) {
            *why = "images are kn, h or both";
            return false;
        }
        c->type = Command::Type::Images;
        c->text = value;
        return true;
    }
    *why = "unknown setting '" + name + "' (sleep, speed, freq or images)";
    return false;
}

bool SimCommand(const std::string &name, const std::string &value, Command *c, std::string *why)
{
    if (name == "scene" && (value == "room" || value == "ramp" || value == "bars")) {
        c->type = Command::Type::Scene;
        c->text = value;
        return true;
    }
    // Only emptiness is checked here; the fault list goes into the command as it came.
    if (name == "fault" && !value.empty()) {
        c->type = Command::Type::Fault;
        c->text = value;
        return true;
    }
    if (name == "clear" && value == "1") {
        c->type = Command::Type::ClearFaults;
        return true;
    }
    *why = "the simulator takes scene=room|ramp|bars, fault=LIST or clear=1";
    return false;
}

// "1".."4294967295": a frame's sequence number.
bool Sequence(const std::string &text, uint32_t *out)
{
    // Ten digits at most keep std::stoull far from overflow, and the exact limit is tested on the
    // number below: 4294967296 has ten digits but is refused. Refusing a leading zero rules out 0
    // itself and second spellings such as "07".
    if (text.empty() || text.size() > 10 || text[0] == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long long v = std::stoull(text);
    if (v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// The fields of a snapshot or a hold: kn=SEQ and h=SEQ, each at most once
// and one at least; a snapshot also takes range=LO:HI (K units, 0 <= LO < HI <= 1500).
bool FrameFields(const std::vector<std::pair<std::string, std::string>> &fields, bool snapshot, Routed *out,
                 std::string *why)
{
    // Indexed by `which` below: 0 is kn, 1 is h and 2 is range.
    bool seen[3] = {false, false, false};
    for (const auto &[name, value] : fields) {
        // For a hold, "range" maps to -1 like an unknown name, so the error text lists it only for
        // a snapshot.
        const int which = name == "kn" ? 0 : name == "h" ? 1 : name == "range" && snapshot ? 2 : -1;
        if (which < 0) {
            *why = "unknown field '" + name + "' (kn, h" + (snapshot ? std::string(", range") : "") + ")";
            return false;
        }
        if (seen[which]) {
            *why = "the field '" + name + "' comes twice";
            return false;
        }
        seen[which] = true;
        if (which < 2) {
            // Numbers go straight into `out`, so a form refused at a later field leaves the
            // earlier ones set. Route then answers with an error, whose kind is Respond.
            if (!Sequence(value, which == 0 ? &out->kn : &out->h)) {
                *why = "'" + value + "' is no frame number";
                return false;
            }
            continue;
        }
        const size_t colon = value.find(':');
        // Without a colon `lo` is the whole text and `hi` is empty, which number() refuses; hence
        // no separate test for a missing colon. "200:900" gives 200 and 900, while "900:900" fails
        // the order test because the range may not be empty.
        const std::string lo = value.substr(0, colon), hi = colon == std::string::npos ? "" : value.substr(colon + 1);
        auto number = [](const std::string &t, int *v) {
            if (!AllDigits(t) || t.size() > 4) return false;
            *v = std::stoi(t);
            return *v <= QV_K_MAX;
        };
        if (!number(lo, &out->rangeLo) || !number(hi, &out->rangeHi) || out->rangeLo >= out->rangeHi) {
            *why = "the range is LO:HI in K units, 0 <= LO < HI <= " + std::to_string(QV_K_MAX);
            return false;
        }
    }
    // A range alone names no frame, so seen[2] does not count here.
    if (!seen[0] && !seen[1]) {
        *why = "name the frame: kn=SEQ and/or h=SEQ";
        return false;
    }
    return true;
}

} // namespace

// Accepts ASCII letters, digits, '-', '_' and '.', up to 128 characters, with no dot in front, so
// "." and ".." are refused. The ranges are spelled out so that the locale has no say. A '/' is not
// accepted, and Route relies on that to refuse a snapshot path with a third part.
bool PlainName(std::string_view name)
{
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Turns the value of sensor= into a place in policy.sensors, or nothing when it names none. One or
// two digits are read as a place and not tried as a serial; other text is compared with the
// serials.
std::optional<size_t> SensorOfField(std::string_view value, const Policy &policy)
{
    // With no sensors listed, place 0 is still valid, so a form with sensor=0 works there as well.
    const size_t count = std::max<size_t>(policy.sensors.size(), 1);
    if (!value.empty() && value.size() <= 2 &&
        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (value.size() == 2 && value[0] == '0') return std::nullopt; // one spelling per place
        const size_t index = size_t(std::stoi(std::string(value)));
        if (index < count) return index;
        // A number out of range ends the search here: with three sensors "7" is refused and not
        // looked up as a serial.
        return std::nullopt;
    }
    // A serial is never empty, and "------" (unreadable) names no sensor.
    const std::string upper = [&] {
        std::string u(value);
        for (char &c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    if (upper.empty() || upper.find('-') != std::string::npos) return std::nullopt;
    // Only the value was uppercased, so policy.sensors must hold its serials in upper case to
    // match. Should two be equal, the first wins.
    for (size_t i = 0; i < policy.sensors.size(); ++i)
        if (policy.sensors[i] == upper) return i;
    return std::nullopt;
}

// Checks both halves of a Host header: the port must be the one served, and the name must be in
// the policy's list or, where the policy permits it, be an address literal. The entries of
// policy.hosts must be in lower case, since only the header's name is lowered.
bool HostAllowed(std::string_view host, const Policy &policy)
{
    if (host.empty() || host.size() > 255) return false;
    std::string_view name = host, port;
    const size_t bracket = host.rfind(']');
    const size_t colon = host.rfind(':');
    // A colon starts the port only when it stands after a closing bracket or there is no bracket.
    // "[::1]:8080" splits into "[::1]" and "8080"; in "[::1]" the last colon is part of the
    // address and no port is taken.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // Browsers leave the port out when it is the default of http, so a missing port stands for 80
    // and fits only when the policy's port is 80.
    if (port.empty() ? policy.port != 80 : (!AllDigits(port) || std::stoi(std::string(port)) != policy.port))
        return false;
    const std::string lower = Lower(name);
    if (std::find(policy.hosts.begin(), policy.hosts.end(), lower) != policy.hosts.end()) return true;
    return policy.anyAddressLiteral && AddressLiteral(lower);
}

bool SameOrigin(std::string_view origin, std::string_view host)
{
    return Lower(origin) == "http://" + Lower(host);
}

// Uses set, which replaces a field of the same name, so calling it twice on one response adds no
// duplicates.
void SecureHeaders(Response &r)
{
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    r.set("X-Frame-Options", "DENY");
    r.set("Referrer-Policy", "no-referrer");
    // The policy names no 'unsafe-inline', so browsers refuse inline scripts and styles: the pages
    // must load theirs from this server as files of their own. Images may also be data: URLs.
    r.set("Content-Security-Policy",
          "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
          "form-action 'self'; base-uri 'none'");
}

Response TextResponse(http::status status, const std::string &text, unsigned version, bool keepAlive)
{
    return Answer(status, text + "\n", "text/plain; charset=utf-8", version, keepAlive);
}

Response JsonResponse(http::status status, std::string json, unsigned version, bool keepAlive)
{
    return Answer(status, std::move(json), "application/json", version, keepAlive);
}

// Answers a request that could not be read, so there is no version or keep-alive wish to copy: it
// uses HTTP/1.1 and closes. After a failed parse it is unknown where the next request would begin
// in the stream.
Response ParseErrorResponse(const boost::beast::error_code &error)
{
    // A header that is too long can show up either as the parser's own limit or as a full read
    // buffer; both get the same answer.
    if (error == http::error::header_limit || error == boost::beast::error_code(http::error::buffer_overflow))
        return TextResponse(http::status::request_header_fields_too_large,
                            "the request's header exceeds " + std::to_string(kMaxHeaderBytes) + " bytes", 11, false);
    if (error == http::error::body_limit)
        return TextResponse(http::status::payload_too_large,
                            "the request's body exceeds " + std::to_string(kMaxBodyBytes) + " bytes", 11, false);
    return TextResponse(http::status::bad_request, "malformed request: " + error.message(), 11, false);
}

// Splits a urlencoded body into decoded pairs, in order and with duplicates kept; finding those is
// left to the callers. An empty body is a valid form without fields. On false, `fields` may hold
// the pairs read before the bad one.
bool ParseForm(std::string_view body, std::vector<std::pair<std::string, std::string>> *fields)
{
    fields->clear();
    auto decode = [](std::string_view in, std::string *out) {
        out->clear();
        for (size_t i = 0; i < in.size(); ++i) {
            char c = in[i];
            if (c == '+') {
                c = ' ';
            } else if (c == '%') {
                // Both hex digits must lie inside the text: for "%4" the size is 2 and i + 2 is 2,
                // so it is refused before in[i + 2] is read.
                if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
                    return false;
                c = char(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            }
            // Tested after decoding, so "%0A" is refused just like a raw line feed. Bytes from
            // 0x80 up pass without a UTF-8 check, which is why error texts quoting them are dumped
            // with replacement.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
            out->push_back(c);
        }
        return true;
    };
    if (body.empty()) return true;
    size_t at = 0;
    // Running up to and including the size makes a trailing '&' yield an empty field, which is
    // refused. Splitting comes before decoding, so "a=1%262" is one field with the value "1&2".
    while (at <= body.size()) {
        const size_t amp = std::min(body.find('&', at), body.size());
        const std::string_view field = body.substr(at, amp - at);
        const size_t eq = field.find('=');
        // The first '=' separates, so "a=b=c" has the value "b=c". The value may be empty, the
        // name may not.
        if (field.empty() || eq == std::string_view::npos || eq == 0) return false;
        std::string name, value;
        if (!decode(field.substr(0, eq), &name) || !decode(field.substr(eq + 1), &value)) return false;
        fields->emplace_back(std::move(name), std::move(value));
        at = amp + 1;
    }
    return true;
}

// Sorts a request into a finished response or a kind of work for the caller. The order of checks
// matters: the host comes before everything else, because the origin test compares against it, and
// the sensor is taken out of a form before the routes look at its fields.
Routed Route(const Request &req, const Policy &policy)
{
    Routed out;
    const unsigned version = req.version();
    const bool keepAlive = req.keep_alive();
    // Sets the kind together with the response, so that every refusal below is a single return
    // statement, whatever was already written into `out`.
    auto respond = [&](Response r) {
        out.kind = Routed::Kind::Respond;
        out.response = std::move(r);
        return out;
    };
    auto text = [&](http::status status, const std::string &message) {
        return respond(TextResponse(status, message, version, keepAlive));
    };
    auto json = [&](http::status status, const std::string &message) {
        return respond(JsonResponse(status, ErrorJson(message), version, keepAlive));
    };

    // Only a request that names this server reaches anything: a page of
    // another site that a DNS name was made to point here names that site.
    const auto hosts = req.count(http::field::host);
    // With two Host headers it would be open which one counts, so anything but exactly one is
    // refused.
    if (hosts != 1) return text(http::status::bad_request, "a request needs exactly one Host header");
    const std::string host(req[http::field::host]);
    if (!HostAllowed(host, policy))
        return text(http::status::forbidden, "this server does not serve the host '" + host + "'");

    // A view into the request, as is `path` below; what must outlive the request is copied into
    // `out` as strings.
    const std::string_view full(req.target().data(), req.target().size());
    if (full.empty() || full.front() != '/')
        return text(http::status::bad_request, "the request target must be a path");
    // The query is dropped here, so no route sees it: "/status.json?x=1" is "/status.json".
    const std::string_view path = full.substr(0, full.find('?'));
    const bool hasOrigin = req.count(http::field::origin) > 0;
    const std::string origin(req[http::field::origin]);
    // Two Origin headers leave this false while hasOrigin is true, so such a request is refused
    // both by the stream and by the changes.
    const bool sameOrigin = req.count(http::field::origin) == 1 && SameOrigin(origin, host);

    if (path == "/ws") {
        if (!boost::beast::websocket::is_upgrade(req))
            return text(http::status::bad_request, "/ws is the frame stream: open it as a WebSocket");
        // Any page may open a WebSocket to any address; only our own page
        // (or a program that is no browser, which sends no Origin) may watch.
        if (hasOrigin && !sameOrigin)
            return text(http::status::forbidden, "the frame stream is only for this server's own page");
        out.kind = Routed::Kind::Upgrade;
        return out;
    }

    const bool api = path.rfind("/api/", 0) == 0;
    if (api) {
        if (req.method() != http::verb::post) {
            Response r = JsonResponse(http::status::method_not_allowed, ErrorJson("changes are made by POST"), version,
                                      keepAlive);
            r.set(http::field::allow, "POST");
            return respond(std::move(r));
        }
        // Stricter than the stream: a missing Origin is refused too. A browser lets a page of any
        // site send a form POST to any address, and the Origin header tells those apart.
        if (!sameOrigin)
            return json(http::status::forbidden,
                        hasOrigin ? "changes are only taken from this server's own page (Origin http://" + host + ")"
                                  : "changes need the Origin header of this server's own page (http://" + host + ")");
        std::vector<std::pair<std::string, std::string>> fields;
        if (!ParseForm(req.body(), &fields)) return json(http::status::bad_request, "the body is no form (name=value)");
        std::string why;
        // Which sensor the change is for: taken out of the form, so that
        // every route checks the rest as it always did.
        int named = 0;
        // The iterator moves on by itself or by what erase returns, since erasing invalidates it.
        // "sensor=1&speed=30" leaves only speed=30, which then passes the one-field test of
        // /api/set.
        for (auto at = fields.begin(); at != fields.end();) {
            if (at->first != "sensor") {
                ++at;
                continue;
            }
            if (++named > 1) return json(http::status::bad_request, "the field 'sensor' comes twice");
            const std::optional<size_t> sensor = SensorOfField(at->second, policy);
            if (!sensor) {
                std::string known;
                for (size_t i = 0; i < policy.sensors.size(); ++i)
                    known += (i ? ", " : "") + std::to_string(i) + " (" + policy.sensors[i] + ")";
                return json(http::status::not_found,
                            "no sensor '" + at->second +
                                "' is shown here; sensor= takes the place or serial of one of " +
                                (known.empty() ? std::string("0") : known));
            }
            out.sensor = *sensor;
            at = fields.erase(at);
        }
        // With one sensor the field may be left out; with several a default would silently change
        // the wrong one.
        if (named == 0 && policy.sensors.size() > 1)
            return json(http::status::bad_request,
                        "several sensors are shown: name the one to change (sensor=INDEX or sensor=SERIAL)");
        if (path == "/api/defaults") {
            if (!fields.empty()) return json(http::status::bad_request, "defaults take no fields");
            out.command.type = Command::Type::Defaults;
        } else if (path == "/api/set" || (path == "/api/sim" && policy.simulated)) {
            // One field per request, since `out` carries a single command. On a tool without the
            // simulator, /api/sim does not enter this branch and ends as "no such call".
            if (fields.size() != 1) return json(http::status::bad_request, "one field, e.g. speed=30");
            const bool ok = path == "/api/set" ? SettingCommand(fields[0].first, fields[0].second, &out.command, &why)
                                               : SimCommand(fields[0].first, fields[0].second, &out.command, &why);
            if (!ok) return json(http::status::bad_request, why);
        } else if (path == "/api/hold" || path == "/api/snapshot") {
            const bool snapshot = path == "/api/snapshot";
            if (!FrameFields(fields, snapshot, &out, &why)) return json(http::status::bad_request, why);
            out.kind = snapshot ? Routed::Kind::Snapshot : Routed::Kind::Hold;
            return out;
        } else if (path == "/api/record/start") {
            // The page says what to record, never where: the tool names the file.
            if (fields.size() > 1 || (fields.size() == 1 && (fields[0].first != "kind" ||
                                                             (fields[0].second != "kn" && fields[0].second != "h"))))
                return json(http::status::bad_request, "a recording takes at most kind=kn|h");
            // Without the field, recordKind keeps the default of Routed.
            if (!fields.empty()) out.recordKind = fields[0].second;
            out.kind = Routed::Kind::RecordStart;
            return out;
        } else if (path == "/api/record/stop") {
            if (!fields.empty()) return json(http::status::bad_request, "stopping takes no fields");
            out.kind = Routed::Kind::RecordStop;
            return out;
        } else {
            return json(http::status::not_found, "no such call");
        }
        // Reached by defaults, set and sim, whose command is filled in by now; the other calls
        // have returned with their own kind.
        out.kind = Routed::Kind::Command;
        return out;
    }

    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        Response r = TextResponse(http::status::method_not_allowed, "only GET and HEAD here", version, keepAlive);
        r.set(http::field::allow, "GET, HEAD");
        return respond(std::move(r));
    }
    if (path == "/status.json") {
        out.kind = Routed::Kind::Status;
        return out;
    }
    // A snapshot's files, from the tool's memory: /snapshots/NAME/FILE,
    // never the file system.
    const std::string_view shelf = "/snapshots/";
    // rfind with position 0 tests only the start of the path, so this is a prefix test that does
    // not search further.
    if (path.rfind(shelf, 0) == 0) {
        const std::string_view rest = path.substr(shelf.size());
        const size_t slash = rest.find('/');
        // The first slash separates NAME from FILE. "/snapshots/a/b/c" leaves "b/c" as the file,
        // which PlainName refuses.
        if (slash == std::string_view::npos || !PlainName(rest.substr(0, slash)) || !PlainName(rest.substr(slash + 1)))
            return text(http::status::not_found, "not found");
        // A browser says whence a request comes: a download is for this
        // server's own page, or for the user typing the address.
        const std::string site(req["Sec-Fetch-Site"]);
        // A request without the header passes, as from a program that is no browser. When it is
        // there, "same-site" is refused along with "cross-site": another port on the same machine
        // counts as the same site.
        if (req.count("Sec-Fetch-Site") > 0 && site != "same-origin" && site != "none")
            return text(http::status::forbidden, "snapshots are only for this server's own page");
        out.snapshot = std::string(rest.substr(0, slash));
        out.file = std::string(rest.substr(slash + 1));
        // The response is not built here, so the caller has to be told that a HEAD wants no body.
        out.head = req.method() == http::verb::head;
        out.kind = Routed::Kind::Download;
        return out;
    }
    const Asset *asset = FindAsset(path);
    if (!asset) return text(http::status::not_found, "not found");
    Response r = Answer(http::status::ok, std::string(reinterpret_cast<const char *>(asset->data), asset->size),
                        asset->contentType, version, keepAlive);
    // Must come after Answer, which computed the length from the full body; clearing first would
    // announce 0 bytes.
    if (req.method() == http::verb::head) r.body().clear(); // Content-Length stays that of the GET
    return respond(std::move(r));
}

std::string CommandJson(const CommandResult &r)
{
    return nlohmann::json{{"ok", r.ok}, {"call", r.call}, {"result", r.result}, {"message", r.message}}.dump();
}

namespace {

// Builds the status document of one sensor, leaving out "type" and "sensor", which the StatusJson
// functions add. `pages` and `skipped` belong to the server, so with several sensors each object
// repeats the same two numbers.
nlohmann::json StatusObject(const Status &s, int pages, uint64_t skipped)
{
    // Asleep, the viewer asks for no frames: the sleep mode read back says why none come.
    const std::optional<Reason> why = s.sleep == QV_SLEEP_ASLEEP ? std::optional<Reason>(Reason::Asleep) : s.why;
    // Adds the reason only to the timeout result, because the reason explains why no frame came;
    // other results keep their plain words.
    auto words = [&why](int result) {
        std::string w = ImageResultWords(result);
        if (result == QV_IMAGE_TIMEOUT && why) w += ": " + std::string(ReasonOf(*why).words);
        return w;
    };
    // Starts as an explicit object so that a status without failures gives {} and not null. The
    // result codes become text, as JSON keys must be strings.
    nlohmann::json failures = nlohmann::json::object();
    for (const auto &[result, count] : s.failures)
        failures[std::to_string(result)] = {{"count", count}, {"words", words(result)}};
    // The rounding is for display: an fps of 14.987 is sent as 14.99, and times are in whole
    // milliseconds. A last_failure of 0 means none, so its words stay empty.
    nlohmann::json j = {
        {"open", s.open},
        {"error", s.error},
        {"library", s.library},
        {"serial", s.serial},
        {"sleep", s.sleep},
        {"sleep_words", SleepWords(s.sleep)},
        {"speed", s.speed},
        {"speed_words", SpeedWords(s.speed)},
        {"freq", s.freq},
        {"freq_words", FrequencyWords(s.freq)},
        {"images", ImagesName(s.images)},
        {"fps", std::round(s.fps * 100) / 100},
        {"uptime_ms", std::round(s.uptimeMs)},
        {"frames", s.frames},
        {"failed", s.failed},
        {"lost", s.lost},
        {"lost_exact", s.lostExact},
        {"failures", failures},
        {"last_failure", s.lastFailure},
        {"last_failure_words", s.lastFailure ? words(s.lastFailure) : std::string()},
        {"reason", why ? ReasonOf(*why).key : ""},
        {"reason_words", why ? ReasonText(*why) : std::string()},
        {"last_failure_ms", std::round(s.lastFailureMs)},
        {"last_change", s.lastChange},
        {"pages", pages},
        {"skipped_for_pages", skipped},
        {"simulated", s.simulated},
        {"scene", s.scene},
        {"replay", s.replay},
        {"faults", s.faults},
        {"recording",
         {{"active", s.recording.active},
          {"stopping", s.recording.stopping},
          {"live", s.recording.live},
          {"file", s.recording.file},
          {"kind", s.recording.kind},
          {"frames", s.recording.frames},
          {"bytes", s.recording.bytes},
          {"error", s.recording.error},
          {"message", s.recording.message}}},
        {"snapshots", s.snapshots},
        {"recordings", s.recordings},
    };
    return j;
}

} // namespace

std::string StatusJson(const Status &s, int pages, uint64_t skipped, const char *type)
{
    nlohmann::json j = StatusObject(s, pages, skipped);
    // A null type leaves the member out, for readers that ask for the plain document; a value
    // marks what kind of message it is.
    if (type) j["type"] = type;
    // Texts from the library or the sensor are not checked for UTF-8.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StatusJson(const std::vector<Status> &sensors, int pages, uint64_t skipped, const char *type)
{
    // One sensor gets the plain document, with no "sensors" list, so a reader must not count on
    // that member.
    if (sensors.size() == 1) return StatusJson(sensors.front(), pages, skipped, type);
    // The first sensor's members at the top, as with one sensor, so that a
    // reader of one sensor's document still reads one; every sensor's in
    // "sensors", in the page's order.
    nlohmann::json j = sensors.empty() ? nlohmann::json::object() : StatusObject(sensors.front(), pages, skipped);
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < sensors.size(); ++i) {
        nlohmann::json one = StatusObject(sensors[i], pages, skipped);
        // The place in the list, counted from 0.
        one["sensor"] = i;
        list.push_back(std::move(one));
    }
    j["sensors"] = std::move(list);
    // Set once on the outer document; the entries of "sensors" carry no type. With no sensors at
    // all the document is just an empty "sensors" list and this member.
    if (type) j["type"] = type;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace quorvan::view
