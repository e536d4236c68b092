// The viewer's web server: HTTP and WebSocket (Boost.Beast) on one Asio
// thread. Frames from the grab loop go to every open page; a page that is
// still sending the previous one gets only the newest when it is done, so a
// slow page skips frames and never holds up the grab loop or the others.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/view/beast.h"
#include "tools/quorvan/view/view_grabber.h"
#include "tools/quorvan/view/view_http.h"
#include "tools/quorvan/view/view_snapshot.h"

namespace quorvan::view {

class HttpSession;
class PageSession;

// The only places the pages make the tool write to.
struct Folders {
    std::filesystem::path snapshots;
    std::filesystem::path recordings;
    std::function<void(const std::string &)> log; // the tool's console
};

class Server {
public:
    // Binds and listens at once (throws std::system_error with the reason);
    // port 0 picks a free one. One grabber per sensor shown, in the page's
    // order (their frames carry their place).
    Server(boost::asio::io_context &io, const boost::asio::ip::address &address, uint16_t port,
           std::vector<Grabber *> grabbers, bool simulated, Folders folders = {});
    ~Server();

    void start();
    // Stops accepting, closes every connection (pages get a close frame).
    void stop();

    uint16_t port() const { return policy_.port; }
    // This run of the server: frame numbers start from 1 again in the next,
    // so a page that outlived a restart tells its frames from the new ones.
    uint64_t run() const { return run_; }
    const Policy &policy() const { return policy_; }
    // The serial numbers of the sensors, once they are open: a change may
    // name its sensor by either.
    void setSerials(std::vector<std::string> serials) { policy_.sensors = std::move(serials); }
    // Each sensor's calibration, for the page's 3D view; none for a sensor
    // whose calibration the tool cannot give (no handle library beside it).
    void setCalibrations(std::vector<std::optional<Calibration>> calibrations)
    {
        calibrations_ = std::move(calibrations);
    }
    const Calibration *calibration(size_t sensor) const
    {
        return sensor < calibrations_.size() && calibrations_[sensor] ? &*calibrations_[sensor] : nullptr;
    }
    size_t sensors() const { return grabbers_.size(); }
    Grabber &grabber(size_t sensor) { return *grabbers_.at(sensor); }

    // From the grab thread: hands the frame to the Asio thread.
    void publish(std::shared_ptr<const FrameMessage> frame);

    // Asio thread only.
    std::string statusJson();
    // The answers to the snapshot and recording routes.
    Response hold(const Routed &routed, unsigned version, bool keepAlive);
    Response snapshot(const Routed &routed, unsigned version, bool keepAlive);
    Response record(const Routed &routed, unsigned version, bool keepAlive);
    Response download(const Routed &routed, unsigned version, bool keepAlive);
    bool admitPage() const;
    // When every place is taken: closes the connection that has waited
    // longest for its request, or the page stalled longest; false when none
    // may give its place.
    bool evictIdleConnection();
    bool evictStalledPage();
    void addPage(const std::shared_ptr<PageSession> &page);
    void addConnection(const std::shared_ptr<HttpSession> &session);
    int pages() const;
    bool stopping() const { return stopping_; }

    // Open connections, counted by the sessions themselves (constructor and
    // destructor), shared so that a session may outlive the server.
    std::shared_ptr<int> connectionCount() const { return connections_; }
    uint64_t skipped_ = 0; // frames some page did not get, over all pages

private:
    void accept();
    void broadcast(const std::shared_ptr<const FrameMessage> &frame);
    void tick();
    Status currentStatus(size_t sensor) const;
    std::vector<Status> currentStatuses() const;

    boost::asio::io_context &io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer retry_;
    Policy policy_;
    std::vector<Grabber *> grabbers_;
    std::vector<std::weak_ptr<PageSession>> pages_;
    std::vector<std::weak_ptr<HttpSession>> sessions_;
    std::shared_ptr<int> connections_ = std::make_shared<int>(0);
    bool stopping_ = false;
    Folders folders_;
    uint64_t run_;
    std::vector<std::optional<Calibration>> calibrations_; // per sensor
    std::vector<FrameStore> frames_;                       // per sensor: each counts its own frames
    SnapshotShelf shelf_;
};

} // namespace quorvan::view
