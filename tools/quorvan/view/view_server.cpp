#include "tools/quorvan/view/view_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "Quorvandll.h"
#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/pictures/pictures.h"

namespace quorvan::view {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The camera and depth scale as the page deprojects with them, the numbers
// of quorvan_intrinsics under their calibration file's names.
nlohmann::json CalibrationJson(const Calibration &c)
{
    const quorvan_intrinsics &in = c.intrinsics;
    return {{"fx", in.fx},
            {"fy", in.fy},
            {"cx", in.cx},
            {"cy", in.cy},
            {"distortion", {in.k1, in.k2, in.p1, in.p2, in.k3}},
            {"depth_scale", in.depth_scale},
            {"depth_model", in.depth_model == QUORVAN_DEPTH_Z ? "z" : "ray"},
            {"width", in.width},
            {"height", in.height},
            {"source", c.source}};
}

} // namespace

using tcp = asio::ip::tcp;

// One HTTP connection: requests one after the other, each read within the
// time limit and the size bounds. A WebSocket upgrade hands the socket to a
// PageSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Server &server, bool refuse)
        : stream_(std::move(socket)), server_(server), count_(server.connectionCount()), refuse_(refuse)
    {
        ++*count_;
    }
    // Also run when the io_context drops a pending handler at the end,
    // possibly after the server: only the shared count is touched.
    ~HttpSession() { --*count_; }

    // Not part of the constructor, because read() and send() call shared_from_this(), which needs
    // an owning shared_ptr. A refused connection gets its 503 with keep-alive off, so send()
    // closes it afterwards.
    void run()
    {
        if (refuse_)
            send(TextResponse(http::status::service_unavailable,
                              "too many connections (at most " + std::to_string(kMaxConnections) + ")", 11, false));
        else read();
    }

    // Closing cancels the pending operation, whose handler then releases the session. waiting_ is
    // cleared first, so that evictIdleConnection does not choose this session again before that
    // handler has run.
    void close()
    {
        waiting_ = false;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    // Since when it waits for a request (or its first byte); a connection
    // that waits, with nothing sent that the server has not read yet, may
    // give its place to a new one. (A new connection's request may still
    // wait in the system's buffer while a crowd of others is accepted.)
    bool waiting()
    {
        beast::error_code ec;
        return waiting_ && stream_.socket().available(ec) == 0 && !ec;
    }
    std::chrono::steady_clock::time_point waitingSince() const { return waitingSince_; }

private:
    void read()
    {
        // Stays set through readRequest() until onRead, so a connection stuck in the middle of a
        // request can be evicted too.
        waiting_ = true;
        waitingSince_ = std::chrono::steady_clock::now();
        if (buffer_.size() > 0) {
            readRequest(); // the next request came with the last one
            return;
        }
        // Nothing sent yet: seconds for the first byte, not the whole
        // request's time.
        stream_.expires_after(std::chrono::seconds(kIdleSeconds));
        // The buffer is empty here, so this prepare stays below its maximum, which is 1024 bytes
        // larger; flat_buffer throws when asked to go past it.
        stream_.async_read_some(buffer_.prepare(kMaxHeaderBytes + kMaxBodyBytes),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) {
                                        // Closed, silent too long, or the server stops.
                                        self->waiting_ = false;
                                        // On a timeout tcp_stream has closed the socket itself,
                                        // and an aborted read was cancelled from our side. Other
                                        // errors, such as the peer closing, still need the close.
                                        if (ec != beast::error::timeout && ec != asio::error::operation_aborted)
                                            self->close();
                                        return;
                                    }
                                    self->buffer_.commit(n);
                                    self->readRequest();
                                });
    }

    void readRequest()
    {
        // A parser takes one message, so each request gets a new one. The limits must be set
        // before the read starts: past either, it ends with an error that onRead answers. The
        // deadline covers the whole request, not each piece of it.
        parser_.emplace();
        parser_->header_limit(std::uint32_t(kMaxHeaderBytes));
        parser_->body_limit(kMaxBodyBytes);
        stream_.expires_after(std::chrono::seconds(kRequestSeconds));
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
    }

    // Ends one read. Answers go through send(), which starts the next read, so the requests of a
    // connection are handled strictly in turn; returning without a new operation lets the session
    // end.
    void onRead(beast::error_code ec, std::size_t)
    {
        waiting_ = false;
        if (ec == http::error::end_of_stream) {
            close();
            return;
        }
        if (ec == beast::error::timeout || ec == asio::error::operation_aborted || server_.stopping())
            return; // the stream closed the socket, or the server stops
        if (ec) {
            // A reset or a refused request: answer what can be answered.
            if (ec == asio::error::connection_reset || ec == asio::error::eof) return;
            send(ParseErrorResponse(ec));
            return;
        }
        Request req = parser_->release();
        Routed routed = Route(req, server_.policy());
        switch (routed.kind) {
        case Routed::Kind::Respond: send(std::move(routed.response)); return;
        case Routed::Kind::Status: {
            Response r = JsonResponse(http::status::ok, server_.statusJson(), req.version(), req.keep_alive());
            if (req.method() == http::verb::head) r.body().clear(); // Content-Length stays that of the GET
            send(std::move(r));
            return;
        }
        case Routed::Kind::Upgrade: upgrade(std::move(req)); return;
        case Routed::Kind::Command: command(routed.command, routed.sensor, req.version(), req.keep_alive()); return;
        case Routed::Kind::Hold: send(server_.hold(routed, req.version(), req.keep_alive())); return;
        case Routed::Kind::Snapshot: send(server_.snapshot(routed, req.version(), req.keep_alive())); return;
        case Routed::Kind::RecordStart:
        case Routed::Kind::RecordStop: send(server_.record(routed, req.version(), req.keep_alive())); return;
        case Routed::Kind::Download: send(server_.download(routed, req.version(), req.keep_alive())); return;
        }
    }

    void upgrade(Request req);

    // Queues the command with the sensor's grabber and answers when the result arrives. Until then
    // the session has nothing pending on its socket, and the self in the callback keeps it alive.
    // A command that is not queued gets a 503 with the reason at once.
    void command(const Command &c, size_t sensor, unsigned version, bool keepAlive)
    {
        auto self = shared_from_this();
        auto executor = stream_.get_executor();
        std::string why;
        const bool queued = server_.grabber(sensor).submit(
            c,
            [self, executor, version, keepAlive](const CommandResult &r) {
                // Brings the answer to the stream's executor, whatever thread the callback runs
                // on, since the stream must not be used from two threads. The result is captured
                // by value because r is only a reference.
                asio::post(executor, [self, r, version, keepAlive] {
                    self->send(JsonResponse(http::status::ok, CommandJson(r), version, keepAlive));
                });
            },
            &why);
        if (!queued)
            send(JsonResponse(http::status::service_unavailable, nlohmann::json{{"ok", false}, {"error", why}}.dump(),
                              version, keepAlive));
    }

    void send(Response response)
    {
        // async_write refers to the message without copying it, so the handler holds a shared
        // pointer to it until the write is done.
        auto message = std::make_shared<Response>(std::move(response));
        const bool last = message->need_eof();
        // Sets a new deadline: the one from readRequest() may have run out while a command waited
        // for its result, and would end this write at once.
        stream_.expires_after(std::chrono::seconds(kRequestSeconds));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, last](beast::error_code ec, std::size_t) {
                              if (ec) return;
                              if (last || self->server_.stopping()) self->close();
                              else self->read();
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes + 1024};
    std::optional<http::request_parser<http::string_body>> parser_;
    Server &server_;
    std::shared_ptr<int> count_;
    bool refuse_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point waitingSince_;
};

// One open page: frames and status out, nothing but control frames in.
class PageSession : public std::enable_shared_from_this<PageSession> {
public:
    PageSession(tcp::socket socket, Server &server)
        : ws_(std::move(socket)), server_(server), count_(server.connectionCount()), next_(server.sensors())
    {
        ++*count_;
    }
    ~PageSession() { --*count_; }

    void run(Request req)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &r) { r.set(http::field::server, "quorvan-view"); }));
        // Bounds what a page can make the server buffer: a longer message fails the read, which
        // ends the page.
        ws_.read_message_max(1024);
        // HttpSession has already read the upgrade request, so it is passed in here. The page
        // joins the server's list only in onAccept, so no frame reaches it before the handshake is
        // done.
        ws_.async_accept(req, beast::bind_front_handler(&PageSession::onAccept, shared_from_this()));
    }

    // The newest frame of its sensor; one of that sensor still waiting is
    // dropped for it (never another sensor's).
    void deliver(const std::shared_ptr<const FrameMessage> &frame)
    {
        // If frames 7, 8 and 9 of one sensor arrive while 6 is being written, 7 and 8 are replaced
        // in the slot, skipped_ rises by 2, and 9 is what the page gets next.
        if (!open_ || frame->sensor >= next_.size()) return;
        auto &slot = next_[frame->sensor];
        if (slot) ++server_.skipped_;
        slot = frame;
        pump();
    }

    void status(const std::shared_ptr<const std::string> &text)
    {
        if (!open_) return;
        text_ = text;
        pump();
    }

    void close()
    {
        if (!open_) return;
        // Cleared first, so deliver() and pump() start nothing new while the close frame goes out.
        open_ = false;
        ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](beast::error_code) {});
    }

    bool open() const { return open_; }
    // How long the message in flight has waited for the page to take it
    // (zero when none is in flight).
    std::chrono::steady_clock::duration stalled(std::chrono::steady_clock::time_point now) const
    {
        return writing_ ? now - writeStarted_ : std::chrono::steady_clock::duration::zero();
    }
    // Closes the socket at once, with a reset: a page that takes nothing
    // would never take the close frame, nor the bytes still queued for it.
    void drop()
    {
        // Takes effect at once: pages() no longer counts this page. The cancelled read and write
        // then end with errors and release the session.
        open_ = false;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::linger(true, 0), ec);
        beast::get_lowest_layer(ws_).close();
    }

private:
    void onAccept(beast::error_code ec)
    {
        if (ec) return;
        open_ = true;
        server_.addPage(shared_from_this());
        status(std::make_shared<const std::string>(Hello(server_)));
        read();
    }

    void read()
    {
        // A read must stay pending although its data is not used: Beast handles pings, pongs and
        // the close frame inside reads. An error, including the page's own close, takes the page
        // out of the open count.
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->open_ = false;
                return;
            }
            self->in_.consume(self->in_.size()); // the page sends nothing we use
            self->read();
        });
    }

    // One message in flight at a time; status first, it is small.
    void pump()
    {
        // A WebSocket stream takes one write at a time. A call during a write returns here, and
        // that write's handler calls pump() again for whatever has gathered meanwhile.
        if (writing_ || !open_) return;
        // Owns the message until the write is done, whichever type it has. The buffer only points
        // into it, while text_ or the slot is free again for a newer one.
        std::shared_ptr<const void> keep;
        asio::const_buffer buffer;
        if (text_) {
            ws_.text(true);
            buffer = asio::buffer(*text_);
            keep = std::move(text_);
            text_.reset();
        } else {
            // The sensors in turn, so that a fast one never starves another.
            size_t i = 0;
            while (i < next_.size() && !next_[(turn_ + i) % next_.size()]) ++i;
            // No frame waits, or there are no sensors, in which case the modulo below would divide
            // by zero.
            if (i == next_.size()) return;
            auto &slot = next_[(turn_ + i) % next_.size()];
            // The next search starts after the sensor just served. With three sensors, turn_ 1 and
            // frames in slots 0 and 2, slot 1 is empty, so i is 1 and slot 2 goes out; turn_
            // becomes (1 + 1 + 1) % 3 = 0, and slot 0 follows.
            turn_ = (turn_ + i + 1) % next_.size();
            ws_.binary(true);
            buffer = asio::buffer(slot->bytes);
            keep = std::move(slot);
            slot.reset();
        }
        writing_ = true;
        writeStarted_ = std::chrono::steady_clock::now();
        ws_.async_write(buffer, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                self->open_ = false;
                return;
            }
            self->pump();
        });
    }

    // What the page needs once: image sizes, sample ranges, the depth
    // palette (the one the capture's pictures use), the limits, and each
    // sensor's calibration: its depth scale for the readout in metres, and
    // the camera through which the page deprojects the K samples it gets
    // anyway for its 3D view (null when the tool has none to give).
    static std::string Hello(const Server &server)
    {
        const std::vector<std::string> &serials = server.policy().sensors;
        nlohmann::json sensors = nlohmann::json::array();
        for (size_t i = 0; i < serials.size(); ++i) {
            const Calibration *c = server.calibration(i);
            sensors.push_back({{"sensor", i},
                               {"serial", serials[i]},
                               {"depth_scale", c ? c->intrinsics.depth_scale : 0.01},
                               {"calibration", c ? CalibrationJson(*c) : nlohmann::json(nullptr)}});
        }
        const uint64_t run = server.run();
        std::vector<int> palette;
        for (int v = 0; v < 256; ++v) {
            uint8_t rgb[3];
            DepthColour(v, DepthRange{0, 255}, rgb);
            palette.insert(palette.end(), {rgb[0], rgb[1], rgb[2]});
        }
        return nlohmann::json{{"type", "hello"},
                              {"kn", {QV_KN_WIDTH, QV_KN_HEIGHT}},
                              {"h", {QV_H_WIDTH, QV_H_HEIGHT}},
                              {"k_max", QV_K_MAX},
                              {"n_max", QV_N_MAX},
                              {"h_max", QV_H_MAX},
                              {"max_pages", kMaxPages},
                              {"run", run},
                              {"sensors", sensors},
                              {"palette", palette}}
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    websocket::stream<beast::tcp_stream> ws_;
    Server &server_;
    std::shared_ptr<int> count_;
    beast::flat_buffer in_;
    bool open_ = false;
    bool writing_ = false;
    std::chrono::steady_clock::time_point writeStarted_;
    std::vector<std::shared_ptr<const FrameMessage>> next_; // per sensor
    size_t turn_ = 0;
    std::shared_ptr<const std::string> text_;
};

void HttpSession::upgrade(Request req)
{
    // Eviction is tried only when all places are taken. The page it drops stops counting at once,
    // which makes room for the new one.
    if (!server_.admitPage() && !server_.evictStalledPage()) {
        send(TextResponse(http::status::service_unavailable,
                          "too many pages are open (at most " + std::to_string(kMaxPages) + ")", req.version(), false));
        return;
    }
    stream_.expires_never(); // the WebSocket keeps its own time limits
    // The socket leaves this session, which starts nothing further and ends once the current
    // handler has returned.
    auto page = std::make_shared<PageSession>(stream_.release_socket(), server_);
    page->run(std::move(req));
}

// A port that cannot be bound shows here as an exception, not in start(). From here on connections
// queue in the system until start() accepts them.
Server::Server(asio::io_context &io, const asio::ip::address &address, uint16_t port, std::vector<Grabber *> grabbers,
               bool simulated, Folders folders)
    : io_(io), acceptor_(io), timer_(io), retry_(io), grabbers_(std::move(grabbers)), folders_(std::move(folders)),
      run_(uint64_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()))
{
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol());
#ifndef _WIN32
    // A restarted viewer takes its port back at once. (On Windows this
    // option would let another program take a port in use.)
    acceptor_.set_option(asio::socket_base::reuse_address(true));
#endif
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
#ifdef __linux__
    // The system hands a connection over only once it has sent something
    // (or a second has passed), so connections that send nothing hardly
    // ever take a place; elsewhere the eviction of the longest waiting one
    // (accept) has to do.
    const int deferSeconds = 1;
    setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
#endif
    frames_.resize(grabbers_.size());
    // Read back from the socket, because with port 0 the system chooses.
    policy_.port = acceptor_.local_endpoint().port();
    policy_.simulated = simulated;
    policy_.hosts = {"localhost"};
    if (address.is_unspecified()) {
        policy_.anyAddressLiteral = true;
    } else {
        const std::string literal = address.to_string();
        policy_.hosts.push_back(address.is_v6() ? "[" + literal + "]" : literal);
    }
    if (std::find(policy_.hosts.begin(), policy_.hosts.end(), "127.0.0.1") == policy_.hosts.end())
        policy_.hosts.push_back("127.0.0.1");
}

Server::~Server() = default;

void Server::start()
{
    accept();
    tick();
}

void Server::stop()
{
    // A second call does nothing. stopping_ is set before anything is closed, so the handlers set
    // off by the closing do not accept or tick again. The close frames are only started here; the
    // io_context must run on for them to go out.
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    timer_.cancel();
    retry_.cancel();
    for (auto &weak : pages_)
        if (auto page = weak.lock()) page->close();
    for (auto &weak : sessions_)
        if (auto session = weak.lock()) session->close();
}

void Server::publish(std::shared_ptr<const FrameMessage> frame)
{
    // Queues the frame and returns, so a slow page cannot hold up the caller. The handler holds a
    // plain this: the Server must outlive the handlers that still run.
    asio::post(io_, [this, frame = std::move(frame)] { broadcast(frame); });
}

void Server::broadcast(const std::shared_ptr<const FrameMessage> &frame)
{
    // Stored as well as sent, so that a page can later name the frame by its sequence in hold() or
    // snapshot(). The store and the pages share one message.
    if (stopping_ || frame->sensor >= frames_.size()) return;
    frames_[frame->sensor].add(frame);
    for (auto &weak : pages_)
        if (auto page = weak.lock()) page->deliver(frame);
}

Status Server::currentStatus(size_t sensor) const
{
    Status s = grabbers_.at(sensor)->status();
    s.snapshots = folders_.snapshots.string();
    s.recordings = folders_.recordings.string();
    return s;
}

std::vector<Status> Server::currentStatuses() const
{
    std::vector<Status> all;
    for (size_t i = 0; i < grabbers_.size(); ++i) all.push_back(currentStatus(i));
    return all;
}

std::string Server::statusJson()
{
    return StatusJson(currentStatuses(), pages(), skipped_);
}

namespace {

Response Refusal(http::status status, const std::string &why, unsigned version, bool keepAlive)
{
    return JsonResponse(status, nlohmann::json{{"ok", false}, {"error", why}}.dump(), version, keepAlive);
}

} // namespace

Response Server::hold(const Routed &routed, unsigned version, bool keepAlive)
{
    // A sequence of 0 names no frame. With K+N frame 12 still kept and H frame 9 gone, the answer
    // is ok false, held [12] and gone [9], still under status 200.
    nlohmann::json held = nlohmann::json::array(), gone = nlohmann::json::array();
    for (const uint32_t sequence : {routed.kn, routed.h})
        if (sequence != 0) (frames_.at(routed.sensor).hold(sequence) ? held : gone).push_back(sequence);
    return JsonResponse(http::status::ok, nlohmann::json{{"ok", gone.empty()}, {"held", held}, {"gone", gone}}.dump(),
                        version, keepAlive);
}

Response Server::snapshot(const Routed &routed, unsigned version, bool keepAlive)
{
    std::vector<std::shared_ptr<const FrameMessage>> frames;
    nlohmann::json gone = nlohmann::json::array();
    for (const auto &[sequence, kind] : {std::pair{routed.kn, kFrameKindKN}, std::pair{routed.h, kFrameKindH}}) {
        if (sequence == 0) continue;
        auto frame = frames_.at(routed.sensor).find(sequence);
        if (frame && frame->kind != kind)
            return Refusal(http::status::bad_request,
                           // Told as the files number it, from 0.
                           "frame " + std::to_string(sequence - 1) + " is " +
                               (kind == kFrameKindKN ? "an H frame, not a K+N one" : "a K+N frame, not an H one"),
                           version, keepAlive);
        if (frame) frames.push_back(std::move(frame));
        else gone.push_back(sequence);
    }
    if (frames.empty())
        return Refusal(http::status::gone,
                       "the tool no longer keeps that frame (it keeps the newest " +
                           std::to_string(FrameStore::kRecent) + " and those of paused pages): take the snapshot again",
                       version, keepAlive);
    std::optional<DepthRange> range;
    if (routed.rangeLo >= 0) range = DepthRange{routed.rangeLo, routed.rangeHi};
    Snapshot shot;
    try {
        shot = WriteSnapshot(frames, folders_.snapshots, range, grabbers_.at(routed.sensor)->fileTag());
    } catch (const std::exception &e) {
        const std::string why = std::string("the snapshot could not be saved: ") + e.what();
        if (folders_.log) folders_.log("quorvan: " + why);
        return Refusal(http::status::internal_server_error, why, version, keepAlive);
    }
    nlohmann::json files = nlohmann::json::array();
    for (const SnapshotFile &f : shot.files)
        files.push_back(
            {{"name", f.name}, {"bytes", f.bytes.size()}, {"url", "/snapshots/" + shot.name + "/" + f.name}});
    if (folders_.log) folders_.log("snapshot saved in " + shot.folder.string());
    const std::string answer = nlohmann::json{
        {"ok", true},
        {"name", shot.name},
        {"folder", shot.folder.string()},
        {"files", files},
        {"gone", gone}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    shelf_.put(std::move(shot));
    return JsonResponse(http::status::ok, answer, version, keepAlive);
}

Response Server::record(const Routed &routed, unsigned version, bool keepAlive)
{
    std::string why;
    Grabber &grabber = *grabbers_.at(routed.sensor);
    if (routed.kind == Routed::Kind::RecordStop) {
        if (!grabber.stopRecording(&why)) return Refusal(http::status::conflict, why, version, keepAlive);
        return JsonResponse(http::status::ok, R"({"ok":true,"message":"the recording stops"})", version, keepAlive);
    }
    const Status now = grabber.status();
    if (now.recording.active)
        return Refusal(http::status::conflict,
                       "a recording runs already (" + now.recording.file + "): one at a time; stop it first", version,
                       keepAlive);
    // Asleep, the sensor sends nothing: the recording would end empty.
    if (now.sleep == QV_SLEEP_ASLEEP)
        return Refusal(http::status::conflict, "the sensor is asleep and sends no frames: wake it first", version,
                       keepAlive);
    // Likewise when its frames stopped for a reason the sensor tells
    // (unplugged, silent, the end of a replay): refused with that reason
    // rather than started into a file of no frame.
    if (now.why)
        return Refusal(http::status::conflict,
                       "the sensor sends no frames: " + ToolReasonText(*now.why) + "; a recording would hold none",
                       version, keepAlive);
    std::string file;
    if (!grabber.startRecording(folders_.recordings, routed.recordKind == "h" ? Kind::H : Kind::KN, &file, &why))
        return Refusal(now.open ? http::status::internal_server_error : http::status::service_unavailable,
                       "the recording could not start: " + why, version, keepAlive);
    return JsonResponse(http::status::ok,
                        nlohmann::json{{"ok", true}, {"file", file}, {"folder", folders_.recordings.string()}}.dump(
                            -1, ' ', false, nlohmann::json::error_handler_t::replace),
                        version, keepAlive);
}

Response Server::download(const Routed &routed, unsigned version, bool keepAlive)
{
    // The pointer leads into the shelf, which a later put() may change, so the bytes are copied
    // into the response before returning. The requested names are only compared with those kept,
    // not used as a path.
    const SnapshotFile *file = shelf_.find(routed.snapshot, routed.file);
    if (!file)
        return TextResponse(http::status::not_found,
                            "no such snapshot file (the tool keeps the files of its last " +
                                std::to_string(SnapshotShelf::kKept) + " snapshots for download)",
                            version, keepAlive);
    Response r{http::status::ok, version};
    r.set(http::field::server, "quorvan-view");
    r.set(http::field::content_type, "image/png");
    r.set(http::field::content_disposition, "attachment; filename=\"" + file->name + "\"");
    r.set("Cross-Origin-Resource-Policy", "same-origin");
    r.keep_alive(keepAlive);
    r.body().assign(reinterpret_cast<const char *>(file->bytes.data()), file->bytes.size());
    r.prepare_payload();
    if (routed.head) r.body().clear(); // Content-Length stays that of the GET
    SecureHeaders(r);
    return r;
}

bool Server::admitPage() const
{
    return pages() < kMaxPages;
}

bool Server::evictIdleConnection()
{
    std::shared_ptr<HttpSession> longest;
    for (auto &weak : sessions_) {
        auto session = weak.lock();
        if (session && session->waiting() && (!longest || session->waitingSince() < longest->waitingSince()))
            longest = std::move(session);
    }
    if (!longest) return false;
    // The count falls only when the cancelled handler releases the session, so it may stand above
    // kMaxConnections for a moment.
    longest->close();
    return true;
}

bool Server::evictStalledPage()
{
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<PageSession> longest;
    // The bar starts at the shortest stall that may cost a page its place and rises to each longer
    // one found, so the page left at the end is the one stalled longest.
    auto longestStall = std::chrono::steady_clock::duration(std::chrono::seconds(kStalledPageSeconds));
    for (auto &weak : pages_) {
        auto page = weak.lock();
        if (page && page->open() && page->stalled(now) >= longestStall) {
            longestStall = page->stalled(now);
            longest = std::move(page);
        }
    }
    if (!longest) return false;
    longest->drop();
    return true;
}

int Server::pages() const
{
    return int(std::count_if(pages_.begin(), pages_.end(), [](const std::weak_ptr<PageSession> &w) {
        const auto page = w.lock();
        return page && page->open();
    }));
}

void Server::addPage(const std::shared_ptr<PageSession> &page)
{
    // Clearing expired entries on each insertion keeps the list from growing with every page that
    // ever connected.
    pages_.erase(std::remove_if(pages_.begin(), pages_.end(), [](const auto &w) { return w.expired(); }), pages_.end());
    pages_.push_back(page);
}

void Server::addConnection(const std::shared_ptr<HttpSession> &session)
{
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), [](const auto &w) { return w.expired(); }),
                    sessions_.end());
    sessions_.push_back(session);
}

namespace {

// The accept failed for want of a descriptor (of the process or the
// system) or of socket memory. By number: the error's category is not
// needed to tell, and asio's categories are not safe to compare across
// the tool's objects in every build.
bool OutOfDescriptors(int error)
{
#if defined(_WIN32)
    return error == WSAEMFILE || error == WSAENOBUFS;
#else
    return error == EMFILE || error == ENFILE || error == ENOBUFS;
#endif
}

} // namespace

void Server::accept()
{
    acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (ec) {
            // Out of file descriptors: the connection that has waited longest
            // for a request gives its place at once, as when the count of
            // connections is full, so that a crowd of idle sockets cannot keep
            // a page's request waiting in the queue until its client gives up
            // (and then run it late). With none to close, try again a little
            // later rather than spin.
            if (OutOfDescriptors(ec.value()) && evictIdleConnection()) {
                accept();
                return;
            }
            retry_.expires_after(std::chrono::milliseconds(50));
            retry_.async_wait([this](beast::error_code e) {
                if (!e && !stopping_) accept();
            });
            return;
        }
        const bool full = *connections_ >= kMaxConnections && !evictIdleConnection();
        auto session = std::make_shared<HttpSession>(std::move(socket), *this, full);
        addConnection(session);
        session->run();
        accept();
    });
}

// The pages' status line, four times a second.
void Server::tick()
{
    timer_.expires_after(std::chrono::milliseconds(250));
    timer_.async_wait([this](beast::error_code ec) {
        if (ec || stopping_) return;
        const auto now = std::chrono::steady_clock::now();
        // Applies even when places are free, unlike evictStalledPage, which has its own limit. It
        // comes before the status is built, so that the pages dropped are no longer counted in it.
        for (auto &weak : pages_)
            if (auto page = weak.lock();
                page && page->open() && page->stalled(now) >= std::chrono::seconds(kPageStallSeconds))
                page->drop();
        if (pages() > 0) {
            auto text = std::make_shared<const std::string>(StatusJson(currentStatuses(), pages(), skipped_, "status"));
            for (auto &weak : pages_)
                if (auto page = weak.lock()) page->status(text);
        }
        tick();
    });
}

} // namespace quorvan::view
