// The viewer's request rules apart from the sockets: which Host names it
// answers under each way of serving, which Origin may change the sensor, and
// how setting forms are read. (The live server is tested over raw sockets and
// in a browser: view_hostile_test.py, view_browser_test.py.)
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/quorvan/common/json.h"
#include "tools/quorvan/view/view_http.h"
#include "tools/quorvan/view/view_snapshot.h"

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

// Snapshots and recordings: the page names frames and a kind, never a path;
// every route keeps the rules of the changes (POST, the page's own Origin).
TEST(ViewRoute, SnapshotAndRecordingFormsAreChecked)
{
    const Policy p = Loopback();
    const std::string own = "http://127.0.0.1:8765";
    using K = Routed::Kind;
    const struct {
        const char *target, *body;
        std::string origin;
        K kind;          // Respond: refused with `status`
        unsigned status; // when refused
        uint32_t kn, h;
        int lo, hi;
        const char *recordKind;
    } cases[] = {
        {"/api/snapshot", "kn=5", own, K::Snapshot, 0, 5, 0, -1, -1, "kn"},
        {"/api/snapshot", "h=6&kn=5&range=100:600", own, K::Snapshot, 0, 5, 6, 100, 600, "kn"},
        {"/api/snapshot", "h=4294967295&range=0:1500", own, K::Snapshot, 0, 0, 4294967295u, 0, 1500, "kn"},
        {"/api/hold", "kn=7&h=8", own, K::Hold, 0, 7, 8, -1, -1, "kn"},
        {"/api/record/start", "", own, K::RecordStart, 0, 0, 0, -1, -1, "kn"},
        {"/api/record/start", "kind=h", own, K::RecordStart, 0, 0, 0, -1, -1, "h"},
        {"/api/record/stop", "", own, K::RecordStop, 0, 0, 0, -1, -1, "kn"},
        // Whose page: only this server's own.
        {"/api/snapshot", "kn=5", "", K::Respond, 403, 0, 0, -1, -1, "kn"},
        {"/api/hold", "kn=5", "http://evil.example", K::Respond, 403, 0, 0, -1, -1, "kn"},
        {"/api/record/start", "", "null", K::Respond, 403, 0, 0, -1, -1, "kn"},
        {"/api/record/stop", "", "http://127.0.0.1:8766", K::Respond, 403, 0, 0, -1, -1, "kn"},
        // Frames by number alone.
        {"/api/snapshot", "", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=0", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=05", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=-5", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=4294967296", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=99999999999999999999", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=5&kn=6", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=5&range=600:100", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=5&range=0:1501", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=5&range=100", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/snapshot", "kn=5&folder=%2Ftmp", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/hold", "kn=5&range=0:100", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        // The tool names the file.
        {"/api/record/start", "kind=both", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/record/start", "path=%2Fetc%2Fpasswd", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/record/start", "kind=kn&file=x.qvr", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/record/stop", "now=1", own, K::Respond, 400, 0, 0, -1, -1, "kn"},
        {"/api/record", "", own, K::Respond, 404, 0, 0, -1, -1, "kn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body + " from " + c.origin);
        const Routed r = Route(Post(c.target, c.body, c.origin), p);
        ASSERT_EQ(r.kind, c.kind);
        if (c.kind == K::Respond) {
            EXPECT_EQ(r.response.result_int(), c.status);
            EXPECT_NE(r.response.body().find("\"error\""), std::string::npos) << r.response.body();
            continue;
        }
        EXPECT_EQ(r.kn, c.kn);
        EXPECT_EQ(r.h, c.h);
        EXPECT_EQ(r.rangeLo, c.lo);
        EXPECT_EQ(r.rangeHi, c.hi);
        EXPECT_EQ(r.recordKind, c.recordKind);
    }
    for (const char *target : {"/api/snapshot?kn=5", "/api/record/start", "/api/record/stop", "/api/hold"}) {
        Request get{http::verb::get, target, 11};
        get.set(http::field::host, "127.0.0.1:8765");
        const Routed r = Route(get, p);
        EXPECT_EQ(r.response.result_int(), 405u) << target;
        EXPECT_EQ(r.response[http::field::allow], "POST") << target;
    }
}

// Several sensors: every change, hold, snapshot and recording names its
// sensor by place or serial, and the rest of the form is checked as with one.
TEST(ViewRoute, ChangesNameTheirSensorAmongSeveral)
{
    Policy two = Loopback();
    two.sensors = {"1A2B3C", "3C4D5E"};
    Policy one = Loopback();
    one.sensors = {"1A2B3C"};
    const std::string own = "http://127.0.0.1:8765";
    using K = Routed::Kind;
    const struct {
        const Policy *policy;
        const char *target, *body;
        std::string origin;
        K kind;          // Respond: refused with `status`
        unsigned status; // when refused
        size_t sensor;
    } cases[] = {
        {&two, "/api/set", "speed=25&sensor=1", own, K::Command, 0, 1},
        {&two, "/api/set", "sensor=0&speed=25", own, K::Command, 0, 0},
        {&two, "/api/set", "speed=25&sensor=3C4D5E", own, K::Command, 0, 1},
        {&two, "/api/set", "speed=25&sensor=3c4d5e", own, K::Command, 0, 1},
        {&two, "/api/defaults", "sensor=1", own, K::Command, 0, 1},
        {&two, "/api/sim", "scene=bars&sensor=1", own, K::Command, 0, 1},
        {&two, "/api/snapshot", "kn=5&sensor=1&range=100:600", own, K::Snapshot, 0, 1},
        {&two, "/api/hold", "sensor=1&h=8", own, K::Hold, 0, 1},
        {&two, "/api/record/start", "sensor=1&kind=h", own, K::RecordStart, 0, 1},
        {&two, "/api/record/stop", "sensor=1A2B3C", own, K::RecordStop, 0, 0},
        // With several, no change goes to a sensor it does not name.
        {&two, "/api/set", "speed=25", own, K::Respond, 400, 0},
        {&two, "/api/record/stop", "", own, K::Respond, 400, 0},
        {&two, "/api/snapshot", "kn=5", own, K::Respond, 400, 0},
        // A sensor not shown, or not spelled as --sensor counts.
        {&two, "/api/set", "speed=25&sensor=2", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=01", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=-1", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=%201", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=999", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=ABCDEF", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=1A2B3", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=------", own, K::Respond, 404, 0},
        // Only the canonical spelling of a place, or a listed serial whole:
        // nothing a number parser would forgive.
        {&two, "/api/set", "speed=25&sensor=1x", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=1-", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=%2B1", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=1%20", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=0x1", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=%EF%BC%91", own, K::Respond, 404, 0}, // a full-width 1
        {&two, "/api/set", "speed=25&sensor=%201A2B3C", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=1A2B3C%20", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=01A2B3C", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=A2B3C", own, K::Respond, 404, 0},
        {&two, "/api/set", "speed=25&sensor=1&sensor=1", own, K::Respond, 400, 0},
        // The rest of the form as ever: one setting, known values.
        {&two, "/api/set", "sensor=1", own, K::Respond, 400, 0},
        {&two, "/api/set", "speed=24&sensor=1", own, K::Respond, 400, 0},
        {&two, "/api/set", "speed=25&freq=1&sensor=1", own, K::Respond, 400, 0},
        {&two, "/api/record/start", "sensor=1&path=x", own, K::Respond, 400, 0},
        // Whose page, before which sensor.
        {&two, "/api/set", "speed=25&sensor=1", "", K::Respond, 403, 0},
        {&two, "/api/set", "speed=25&sensor=1", "http://evil.example", K::Respond, 403, 0},
        // One sensor: the field may be left out, or name that one.
        {&one, "/api/set", "speed=25", own, K::Command, 0, 0},
        {&one, "/api/set", "speed=25&sensor=0", own, K::Command, 0, 0},
        {&one, "/api/set", "speed=25&sensor=1a2b3c", own, K::Command, 0, 0},
        {&one, "/api/set", "speed=25&sensor=1", own, K::Respond, 404, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body + " from " + c.origin);
        const Routed r = Route(Post(c.target, c.body, c.origin), *c.policy);
        ASSERT_EQ(r.kind, c.kind) << r.response.body();
        if (c.kind == K::Respond) {
            EXPECT_EQ(r.response.result_int(), c.status) << r.response.body();
            continue;
        }
        EXPECT_EQ(r.sensor, c.sensor);
    }
    // The refusal of an unknown sensor lists those shown.
    const Routed r = Route(Post("/api/set", "speed=25&sensor=7", own), two);
    EXPECT_NE(r.response.body().find("0 (1A2B3C), 1 (3C4D5E)"), std::string::npos) << r.response.body();
}

TEST(ViewJson, SeveralSensorsEachHaveTheirDocument)
{
    Status a, b;
    a.serial = "1A2B3C";
    a.speed = 20;
    b.serial = "3C4D5E";
    b.speed = 30;
    // One sensor: the document as ever, with no list.
    const auto single = nlohmann::json::parse(StatusJson(std::vector<Status>{a}, 1, 0, "status"));
    EXPECT_EQ(single["serial"], "1A2B3C");
    EXPECT_FALSE(single.contains("sensors"));
    const auto both = nlohmann::json::parse(StatusJson(std::vector<Status>{a, b}, 2, 0, "status"));
    EXPECT_EQ(both["type"], "status");
    EXPECT_EQ(both["serial"], "1A2B3C"); // the first one's at the top
    ASSERT_EQ(both["sensors"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(both["sensors"][i]["sensor"], i);
        EXPECT_EQ(both["sensors"][i]["serial"], i ? "3C4D5E" : "1A2B3C");
        EXPECT_EQ(both["sensors"][i]["speed"], i ? 30 : 20);
    }
}

// A snapshot's files come from the tool's memory by two plain names, to this
// server's own page or a typed address only.
TEST(ViewRoute, SnapshotDownloadsTakeTwoPlainNames)
{
    const Policy p = Loopback();
    auto get = [&](const std::string &target, const char *site = nullptr, http::verb verb = http::verb::get) {
        Request r{verb, target, 11};
        r.set(http::field::host, "127.0.0.1:8765");
        if (site) r.set("Sec-Fetch-Site", site);
        return Route(r, p);
    };
    const Routed r = get("/snapshots/snapshot-20261226-000102-frame42/k_0042_raw16.png?x=1");
    ASSERT_EQ(r.kind, Routed::Kind::Download);
    EXPECT_EQ(r.snapshot, "snapshot-20261226-000102-frame42");
    EXPECT_EQ(r.file, "k_0042_raw16.png");
    EXPECT_FALSE(r.head);
    EXPECT_TRUE(get("/snapshots/s/k.png", nullptr, http::verb::head).head);
    for (const char *site : {"same-origin", "none"}) EXPECT_EQ(get("/snapshots/s/k.png", site).kind, r.kind) << site;
    for (const char *site : {"cross-site", "same-site", ""})
        EXPECT_EQ(get("/snapshots/s/k.png", site).response.result_int(), 403u) << site;
    for (const char *target :
         {"/snapshots/", "/snapshots/s", "/snapshots/s/", "/snapshots//k.png", "/snapshots/../k.png",
          "/snapshots/s/../../etc/passwd", "/snapshots/s/.k.png", "/snapshots/s/a/k.png", "/snapshots/%2e%2e/k.png",
          "/snapshots/s/k%2Fpng", "/snapshots/s/k\\png"})
        EXPECT_EQ(get(target).response.result_int(), 404u) << target;
    EXPECT_EQ(get("/snapshots/s/k.png", nullptr, http::verb::post).response.result_int(), 405u);
}

namespace {

std::shared_ptr<const FrameMessage> Message(uint32_t sequence)
{
    auto m = std::make_shared<FrameMessage>();
    m->sequence = sequence;
    m->kind = kFrameKindKN;
    return m;
}

} // namespace

// A paused page's frame outlives the newest ones; the holds are bounded too.
TEST(ViewFrameStore, HeldFramesOutliveTheRecentOnes)
{
    FrameStore store;
    for (uint32_t s = 1; s <= 3; ++s) store.add(Message(s));
    EXPECT_TRUE(store.hold(2));
    EXPECT_FALSE(store.hold(9)); // never came
    for (uint32_t s = 4; s < 4 + FrameStore::kRecent; ++s) store.add(Message(s));
    EXPECT_EQ(store.find(1), nullptr); // pushed out
    ASSERT_NE(store.find(2), nullptr);
    EXPECT_EQ(store.find(2)->sequence, 2u);
    EXPECT_FALSE(store.hold(3));
    // kHeld newer holds give up the oldest.
    const uint32_t first = 4 + FrameStore::kRecent;
    for (uint32_t s = first; s < first + FrameStore::kHeld; ++s) {
        store.add(Message(s));
        EXPECT_TRUE(store.hold(s));
    }
    EXPECT_EQ(store.find(2), nullptr);
    EXPECT_NE(store.find(first), nullptr);
}

// A snapshot folder that cannot be made says why, and writes nothing.
TEST(ViewSnapshot, AnUnusableFolderIsNamedInTheError)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() / "quorvan_view_snapshot_root_test";
    std::ofstream(file) << "a file, not a folder\n";
    auto m = std::make_shared<FrameMessage>();
    m->sequence = 3;
    m->kind = kFrameKindH;
    m->bytes.resize(kFrameHeaderBytes + 2 * 320 * 240);
    try {
        WriteSnapshot({m}, file, std::nullopt);
        ADD_FAILURE() << "a snapshot was written into a file";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not a folder"), std::string::npos) << e.what();
    }
    std::filesystem::remove(file);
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
