// JSON forms of the configuration, report and message records. The only file that knows nlohmann:
// its exceptions are caught here and leave as DecodingError values or an absent encoding.

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "model/config.hpp"
#include "model/report.hpp"

namespace ferrow {

namespace {

using Json = nlohmann::json;
// Written keys keep the records' field order.
using OrderedJson = nlohmann::ordered_json;

// Thrown only inside this file, between a reader and the public function that called it.
struct Failure {
    DecodingError error;
};

// The throw unwinds through the readers to the Failure handler in decode, which returns the
// carried error.
[[noreturn]] void fail(std::string path, std::string message) {
    throw Failure{DecodingError{std::move(path), std::move(message)}};
}

std::string member(const std::string& path, const char* key) {
    // Builds dotted key paths: an empty path and host give host, and apps[1] with name gives
    // apps[1].name.
    return path.empty() ? std::string(key) : path + "." + key;
}

std::string element(const std::string& path, std::size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

// The value under key, or null when the key is absent or its value is null.
const Json* optionalMember(const Json& object, const char* key) {
    const auto found = object.find(key);
    // An explicit null counts as absent, so "host": null keeps the default just as a missing key
    // does.
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const Json& requiredMember(const Json& object, const char* key, const std::string& path) {
    const auto found = object.find(key);
    // A present null passes this check and is rejected by the typed reader, with the key's own
    // path in the message.
    if (found == object.end()) {
        fail(member(path, key), "missing required key");
    }
    return *found;
}

void expectObject(const Json& value, const std::string& path) {
    if (!value.is_object()) {
        fail(path, "expected an object");
    }
}

void expectArray(const Json& value, const std::string& path) {
    if (!value.is_array()) {
        fail(path, "expected an array");
    }
}

std::string readString(const Json& value, const std::string& path) {
    if (!value.is_string()) {
        fail(path, "expected a string");
    }
    return value.get<std::string>();
}

bool readBool(const Json& value, const std::string& path) {
    if (!value.is_boolean()) {
        fail(path, "expected true or false");
    }
    return value.get<bool>();
}

// A number holding a whole value within int64_t: 1.0 and 1e2 count, 1.5 and 2^63 do not.
std::int64_t readInteger(const Json& value, const std::string& path) {
    constexpr const char* notWhole = "not a whole number that fits 64 bits";
    // Signed integers are returned as is; unsigned ones are checked against the int64 maximum
    // below.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(path, notWhole);
        }
        return static_cast<std::int64_t>(number);
    }
    // Text with a fraction or exponent reaches here as a double only when DocumentBuilder found it
    // not whole or out of range. The test still rejects 1.5, NaN and the infinities on its own.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // -2^63 is exact as a double; 2^63 is the first value beyond the range.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(number) || std::trunc(number) != number || number < -limit || number >= limit) {
            fail(path, notWhole);
        }
        return static_cast<std::int64_t>(number);
    }
    // Strings, booleans, arrays and objects all end here.
    fail(path, "expected a number");
}

platform::TimePoint readTime(const Json& value, const std::string& path) {
    if (!value.is_number()) {
        fail(path, "expected a number");
    }
    const double seconds = value.get<double>();
    // Any number passes the type test, fractions included; only the range check can reject it.
    if (!isRepresentableTime(seconds)) {
        fail(path, "time out of range");
    }
    return timeFromReferenceDate(seconds);
}

std::optional<std::string> readOptionalString(const Json& object, const char* key, const std::string& path) {
    if (const Json* value = optionalMember(object, key)) {
        return readString(*value, member(path, key));
    }
    return std::nullopt;
}

std::string quoted(const std::string& text) {
    // ASCII-only escaping keeps a foreign value harmless wherever the message is shown.
    return Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

RoutedApp readApp(const Json& value, const std::string& path) {
    // bundleID and name are required; path and parent may be absent or null and then stay empty.
    expectObject(value, path);
    RoutedApp app;
    app.bundleID = readString(requiredMember(value, "bundleID", path), member(path, "bundleID"));
    app.name = readString(requiredMember(value, "name", path), member(path, "name"));
    app.path = readOptionalString(value, "path", path);
    app.parent = readOptionalString(value, "parent", path);
    return app;
}

UDPMode readUDPMode(const Json& value, const std::string& path) {
    const std::string name = readString(value, path);
    // Names come from text, so decoding accepts exactly the spellings encoding writes, with case
    // kept.
    for (UDPMode mode : {UDPMode::proxyOrDirect, UDPMode::proxyOnly, UDPMode::direct}) {
        if (name == text(mode)) {
            return mode;
        }
    }
    fail(path, "unknown value " + quoted(name));
}

FerrowConfig readConfig(const Json& value, const std::string& path) {
    // Every key is optional and keys not named here are ignored. A missing key keeps the default:
    // port 0, udpMode proxyOnly, includeChildren true.
    expectObject(value, path);
    FerrowConfig config;
    if (const Json* host = optionalMember(value, "host")) {
        config.host = readString(*host, member(path, "host"));
    }
    if (const Json* port = optionalMember(value, "port")) {
        config.port = readInteger(*port, member(path, "port"));
    }
    if (const Json* username = optionalMember(value, "username")) {
        config.username = readString(*username, member(path, "username"));
    }
    if (const Json* password = optionalMember(value, "password")) {
        config.password = readString(*password, member(path, "password"));
    }
    if (const Json* apps = optionalMember(value, "apps")) {
        const std::string appsPath = member(path, "apps");
        expectArray(*apps, appsPath);
        // Order is kept, and a bad entry names its index, as in apps[2].name: expected a string.
        for (std::size_t i = 0; i < apps->size(); ++i) {
            config.apps.push_back(readApp((*apps)[i], element(appsPath, i)));
        }
    }
    if (const Json* mode = optionalMember(value, "udpMode")) {
        config.udpMode = readUDPMode(*mode, member(path, "udpMode"));
    }
    if (const Json* children = optionalMember(value, "includeChildren")) {
        config.includeChildren = readBool(*children, member(path, "includeChildren"));
    }
    if (const Json* ignored = optionalMember(value, "ignored")) {
        const std::string ignoredPath = member(path, "ignored");
        expectArray(*ignored, ignoredPath);
        for (std::size_t i = 0; i < ignored->size(); ++i) {
            config.ignored.push_back(readString((*ignored)[i], element(ignoredPath, i)));
        }
    }
    return config;
}

FlowStat readFlowStat(const Json& value, const std::string& path) {
    // Every counter and lastSeen are required; only via may be absent.
    expectObject(value, path);
    FlowStat stat;
    const auto integer = [&](const char* key) {
        return readInteger(requiredMember(value, key, path), member(path, key));
    };
    stat.signingID = readString(requiredMember(value, "signingID", path), member(path, "signingID"));
    stat.via = readOptionalString(value, "via", path);
    stat.routed = integer("routed");
    stat.direct = integer("direct");
    stat.blocked = integer("blocked");
    stat.failed = integer("failed");
    stat.bytesUp = integer("bytesUp");
    stat.bytesDown = integer("bytesDown");
    stat.lastSeen = readTime(requiredMember(value, "lastSeen", path), member(path, "lastSeen"));
    return stat;
}

ProviderReport readReport(const Json& value) {
    // The top level has an empty path, so the literal names used below equal what member would
    // build from it.
    const std::string top;
    expectObject(value, top);
    ProviderReport report;
    const Json& stats = requiredMember(value, "stats", top);
    expectArray(stats, "stats");
    for (std::size_t i = 0; i < stats.size(); ++i) {
        report.stats.push_back(readFlowStat(stats[i], element("stats", i)));
    }
    if (const Json* udp = optionalMember(value, "udpSupported")) {
        report.udpSupported = readBool(*udp, "udpSupported");
    }
    report.lastError = readOptionalString(value, "lastError", top);
    if (const Json* at = optionalMember(value, "lastErrorAt")) {
        report.lastErrorAt = readTime(*at, "lastErrorAt");
    }
    // openConnections is required even though every other field after stats is optional.
    report.openConnections = readInteger(requiredMember(value, "openConnections", top), "openConnections");
    report.lineage = readOptionalString(value, "lineage", top);
    return report;
}

AppMessage readMessage(const Json& value) {
    const std::string top;
    expectObject(value, top);
    AppMessage message;
    // kind is checked before config is read, so an unknown kind is reported even when config is
    // also bad.
    const std::string kind = readString(requiredMember(value, "kind", top), "kind");
    if (kind == text(AppMessage::Kind::report)) {
        message.kind = AppMessage::Kind::report;
    } else if (kind == text(AppMessage::Kind::update)) {
        message.kind = AppMessage::Kind::update;
    } else {
        fail("kind", "unknown value " + quoted(kind));
    }
    if (const Json* config = optionalMember(value, "config")) {
        message.config = readConfig(*config, "config");
    }
    return message;
}

// nlohmann's parse messages end with the text last read, which may be part of a password.
std::string parseMessage(const std::string& what) {
    std::string message = what;
    // Strips the library's bracketed exception id, so the message starts at its own text.
    if (message.rfind("[json.exception.", 0) == 0) {
        const auto close = message.find("] ");
        if (close != std::string::npos) {
            message.erase(0, close + 2);
        }
    }
    // Removes the segment from last read up to a following expected, or to the end if none
    // follows. A; last read: 'x'; expected B becomes A; expected B.
    const auto lastRead = message.find("; last read: ");
    if (lastRead != std::string::npos) {
        const auto expected = message.rfind("; expected ");
        message.erase(lastRead, expected == std::string::npos || expected < lastRead ? std::string::npos
                                                                                     : expected - lastRead);
    }
    return "invalid JSON: " + message;
}

// What a number written with a fraction or an exponent is exactly, judged on its text: a double
// cannot tell 9223372036854775807.0 from 2^63, nor -2^63 from -2^63 - 1.
enum class Wholeness { whole, fraction, outOfRange };

Wholeness exactWhole(const std::string& raw, std::int64_t& value) {
    std::size_t at = 0;
    // Expects the shape of a JSON number token, the only text the parser hands over here.
    const bool negative = at < raw.size() && raw[at] == '-';
    if (negative) {
        ++at;
    }
    std::string digits;
    std::int64_t exponent = 0;
    for (; at < raw.size() && raw[at] >= '0' && raw[at] <= '9'; ++at) {
        digits.push_back(raw[at]);
    }
    if (at < raw.size() && raw[at] == '.') {
        // Each digit after the point lowers the exponent by one, so 1.50 becomes digits 150 with
        // exponent -2.
        for (++at; at < raw.size() && raw[at] >= '0' && raw[at] <= '9'; ++at) {
            digits.push_back(raw[at]);
            --exponent;
        }
    }
    if (at < raw.size() && (raw[at] == 'e' || raw[at] == 'E')) {
        ++at;
        const bool negativeExponent = at < raw.size() && raw[at] == '-';
        if (at < raw.size() && (raw[at] == '-' || raw[at] == '+')) {
            ++at;
        }
        std::int64_t written = 0;
        for (; at < raw.size() && raw[at] >= '0' && raw[at] <= '9'; ++at) {
            // Saturating at a billion keeps written from overflowing on a long exponent. Any value
            // that large already settles the result as fraction or out of range.
            written = std::min<std::int64_t>(written * 10 + (raw[at] - '0'), 1'000'000'000);  // saturates
        }
        exponent += negativeExponent ? -written : written;
    }
    const auto first = digits.find_first_not_of('0');
    // All zeros, as in 0.0 or -0e5, mean 0; this also keeps the trailing-zero loop below away from
    // an empty string.
    if (first == std::string::npos) {
        value = 0;
        return Wholeness::whole;
    }
    digits.erase(0, first);
    // Trailing zeros move into the exponent. 1.50e1 goes from digits 150, exponent -1, to 15,
    // exponent 0, and reads as 15.
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (exponent < 0) {
        return Wholeness::fraction;
    }
    // More than 19 digits cannot fit int64. With at most 19 digits, the padded string fits uint64
    // for stoull.
    if (static_cast<std::int64_t>(digits.size()) + exponent > 19) {
        return Wholeness::outOfRange;
    }
    digits.append(static_cast<std::size_t>(exponent), '0');
    const std::uint64_t magnitude = std::stoull(digits);  // at most 19 digits: fits
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return Wholeness::outOfRange;
    }
    // The negation is done in unsigned arithmetic, so -2^63 needs no signed overflow before the
    // conversion.
    value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return Wholeness::whole;
}

// Builds the document like nlohmann's own parser, except that a number written with a fraction or
// an exponent but holding an exact whole int64 value (1.0, 1e2) is stored as that integer, and a
// whole number beyond int64 as an infinity, which every reader here rejects.
class DocumentBuilder {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // The true allows exceptions, so a syntax error is thrown through parse_error and caught in
    // decode.
    explicit DocumentBuilder(Json& root) : dom_(root, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    // Only numbers written with a fraction or exponent arrive here; plain digits keep the
    // library's integer handling.
    bool number_float(Json::number_float_t value, const Json::string_t& raw) {
        std::int64_t whole = 0;
        switch (exactWhole(raw, whole)) {
            case Wholeness::whole:
                return dom_.number_integer(whole);
            case Wholeness::outOfRange:
                // Keeps the sign of the parsed value, so -1e30 becomes negative infinity.
                return dom_.number_float(std::copysign(std::numeric_limits<double>::infinity(), value), raw);
            case Wholeness::fraction:
                break;
        }
        return dom_.number_float(value, raw);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) { return dom_.start_object(size); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t size) { return dom_.start_array(size); }
    bool end_array() { return dom_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        // Forwarding keeps the library's own error reporting, which throws because exceptions were
        // allowed.
        return dom_.parse_error(position, token, error);
    }

private:
    Dom dom_;
};

// Parses the document and hands its root to reader; every failure comes back as a value.
template <typename T, typename Reader>
Result<T, DecodingError> decode(std::string_view json, Reader reader) {
    // Json::exception is caught before std::exception because it derives from it; Failure is a
    // separate type, caught first.
    try {
        Json root;
        DocumentBuilder builder(root);
        Json::sax_parse(json.data(), json.data() + json.size(), &builder);
        // The reader sees a fully built document; an error in it never leaves a partial record
        // behind.
        return reader(root);
    } catch (const Failure& failure) {
        return failure.error;
    } catch (const Json::exception& error) {
        return DecodingError{"", parseMessage(error.what())};
    } catch (const std::exception& error) {
        return DecodingError{"", std::string("cannot decode: ") + error.what()};
    }
}

OrderedJson toJSON(const RoutedApp& app) {
    OrderedJson object = OrderedJson::object();
    object["bundleID"] = app.bundleID;
    object["name"] = app.name;
    // Absent optional texts are left out rather than written as null; readers treat both alike.
    if (app.path) {
        object["path"] = *app.path;
    }
    if (app.parent) {
        object["parent"] = *app.parent;
    }
    return object;
}

OrderedJson toJSON(const FerrowConfig& config) {
    OrderedJson apps = OrderedJson::array();
    for (const RoutedApp& app : config.apps) {
        apps.push_back(toJSON(app));
    }
    OrderedJson ignored = OrderedJson::array();
    for (const std::string& item : config.ignored) {
        ignored.push_back(item);
    }
    // The ordered type keeps keys in the order assigned, which follows the record's fields.
    OrderedJson object = OrderedJson::object();
    object["host"] = config.host;
    object["port"] = config.port;
    object["username"] = config.username;
    object["password"] = config.password;
    object["apps"] = std::move(apps);
    // Mode names come from the same text function readUDPMode matches against, so a written file
    // reads back.
    object["udpMode"] = std::string(text(config.udpMode));
    object["includeChildren"] = config.includeChildren;
    object["ignored"] = std::move(ignored);
    return object;
}

// Whole seconds as integers (60, not 60.0); otherwise the shortest double that reads back the same.
OrderedJson timeJSON(platform::TimePoint time) {
    const double seconds = secondsSinceReferenceDate(time);
    // The bound lies below 2^53, so every whole value under it is an exact double and the
    // conversion keeps it.
    if (std::trunc(seconds) == seconds && std::fabs(seconds) < 9.0e15) {
        return static_cast<std::int64_t>(seconds);
    }
    return seconds;
}

OrderedJson toJSON(const FlowStat& stat) {
    OrderedJson object = OrderedJson::object();
    object["signingID"] = stat.signingID;
    if (stat.via) {
        object["via"] = *stat.via;
    }
    object["routed"] = stat.routed;
    object["direct"] = stat.direct;
    object["blocked"] = stat.blocked;
    object["failed"] = stat.failed;
    object["bytesUp"] = stat.bytesUp;
    object["bytesDown"] = stat.bytesDown;
    object["lastSeen"] = timeJSON(stat.lastSeen);
    return object;
}

OrderedJson toJSON(const ProviderReport& report) {
    OrderedJson stats = OrderedJson::array();
    for (const FlowStat& stat : report.stats) {
        stats.push_back(toJSON(stat));
    }
    OrderedJson object = OrderedJson::object();
    object["stats"] = std::move(stats);
    // Optional report fields are omitted when empty, matching the optional readers in readReport.
    if (report.udpSupported) {
        object["udpSupported"] = *report.udpSupported;
    }
    if (report.lastError) {
        object["lastError"] = *report.lastError;
    }
    if (report.lastErrorAt) {
        object["lastErrorAt"] = timeJSON(*report.lastErrorAt);
    }
    object["openConnections"] = report.openConnections;
    if (report.lineage) {
        object["lineage"] = *report.lineage;
    }
    return object;
}

OrderedJson toJSON(const AppMessage& message) {
    OrderedJson object = OrderedJson::object();
    object["kind"] = std::string(text(message.kind));
    if (message.config) {
        object["config"] = toJSON(*message.config);
    }
    return object;
}

// For the records whose encoding cannot fail: bytes that are not UTF-8 become U+FFFD.
std::string lenientDump(const OrderedJson& value, int indent = -1) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing, so these encoders
    // always return text.
    return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

Result<FerrowConfig, DecodingError> decodeConfig(std::string_view json) {
    // The root path is empty, so errors read as host: expected a string rather than with a leading
    // dot.
    return decode<FerrowConfig>(json, [](const Json& root) { return readConfig(root, ""); });
}

std::string encodeJSON(const FerrowConfig& config) { return lenientDump(toJSON(config)); }

std::string encodePrettyJSON(const FerrowConfig& config) { return lenientDump(toJSON(config), 2); }

Result<AppMessage, DecodingError> decodeAppMessage(std::string_view json) {
    return decode<AppMessage>(json, [](const Json& root) { return readMessage(root); });
}

std::string encodeJSON(const AppMessage& message) { return lenientDump(toJSON(message)); }

Result<ProviderReport, DecodingError> decodeProviderReport(std::string_view json) {
    return decode<ProviderReport>(json, [](const Json& root) { return readReport(root); });
}

std::optional<std::string> encodeJSON(const ProviderReport& report) {
    try {
        // Unlike the other encoders, the strict handler throws on invalid UTF-8, and the caller
        // gets no encoding instead of repaired text.
        return toJSON(report).dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::exception&) {
        return std::nullopt;
    }
}

Result<FlowStat, DecodingError> decodeFlowStat(std::string_view json) {
    return decode<FlowStat>(json, [](const Json& root) { return readFlowStat(root, ""); });
}

std::string encodeJSON(const FlowStat& stat) { return lenientDump(toJSON(stat)); }

}  // namespace ferrow
