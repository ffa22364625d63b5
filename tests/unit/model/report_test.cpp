/*
 * Tests for the report records: FlowStat, ProviderReport and AppMessage, and the time conversion
 * they share. Times travel as fractional seconds since the fixed reference below and must come
 * back exact to the microsecond. Optional fields are written only when they hold a value and are
 * read back as absent from null or a missing key. FlowStat and ProviderReport decoding reject
 * missing required keys, while AppMessage can carry an embedded FerrowConfig whose errors are
 * reported under a "config." path. Report encoding returns an optional and yields no value on
 * invalid UTF-8, where config encoding does not.
 */
#include "model/report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// 2001-01-01 00:00:00 UTC
const platform::TimePoint reference = platform::TimePoint(std::chrono::seconds(978307200));

FlowStat sampleStat() {
    FlowStat stat;
    stat.signingID = "com.example.editor.renderer";
    stat.via = "com.example.editor";
    stat.routed = 3;
    stat.direct = 1;
    stat.blocked = 2;
    stat.failed = 4;
    // INT64_MAX checks that byte counts are written as full 64-bit integers without any loss.
    stat.bytesUp = INT64_MAX;
    stat.bytesDown = 5;
    stat.lastSeen = reference + 60s;
    return stat;
}

TEST(FlowStatRecord, IdentityIsViaArrowSigningID) {
    FlowStat stat = sampleStat();
    // The id is via, ">" and the signing id.
    EXPECT_EQ(stat.id(), "com.example.editor>com.example.editor.renderer");
    stat.via.reset();
    // A missing via and an empty via give the same id, both with a leading ">".
    EXPECT_EQ(stat.id(), ">com.example.editor.renderer");
    stat.via = "";
    EXPECT_EQ(stat.id(), ">com.example.editor.renderer");
}

TEST(FlowStatRecord, WritesViaOnlyWhenPresentAndTimeAsSecondsSinceReference) {
    FlowStat stat = sampleStat();
    EXPECT_EQ(
        encodeJSON(stat),
        R"({"signingID":"com.example.editor.renderer","via":"com.example.editor","routed":3,"direct":1,)"
        R"("blocked":2,"failed":4,"bytesUp":9223372036854775807,"bytesDown":5,"lastSeen":60})");
    stat.via.reset();
    // A time 1.5 s before the reference is written as -1.5, and the via key disappears once via is
    // reset.
    stat.lastSeen = reference - 1500ms;
    EXPECT_EQ(encodeJSON(stat),
              R"({"signingID":"com.example.editor.renderer","routed":3,"direct":1,)"
              R"("blocked":2,"failed":4,"bytesUp":9223372036854775807,"bytesDown":5,"lastSeen":-1.5})");
}

TEST(FlowStatRecord, RoundTrips) {
    for (bool withVia : {true, false}) {
        FlowStat stat = sampleStat();
        if (!withVia) {
            stat.via.reset();
        }
        // A large offset with a microsecond fraction checks that the double used in JSON keeps
        // microsecond precision through a round trip.
        stat.lastSeen = reference + 757'000'000s + 123'456us;
        const auto back = decodeFlowStat(encodeJSON(stat));
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(back.value(), stat);
    }
}

TEST(FlowStatRecord, EveryKeyButViaIsRequired) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"signingID", "\"s\""}, {"via", "\"v\""}, {"routed", "0"},    {"direct", "0"},   {"blocked", "0"},
        {"failed", "0"},        {"bytesUp", "0"}, {"bytesDown", "0"}, {"lastSeen", "0"},
    };
    // Builds a complete record minus the named key. An empty name leaves nothing out, giving a
    // fully valid document.
    const auto document = [&](const std::string& without) {
        std::string json;
        for (const auto& [key, value] : members) {
            if (key != without) {
                json += (json.empty() ? "{" : ",") + ("\"" + key + "\":" + value);
            }
        }
        return json + "}";
    };
    ASSERT_TRUE(decodeFlowStat(document("")).ok());
    EXPECT_TRUE(decodeFlowStat(document("via")).ok());
    for (const auto& [key, value] : members) {
        if (key == "via") {
            continue;
        }
        const auto result = decodeFlowStat(document(key));
        ASSERT_FALSE(result.ok()) << document(key);
        EXPECT_EQ(result.error().path, key);
        EXPECT_EQ(result.error().message, "missing required key");
    }
    // A null via counts as absent, "routed":1.0 is accepted as the whole number 1, and lastSeen
    // 0.25 becomes 250 ms past the reference.
    const auto noVia = decodeFlowStat(R"({"signingID":"s","via":null,"routed":1.0,"direct":0,"blocked":0,)"
                                      R"("failed":0,"bytesUp":0,"bytesDown":0,"lastSeen":0.25})");
    ASSERT_TRUE(noVia.ok()) << noVia.error().text();
    EXPECT_FALSE(noVia.value().via.has_value());
    EXPECT_EQ(noVia.value().routed, 1);
    EXPECT_EQ(noVia.value().lastSeen, reference + 250ms);
}

TEST(ReferenceDate, SecondsWithFraction) {
    EXPECT_EQ(secondsSinceReferenceDate(reference), 0.0);
    EXPECT_EQ(secondsSinceReferenceDate(reference + 60s), 60.0);
    EXPECT_EQ(secondsSinceReferenceDate(reference - 1500ms), -1.5);
    // The clock's epoch lies 978307200 s before the reference, so it converts to that negative
    // number and back.
    EXPECT_EQ(secondsSinceReferenceDate(platform::TimePoint{}), -978307200.0);
    EXPECT_EQ(timeFromReferenceDate(60.0), reference + 60s);
    EXPECT_EQ(timeFromReferenceDate(-978307200.0), platform::TimePoint{});
    // Exact to the microsecond over the range that matters, before and after the reference.
    const std::vector<platform::TimePoint> times = {
        reference + 1us,
        reference - 1us,
        reference + 757'000'000s + 999'999us,
        reference + 4'000'000'000s + 1us,
        reference - 978'307'200s - 123'457us,
    };
    for (platform::TimePoint time : times) {
        EXPECT_EQ(timeFromReferenceDate(secondsSinceReferenceDate(time)), time)
            << secondsSinceReferenceDate(time);
    }
    // isRepresentableTime rejects seconds that are too large either way to become a time point. A
    // decoded lastErrorAt of 1e300 fails with "time out of range".
    EXPECT_TRUE(isRepresentableTime(1e9));
    EXPECT_FALSE(isRepresentableTime(1e300));
    EXPECT_FALSE(isRepresentableTime(-1e300));
}

ProviderReport sampleReport() {
    ProviderReport report;
    report.stats = {sampleStat()};
    report.udpSupported = true;
    report.lastError = "The proxy refused the connection.";
    report.lastErrorAt = reference + 60s + 250ms;
    report.openConnections = 2;
    report.lineage = "lineage: ok";
    return report;
}

TEST(ProviderReportRecord, OptionalKeysOnlyWhenPresent) {
    ProviderReport report;
    // The default report writes only the two required keys.
    EXPECT_EQ(encodeJSON(report), std::optional<std::string>(R"({"stats":[],"openConnections":0})"));
    report.lineage = "l";
    EXPECT_EQ(encodeJSON(report),
              std::optional<std::string>(R"({"stats":[],"openConnections":0,"lineage":"l"})"));
    // udpSupported is written whenever it has a value, so false appears while an unset value does
    // not.
    report.udpSupported = false;
    EXPECT_EQ(
        encodeJSON(report),
        std::optional<std::string>(R"({"stats":[],"udpSupported":false,"openConnections":0,"lineage":"l"})"));
    EXPECT_EQ(
        encodeJSON(sampleReport()),
        std::optional<std::string>(
            R"({"stats":[{"signingID":"com.example.editor.renderer","via":"com.example.editor","routed":3,)"
            R"("direct":1,"blocked":2,"failed":4,"bytesUp":9223372036854775807,"bytesDown":5,"lastSeen":60}],)"
            R"("udpSupported":true,"lastError":"The proxy refused the connection.","lastErrorAt":60.25,)"
            R"("openConnections":2,"lineage":"lineage: ok"})"));
}

TEST(ProviderReportRecord, InvalidUTF8FailsAsAValue) {
    ProviderReport report = sampleReport();
    report.lastError = "bad \xC3(";
    std::optional<std::string> json;
    EXPECT_NO_THROW(json = encodeJSON(report));
    // The invalid UTF-8 is reported as an empty optional, not an exception. The same holds when it
    // sits in a nested stat.
    EXPECT_FALSE(json.has_value());
    report = sampleReport();
    report.stats[0].signingID = "\xFF";
    EXPECT_FALSE(encodeJSON(report).has_value());
}

TEST(ProviderReportRecord, RoundTrips) {
    const ProviderReport report = sampleReport();
    const auto back = decodeProviderReport(*encodeJSON(report));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value().stats, report.stats);
    EXPECT_EQ(back.value().udpSupported, report.udpSupported);
    EXPECT_EQ(back.value().lastError, report.lastError);
    EXPECT_EQ(back.value().lastErrorAt, report.lastErrorAt);
    EXPECT_EQ(back.value().openConnections, report.openConnections);
    EXPECT_EQ(back.value().lineage, report.lineage);

    // Every optional key given as null decodes as absent.
    const auto minimal = decodeProviderReport(
        R"({"stats":[],"openConnections":0,"udpSupported":null,"lastError":null,"lastErrorAt":null,"lineage":null})");
    ASSERT_TRUE(minimal.ok()) << minimal.error().text();
    EXPECT_FALSE(minimal.value().udpSupported || minimal.value().lastError || minimal.value().lastErrorAt ||
                 minimal.value().lineage);
}

struct FailureCase {
    std::string json;
    std::string path;
    std::string message;
};

TEST(ProviderReportRecord, DecodingFailures) {
    const std::vector<FailureCase> cases = {
        {R"({"openConnections":0})", "stats", "missing required key"},
        {R"({"stats":[]})", "openConnections", "missing required key"},
        {R"({"stats":null,"openConnections":0})", "stats", "expected an array"},
        {R"({"stats":[],"openConnections":0.5})", "openConnections", "not a whole number that fits 64 bits"},
        {R"({"stats":[],"openConnections":0,"udpSupported":"yes"})", "udpSupported",
         "expected true or false"},
        {R"({"stats":[],"openConnections":0,"lastError":1})", "lastError", "expected a string"},
        {R"({"stats":[],"openConnections":0,"lastErrorAt":"2001"})", "lastErrorAt", "expected a number"},
        {R"({"stats":[],"openConnections":0,"lastErrorAt":1e300})", "lastErrorAt", "time out of range"},
        {R"({"stats":[{"signingID":"s","routed":0,"direct":0,"blocked":0,"failed":0,"bytesUp":0,"bytesDown":0}],)"
         R"("openConnections":0})",
         "stats[0].lastSeen", "missing required key"},
        {R"({"stats":[7],"openConnections":0})", "stats[0]", "expected an object"},
        {R"([])", "", "expected an object"},
    };
    for (const FailureCase& c : cases) {
        const auto result = decodeProviderReport(c.json);
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error().path, c.path) << c.json;
        EXPECT_EQ(result.error().message, c.message) << c.json;
    }
}

TEST(AppMessageRecord, Decoding) {
    const auto report = decodeAppMessage(R"({"kind":"report"})");
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report.value().kind, AppMessage::Kind::report);
    EXPECT_FALSE(report.value().config.has_value());

    // A null config is treated as no config, and unknown keys such as "extra" are ignored.
    const auto update = decodeAppMessage(R"({"kind":"update","config":null,"extra":1})");
    ASSERT_TRUE(update.ok());
    EXPECT_EQ(update.value().kind, AppMessage::Kind::update);
    EXPECT_FALSE(update.value().config.has_value());

    const auto empty = decodeAppMessage(R"({"kind":"update","config":{}})");
    ASSERT_TRUE(empty.ok());
    // An empty object is a present config holding the defaults.
    EXPECT_EQ(empty.value().config, std::optional<FerrowConfig>(FerrowConfig{}));

    // A config is accepted with either kind, not only with "update".
    const auto reportWithConfig = decodeAppMessage(R"({"kind":"report","config":{"port":1080}})");
    ASSERT_TRUE(reportWithConfig.ok());
    ASSERT_TRUE(reportWithConfig.value().config.has_value());
    EXPECT_EQ(reportWithConfig.value().config->port, 1080);
}

TEST(AppMessageRecord, DecodingFailures) {
    const std::vector<FailureCase> cases = {
        {R"({})", "kind", "missing required key"},
        {R"({"config":{}})", "kind", "missing required key"},
        {R"({"kind":"Report"})", "kind", R"(unknown value "Report")"},
        {R"({"kind":"UPDATE"})", "kind", R"(unknown value "UPDATE")"},
        {R"({"kind":null})", "kind", "expected a string"},
        {R"({"kind":0})", "kind", "expected a string"},
        {R"({"kind":"update","config":"{}"})", "config", "expected an object"},
        {R"({"kind":"update","config":{"udpMode":"ProxyOnly"}})", "config.udpMode",
         R"(unknown value "ProxyOnly")"},
        {R"({"kind":"update","config":{"apps":[{"bundleID":"a","name":"A"},{"bundleID":"b"}]}})",
         "config.apps[1].name", "missing required key"},
        {R"({"kind":"report","config":{"port":1.5}})", "config.port", "not a whole number that fits 64 bits"},
        {R"("report")", "", "expected an object"},
    };
    for (const FailureCase& c : cases) {
        const auto result = decodeAppMessage(c.json);
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error().path, c.path) << c.json;
        EXPECT_EQ(result.error().message, c.message) << c.json;
    }
    // text() joins path and message with ": ".
    EXPECT_EQ(decodeAppMessage(R"({"kind":"update","config":{"port":"1"}})").error().text(),
              "config.port: expected a number");
}

TEST(AppMessageRecord, EncodingAndRoundTrip) {
    // A default AppMessage is a report with no config, and the absent config key is left out.
    EXPECT_EQ(encodeJSON(AppMessage{}), R"({"kind":"report"})");
    AppMessage update;
    update.kind = AppMessage::Kind::update;
    update.config = FerrowConfig{};
    update.config->host = "127.0.0.1";
    update.config->port = 1080;
    update.config->apps = {{"com.example.a", "A", std::nullopt, "G"}};
    const std::string json = encodeJSON(update);
    EXPECT_EQ(json,
              R"({"kind":"update","config":{"host":"127.0.0.1","port":1080,"username":"","password":"",)"
              R"("apps":[{"bundleID":"com.example.a","name":"A","parent":"G"}],"udpMode":"proxyOnly",)"
              R"("includeChildren":true,"ignored":[]}})");
    const auto back = decodeAppMessage(json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().kind, AppMessage::Kind::update);
    EXPECT_EQ(back.value().config, update.config);
    EXPECT_EQ(text(AppMessage::Kind::report), "report");
    EXPECT_EQ(text(AppMessage::Kind::update), "update");
}

}  // namespace
}  // namespace ferrow
