// The commands that talk to the sensor's settings: info, set, defaults, reg;
// and sim, the simulated sensor's state file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Quorvandll.h"
#include "tools/quorvan/cli/command.h"
#include "tools/quorvan/common/device.h"
#include "tools/quorvan/common/exit_status.h"
#include "tools/quorvan/common/json.h"
#include "tools/quorvan/common/numbers.h"
#include "tools/quorvan/common/reasons.h"
#include "tools/quorvan/common/sensor.h"
#include "tools/quorvan/common/settings_file.h"
#include "tools/quorvan/simulator/simulated.h"

namespace quorvan {

namespace {

// Puts the raw number behind the words. A known mode 30 ends in "(30)"; an unknown one names the
// query, as in "(Speedmode result ...)", so that its number is not taken for a mode.
std::string Mode(const std::string &words, const char *query, int result, bool known)
{
    if (known) return words + " (" + std::to_string(result) + ")";
    return words + " (" + query + " result " + std::to_string(result) + ")";
}

// Reads everything in one session, finds out why any mode is unknown while the sensor is still
// open, and prints after the close. What was read is shown even when part of it failed; the exit
// status then tells of the failure.
int Info(bool json, std::ostream &out, std::ostream &err)
{
    const std::string version = Device::current().libraryVersion();
    // Printed and flushed before the session opens, so the version is out even if opening the
    // sensor ends the command. The JSON form waits, because its output is a single object.
    if (!json) out << "library version   " << version << "\n" << std::flush;
    Session session;
    const std::string serial = Device::current().serial();
    const bool serialKnown = serial != QV_SERIAL_UNKNOWN;
    const int sleep = Device::current().sleepMode();
    const int speed = Device::current().speedMode();
    const int freq = Device::current().freqMode();
    // Why each mode is unknown, read from its registers before the close.
    struct Unknown {
        const char *name;
        Reason reason;
        std::string detail;
    };
    std::vector<Unknown> unknown;
    // Pairs each mode's unknown flag with its name and query, so that the registers are asked for
    // a reason only where the mode query gave none of the known values.
    const struct {
        bool unknown;
        const char *name;
        ModeQuery query;
    } queries[] = {{sleep == QV_SLEEP_UNKNOWN, "sleep mode", ModeQuery::Sleep},
                   {speed == QV_SPEED_UNKNOWN, "speed mode", ModeQuery::Speed},
                   {freq == QV_FREQ_UNKNOWN, "frequency mode", ModeQuery::Freq}};
    for (const auto &q : queries) {
        if (!q.unknown) continue;
        // NoAnswer is a starting value; the next line replaces it and fills in the detail through
        // the pointer.
        Unknown u{q.name, Reason::NoAnswer, {}};
        u.reason = WhyModeUnknown(q.query, serial, &u.detail);
        unknown.push_back(u);
    }
    // From here on the function works on the values copied above, so no query may be added below
    // this line.
    session.close();
    const bool sleepKnown = sleep != QV_SLEEP_UNKNOWN;
    const bool speedKnown = speed != QV_SPEED_UNKNOWN;
    const bool freqKnown = freq != QV_FREQ_UNKNOWN;
    const bool answered = serialKnown && sleepKnown && speedKnown && freqKnown;
    // What went wrong: silence, and why each mode is unknown.
    bool silent = !serialKnown;
    // An unreadable serial counts as silence, and so does each unknown mode unless its reason is
    // ModeNotInTable. A sensor whose one trouble is such a mode gets the line about that mode but
    // not the general one about unanswered queries.
    for (const Unknown &u : unknown) silent = silent || u.reason != Reason::ModeNotInTable;
    std::vector<std::string> problems;
    if (silent) problems.emplace_back("the sensor did not answer every query");
    for (const Unknown &u : unknown)
        problems.push_back(std::string("the ") + u.name + " is unknown (" + u.detail +
                           "): " + ToolReasonText(u.reason));
    // The same problems joined by "; " for the JSON error field: two problems a and b become "a;
    // b". On stderr each has its own line.
    std::string unanswered;
    for (const std::string &p : problems) unanswered += (unanswered.empty() ? "" : "; ") + p;
    if (json) {
        using Json = nlohmann::ordered_json;
        // Gives the three modes one shape. The raw value is kept even when known is false, so a
        // reader has to look at known before using it.
        auto mode = [](int value, bool known, const std::string &words) {
            return Json{{"value", value}, {"known", known}, {"meaning", words}};
        };
        // ordered_json writes the keys in the order they are added here, which the plain
        // nlohmann::json would sort by name.
        Json info;
        info["library_version"] = version;
        // An unreadable serial becomes null rather than the placeholder text the library returns.
        info["serial_number"] = serialKnown ? Json(serial) : Json(nullptr);
        info["sleep_mode"] = mode(sleep, sleepKnown, SleepWords(sleep));
        info["speed_mode"] = mode(speed, speedKnown, SpeedWords(speed));
        info["frequency_mode"] = mode(freq, freqKnown, FrequencyWords(freq));
        // error and exit_status are present only on failure, so their absence means that
        // everything was answered.
        if (!answered) {
            info["error"] = unanswered;
            info["exit_status"] = kExitFailed;
        }
        out << info.dump() << "\n";
    } else {
        out << "serial number     "
            << (serialKnown ? serial
                            : "unknown: the serial registers could not be read (Serialnum returned " QV_SERIAL_UNKNOWN
                              ")")
            << "\n";
        out << "sleep mode        " << Mode(SleepWords(sleep), "Sleepmode", sleep, sleepKnown) << "\n";
        out << "speed mode        " << Mode(SpeedWords(speed), "Speedmode", speed, speedKnown) << "\n";
        out << "frequency mode    " << Mode(FrequencyWords(freq), "Freqmode", freq, freqKnown) << "\n";
    }
    // Done for both forms: with --json the problems are also written to stderr, while stdout still
    // holds just the object.
    if (!answered) {
        for (const std::string &p : problems) err << "quorvan: " << p << "\n";
        return kExitFailed;
    }
    return kExitOk;
}

// Runs a setting call; its result is 0 when the mode was written and read back.
void Change(int result, const char *call, const char *what)
{
    // The throw ends the command at the first refused setting, and what was written before it
    // stays written. In SettingsCommand::loadFrom, for example, a refused speed mode leaves the
    // frequency mode unsent.
    if (result != QV_SETTING_OK) throw SensorError(ChangeResultWords(what), call, result);
}

// In use, and its serial unreadable: held by another program (this one's
// own handles are not open while it lists).
bool HeldElsewhere(const SensorEntry &s)
{
    return s.inUse && s.serial == QV_SERIAL_UNKNOWN;
}

// The sensors present, in the system's order: the indexes --sensor takes.
int List(bool json, std::ostream &out)
{
    // Both output forms come from this one listing, and finding no sensor is a success, not an
    // error.
    const std::vector<SensorEntry> sensors = Device::list();
    if (json) {
        using Json = nlohmann::ordered_json;
        // Made an array explicitly, so that no sensors print as [] and not as null.
        Json all = Json::array();
        for (const SensorEntry &s : sensors)
            all.push_back(Json{{"index", s.index},
                               {"serial_number", s.serial},
                               {"device_path", s.path},
                               {"simulated", s.simulated},
                               {"in_use", s.inUse},
                               {"held_elsewhere", HeldElsewhere(s)}});
        out << all.dump() << "\n";
        return kExitOk;
    }
    if (sensors.empty()) {
        out << "no sensor present\n";
        return kExitOk;
    }
    out << "index  serial  simulated  in use  device path\n";
    for (const SensorEntry &s : sensors) {
        std::string index = std::to_string(s.index);
        // Pads to the width of "index" and its two spaces: index 0 becomes "0" and six spaces.
        index.resize(7, ' ');
        // A sensor another program holds cannot be asked its serial: said
        // so, rather than shown as the unreadable serial's dashes.
        std::string serial = HeldElsewhere(s) ? "held" : s.serial;
        // Pads to at least the six letters of the heading and never cuts: "held" gets two spaces,
        // and a longer serial stays whole and pushes its row to the right.
        serial.resize(std::max<size_t>(serial.size(), 6), ' ');
        out << index << serial << "  " << (s.simulated ? "yes        " : "no         ")
            << (HeldElsewhere(s) ? "held by another program  "
                : s.inUse        ? "yes     "
                                 : "no      ")
            << s.path << "\n";
    }
    // The note is printed once below the table, however many sensors are held.
    if (std::any_of(sensors.begin(), sensors.end(), HeldElsewhere))
        out << "(a sensor another program holds shows no serial number: only its holder may ask it)\n";
    return kExitOk;
}

// The sensors published on the network: serial, host, topics.
int ListRemote(const std::string &netInterface, bool json, std::ostream &out)
{
    // Works from what is published on the given interface and opens no sensor of this machine. As
    // in List, an empty result is a success.
    const std::vector<SensorEntry> sensors = Device::listRemote(netInterface);
    if (json) {
        using Json = nlohmann::ordered_json;
        Json all = Json::array();
        for (const SensorEntry &s : sensors)
            all.push_back(Json{{"serial_number", s.serial}, {"host", s.host}, {"topics", s.topics}});
        out << all.dump() << "\n";
        return kExitOk;
    }
    // Uses the same convention as publish: empty is loopback, "*" is every interface, and other
    // text is the interface itself.
    const std::string where = netInterface.empty() ? "loopback" : netInterface == "*" ? "the network" : netInterface;
    if (sensors.empty()) {
        out << "no sensor published on " << where << " (quorvan publish publishes them)\n";
        return kExitOk;
    }
    out << "serial  host                 topics\n";
    for (const SensorEntry &s : sensors) {
        std::string host = s.host;
        // At least 21 characters, the width of the host column, and at least one space after the
        // name: a host of 5 characters is padded to 21, one of 30 to 31, so the topics never run
        // into it.
        host.resize(std::max<size_t>(host.size() + 1, 21), ' ');
        std::string topics;
        for (const std::string &t : s.topics) topics += (topics.empty() ? "" : " ") + t;
        out << s.serial << "  " << host << topics << "\n";
    }
    return kExitOk;
}

// One command for two listings. check() keeps the interface because run() is not given the tool
// options.
struct ListCommand : Command {
    bool json = false, network = false;
    std::string netInterface;
    // Depends on the parsed flag, so its answer holds only after parsing: the network listing
    // needs no sensor on this machine.
    bool usesSensor() const override { return !network; }
    void check(const ToolOptions &tool) override { netInterface = tool.netInterface; }
    int run(std::ostream &out, std::ostream &) override
    {
        return network ? ListRemote(netInterface, json, out) : List(json, out);
    }
};

struct InfoCommand : Command {
    bool json = false;
    int run(std::ostream &out, std::ostream &err) override { return Info(json, out, err); }
};

// Changes one mode per run, the one whose subcommand was parsed. Each branch sends the change
// through Change(), which throws on a refusal, so the line with the new mode is printed only after
// the library reported success.
struct SetCommand : Command {
    bool changesSettings() const override { return true; }
    // There is no pointer for freq: exactly one subcommand is required, so neither of these parsed
    // means freq.
    CLI::App *setSleep = nullptr, *setSpeed = nullptr;
    std::string sleep, speed, freq;

    int run(std::ostream &out, std::ostream &) override
    {
        Session session;
        if (setSleep->parsed()) {
            // IsMember has limited the text to 0, 1, awake and asleep, so all that is not 1 or
            // asleep is awake.
            const int mode = (sleep == "1" || sleep == "asleep") ? 1 : 0;
            Change(Device::current().changeSleep(mode), "ChangeSleep", "sleep mode");
            out << "sleep mode: " << SleepWords(mode) << "\n";
        } else if (setSpeed->parsed()) {
            // 30 is just the upper bound for the parse; that the value is one of 15, 20, 25 and 30
            // is ensured by the option's IsMember check, which has to stay in step with this line.
            const int mode = int(Number(speed, 30));
            Change(Device::current().changeSpeed(mode), "ChangeSpeed", "speed mode");
            out << "speed mode: " << SpeedWords(mode) << "\n";
        } else {
            const int mode = int(Number(freq, 2));
            Change(Device::current().changeFreq(mode), "ChangeFreq", "frequency mode");
            out << "frequency mode: " << FrequencyWords(mode) << "\n";
        }
        // Reached on success; an error thrown above skips it and leaves the session to its
        // destructor.
        session.close();
        return kExitOk;
    }
};

// Loads the whole default set with one library call, then asks the sensor for its modes.
struct DefaultsCommand : Command {
    bool changesSettings() const override { return true; }
    int run(std::ostream &out, std::ostream &) override
    {
        Session session;
        Change(Device::current().loadDefaults(), "InitPara", "default parameter set");
        // The modes are queried again while the session is open, so the line shows what the sensor
        // reports after the load and not values assumed here.
        out << "default parameters loaded: " << SpeedWords(Device::current().speedMode()) << ", frequency "
            << FrequencyWords(Device::current().freqMode()) << ", sleep mode "
            << SleepWords(Device::current().sleepMode()) << "\n";
        session.close();
        return kExitOk;
    }
};

// Reads or writes a single register. Both paths parse their numbers before they open the session,
// so a bad number is reported without touching the sensor.
struct RegCommand : Command {
    CLI::App *regRead = nullptr;
    // Only the write counts as a change of settings; the answer holds once parsing has set
    // regRead's state.
    bool changesSettings() const override { return !regRead->parsed(); }
    std::string readTarget, readReg, writeTarget, writeReg, writeValue;

    int run(std::ostream &out, std::ostream &) override { return regRead->parsed() ? read(out) : write(out); }

    int read(std::ostream &out)
    {
        // The bounds given to Number match the types, so these casts cut nothing off: at most 0xFF
        // for 8 bits and 0xFFFF for 16.
        const auto target = uint8_t(Number(readTarget, 0xFF));
        const auto address = uint16_t(Number(readReg, 0xFFFF));
        Session session;
        uint8_t value = 0;
        const int r = Device::current().readRegister(target, address, &value);
        // value is used only after this test; on a failed read the 0 it started with must not be
        // shown as the register's content.
        if (r != QV_REQUEST_OK)
            throw SensorError("the register " + Hex8(target) + ":" + Hex16(address) + " could not be read",
                              "RegisterRead", r);
        // The byte is shown in hexadecimal and in decimal. Without the cast to unsigned the stream
        // would print a uint8_t as a character.
        out << Hex8(target) << ":" << Hex16(address) << " = " << Hex8(value) << " (" << unsigned(value) << ")\n";
        session.close();
        return kExitOk;
    }

    // Reports that the library accepted the write. The register is not read back, which is why the
    // line has an arrow and not the equals sign that read() prints.
    int write(std::ostream &out)
    {
        const auto target = uint8_t(Number(writeTarget, 0xFF));
        const auto address = uint16_t(Number(writeReg, 0xFFFF));
        const auto value = uint8_t(Number(writeValue, 0xFF));
        Session session;
        const int r = Device::current().writeRegister(target, address, value);
        if (r != QV_REQUEST_OK)
            throw SensorError("the write of " + Hex8(value) + " to " + Hex8(target) + ":" + Hex16(address) +
                                  " was not accepted",
                              "RegisterWrite", r);
        out << Hex8(target) << ":" << Hex16(address) << " <- " << Hex8(value) << "\n";
        session.close();
        return kExitOk;
    }
};

// Shared by save, load and the mismatch error, so that the wanted and the actual modes appear in
// the same words and can be compared.
std::string SettingsWords(const SensorSettings &s)
{
    return SleepWords(s.sleep) + ", " + SpeedWords(s.speed) + ", frequency " + FrequencyWords(s.frequency);
}

// Saves the modes of the sensors driven into a settings file, or sets them
// from it, each sensor by its serial number. A loaded mode is written and
// read back by the library, then read once more as a whole.
struct SettingsCommand : Command {
    // Tells the two subcommands apart: one is required, so save not parsed means load.
    CLI::App *save = nullptr;
    std::string savePath, loadPath;
    bool changesSettings() const override { return !save->parsed(); }

    bool takesSeveralSensors() const override { return true; }

    int run(std::ostream &out, std::ostream &) override
    {
        // The sensor driven, or each of several (--sensor all).
        std::vector<std::unique_ptr<Device>> own;
        // Plain pointers, so that the current device and those owned above go through the same
        // code. The owners stay alive until saveTo or loadFrom has returned.
        std::vector<Device *> devices;
        if (several.empty()) {
            devices.push_back(&Device::current());
        } else {
            for (const SensorEntry &e : several) {
                own.push_back(std::make_unique<Device>());
                own.back()->choose(ChoiceOf(e));
                devices.push_back(own.back().get());
            }
        }
        return save->parsed() ? saveTo(devices, out) : loadFrom(devices, out);
    }

    // The current device takes the default Session and the others a Session on the device given. A
    // unique_ptr gives the callers one type for both.
    static std::unique_ptr<Session> open(Device *d)
    {
        return d == &Device::current() ? std::make_unique<Session>() : std::make_unique<Session>(*d);
    }

    // All or nothing: it throws if the serial or any mode is unknown, so neither a saved entry nor
    // the comparison after a load can rest on a half-read sensor. The caller must have a session
    // open on the device.
    static SensorSettings read(Device &d)
    {
        SensorSettings s;
        s.serial = d.serial();
        s.sleep = d.sleepMode();
        s.speed = d.speedMode();
        s.frequency = d.freqMode();
        if (s.serial == QV_SERIAL_UNKNOWN)
            throw std::runtime_error("the sensor's serial number could not be read (Serialnum returned " + s.serial +
                                     "): settings are kept by serial number");
        // Names the first unknown mode in the order sleep, speed, frequency: if speed and
        // frequency are both unknown, the message speaks of speed.
        const char *unknown = s.sleep == QV_SLEEP_UNKNOWN      ? "sleep"
                              : s.speed == QV_SPEED_UNKNOWN    ? "speed"
                              : s.frequency == QV_FREQ_UNKNOWN ? "frequency"
                                                               : nullptr;
        if (unknown != nullptr)
            throw std::runtime_error("sensor " + s.serial + ": its " + unknown + " mode could not be read");
        return s;
    }

    // Takes the sensors one after the other, closing each session before the next opens, and
    // writes the file at the end.
    int saveTo(const std::vector<Device *> &devices, std::ostream &out)
    {
        std::vector<SensorSettings> taken;
        for (Device *d : devices) {
            auto session = open(d);
            taken.push_back(read(*d));
            session->close();
        }
        // Called after every sensor was read, so a sensor that fails leaves the settings file as
        // it was.
        SaveSettingsFile(savePath, taken);
        for (const SensorSettings &s : taken)
            out << "sensor " << s.serial << ": " << SettingsWords(s) << ", saved in " << savePath << "\n";
        return kExitOk;
    }

    // Loads the sensors in turn and stops at the first failure. There is no rollback: if the
    // second of three fails, the first keeps its new modes and the third is not touched.
    int loadFrom(const std::vector<Device *> &devices, std::ostream &out)
    {
        // Read before any session opens, so an error thrown for the file comes before any sensor
        // is changed.
        const std::vector<SensorSettings> saved = ReadSettingsFile(loadPath, false);
        for (Device *d : devices) {
            auto session = open(d);
            const std::string serial = d->serial();
            // Points into `saved`, which therefore must not change during the loop. The search
            // does not stop at a match, so if a serial appeared twice the later entry would win.
            const SensorSettings *want = nullptr;
            for (const SensorSettings &s : saved)
                if (s.serial == serial) want = &s;
            // Refused before anything is written to this sensor. The message lists the serials the
            // file does hold, to make a wrong file or a wrong sensor easy to spot.
            if (want == nullptr) {
                std::string held;
                for (const SensorSettings &s : saved) held += (held.empty() ? "" : ", ") + s.serial;
                throw std::runtime_error(loadPath + " holds no settings for the sensor " + serial + " (it holds " +
                                         (held.empty() ? std::string("none") : held) + ")");
            }
            // Awake before the other modes are written, asleep after them,
            // so that every write reaches an awake sensor.
            if (want->sleep == 0) Change(d->changeSleep(0), "ChangeSleep", "sleep mode");
            Change(d->changeSpeed(want->speed), "ChangeSpeed", "speed mode");
            Change(d->changeFreq(want->frequency), "ChangeFreq", "frequency mode");
            // With sleep 1 saved the order is speed, frequency, sleep; with sleep 0 it is sleep,
            // speed, frequency. Each load therefore writes the sleep mode once.
            if (want->sleep != 0) Change(d->changeSleep(want->sleep), "ChangeSleep", "sleep mode");
            // A second look at all three together: Change() judged each write by itself, and this
            // catches a mode that a later write altered.
            const SensorSettings now = read(*d);
            if (now.sleep != want->sleep || now.speed != want->speed || now.frequency != want->frequency)
                throw std::runtime_error("sensor " + serial + ": after the load it reads " + SettingsWords(now) +
                                         ", not " + SettingsWords(*want));
            session->close();
            out << "sensor " << serial << ": " << SettingsWords(now) << ", loaded from " << loadPath
                << " and read back\n";
        }
        return kExitOk;
    }
};

// Works on the simulated sensor's state and the table of reasons, so it asks for no sensor to be
// chosen.
struct SimCommand : Command {
    CLI::App *reset = nullptr;
    bool usesSensor() const override { return false; }
    CLI::App *reasons = nullptr;
    int run(std::ostream &out, std::ostream &) override
    {
        // With neither reasons nor reset parsed, the required subcommand was where, which makes it
        // the default. The text from ReasonsJson is printed as it comes, while the other two get a
        // line end here.
        if (reasons->parsed()) out << ReasonsJson();
        else out << (reset->parsed() ? SimReset() : SimWhere()) << "\n";
        return kExitOk;
    }
};

} // namespace

// As with every Add function here, options are bound to members of the heap object, which must
// outlive the parser's use of them; moving the unique_ptr out does not move the object.
std::unique_ptr<Command> AddList(CLI::App &app)
{
    auto c = std::make_unique<ListCommand>();
    // The help text is chosen when the command is registered, so the help itself already says when
    // the listing cannot work for want of the library.
    CLI::App *list = c->app = app.add_subcommand(
        "list", Device::handlesAvailable()
                    ? "List the sensors present: index, serial number, simulated or not, in use, device path "
                      "(what --sensor takes)"
                    : "List the sensors present (needs quorvan.dll beside quorvan.exe, which is not there)");
    list->add_flag("--json", c->json, "Print one JSON array of objects instead of the table");
    list->add_flag("--network", c->network,
                   "List the sensors published on the network instead (quorvan publish): serial number, host and "
                   "topics, what --network takes; loopback unless --interface says otherwise");
    return c;
}

std::unique_ptr<Command> AddInfo(CLI::App &app)
{
    auto c = std::make_unique<InfoCommand>();
    CLI::App *info = c->app =
        app.add_subcommand("info", "Show the library version, the serial number and the sleep, speed "
                                   "and frequency modes");
    info->add_flag("--json", c->json, "Print one JSON object instead of the table");
    return c;
}

// The subcommands check their values against fixed lists at parse time, and SetCommand::run relies
// on those lists when it converts the text.
std::unique_ptr<Command> AddSet(CLI::App &app)
{
    auto c = std::make_unique<SetCommand>();
    CLI::App *set = c->app =
        app.add_subcommand("set", "Change the sleep, speed or frequency mode (written, then read back)");
    // Exactly one subcommand has to be given; without this rule a bare `set` would reach run() and
    // be taken for a frequency change.
    set->require_subcommand(1);
    // References to the command's own strings, not copies: the parser writes through them later,
    // after this function has returned.
    std::string &sleepValue = c->sleep, &speedValue = c->speed, &freqValue = c->freq;
    CLI::App *setSleep = c->setSleep = set->add_subcommand("sleep", "Sleep mode: 0 (or awake), 1 (or asleep)");
    setSleep->add_option("VALUE", sleepValue, "0, 1, awake or asleep")
        ->required()
        ->check(CLI::IsMember({"0", "1", "awake", "asleep"}));
    CLI::App *setSpeed = c->setSpeed = set->add_subcommand("speed", "Speed mode: 15, 20, 25 or 30 frames per second");
    setSpeed->add_option("VALUE", speedValue, "15, 20, 25 or 30")
        ->required()
        ->check(CLI::IsMember({"15", "20", "25", "30"}));
    CLI::App *setFreq = set->add_subcommand("freq", "Frequency mode: 0, 1 or 2");
    setFreq->add_option("VALUE", freqValue, "0, 1 or 2")->required()->check(CLI::IsMember({"0", "1", "2"}));

    return c;
}

// Both subcommands take a required FILE but store it in separate members, and run() uses the one
// that belongs to the subcommand parsed.
std::unique_ptr<Command> AddSettings(CLI::App &app)
{
    auto c = std::make_unique<SettingsCommand>();
    CLI::App *settings = c->app = app.add_subcommand(
        "settings", "Save the sensor's sleep, speed and frequency modes in a file, or load them from it");
    // SettingsCommand treats anything but save as load, so a bare `settings` has to be stopped
    // here, before it could change a sensor.
    settings->require_subcommand(1);
    settings->footer("A settings file keeps each sensor's modes under its serial number: saving a sensor replaces "
                     "its entry and keeps the others', so one file holds a whole rig (--sensor all saves or loads "
                     "every sensor present). Loading sets each mode, which the library writes and reads back, and "
                     "reads the three once more; a sensor the file holds nothing for is refused.");
    c->save = settings->add_subcommand("save", "Save the modes of the sensor (or sensors) into FILE");
    c->save->add_option("FILE", c->savePath, "The settings file (JSON), created or updated")->required();
    CLI::App *load = settings->add_subcommand("load", "Set the modes of the sensor (or sensors) from FILE");
    load->add_option("FILE", c->loadPath, "A settings file made by settings save")->required();
    return c;
}

std::unique_ptr<Command> AddDefaults(CLI::App &app)
{
    auto c = std::make_unique<DefaultsCommand>();
    c->app = app.add_subcommand("defaults", "Load the default parameters: frequency mode 0, 20 frames "
                                            "per second and the sensor's own sleep default");

    return c;
}

// Reading and writing have separate strings for their arguments, so each option fills a member of
// its own. The limits of the checks are repeated in read() and write(), and a change to one has to
// be made in the other.
std::unique_ptr<Command> AddReg(CLI::App &app)
{
    auto c = std::make_unique<RegCommand>();
    CLI::App *reg = c->app =
        app.add_subcommand("reg", "Read or write one sensor register (hexadecimal with 0x, or decimal)");
    // Without a required subcommand, a bare `reg` would be run as a write with empty arguments.
    reg->require_subcommand(1);
    std::string &readTarget = c->readTarget, &readReg = c->readReg, &writeTarget = c->writeTarget,
                &writeReg = c->writeReg, &writeValue = c->writeValue;
    CLI::App *regRead = c->regRead = reg->add_subcommand("read", "Read a register, e.g. reg read 0x51 0x7022");
    // An empty type name keeps the value type out of the help, since the description already gives
    // the range.
    regRead->add_option("TARGET", readTarget, "Target, 0..0xFF (the sensor answers reads through 0x51)")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a target", true));
    regRead->add_option("REG", readReg, "Register address, 0..0xFFFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFFFF, "a register address", true));
    CLI::App *regWrite = reg->add_subcommand("write", "Write a register, e.g. reg write 0x50 0x7022 0x02");
    regWrite->add_option("TARGET", writeTarget, "Target, 0..0xFF (the sensor takes writes through 0x50)")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a target", true));
    regWrite->add_option("REG", writeReg, "Register address, 0..0xFFFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFFFF, "a register address", true));
    regWrite->add_option("VALUE", writeValue, "Byte, 0..0xFF")
        ->type_name("")
        ->required()
        ->check(NumberUpTo(0xFF, "a byte", true));

    return c;
}

// Keeps pointers to the subcommands that run() has to recognize; the remaining one is the default
// case there.
std::unique_ptr<Command> AddSim(CLI::App &app)
{
    auto c = std::make_unique<SimCommand>();
    CLI::App *sim = c->app = app.add_subcommand("sim", "The simulated sensor: it keeps its registers between runs in a "
                                                       "state file of the user's, as a powered sensor does");
    // Makes the default case in SimCommand::run mean where, and not that no subcommand was given.
    sim->require_subcommand(1);
    sim->footer(SimStateHelp());
    c->reset = sim->add_subcommand("reset", "Power the simulated sensor off and on: every register goes "
                                            "back to its power-on value");
    sim->add_subcommand("where", "Show the state file the simulated sensor uses");
    // Not for users: the table of failure reasons, for the test that holds
    // the Python package's copy to it.
    c->reasons = sim->add_subcommand("reasons", "The failure reasons, one JSON object a line")->group("");
    return c;
}

} // namespace quorvan
