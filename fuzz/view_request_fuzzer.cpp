// The viewer's request handling as the server runs it: the bytes of one
// request through Boost.Beast's parser with the server's bounds, then the
// viewer's routing. Whatever comes in, a refused request gets a 4xx answer,
// and nothing reaches the sensor or the frame stream unless it names this
// server as its Host and, for a change, comes by POST from its own page.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/quorvan/view/view_http.h"

using namespace quorvan::view;
namespace beast = boost::beast;

namespace {

void Check(bool ok)
{
    if (!ok) std::abort();
}

const Policy &TestPolicy()
{
    static const Policy p = [] {
        Policy policy;
        policy.port = 8765;
        policy.hosts = {"localhost", "127.0.0.1"};
        policy.simulated = true;
        // Two sensors shown: every change has to name one of them.
        policy.sensors = {"1A2B3C", "3C4D5E"};
        return policy;
    }();
    return p;
}

// The page this server served under `host`, spelled out apart from the
// viewer's own check so that a fault there cannot hide: "http://" and the
// Host, letter case aside, and nothing else ("null", another scheme, port or
// spelling of the name is another origin).
bool OwnPage(const std::string &origin, const std::string &host)
{
    const std::string want = "http://" + host;
    if (origin.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(origin[i])) != std::tolower(static_cast<unsigned char>(want[i])))
            return false;
    return true;
}

// Form decoding restated: '+' is a space, %XX a byte; false for a broken
// escape.
bool DecodeFormPart(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out->push_back(' ');
        } else if (in[i] == '%') {
            if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(in[i + 2])))
                return false;
            out->push_back(char(std::strtol(in.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out->push_back(in[i]);
        }
    }
    return true;
}

// The sensor a change's form names, by the rule the page and --sensor keep:
// the place spelled canonically ("0", "1") or a shown serial whole, letter
// case aside. -1 when the form names none that way.
int NamedSensor(const std::string &body)
{
    int named = -1;
    size_t at = 0;
    while (at <= body.size()) {
        const size_t amp = std::min(body.find('&', at), body.size());
        const std::string field = body.substr(at, amp - at);
        at = amp + 1;
        const size_t eq = field.find('=');
        std::string name, value;
        if (eq == std::string::npos || !DecodeFormPart(field.substr(0, eq), &name) || name != "sensor" ||
            !DecodeFormPart(field.substr(eq + 1), &value))
            continue;
        const auto &serials = TestPolicy().sensors;
        for (size_t i = 0; i < serials.size(); ++i) {
            bool same = value.size() == serials[i].size();
            for (size_t j = 0; same && j < value.size(); ++j)
                same = std::toupper(static_cast<unsigned char>(value[j])) == serials[i][j];
            if (value == std::to_string(i) || same) named = int(i);
        }
    }
    return named;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    http::request_parser<http::string_body> parser;
    parser.header_limit(std::uint32_t(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    parser.eager(true);
    beast::error_code ec;
    size_t used = 0;
    while (!ec && !parser.is_done() && used < size) {
        const size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
        used += n;
        if (ec == http::error::need_more) {
            ec = {};
            if (n == 0) break;
        }
    }
    if (!ec && !parser.is_done()) parser.put_eof(ec);
    if (ec) {
        const Response r = ParseErrorResponse(ec);
        Check(r.result_int() >= 400 && r.result_int() < 500);
        return 0;
    }
    const Request req = parser.release();
    const Routed routed = Route(req, TestPolicy());
    const std::string host(req[http::field::host]);
    const bool hostOk = req.count(http::field::host) == 1 && HostAllowed(host, TestPolicy());
    switch (routed.kind) {
    case Routed::Kind::Respond: {
        const unsigned status = routed.response.result_int();
        Check(status >= 200 && status < 500);
        if (status < 300) // only our own files, to a request that named us
            Check(hostOk && (req.method() == http::verb::get || req.method() == http::verb::head));
        break;
    }
    case Routed::Kind::Status: Check(hostOk && req.method() != http::verb::post); break;
    case Routed::Kind::Upgrade:
        Check(hostOk && beast::websocket::is_upgrade(req));
        Check(req.count(http::field::origin) == 0 || OwnPage(std::string(req[http::field::origin]), host));
        break;
    case Routed::Kind::Command:
    case Routed::Kind::Hold:
    case Routed::Kind::Snapshot:
    case Routed::Kind::RecordStart:
    case Routed::Kind::RecordStop:
        Check(hostOk && req.method() == http::verb::post && req.count(http::field::origin) == 1 &&
              OwnPage(std::string(req[http::field::origin]), host));
        // The page names frames and a kind, never a path, and one of the
        // sensors shown.
        Check(routed.recordKind == "kn" || routed.recordKind == "h");
        Check(routed.sensor < TestPolicy().sensors.size());
        // ...and exactly the one the form names, never one a lenient reading
        // of "01", "+1" or a serial's tail would give.
        Check(NamedSensor(req.body()) == int(routed.sensor));
        if (routed.kind == Routed::Kind::Hold || routed.kind == Routed::Kind::Snapshot)
            Check(routed.kn != 0 || routed.h != 0);
        break;
    case Routed::Kind::Download:
        Check(hostOk && (req.method() == http::verb::get || req.method() == http::verb::head));
        for (const std::string *name : {&routed.snapshot, &routed.file})
            Check(!name->empty() && name->front() != '.' && name->find_first_of("/\\%") == std::string::npos);
        break;
    }
    return 0;
}
