#include "tools/quorvan/view/view.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include "tools/quorvan/common/calibration.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/stop.h"
#include "tools/quorvan/view/beast.h"
#include "tools/quorvan/view/view_server.h"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
#endif

namespace quorvan {

namespace {

namespace asio = boost::asio;

// Starts the user's browser on the page. The address is our own text (an
// address literal and a port), passed as one argument, never through a shell.
bool OpenBrowser(const std::string &url, std::string *why)
{
#ifdef _WIN32
    const auto r =
        reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r > 32) return true;
    *why = "ShellExecute failed with " + std::to_string(r);
    return false;
#else
    std::string program = "xdg-open", arg = url;
    char *argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int r = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (r != 0) {
        *why = "xdg-open could not be started: " + std::string(std::strerror(r));
        return false;
    }
    // Reaped in the background: xdg-open returns once the browser runs.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
#endif
}

} // namespace

int RunView(const ViewOptions &options, std::ostream &out, std::ostream &err)
{
    asio::io_context io(1);
    boost::system::error_code ec;
    const asio::ip::address address =
        asio::ip::make_address(options.bind.empty() ? std::string("127.0.0.1") : options.bind, ec);
    if (ec) {
        err << "quorvan: '" << options.bind << "' is no IP address to serve on (e.g. 127.0.0.1)\n";
        return kExitUsage;
    }
    if (!address.is_loopback())
        err << "quorvan: warning: serving on " << address.to_string()
            << ", not only on this computer: anyone who can reach this address can watch the sensor and change "
               "its settings\n";

    // The folders the page's snapshots and recordings go to, as printed.
    auto absolute = [](const std::string &path) {
        std::error_code error;
        const std::filesystem::path p = std::filesystem::absolute(path, error);
        return error ? std::filesystem::path(path) : p.lexically_normal();
    };
    view::Folders folders{absolute(options.snapshots), absolute(options.recordings), nullptr};
    // Lines from the recorder's thread and the server's, one whole line at a time.
    auto outMutex = std::make_shared<std::mutex>();
    folders.log = [&out, outMutex](const std::string &line) {
        std::lock_guard<std::mutex> lock(*outMutex);
        out << line << std::endl;
    };

    // One Device per sensor when several are shown; one sensor is the
    // process's own, as for every other command.
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::string> names;
    if (!options.several.empty()) {
        if (!Device::handlesAvailable()) {
            err << "quorvan: this build shows one sensor only (several need the handle library)\n";
            return kExitUsage;
        }
        names = SensorFileNames(options.several);
        for (const SensorEntry &s : options.several) {
            devices.push_back(std::make_unique<Device>());
            devices.back()->choose(ChoiceOf(s));
        }
    }
    std::unique_ptr<view::Server> server;
    auto sink = [&server](std::shared_ptr<const view::FrameMessage> frame) { server->publish(std::move(frame)); };
    // Declared after the devices and the server: stopped and gone before them.
    std::vector<std::unique_ptr<view::Grabber>> grabbers;
    if (devices.empty()) grabbers.push_back(std::make_unique<view::Grabber>(options.images, sink));
    for (size_t i = 0; i < devices.size(); ++i) {
        grabbers.push_back(std::make_unique<view::Grabber>(options.images, sink, *devices[i]));
        grabbers.back()->setSeveral(uint32_t(i), names[i]);
    }
    std::vector<view::Grabber *> shown;
    for (auto &g : grabbers) shown.push_back(g.get());
#ifdef QUORVAN_TOOL_SIMULATOR
    const bool simulated = true;
#else
    const bool simulated = false;
#endif
    // Listen before the sensor is opened, so a port in use costs no stream start.
    try {
        server = std::make_unique<view::Server>(io, address, options.port, shown, simulated, folders);
    } catch (const boost::system::system_error &e) {
        err << "quorvan: cannot serve at " << address.to_string() << ":" << options.port << ": " << e.code().message()
            << (e.code() == asio::error::address_in_use ? " (choose another --port, or --port 0 for a free one)" : "")
            << "\n";
        return kExitFailed;
    }
    StopSignals stop;
    std::vector<std::string> serials;
    for (size_t i = 0; i < grabbers.size(); ++i) {
        grabbers[i]->setLog(folders.log);
        // Throws the reason when the sensor cannot be opened; those opened
        // already close as the grabbers go.
        if (names.empty()) {
            grabbers[i]->start();
        } else {
            try {
                grabbers[i]->start();
            } catch (const SensorError &e) {
                throw std::runtime_error("sensor " + names[i] + ": " + e.what());
            }
        }
        serials.push_back(grabbers[i]->status().serial);
    }
    server->setSerials(serials);
    // The calibration the other commands would use for each sensor, by its
    // serial number (docs/depth.md); the page's 3D view deprojects through it.
    std::vector<std::optional<Calibration>> calibrations;
    for (size_t i = 0; i < serials.size(); ++i) {
        const std::string who = names.empty() ? std::string() : "sensor " + names[i] + ": ";
        try {
            std::string warning;
            calibrations.push_back(FindCalibration("", serials[i], &warning));
            if (!warning.empty()) err << "quorvan: warning: " << who << warning << "\n";
        } catch (const std::exception &e) {
            // The Windows tool without quorvan.dll beside it: no deprojection,
            // and so no 3D view; the rest of the page is unchanged.
            calibrations.emplace_back();
            err << "quorvan: " << who << "no 3D view: " << e.what() << "\n";
        }
    }
    server->setCalibrations(std::move(calibrations));
    server->start();

    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string url = "http://" + (address.is_unspecified() ? std::string("127.0.0.1") : host) + ":" +
                            std::to_string(server->port()) + "/";
    for (auto &g : grabbers) {
        const view::Status first = g->status();
        out << "quorvan view: sensor " << first.serial << ", library " << first.library << "\n";
    }
    out << "serving the live view at " << url << "\n"
        << "snapshots from the page go to " << folders.snapshots.string() << ", recordings to "
        << folders.recordings.string() << "\n"
        << "open it in a browser; Ctrl-C stops" << std::endl;

    if (options.open) {
        std::string why;
        if (!OpenBrowser(url, &why))
            err << "quorvan: the browser could not be started (" << why << "); open " << url << " yourself\n";
    }

    // Ctrl-C, SIGTERM or a closed console window: no more requests, the
    // pages get a close frame, then the stream stops and the sensor is
    // closed (below, once Asio is done). The handlers only set a flag, which
    // a timer looks at ten times a second.
    std::function<void()> watch;
    asio::steady_timer timer(io);
    watch = [&] {
        timer.expires_after(std::chrono::milliseconds(100));
        timer.async_wait([&](const boost::system::error_code &e) {
            if (e) return;
            if (stop.flag().load() == 0) {
                watch();
                return;
            }
            server->stop();
            timer.expires_after(std::chrono::milliseconds(300));
            timer.async_wait([&](const boost::system::error_code &) { io.stop(); });
        });
    };
    watch();
    io.run();

    bool closed = true;
    for (size_t i = 0; i < grabbers.size(); ++i) {
        const std::string closeError = grabbers[i]->stop();
        const view::Status last = grabbers[i]->status();
        const std::string who = names.empty() ? std::string() : "sensor " + names[i] + ": ";
        char line[200];
        std::snprintf(line, sizeof line, "stopped after %.1f s: %llu frames, %llu failed, %llu lost",
                      last.uptimeMs / 1000, static_cast<unsigned long long>(last.frames),
                      static_cast<unsigned long long>(last.failed), static_cast<unsigned long long>(last.lost));
        out << who << line << "\n";
        if (!closeError.empty()) {
            err << "quorvan: " << who << closeError << "\n";
            closed = false;
        }
    }
    if (!closed) {
        stop.finished();
        return kExitFailed;
    }
    // Ctrl-C is how the viewer ends: a clean stop is a success.
    out << (grabbers.size() > 1 ? "the streams are stopped and the sensors closed"
                                : "the stream is stopped and the sensor closed")
        << std::endl;
    stop.finished();
    return kExitOk;
}

} // namespace quorvan
