// The viewer's request rules apart from the sockets: which Host names it
// answers under each way of serving, which Origin may change the sensor, and
// how setting forms are read. (The live server is tested over raw sockets and
// in a browser: view_hostile_test.py, view_browser_test.py.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/quorvan/view/view_http.h"

using namespace quorvan::view;

namespace {

Policy Loopback()
{
    Policy p;
    p.port = 8765;
    p.hosts = {"localhost", "127.0.0.1"};
    p.simulated = true;
    return p;
}

Request Post(const std::string &target, const std::string &body, const std::string &origin)
{
    Request r{http::verb::post, target, 11};
    r.set(http::field::host, "127.0.0.1:8765");
    if (!origin.empty()) r.set(http::field::origin, origin);
    r.body() = body;
    r.prepare_payload();
    return r;
}

} // namespace

TEST(ViewHost, OnlyTheServedNamesAndPort)
{
    Policy any = Loopback();
    any.anyAddressLiteral = true; // --bind 0.0.0.0
    Policy v6 = Loopback();
    v6.hosts.push_back("[::1]");
    const struct {
        const char *host;
        bool loopback, everywhere, ipv6;
    } cases[] = {
        {"127.0.0.1:8765", true, true, true},
        {"LOCALHOST:8765", true, true, true},
        {"localhost:8766", false, false, false},
        {"localhost", false, false, false}, // port 80
        {"localhost:", false, false, false},
        {"localhost:08765x", false, false, false},
        {"192.168.1.20:8765", false, true, false}, // a LAN address: only when serving everywhere
        {"192.168.1.300:8765", false, false, false},
        {"1.2.3:8765", false, false, false},
        {"rebind.example:8765", false, false, false}, // a name never, so DNS rebinding stays out
        {"127.0.0.1.nip.example:8765", false, false, false},
        {"[::1]:8765", false, true, true},
        {"[::1]", false, false, false},
        {"::1:8765", false, false, false},
        {"", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HostAllowed(c.host, Loopback()), c.loopback) << c.host;
        EXPECT_EQ(HostAllowed(c.host, any), c.everywhere) << c.host;
        EXPECT_EQ(HostAllowed(c.host, v6), c.ipv6) << c.host;
    }
}

// Who may watch the frame stream and who may change the sensor, by the
// request's Origin: only the page this server served under the Host the
// request names. A program that is no browser sends no Origin and may watch,
// never change. The same rows are seeds of the request fuzzer
// (fuzz/corpus/view_request_fuzzer/origin_*).
TEST(ViewOrigin, OnlyThePageOfTheSameHostWatchesOrChanges)
{
    Policy p = Loopback();
    p.hosts.push_back("[::1]");
    const char *const none = nullptr;
    const struct {
        const char *host;
        const char *origin; // nullptr: no Origin header
        bool own;           // the page of this server under this Host
    } cases[] = {
        {"127.0.0.1:8765", "http://127.0.0.1:8765", true},
        {"localhost:8765", "http://localhost:8765", true},
        {"localhost:8765", "http://LocalHost:8765", true}, // names are case-blind
        {"LOCALHOST:8765", "HTTP://localhost:8765", true}, // and so is the scheme
        {"[::1]:8765", "http://[::1]:8765", true},
        {"127.0.0.1:8765", "null", false}, // a sandboxed frame, a file: page, a data: URL
        {"127.0.0.1:8765", "NULL", false},
        {"127.0.0.1:8765", "", false},
        {"127.0.0.1:8765", "https://127.0.0.1:8765", false},
        {"127.0.0.1:8765", "ws://127.0.0.1:8765", false},
        {"127.0.0.1:8765", "file://", false},
        {"127.0.0.1:8765", "chrome-extension://abcdefgh", false},
        {"127.0.0.1:8765", "http://127.0.0.1:8766", false}, // another program on this machine
        {"127.0.0.1:8765", "http://127.0.0.1", false},
        {"127.0.0.1:8765", "http://127.0.0.1:08765", false},
        {"127.0.0.1:8765", "http://localhost:8765", false},  // the same server under another origin
        {"localhost:8765", "http://localhost.:8765", false}, // a trailing dot is another origin
        {"localhost:8765", "http://localhost.example:8765", false},
        {"localhost:8765", "http://evil.example", false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765/", false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765/index.html", false},
        {"127.0.0.1:8765", "http://user@127.0.0.1:8765", false},
        {"127.0.0.1:8765", "http://127.0.0.1:8765, http://evil.example", false},
        {"[::1]:8765", "http://[0:0:0:0:0:0:0:1]:8765", false},
        {"[::1]:8765", "http://127.0.0.1:8765", false},
        {"127.0.0.1:8765", "http://[::1]:8765", false},
        {"127.0.0.1:8765", none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + (c.origin ? c.origin : "(no Origin)"));
        if (c.origin) EXPECT_EQ(SameOrigin(c.origin, c.host), c.own);

        Request ws{http::verb::get, "/ws", 11};
        ws.set(http::field::host, c.host);
        ws.set(http::field::upgrade, "websocket");
        ws.set(http::field::connection, "Upgrade");
        ws.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        ws.set(http::field::sec_websocket_version, "13");
        if (c.origin) ws.set(http::field::origin, c.origin);
        const Routed stream = Route(ws, p);
        const bool watches = c.own || !c.origin;
        EXPECT_EQ(stream.kind, watches ? Routed::Kind::Upgrade : Routed::Kind::Respond);
        if (!watches) EXPECT_EQ(stream.response.result_int(), 403u);

        Request post = Post("/api/set", "speed=25", c.origin ? c.origin : "");
        post.set(http::field::host, c.host);
        if (c.origin && !*c.origin) post.set(http::field::origin, "");
        const Routed change = Route(post, p);
        EXPECT_EQ(change.kind, c.own ? Routed::Kind::Command : Routed::Kind::Respond);
        if (!c.own) EXPECT_EQ(change.response.result_int(), 403u);
    }
}

TEST(ViewForm, FieldsDecodedOrRefused)
{
    std::vector<std::pair<std::string, std::string>> f;
    ASSERT_TRUE(ParseForm("fault=code%3D0x222028*300", &f));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].second, "code=0x222028*300");
    ASSERT_TRUE(ParseForm("a=1&b=x+y", &f));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].second, "x y");
    ASSERT_TRUE(ParseForm("", &f));
    EXPECT_TRUE(f.empty());
    for (const char *bad : {"a", "=1", "a=1&", "&a=1", "a=%", "a=%4", "a=%zz", "a=%0a", "a=\x01", "a=1&&b=2"})
        EXPECT_FALSE(ParseForm(bad, &f)) << bad;
}

TEST(ViewRoute, ChangesNeedTheOwnOriginAndAKnownValue)
{
    const Policy p = Loopback();
    const std::string own = "http://127.0.0.1:8765";
    const struct {
        const char *target, *body;
        std::string origin;
        bool command;
        unsigned status; // when refused
    } cases[] = {
        {"/api/set", "speed=25", own, true, 0},
        {"/api/set", "sleep=1", own, true, 0},
        {"/api/set", "images=h", own, true, 0},
        {"/api/defaults", "", own, true, 0},
        {"/api/sim", "scene=bars", own, true, 0},
        {"/api/set", "speed=25", "", false, 403},
        {"/api/set", "speed=25", "http://evil.example", false, 403},
        {"/api/set", "speed=24", own, false, 400},
        {"/api/set", "freq=3", own, false, 400},
        {"/api/set", "sleep=2", own, false, 400},
        {"/api/set", "speed=025", own, false, 400},
        {"/api/defaults", "x=1", own, false, 400},
        {"/api/sim", "scene=cave", own, false, 400},
        {"/api/nothing", "", own, false, 404},
    };
    for (const auto &c : cases) {
        const Routed r = Route(Post(c.target, c.body, c.origin), p);
        if (c.command) {
            EXPECT_EQ(r.kind, Routed::Kind::Command) << c.target << " " << c.body;
        } else {
            ASSERT_EQ(r.kind, Routed::Kind::Respond) << c.target << " " << c.body;
            EXPECT_EQ(r.response.result_int(), c.status) << c.target << " " << c.body;
        }
    }
    // Without the built-in simulator there is no simulator call.
    Policy real = p;
    real.simulated = false;
    EXPECT_EQ(Route(Post("/api/sim", "scene=bars", own), real).response.result_int(), 404u);
}

TEST(ViewRoute, ServesOnlyItsOwnFiles)
{
    const Policy p = Loopback();
    for (const char *path : {"/", "/index.html", "/view.js", "/view.css", "/?x=1"}) {
        Request r{http::verb::get, path, 11};
        r.set(http::field::host, "localhost:8765");
        const Routed routed = Route(r, p);
        EXPECT_EQ(routed.response.result_int(), 200u) << path;
        EXPECT_FALSE(routed.response.body().empty()) << path;
        EXPECT_EQ(routed.response["Content-Security-Policy"].find("default-src 'self'"), 0u) << path;
    }
    for (const char *path :
         {"/index.htm", "/view.js/", "/../view.js", "/VIEW.JS", "/favicon.ico", "/view_page/index.html"}) {
        Request r{http::verb::get, path, 11};
        r.set(http::field::host, "localhost:8765");
        EXPECT_EQ(Route(r, p).response.result_int(), 404u) << path;
    }
}

TEST(ViewJson, TextsThatAreNoUtf8StillMakeADocument)
{
    // A serial number or an error text is the sensor's or the library's,
    // not ours: a byte that is no UTF-8 must not make the status throw.
    Status s;
    s.serial = "\xff\xfe";
    s.error = "a \"quoted\" word";
    const std::string json = StatusJson(s, 1, 0);
    EXPECT_NE(json.find("\"error\":\"a \\\"quoted\\\" word\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"pages\":1"), std::string::npos) << json;
}
