// Text configuration: the fault syntax and the QUORVAN_SIM_* variables that
// set up the simulated-sensor DLL without recompiling the application.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "sim/sensor_facts.h"
#include "sim/sim.h"
#include "sim/state.h"

namespace qsim {

namespace {

// Reads the whole text as one number from 0 to max; trailing characters make it fail, and value is
// written only on success. "0x1F" gives 31 and "010" gives 10. A bare "0x" is too short to count
// as hexadecimal, so it is read as decimal, stops at the x and is refused.
bool parseNumber(const std::string &text, uint64_t max, uint64_t *value)
{
    if (text.empty()) return false;
    // Hexadecimal with 0x, decimal otherwise (never octal).
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // The minus sign needs its own test: strtoull accepts it and wraps the result, so "-1" would
    // come out as the largest 64-bit value and pass when max is that large.
    if (end == nullptr || *end != '\0' || v > max || text[0] == '-') return false;
    *value = v;
    return true;
}

// "value" or "value*count"
bool parseCounted(const std::string &text, uint64_t max, uint64_t *value, int *count)
{
    // "5*3" gives value 5 and count 3, "5" gives value 5 and kAlways. A count of 0 is refused, and
    // the limit of 1000000 keeps the cast to int exact.
    const size_t star = text.find('*');
    *count = kAlways;
    if (star != std::string::npos) {
        uint64_t n;
        if (!parseNumber(text.substr(star + 1), 1000000, &n) || n == 0) return false;
        *count = static_cast<int>(n);
    }
    // Without a star the position is npos and substr takes the whole text. "*3" leaves an empty
    // value, which parseNumber refuses.
    return parseNumber(text.substr(0, star), max, value);
}

// "name" or "name*count" for the counted one-shot faults.
bool parseSimpleCount(const std::string &rest, int *count)
{
    // rest is what follows the fault's name: empty for "open", "*2" for "open*2".
    if (rest.empty()) {
        *count = kAlways;
        return true;
    }
    uint64_t n;
    // Anything but a star and a count from 1 to 1000000 is an error, so "open*" and "open*0" both
    // fail.
    if (rest[0] != '*' || !parseNumber(rest.substr(1), 1000000, &n) || n == 0) return false;
    *count = static_cast<int>(n);
    return true;
}

// The driver's requests by name, for code=NAME.
struct RequestName {
    const char *name;
    uint32_t code;
    const char *meaning;
};
// One table for parseCode and faultHelp, so a request added here can be used in code= and is
// listed in the help as well.
const RequestName kRequestNames[] = {
    {"stream-start", qdriver::kIoctlStreamStart, "start the image stream"},
    {"stream-stop", qdriver::kIoctlStreamStop, "stop the image stream"},
    {"read-frame", qdriver::kIoctlReadFrame, "read the frame the driver holds"},
    {"register-transfer", qdriver::kIoctlRegisterRequest, "send a register write, or the first half of a read"},
    {"register-result", qdriver::kIoctlRegisterResult, "fetch the byte of a register read"},
};

// "NAME", "NAME*n" or a number: the value of a code= item.
bool parseCode(const std::string &text, uint64_t *code, int *count)
{
    const size_t star = text.find('*');
    const std::string head = text.substr(0, star);
    const RequestName *end = kRequestNames + sizeof kRequestNames / sizeof kRequestNames[0];
    const RequestName *named = std::find_if(kRequestNames, end, [&](const RequestName &r) { return head == r.name; });
    // A text that is no known name goes to parseCounted whole, star included, so a numeric control
    // code may carry a count too.
    if (named == end) return parseCounted(text, UINT32_MAX, code, count);
    // The name is swapped for its number and the count put back behind it. Were the code 100,
    // "read-frame*3" would become "100*3" and be parsed like any counted number.
    const std::string number = std::to_string(named->code) + (star == std::string::npos ? "" : text.substr(star));
    return parseCounted(number, UINT32_MAX, code, count);
}

// Applies one item to plan, or returns false if it is unknown or its value is out of range.
// Expects what parseItems passes on: lower case, no white space, no sensor prefix and no time
// window. When an item is repeated, the single fields and the counts kept per code, target or
// register take the last value.
bool parseItem(const std::string &item, FaultPlan *plan)
{
    const size_t eq = item.find('=');
    // Without '=' the position is npos and key is the whole item, so hasValue is what tells "port"
    // from "port=3".
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    const bool hasValue = eq != std::string::npos;

    struct Simple {
        const char *name;
        // A pointer to a member, so that one loop can store the count of whichever fault matched.
        int FaultPlan::*field;
    };
    static const Simple simple[] = {
        {"class", &FaultPlan::failClassQuery}, {"enum", &FaultPlan::failEnumeration},
        {"detail", &FaultPlan::failDetail},    {"open", &FaultPlan::failOpen},
        {"close", &FaultPlan::failClose},      {"alloc", &FaultPlan::failAlloc},
        {"counter", &FaultPlan::failCounter},  {"frequency", &FaultPlan::failFrequency},
    };
    for (const Simple &s : simple) {
        const std::string name = s.name;
        // The name must end the item or be followed by a star: "open" and "open*2" match, "opened"
        // does not. With a value, as in "open=2", none of these match and the item ends up refused
        // below.
        if (!hasValue && item.compare(0, name.size(), name) == 0 &&
            (item.size() == name.size() || item[name.size()] == '*'))
            return parseSimpleCount(item.substr(name.size()), &(plan->*s.field));
    }

    uint64_t v = 0, w = 0;
    int count = kAlways;
    if (item == "absent") {
        plan->deviceAbsent = true;
    } else if (key == "port" && hasValue) {
        if (!parseNumber(value, 9999, &v) || v == 0) return false;
        plan->port = static_cast<int>(v);
    } else if (key == "serial" && hasValue) {
        // As QUORVAN_SIM_SENSORS writes a serial number: hexadecimal, 0x optional.
        const std::string digits = value.compare(0, 2, "0x") == 0 ? value.substr(2) : value;
        // Lower-case digits are enough because parseItems has lowered the item. The digits are
        // always read as hexadecimal: "serial=12" means 0x12, which is 18. Six digits at most keep
        // the value within 24 bits, so the cast to a signed 32-bit integer cannot turn it
        // negative.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789abcdef") != std::string::npos ||
            !parseNumber("0x" + digits, 0xFFFFFF, &v))
            return false;
        plan->swappedSerial = static_cast<int32_t>(v);
    } else if (item == "nosize") {
        plan->sizeQuery = SizeQuery::NoSize;
    } else if (key == "smallsize") {
        // Shares its field with nosize, so the later of the two items decides. Without a value
        // tooSmallSize stays as the plan has it.
        plan->sizeQuery = SizeQuery::TooSmall;
        if (hasValue) {
            // Below the detail record's fixed part: 5 bytes in a 32-bit
            // process, 8 in a 64-bit one.
            if (!parseNumber(value, sizeof(void *) == 8 ? 7 : 4, &v)) return false;
            plan->tooSmallSize = static_cast<uint32_t>(v);
        }
    } else if (key == "req" && hasValue) {
        if (!parseNumber(value, UINT64_MAX, &v)) return false;
        plan->failRequests.insert(v);
    } else if (key == "code" && hasValue) {
        if (!parseCode(value, &v, &count)) return false;
        // The count is kAlways unless the item gave one. Naming the same code again replaces its
        // count instead of adding to it.
        plan->failCodes[static_cast<uint32_t>(v)] = count;
    } else if (key == "target" && hasValue) {
        if (!parseCounted(value, 0xFF, &v, &count)) return false;
        plan->failTargets[static_cast<uint8_t>(v)] = count;
    } else if (key == "reg" && hasValue) {
        if (!parseCounted(value, 0xFFFF, &v, &count)) return false;
        plan->failRegisters[static_cast<uint16_t>(v)] = count;
    } else if (key == "short" && hasValue) {
        // SIZE_MAX as the limit makes a number too large for a 32-bit process an error instead of
        // cutting it in the cast.
        if (!parseNumber(value, SIZE_MAX, &v)) return false;
        plan->shortFrameWords = static_cast<size_t>(v);
    } else if (key == "untag" && hasValue) {
        if (!parseNumber(value, SIZE_MAX, &v)) return false;
        plan->untaggedWords.insert(static_cast<size_t>(v));
    } else if (key == "handshake" && value == "never") {
        // Only "never" and "awake" are known; another value, or none, falls through to the final
        // else and is refused.
        plan->handshakeNeverReady = true;
    } else if (key == "handshake" && value == "awake") {
        plan->handshakeStopsWhenAwake = true;
    } else if (key == "nowrite" && hasValue) {
        if (!parseNumber(value, 0xFFFF, &v)) return false;
        plan->ignoreWrites.insert(static_cast<uint16_t>(v));
    } else if (key == "shortret" && hasValue) {
        // Two plain numbers around a colon, with no count: "shortret=5:10" stores 10 under control
        // code 5.
        const size_t colon = value.find(':');
        if (colon == std::string::npos || !parseNumber(value.substr(0, colon), UINT32_MAX, &v) ||
            !parseNumber(value.substr(colon + 1), UINT32_MAX, &w))
            return false;
        plan->shortReturns[static_cast<uint32_t>(v)] = static_cast<uint32_t>(w);
    } else if (key == "differ" && hasValue) {
        if (!parseCounted(value, 0xFFFF, &v, &count)) return false;
        plan->differReadback[static_cast<uint16_t>(v)] = count;
    } else if (key == "hang" && hasValue) {
        if (!parseNumber(value, UINT64_MAX, &v)) return false;
        plan->hangFromRequest = v;
    } else if (key == "resultbyte" && hasValue) {
        if (!parseNumber(value, 0xFF, &v)) return false;
        plan->failedResultByte = static_cast<int>(v);
    } else if (key == "fixed" && hasValue) {
        // Register before the colon, byte after it: "fixed=0x7022:0x10" stores 16 for register
        // 0x7022.
        const size_t colon = value.find(':');
        if (colon == std::string::npos || !parseNumber(value.substr(0, colon), 0xFFFF, &v) ||
            !parseNumber(value.substr(colon + 1), 0xFF, &w))
            return false;
        plan->fixedReadback[static_cast<uint16_t>(v)] = static_cast<uint8_t>(w);
    } else {
        // Reached by unknown names and also by known ones in the wrong form, such as "port"
        // without a value or "absent=1".
        return false;
    }
    return true;
}

// Seconds with up to six decimals ("2", "0.25"), in µs.
bool parseSeconds(const std::string &text, uint64_t *us)
{
    constexpr uint64_t kMaxSeconds = 10000000; // some four months: far past any run
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    const std::string fraction = point == std::string::npos ? std::string() : text.substr(point + 1);
    uint64_t seconds = 0;
    // The digit test comes first because parseNumber alone would also take hexadecimal. A whole
    // part is required, so ".5" has to be written "0.5".
    if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
        !parseNumber(whole, kMaxSeconds, &seconds))
        return false;
    // A point must be followed by one to six digits: "2." is refused, and so is anything finer
    // than a microsecond.
    if (point != std::string::npos &&
        (fraction.empty() || fraction.size() > 6 || fraction.find_first_not_of("0123456789") != std::string::npos))
        return false;
    uint64_t micros = 0;
    // Pads the fraction with zeros to six digits, in whole numbers and so without rounding: "25"
    // becomes 250000 and "05" becomes 050000, which is 50000 µs.
    for (size_t i = 0; i < 6; ++i) micros = micros * 10 + (i < fraction.size() ? uint64_t(fraction[i] - '0') : 0);
    *us = seconds * 1000000 + micros;
    return true;
}

// "FROM-TO" or "FROM" after an item's '@'; why says what is wrong.
bool parseWindow(const std::string &text, FaultPlan::Timed *timed, std::string *why)
{
    *why = "a time window is @FROM-TO or @FROM, in seconds since the sensor was first opened (@2-4, @0.5)";
    // The dash can only be the separator, as parseSeconds takes no signs. "2-4" becomes 2000000 to
    // 4000000 µs. Since why is filled in before anything is parsed, it means something only when
    // the result is false.
    const size_t dash = text.find('-');
    if (!parseSeconds(text.substr(0, dash), &timed->fromUs)) return false;
    // The default for a window without an end; a dash with nothing behind it is still an error,
    // because parseSeconds refuses empty text.
    timed->toUs = FaultPlan::kForever;
    if (dash != std::string::npos && !parseSeconds(text.substr(dash + 1), &timed->toUs)) return false;
    // Equal times are refused as well, since such a window would have no length.
    if (timed->toUs <= timed->fromUs) {
        *why = "the window ends before it starts";
        return false;
    }
    return true;
}

// Treats a variable set to nothing like one that is not set. The text belongs to the environment:
// callers must not free it, and a later change to the environment may invalidate it.
const char *env(const char *name)
{
    const char *v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

} // namespace

// The item list is written by hand and has to be kept in step with parseItem; only the request
// names are generated, from kRequestNames.
std::string faultHelp()
{
    std::string text =
        "Faults of the simulated sensor (--fault, QUORVAN_SIM_FAULTS): items separated by commas; *n makes an item\n"
        "fire the next n times only, without it every time. Numbers are decimal or 0x hexadecimal.\n"
        "\n"
        "  class[*n]            the device-interface query fails\n"
        "  enum[*n]             enumerating the interface fails\n"
        "  detail[*n]           the detail query with a buffer fails\n"
        "  nosize               the size query fails without reporting a size\n"
        "  smallsize[=n]        the size query reports n bytes (0..4, default 3): too small for a detail record\n"
        "  open[*n]             opening the device fails\n"
        "  close[*n]            closing the handle fails; the handle stays open\n"
        "  alloc[*n]            a heap allocation fails\n"
        "  counter[*n]          the performance counter cannot be read\n"
        "  frequency[*n]        the performance counter's frequency cannot be read\n"
        "  absent               the device is unplugged\n"
        "  port=n               the device sits at another port: instance n (1..9999) in its device path\n"
        "  serial=HEX           another sensor in its place: it reports this serial number\n"
        "  req=i                driver request number i (from 0) fails\n"
        "  code=REQUEST[*n]     requests of that kind fail; REQUEST is a name below or a control code\n"
        "  target=t[*n]         register requests through target t fail\n"
        "  reg=r[*n]            register transfers for register r fail (either target)\n"
        "  short=w              frames carry only their first w words\n"
        "  untag=w              word w of every frame loses its tag bit (repeat for more words)\n"
        "  handshake=never      the handshake register never reads ready\n"
        "  handshake=awake      the handshake register reads ready only while the sensor sleeps\n"
        "  nowrite=r            writes to setting register r do not reach the sensor\n"
        "  fixed=r:b            register r always reads byte b through target 0x51\n"
        "  differ=r[*n]         register r reads back through target 0x51 as the complement of its byte\n"
        "  hang=i               from driver request number i on, the handshake register never reads ready\n"
        "  shortret=c:n         requests with control code c that succeed report at most n bytes\n"
        "  resultbyte=b         a failed register result request leaves byte b in its answer\n"
        "\n"
        "With several sensors (QUORVAN_SIM_SENSORS) an item without a target acts on sensor 0, the first; "
        "sensorN:ITEM\n"
        "acts on sensor N (from 0), e.g. sensor1:absent unplugs the second. class, alloc, counter and frequency\n"
        "concern the whole machine and take no target.\n"
        "\n"
        "ITEM@FROM-TO applies an item only from FROM up to TO seconds (decimals allowed) after the sensor was first\n"
        "opened, ITEM@FROM from then on: sensor1:absent@2-4 unplugs sensor 1 for two seconds; add sensor1:port=5@4\n"
        "to plug it back into another port, or sensor1:serial=ABCDEF@4 to plug in another sensor in its place.\n"
        "An unplug in a window is for good for the handles open before it: only a new open reaches the sensor.\n"
        "\n"
        "Requests, for code=:\n";
    char line[128];
    for (const RequestName &r : kRequestNames) {
        // Names are padded to 18 columns so that the codes line up. snprintf would cut a line
        // longer than the buffer, so a long meaning needs a larger one.
        std::snprintf(line, sizeof line, "  %-18s   0x%06X  %s\n", r.name, static_cast<unsigned>(r.code), r.meaning);
        text += line;
    }
    text += "\nExamples: code=read-frame*300 (no frame for 300 reads), open*1,untag=5, nowrite=0x7022\n";
    return text;
}

namespace {

// Faults of the whole machine rather than of one sensor's interface.
bool machineWide(const std::string &item)
{
    // Cuts the item at its value, count or window, whichever comes first: "alloc*2@3" is judged as
    // "alloc".
    const std::string key = item.substr(0, item.find_first_of("=*@"));
    return key == "class" || key == "alloc" || key == "counter" || key == "frequency";
}

// Every item of text, parsed into the plan of the sensor it targets (none:
// sensor 0). planFor(i) gives that plan, or null to check the item only;
// sensors < 0 takes any index, else an index at or beyond it is an error.
bool parseItems(const char *text, int sensors, const std::function<FaultPlan *(int)> &planFor, std::string *error)
{
    // No text means no faults, which is a success.
    if (text == nullptr) return true;
    auto bad = [&](const std::string &item, const std::string &why) {
        if (error) *error = "bad fault item '" + item + "'" + (why.empty() ? "" : ": " + why);
        return false;
    };
    std::string item;
    const std::string all(text);
    // Runs one step past the end and supplies a comma there, so the last item is handled by the
    // same code as the others.
    for (size_t i = 0; i <= all.size(); ++i) {
        const char c = i < all.size() ? all[i] : ',';
        if (c == ',' || c == ';') {
            // Empty items are skipped, so doubled or trailing separators do no harm.
            if (item.empty()) continue;
            int target = 0;
            std::string body = item;
            // "sensorN:item" targets sensor N, the interface at index N.
            const std::string prefix = "sensor";
            if (item.compare(0, prefix.size(), prefix) == 0) {
                const size_t colon = item.find(':');
                uint64_t n = 0;
                // The first character after "sensor" that is no digit has to be the colon. In
                // "sensor1:absent" both are at position 7; "sensor1x:absent" and "sensor:absent"
                // are refused.
                if (colon == std::string::npos || colon == prefix.size() ||
                    item.find_first_not_of("0123456789", prefix.size()) != colon ||
                    !parseNumber(item.substr(prefix.size(), colon - prefix.size()), kMaxSensors - 1, &n))
                    return bad(item, "a sensor is named sensorN: with N from 0 to " + std::to_string(kMaxSensors - 1));
                target = static_cast<int>(n);
                body = item.substr(colon + 1);
                // "sensor0:alloc" is let through because it means the same as "alloc", whose
                // target is sensor 0 anyway.
                if (target > 0 && machineWide(body))
                    return bad(item, body.substr(0, body.find_first_of("=*@")) +
                                         " concerns the whole machine, not one sensor");
            }
            if (sensors >= 0 && target >= sensors)
                return bad(item, "there is no sensor " + std::to_string(target) + " (" + std::to_string(sensors) +
                                     (sensors == 1 ? " sensor)" : " sensors)"));
            // Takes the faults that are only to be checked: items for a sensor without a plan, and
            // the trial parse of timed items.
            FaultPlan scratch;
            FaultPlan *plan = planFor(target);
            if (plan == nullptr) plan = &scratch;
            const size_t at = body.find('@');
            if (at == std::string::npos) {
                // Items go into the plan as they are read, so after an error it already holds
                // those before the bad one. A caller that gets false should drop the plan.
                if (!parseItem(body, plan)) return bad(item, "");
            } else {
                // The item is checked now, and parsed again when its window opens.
                FaultPlan::Timed timed;
                timed.item = body.substr(0, at);
                std::string why;
                // Parsed into scratch, not into the plan, as the fault would otherwise take effect
                // at once instead of from the start of its window.
                if (!parseItem(timed.item, &scratch)) return bad(item, "");
                if (!parseWindow(body.substr(at + 1), &timed, &why)) return bad(item, why);
                plan->timed.push_back(timed);
            }
            item.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            // White space is dropped wherever it stands and letters are lowered, so "Open * 2" is
            // the same item as "open*2". Error messages quote this form.
            item += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return true;
}

} // namespace

// A single plan stands for sensor 0. Items for other sensors are checked for errors but stored
// nowhere, and the -1 lets through any index below kMaxSensors.
bool parseFaults(const char *text, FaultPlan *plan, std::string *error)
{
    return parseItems(
        text, -1, [&](int sensor) { return sensor == 0 ? plan : nullptr; }, error);
}

// One plan per sensor, and the size of the vector sets how many there are. parseItems refuses an
// index beyond it before asking for the plan, so the element access stays in range.
bool parseSensorFaults(const char *text, std::vector<FaultPlan> *plans, std::string *error)
{
    return parseItems(
        text, static_cast<int>(plans->size()), [&](int sensor) { return &(*plans)[static_cast<size_t>(sensor)]; },
        error);
}

// Accepts either a count or a list of serial numbers with optional scenes. sensors is replaced
// only on success, and a null text is treated like an empty one, as an error.
bool parseSensors(const char *text, std::vector<SensorSetup> *sensors, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error) *error = why;
        return false;
    };
    std::string all;
    for (const char *c = text != nullptr ? text : ""; *c != '\0'; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c))) all += *c;
    const std::string range = "1 to " + std::to_string(kMaxSensors);
    if (all.empty()) return fail("expected a count of sensors (" + range + ") or a list SERIAL[:SCENE],...");
    // Digits alone are a count, so a single serial number made only of digits needs its prefix:
    // "3" asks for three sensors, "0x3" for one with serial number 3.
    if (all.find_first_not_of("0123456789") == std::string::npos) {
        uint64_t n = 0;
        if (!parseNumber(all, UINT64_MAX, &n) || n < 1 || n > static_cast<uint64_t>(kMaxSensors))
            return fail("expected " + range + " sensors, not " + all);
        *sensors = defaultSensors(static_cast<int>(n));
        return true;
    }
    std::vector<SensorSetup> list;
    std::set<uint32_t> serials;
    size_t start = 0;
    // The comparison includes the end of the text, so a trailing comma yields one more, empty
    // item, which is refused. After the last real item start is one past the end and the loop
    // stops.
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(start, end - start);
        start = end + 1;
        if (list.size() == static_cast<size_t>(kMaxSensors)) return fail("more than " + range + " sensors");
        // Starts from the defaults for this position in the list, so an entry without a scene
        // keeps the default one.
        SensorSetup setup = defaultSensorSetup(static_cast<int>(list.size()));
        const size_t colon = item.find(':');
        std::string serial = item.substr(0, colon);
        if (serial.compare(0, 2, "0x") == 0 || serial.compare(0, 2, "0X") == 0) serial = serial.substr(2);
        uint64_t v = 0;
        if (serial.empty() || serial.size() > 6 ||
            serial.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
            !parseNumber("0x" + serial, 0xFFFFFF, &v))
            return fail("bad sensor '" + item + "': a serial number is one to six hexadecimal digits");
        setup.serial = static_cast<uint32_t>(v);
        if (colon != std::string::npos) {
            std::string name = item.substr(colon + 1);
            for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!sceneFromName(name.c_str(), &setup.scene))
                return fail("bad sensor '" + item + "': the scene is room, ramp, bars, plane or checkerboard");
        }
        // Compares values, not spelling: "A" and "0x0A" are the same serial number and are refused
        // together.
        if (!serials.insert(setup.serial).second) {
            // Room for six digits and the terminator; the serial number was limited to 0xFFFFFF
            // above.
            char hex[8];
            std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(setup.serial));
            return fail(std::string("two sensors have the serial number ") + hex);
        }
        list.push_back(setup);
    }
    *sensors = std::move(list);
    return true;
}

// Applies each variable on its own: a bad one is reported and skipped while the rest still take
// effect. The result is false if any failed. The order matters where settings overlap, as later
// ones replace what earlier ones or the state files put in place.
bool Machine::configureFromEnvironment(std::string *error)
{
    bool ok = true;
    auto fail = [&](const std::string &why) {
        // Only the first failure writes its message; ok is already false for those after it.
        if (ok && error) *error = why;
        ok = false;
    };
    uint64_t v;
    // How many sensors there are comes first: each has a state file.
    if (const char *sensors = env("QUORVAN_SIM_SENSORS")) {
        std::vector<SensorSetup> setups;
        std::string why;
        if (parseSensors(sensors, &setups, &why)) setSensors(setups);
        else fail("QUORVAN_SIM_SENSORS: " + why);
    }
    // Read after setSensors, because the loops over the sensors and the number of fault plans
    // below depend on it.
    const int sensors = sensorCount();
    // The registers the sensors kept while powered; the variables below
    // describe how the default sensor powered up and come on top.
    const StatePlace place = stateFromEnvironment();
    if (!place.error.empty()) fail(place.error);
    // A replay serves the recorded sensor: the remembered one stays as it is.
    const bool replayAsked = env("QUORVAN_SIM_REPLAY") != nullptr;
    for (int i = 0; place.enabled && i < sensors; ++i)
        if (i > 0 || !replayAsked) sensor(i).loadState(sensorStatePath(place.path, i));
    if (const char *clock = env("QUORVAN_SIM_CLOCK")) {
        const std::string c(clock);
        if (c == "virtual") setClockMode(ClockMode::Virtual);
        else if (c == "real") setClockMode(ClockMode::Real);
        else fail("QUORVAN_SIM_CLOCK: expected real or virtual");
    }
    if (const char *name = env("QUORVAN_SIM_SCENE")) {
        Scene scene;
        if (sceneFromName(name, &scene)) setScene(scene);
        else fail("QUORVAN_SIM_SCENE: expected room, ramp, bars, plane or checkerboard");
    }
    if (const char *plane = env("QUORVAN_SIM_PLANE")) {
        PlaneSetting setting;
        if (parsePlane(plane, &setting)) setPlane(setting);
        else fail("QUORVAN_SIM_PLANE: expected DIST_CM[:TILT_DEG], 10 to 1400 cm and -80 to 80 degrees");
    }
    if (const char *depth = env("QUORVAN_SIM_DEPTH")) {
        DepthEffects effects;
        if (parseDepthEffects(depth, &effects)) setDepthEffects(effects);
        else
            fail(
                "QUORVAN_SIM_DEPTH: expected noise=SIGMA_K (0 to 100) and/or flying=0|1, separated by a comma, or off");
    }
    if (const char *serial = env("QUORVAN_SIM_SERIAL")) {
        std::string s(serial);
        // Supplies the prefix when it is missing, so the number is read as hexadecimal either way:
        // "12" means 0x12.
        if (s.compare(0, 2, "0x") != 0 && s.compare(0, 2, "0X") != 0) s = "0x" + s;
        if (parseNumber(s, 0xFFFFFF, &v)) setSerial(static_cast<uint32_t>(v));
        else fail("QUORVAN_SIM_SERIAL: expected up to six hexadecimal digits");
    }
    if (const char *base = env("QUORVAN_SIM_FREQUENCY_BASE")) {
        if (parseNumber(base, 0xFF, &v)) {
            // A sensor that powers up with another base is still in frequency
            // mode 0: register 0x058E follows the base unless it was changed.
            const uint8_t oldBase = peek(kTargetWrite, reg::kFrequencyBase);
            const uint16_t slot = kFrequencyRegisters[kFrequencyBaseSlot];
            // Both targets have to show the old base, and the mode register its default, before
            // the slot is taken as unchanged. This is worked out before setFrequencyBase, while
            // the old base is still there to compare with.
            const bool modeZero = peek(kTargetRead, kFrequencyRegisters[0]) == kDefaultFrequencyMode &&
                                  peek(kTargetRead, slot) == oldBase && peek(kTargetWrite, slot) == oldBase;
            setFrequencyBase(static_cast<uint8_t>(v));
            if (modeZero) {
                // Written through both targets, the same pair compared above, so that the two stay
                // equal and follow the new base.
                poke(kTargetWrite, slot, static_cast<uint8_t>(v));
                poke(kTargetRead, slot, static_cast<uint8_t>(v));
            }
        } else {
            fail("QUORVAN_SIM_FREQUENCY_BASE: expected 0..255");
        }
    }
    if (const char *sleepDefault = env("QUORVAN_SIM_SLEEP_DEFAULT")) {
        if (parseNumber(sleepDefault, 0xFF, &v)) setSleepDefault(static_cast<uint8_t>(v));
        else fail("QUORVAN_SIM_SLEEP_DEFAULT: expected 0..255");
    }
    if (const char *latency = env("QUORVAN_SIM_HANDSHAKE_MS")) {
        if (parseNumber(latency, 100000, &v)) setHandshakeLatency(static_cast<uint32_t>(v));
        else fail("QUORVAN_SIM_HANDSHAKE_MS: expected a number of ms");
    }
    if (const char *path = env("QUORVAN_SIM_DEVICE_PATH")) setDevicePath(path);
    if (const char *file = env("QUORVAN_SIM_REPLAY")) {
        // Last of the sensor's settings: what the recording holds wins.
        ReplayOptions options;
        // Pace and loop are looked at only when a replay is asked for. A bad value is reported,
        // but the replay still starts with the default for that option.
        if (const char *pace = env("QUORVAN_SIM_REPLAY_PACE")) {
            const std::string p(pace);
            if (p == "recorded") options.pace = ReplayPace::Recorded;
            else if (p == "fast") options.pace = ReplayPace::AsRead;
            else fail("QUORVAN_SIM_REPLAY_PACE: expected recorded or fast");
        }
        if (const char *loop = env("QUORVAN_SIM_REPLAY_LOOP")) {
            const std::string l(loop);
            // "0" and "no" are accepted but set nothing, leaving the option at its default.
            if (l == "1" || l == "yes") options.loop = true;
            else if (l != "0" && l != "no") fail("QUORVAN_SIM_REPLAY_LOOP: expected 0 or 1");
        }
        std::string why;
        if (!replay(file, options, &why)) fail("QUORVAN_SIM_REPLAY: " + why);
    }
    if (const char *faultText = env("QUORVAN_SIM_FAULTS")) {
        // Each sensor starts from an empty plan. The plans are handed over only once the whole
        // text has parsed, so one bad item means that no sensor gets a fault from it.
        std::vector<FaultPlan> plans(static_cast<size_t>(sensors));
        std::string why;
        if (parseSensorFaults(faultText, &plans, &why)) {
            for (int i = 0; i < sensors; ++i) sensor(i).setFaults(plans[static_cast<size_t>(i)]);
        } else {
            fail("QUORVAN_SIM_FAULTS: " + why);
        }
    }
    // Comes after all the variables have been applied. Sensor 0 is left out while a replay runs,
    // because it then stands for the recorded sensor.
    for (int i = 0; i < sensors; ++i)
        if (i > 0 || !replaying()) sensor(i).persistFromNow();
    return ok;
}

} // namespace qsim
