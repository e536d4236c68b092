// The commands of sensors on the network: publish (the sensors of this
// machine as ROS 2 topics over DDS). `list --network` and --network on
// capture, record and view are the other side.
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/quorvan/cli/command.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/stop.h"
#include "tools/quorvan/publish/publish.h"

namespace quorvan {
namespace {

// Ten days, as for capture and record.
constexpr uint32_t kMaxPublishSeconds = 864000;

// The parser fills the text fields, check() turns them into PublishOptions, and run() collects the
// devices, hands both to Publish and turns the summaries it returns into lines and an exit status.
// check() has to come before run(), which prints `where` and passes on the options that check()
// completes.
struct PublishCommand : Command {
    PublishOptions options;
    // Kept as text until check() parses them; the values here are the defaults that
    // capture_default_str shows in the help.
    std::string kind = "kn", frames = "0", seconds = "0";
    std::vector<std::string> network; // --network [INTERFACE]
    // Its count tells that --network was given even when no interface followed it, which the
    // vector alone would not show clearly.
    CLI::Option *networkOption = nullptr;
    std::string where;

    bool takesSeveralSensors() const override { return true; }

    void check(const ToolOptions &tool) override
    {
        // The tool-wide --network picks sensors to receive, while this command's own --network
        // picks where to send, so the first is refused before any option is converted.
        if (!tool.network.empty())
            throw UsageError("publish publishes the sensors of this machine (--sensor); --network SERIAL takes "
                             "sensors from the network, as capture, record and view do");
        // The IsMember check on --kind lets through just h and kn, so whatever is not h is kn.
        options.kind = kind == "h" ? Kind::H : Kind::KN;
        options.frames = Number(frames, 100000000);
        // Parsed as a whole number under the same bound as the option's own check, then widened; 0
        // stays 0 and means no limit.
        options.seconds = double(Number(seconds, kMaxPublishSeconds));
        options.netInterface = tool.netInterface;
        // Overrides the tool-wide interface set on the line above. A bare --network gives "*",
        // --network eth0 gives "eth0", and without the option the tool-wide value stays, where
        // empty means loopback.
        if (networkOption->count() > 0) options.netInterface = network.empty() || network[0].empty() ? "*" : network[0];
        where = options.netInterface.empty()  ? "loopback only (--network publishes to the LAN)"
                : options.netInterface == "*" ? "every network interface"
                                              : "interface " + options.netInterface;
        options.progress = tool.progress;
    }

    int run(std::ostream &out, std::ostream &err) override
    {
        // Owns the devices made here, while `devices` holds plain pointers for Publish. The
        // unique_ptrs keep each Device at its address when the vector grows, and both vectors last
        // until run() returns.
        std::vector<std::unique_ptr<Device>> own;
        std::vector<Device *> devices;
        if (several.empty()) {
            // Through the handle library even for the first sensor: its
            // handle follows the sensor through an unplug, and publishing
            // goes on when it is back.
            if (!Device::current().chosen()) {
                // With no sensor chosen, the first one listed is taken. If the list is empty
                // nothing is chosen, and the current device is still passed on, so the outcome
                // comes from Publish.
                const std::vector<SensorEntry> present = Device::list();
                if (!present.empty()) Device::current().choose(ChoiceOf(present.front()));
            }
            devices.push_back(&Device::current());
        } else {
            for (const SensorEntry &e : several) {
                own.push_back(std::make_unique<Device>());
                own.back()->choose(ChoiceOf(e));
                devices.push_back(own.back().get());
            }
        }
        // Declared before Publish is called because options.stop points at its flag, which has to
        // outlive the publishing.
        StopSignals signals;
        options.stop = &signals.flag();
        std::mutex lock;
        // Captures the local mutex and stream by reference, so it may be called only while run()
        // is active. The lock keeps lines announced from different threads whole, and the flush
        // shows each line at once even through a pipe.
        options.announce = [&](const std::string &line) {
            std::lock_guard<std::mutex> guard(lock);
            out << line << "\n" << std::flush;
        };
        out << "publishing over DDS on " << where << ", domain " << DdsDomainText() << "; Ctrl-C stops\n" << std::flush;
        const std::vector<PublishSummary> summaries = Publish(options, devices, err);
        int status = kExitOk;
        // Every summary is reported, so one sensor's failure does not hide the others' results;
        // any failure makes the final status kExitFailed.
        for (const PublishSummary &s : summaries) {
            const std::string name = s.serial.empty() ? std::string("?") : s.serial;
            // A warning is printed but leaves the exit status as it is.
            if (!s.warning.empty()) err << "quorvan: sensor " << name << ": " << s.warning << "\n";
            if (!s.error.empty()) {
                err << "quorvan: sensor " << name << ": " << s.error << "\n";
                status = kExitFailed;
                // A sensor with an error gets no line of counts.
                continue;
            }
            out << "sensor " << name << ": " << s.published << " frames published";
            if (s.timeouts > 0) out << ", " << s.timeouts << " frame waits without a frame";
            if (s.failed > 0) out << ", " << s.failed << " refused by DDS";
            out << "\n";
            // No error text is not enough for success: a sensor that published nothing, or whose
            // stream was lost, also fails the command, even after its counts were printed.
            if (s.published == 0 || s.streamLost) {
                err << "quorvan: sensor " << name << ": "
                    << (s.published == 0 ? "no frame came" : "the frames stopped coming") << "\n";
                status = kExitFailed;
            }
        }
        signals.finished();
        // A failure outranks a signal: if Ctrl-C ends a run in which one sensor failed, the status
        // is the failure's.
        if (status != kExitOk) return status;
        // The flag holds the signal number, 0 if none came, so an otherwise good run ended by
        // Ctrl-C still reports the signal in its status.
        if (const int signal = signals.flag().load()) return SignalExitStatus(signal);
        return kExitOk;
    }
};

} // namespace

// The parser keeps references to members of the command, which therefore has to live on the heap
// until parsing and running are over. Returning the unique_ptr moves the pointer and leaves the
// object where it is.
std::unique_ptr<Command> AddPublish(CLI::App &app, const ToolOptions &)
{
    auto c = std::make_unique<PublishCommand>();
    CLI::App *publish = c->app = app.add_subcommand(
        "publish", "Publish the sensor (or sensors) as ROS 2 topics over DDS, for subscribers on this machine or "
                   "the network: depth, intensity or H images, camera_info, point clouds, the raw frames and the "
                   "sensor's state (Ctrl-C stops)");
    publish->footer(
        "Each sensor under /quorvan/<serial>/: depth/image_raw (16UC1, K units), intensity/image_raw (mono8), "
        "depth/camera_info, depth/points (with a calibration file, or --points), h/image_raw (mono16, --kind h), "
        "raw and state (quorvan_msgs). DDS topic names carry ROS 2's rt/ prefix; the domain is ROS_DOMAIN_ID's. "
        "Frames go best effort, keep last (ROS 2's sensor-data profile) unless --reliable. Loopback only unless "
        "--network: DDS without DDS-Security is readable by anyone on that network, and nothing received from it "
        "reaches the sensor. `quorvan --network all record -o rig.qvr` on a subscribing machine records them "
        "(docs/network.md).");
    publish->add_option("-k,--kind", c->kind, "kn: K and N frames (depth and intensity); h: H frames")
        ->check(CLI::IsMember({"h", "kn"}))
        ->capture_default_str();
    publish->add_option("-n,--frames", c->frames, "Frames to publish of each sensor, 0 for no limit")
        ->type_name("N")
        ->check(NumberUpTo(100000000, "a number of frames"))
        ->capture_default_str();
    publish->add_option("-t,--seconds", c->seconds, "Seconds to publish, 0 for no limit")
        ->type_name("S")
        ->check(NumberUpTo(kMaxPublishSeconds, "a number of seconds"))
        ->capture_default_str();
    publish->add_flag("--reliable", c->options.reliable,
                      "Publish the frames reliably (a subscriber's lost fragments are sent again) rather than best "
                      "effort");
    // expected(0, 1) lets the option stand without a value; check() then reads that as every
    // interface.
    c->networkOption = publish
                           ->add_option("--network", c->network,
                                        "Publish to the LAN: every interface, or the one named (name or address)")
                           ->type_name("[INTERFACE]")
                           ->expected(0, 1);
    publish
        ->add_option("--calibration", c->options.calibration,
                     "A camera-info YAML file for camera_info and point clouds (default: the sensor's own file "
                     "in the calibration folder, else the simulated sensor's camera)")
        ->type_name("FILE");
    publish->add_flag("--points", c->options.points,
                      "Publish point clouds also without a calibration file (through the default camera)");
    return c;
}

} // namespace quorvan
