/*
 * Tests for the FerrowConfig model: decoding it from JSON, encoding it back, the isComplete check,
 * bundle-id routing, and equality. Decoding is all or nothing. Any wrong value fails the whole
 * document with an error that carries a key path such as "apps[1].name" and a message, while
 * unknown keys are ignored and null means the default. The routing and equality tests pin down how
 * text is compared: canonically equivalent Unicode forms match, case matters, and invalid UTF-8
 * falls back to byte comparison. The original text is always kept as written.
 */
#include "model/config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ferrow {
namespace {

// Turns a failed decode into a test failure that shows the input and error, then returns a default
// config so the calling test can still carry on.
FerrowConfig decoded(std::string_view json) {
    auto result = decodeConfig(json);
    EXPECT_TRUE(result.ok()) << json << " -> " << (result.ok() ? "" : result.error().text());
    return result.ok() ? result.value() : FerrowConfig{};
}

TEST(ConfigDecoding, EmptyObjectIsTheDefaultConfiguration) {
    const FerrowConfig config = decoded("{}");
    EXPECT_EQ(config.host, "");
    EXPECT_EQ(config.port, 0);
    EXPECT_EQ(config.username, "");
    EXPECT_EQ(config.password, "");
    EXPECT_TRUE(config.apps.empty());
    EXPECT_EQ(config.udpMode, UDPMode::proxyOnly);
    EXPECT_TRUE(config.includeChildren);
    EXPECT_TRUE(config.ignored.empty());
    // A default config has an empty host and port 0, so it is not complete.
    EXPECT_FALSE(config.isComplete());
    EXPECT_EQ(config, FerrowConfig{});
}

TEST(ConfigDecoding, ReadsEveryFieldAndIgnoresUnknownKeys) {
    const FerrowConfig config = decoded(R"({
        "host": "proxy.example", "port": 1080, "username": "u", "password": "p",
        "apps": [{"bundleID": "com.example.editor", "name": "Editor", "path": "/Applications/Editor.app",
                  "parent": "Editors", "colour": "red"},
                 {"bundleID": "com.example.mail", "name": "Mail", "path": null}],
        "udpMode": "direct", "includeChildren": false, "ignored": ["a", "b"], "future": {"x": [1]}})");
    FerrowConfig expected;
    expected.host = "proxy.example";
    expected.port = 1080;
    expected.username = "u";
    expected.password = "p";
    expected.apps = {{"com.example.editor", "Editor", "/Applications/Editor.app", "Editors"},
                     {"com.example.mail", "Mail", std::nullopt, std::nullopt}};
    expected.udpMode = UDPMode::direct;
    expected.includeChildren = false;
    expected.ignored = {"a", "b"};
    EXPECT_EQ(config, expected);
}

TEST(ConfigDecoding, NullGivesTheDefault) {
    const FerrowConfig config = decoded(
        R"({"host": null, "port": null, "username": null, "password": null, "apps": null,
            "udpMode": null, "includeChildren": null, "ignored": null})");
    EXPECT_EQ(config, FerrowConfig{});
}

struct PortCase {
    std::string literal;
    std::optional<std::int64_t> port;  // none: decoding fails
};

TEST(ConfigDecoding, PortIsAWholeNumberThatFitsSigned64Bits) {
    // A port literal is accepted when its value is a whole number within signed 64 bits, whatever
    // its notation. For example "12.50e1" is 125, and "-9.223372036854775808e18" is exactly
    // INT64_MIN. "1.5", "1e-1" and anything one past either end of the range fail.
    const std::vector<PortCase> cases = {
        {"1080", 1080},
        {"70000", 70000},
        {"-1", -1},
        {"1.0", 1},
        {"1e2", 100},
        {"1E+2", 100},
        {"12.50e1", 125},
        {"-0.0", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775807.0", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9.223372036854775808e18", INT64_MIN},
        {"1.5", std::nullopt},
        {"1e-1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9223372036854775808.0", std::nullopt},
        {"9.223372036854775808e18", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1e19", std::nullopt},
        {"1e300", std::nullopt},
    };
    for (const PortCase& c : cases) {
        // Each literal is spliced into an otherwise empty object, so "port" is the only possible
        // error path.
        const auto result = decodeConfig(R"({"port": )" + c.literal + "}");
        if (c.port) {
            ASSERT_TRUE(result.ok()) << c.literal << ": " << result.error().text();
            EXPECT_EQ(result.value().port, *c.port) << c.literal;
        } else {
            ASSERT_FALSE(result.ok()) << c.literal;
            EXPECT_EQ(result.error().path, "port") << c.literal;
            EXPECT_EQ(result.error().message, "not a whole number that fits 64 bits") << c.literal;
        }
    }
}

struct FailureCase {
    std::string json;
    std::string path;     // expected key path
    std::string message;  // expected message, or its beginning when it ends with "..."
};

TEST(ConfigDecoding, AWrongValueAnywhereFailsTheWholeDecoding) {
    const std::vector<FailureCase> cases = {
        {R"({"port": "1080"})", "port", "expected a number"},
        {R"({"port": true})", "port", "expected a number"},
        {R"({"host": 1})", "host", "expected a string"},
        {R"({"username": []})", "username", "expected a string"},
        {R"({"password": {}})", "password", "expected a string"},
        {R"({"udpMode": "ProxyOnly"})", "udpMode", R"(unknown value "ProxyOnly")"},
        {R"({"udpMode": ""})", "udpMode", R"(unknown value "")"},
        {R"({"udpMode": 1})", "udpMode", "expected a string"},
        {R"({"includeChildren": "true"})", "includeChildren", "expected true or false"},
        {R"({"includeChildren": 1})", "includeChildren", "expected true or false"},
        {R"({"ignored": "a"})", "ignored", "expected an array"},
        {R"({"ignored": ["a", null]})", "ignored[1]", "expected a string"},
        {R"({"apps": {}})", "apps", "expected an array"},
        {R"({"apps": ["com.example"]})", "apps[0]", "expected an object"},
        {R"({"apps": [{"bundleID": "a", "name": "A"}, {"bundleID": "b"}], "host": "h", "port": 1})",
         "apps[1].name", "missing required key"},
        {R"({"apps": [{"name": "A"}]})", "apps[0].bundleID", "missing required key"},
        {R"({"apps": [{"bundleID": null, "name": "A"}]})", "apps[0].bundleID", "expected a string"},
        {R"({"apps": [{"bundleID": "a", "name": "A", "path": 3}]})", "apps[0].path", "expected a string"},
        {R"({"apps": [{"bundleID": "a", "name": "A", "parent": false}]})", "apps[0].parent",
         "expected a string"},
        // The top level must be an object.
        {"[]", "", "expected an object"},
        {R"("host")", "", "expected an object"},
        {"1080", "", "expected an object"},
        {"null", "", "expected an object"},
        {"", "", "invalid JSON: ..."},
        {"{", "", "invalid JSON: ..."},
        {R"({"host": "a"} x)", "", "invalid JSON: ..."},
        {"{\"host\": \"caf\xC3\"}", "", "invalid JSON: ..."},
        {"{\"host\": \"\xFF\xFE\"}", "", "invalid JSON: ..."},
        {"{\"\xC0\xAF\": 1}", "", "invalid JSON: ..."},
        {R"({"port": 1e400})", "", "invalid JSON: ..."},
    };
    for (const FailureCase& c : cases) {
        const auto result = decodeConfig(c.json);
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error().path, c.path) << c.json;
        // A message ending in "..." is matched as a prefix, because the text after "invalid JSON:
        // " is left unchecked.
        if (c.message.ends_with("...")) {
            EXPECT_TRUE(result.error().message.starts_with(c.message.substr(0, c.message.size() - 3)))
                << c.json << " -> " << result.error().message;
        } else {
            EXPECT_EQ(result.error().message, c.message) << c.json;
        }
    }
}

TEST(ConfigDecoding, ParseErrorsDoNotEchoTheDocument) {
    const auto result = decodeConfig(R"({"password": "s3cret-value)");
    ASSERT_FALSE(result.ok());
    // The rejected document's string content must not appear anywhere in the error text.
    EXPECT_EQ(result.error().text().find("s3cret"), std::string::npos) << result.error().text();
}

TEST(ConfigDecoding, UDPModeTexts) {
    for (UDPMode mode : {UDPMode::proxyOrDirect, UDPMode::proxyOnly, UDPMode::direct}) {
        // Decodes each mode from its own text(), so the enum names and the decoder's accepted
        // strings must stay in step.
        const FerrowConfig config = decoded(R"({"udpMode": ")" + std::string(text(mode)) + "\"}");
        EXPECT_EQ(config.udpMode, mode);
    }
    EXPECT_EQ(text(UDPMode::proxyOrDirect), "proxyOrDirect");
    EXPECT_EQ(text(UDPMode::proxyOnly), "proxyOnly");
    EXPECT_EQ(text(UDPMode::direct), "direct");
}

TEST(ConfigEncoding, WritesAllKeysInFieldOrderAndOptionalAppFieldsOnlyWhenPresent) {
    FerrowConfig config;
    config.host = "127.0.0.1";
    config.port = 1080;
    // App b has an empty path and a "Group" parent, which shows that an empty string is still
    // written. Only nullopt drops the key.
    config.apps = {{"com.example.a", "A", std::nullopt, std::nullopt}, {"com.example.b", "B", "", "Group"}};
    // Keys come out in a fixed order (host, port, username, password, apps, udpMode,
    // includeChildren, ignored) with no whitespace. The expected strings depend on that order.
    EXPECT_EQ(encodeJSON(config), R"({"host":"127.0.0.1","port":1080,"username":"","password":"","apps":[)"
                                  R"({"bundleID":"com.example.a","name":"A"},)"
                                  R"({"bundleID":"com.example.b","name":"B","path":"","parent":"Group"}],)"
                                  R"("udpMode":"proxyOnly","includeChildren":true,"ignored":[]})");
    EXPECT_EQ(encodeJSON(FerrowConfig{}),
              R"({"host":"","port":0,"username":"","password":"","apps":[],"udpMode":"proxyOnly",)"
              R"("includeChildren":true,"ignored":[]})");
}

TEST(ConfigEncoding, RoundTrips) {
    FerrowConfig config;
    config.host = " proxy\t\u00e9\n";
    config.port = INT64_MIN;
    config.username = "user\"\\";
    // The three-argument constructor keeps the embedded NUL; a plain literal would stop at it.
    config.password = std::string("p\0w", 3);
    config.apps = {{"caf\u00e9", "Caf\u00e9 \U0001F600", "/p", std::nullopt}, {"", "", std::nullopt, ""}};
    config.udpMode = UDPMode::proxyOrDirect;
    config.includeChildren = false;
    config.ignored = {"x", "", "\u3000"};
    const std::string json = encodeJSON(config);
    const FerrowConfig back = decoded(json);
    EXPECT_EQ(back, config);
    EXPECT_EQ(back.password, config.password);  // byte for byte, NUL included
    // Re-encoding the decoded value gives back the same bytes, so the encoder is deterministic for
    // a given config.
    EXPECT_EQ(encodeJSON(back), json);
    // The pretty form must decode to the same config as the compact one.
    EXPECT_EQ(decoded(encodePrettyJSON(config)), config);
}

TEST(ConfigEncoding, InvalidUTF8InABuiltRecordDoesNotThrow) {
    FerrowConfig config;
    config.host = "bad\xFF";
    std::string json;
    // Unlike the report encoder, the config encoder accepts invalid UTF-8 without failing, and its
    // output still decodes.
    EXPECT_NO_THROW(json = encodeJSON(config));
    EXPECT_TRUE(decodeConfig(json).ok()) << json;
}

TEST(ConfigIsComplete, HostAndPort) {
    struct Case {
        std::string host;
        std::int64_t port;
        bool complete;
    };
    // A config is complete when the port is in 1..65535 and the host contains something other than
    // tab and space separators. The cases show NBSP, IDEOGRAPHIC SPACE and the thin and math
    // spaces all count as blank. Line breaks, ZERO WIDTH SPACE and non-UTF-8 bytes count as
    // content.
    const std::vector<Case> cases = {
        {"127.0.0.1", 1080, true},
        {"h", 1, true},
        {"h", 65535, true},
        {"h", 0, false},
        {"h", 65536, false},
        {"h", -1, false},
        {"h", 70000, false},
        {"", 1080, false},
        {" \t ", 1080, false},
        {"\u00a0", 1080, false},  // NO-BREAK SPACE
        {"\u3000", 1080, false},  // IDEOGRAPHIC SPACE
        {"\u2009\u202f\u205f", 1080, false},
        {"\t", 1080, false},
        {"\n", 1080, true},  // line breaks are content
        {"\r", 1080, true},
        {"\u200b", 1080, true},  // ZERO WIDTH SPACE is not a space separator
        {" \u00a0h\u3000\t", 1080, true},
        {"\xFF", 1080, true},  // bytes that are not UTF-8 are content
    };
    for (const Case& c : cases) {
        FerrowConfig config;
        config.host = c.host;
        config.port = c.port;
        EXPECT_EQ(config.isComplete(), c.complete) << '"' << c.host << "\" " << c.port;
    }
}

TEST(ConfigIsComplete, OtherFieldsPlayNoPart) {
    FerrowConfig config = decoded(R"({"host": "h", "port": 1080})");
    EXPECT_TRUE(config.isComplete());
    config.host = " h ";
    EXPECT_TRUE(config.isComplete());
    // isComplete only inspects the host; the stored value keeps its surrounding spaces.
    EXPECT_EQ(config.host, " h ");  // never trimmed in place
}

FerrowConfig withApps(std::vector<std::string> bundleIDs) {
    FerrowConfig config;
    for (auto& id : bundleIDs) {
        config.apps.push_back({id, "name of " + id, std::nullopt, std::nullopt});
    }
    return config;
}

TEST(ConfigRoutes, EqualOrDotPrefix) {
    const FerrowConfig config = withApps({"com.example.editor"});
    struct Case {
        std::string id;
        bool routed;
    };
    // An identifier routes when it equals a bundle id or extends it after a dot. That is why
    // "com.example.editor." matches while "com.example.editors" and "com.example" do not. A
    // trailing combining accent changes the last character, so it does not count as the same id.
    const std::vector<Case> cases = {
        {"com.example.editor", true},
        {"com.example.editor.renderer", true},
        {"com.example.editor.", true},
        {"com.example.editors", false},
        {"com.example", false},
        {"COM.EXAMPLE.EDITOR", false},
        {"", false},
        {"com.example.editor\u0301", false},
        {"xcom.example.editor", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config.routes(c.id), c.routed) << c.id;
        EXPECT_EQ(config.app(c.id) != nullptr, c.routed) << c.id;
    }
    EXPECT_FALSE(FerrowConfig{}.routes(""));
    EXPECT_FALSE(FerrowConfig{}.routes("com.example.editor"));
}

TEST(ConfigRoutes, EmptyBundleIDMatchesEmptyAndDotLeading) {
    const FerrowConfig config = withApps({""});
    // With an empty bundle id the dot-prefix rule means any identifier that starts with "."
    // routes, and so does the empty one itself.
    EXPECT_TRUE(config.routes(""));
    EXPECT_TRUE(config.routes(".x"));
    EXPECT_TRUE(config.routes("."));
    EXPECT_FALSE(config.routes("x"));
}

TEST(ConfigRoutes, FirstMatchingEntryWinsWhole) {
    FerrowConfig config = withApps({"com.example", "com.example.editor"});
    config.apps[0].parent = "Group";
    // Both entries match "com.example.editor.renderer". The first one in list order is returned
    // whole, including its parent, even though the second is a longer match.
    const RoutedApp* app = config.app("com.example.editor.renderer");
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app, &config.apps[0]);
    EXPECT_EQ(*app, config.apps[0]);
    EXPECT_EQ(app->parent, std::optional<std::string>("Group"));
    EXPECT_EQ(config.app("org.other"), nullptr);
}

TEST(ConfigRoutes, CanonicallyEquivalentFormsMatch) {
    const std::string nfc = "com.caf\u00e9";   // é as one code point
    const std::string nfd = "com.cafe\u0301";  // e + COMBINING ACUTE ACCENT
    for (const auto& [stored, asked] :
         std::vector<std::pair<std::string, std::string>>{{nfc, nfd}, {nfd, nfc}, {nfc, nfc}, {nfd, nfd}}) {
        const FerrowConfig config = withApps({stored});
        EXPECT_TRUE(config.routes(asked));
        EXPECT_TRUE(config.routes(asked + ".helper"));
        EXPECT_FALSE(config.routes(asked + "s"));
        ASSERT_NE(config.app(asked), nullptr);
        EXPECT_EQ(config.app(asked)->bundleID, stored);  // the original text is kept
    }
    // KELVIN SIGN is canonically equivalent to K: a non-ASCII entry can match an ASCII identifier.
    EXPECT_TRUE(withApps({"com.\u212a"}).routes("com.K.x"));
    EXPECT_FALSE(withApps({"com.caf\u00e9"}).routes("com.caf\u00c9"));  // case still matters
}

TEST(ConfigRoutes, InvalidUTF8InStoredTextComparesBytes) {
    const FerrowConfig config = withApps({"com.bad\xFF", "com.caf\u00e9"});
    EXPECT_TRUE(config.routes("com.bad\xFF"));
    EXPECT_TRUE(config.routes("com.bad\xFF.x"));
    EXPECT_FALSE(config.routes("com.bad"));
    // The stored "\xFF" entry falls back to bytes, but the other entry in the same config still
    // matches canonically.
    EXPECT_TRUE(config.routes("com.cafe\u0301"));
    // A non-UTF-8 identifier matches no entry here, not even by byte prefix.
    EXPECT_FALSE(config.routes("com.cafe\xFF"));
}

TEST(ConfigEquality, FieldByFieldInOrder) {
    const FerrowConfig base = decoded(R"({"host": "h", "port": 1, "apps": [
        {"bundleID": "a", "name": "A"}, {"bundleID": "b", "name": "B"}], "ignored": ["x"]})");
    FerrowConfig swapped = base;
    std::swap(swapped.apps[0], swapped.apps[1]);
    // Apps compare position by position, so the same apps in another order are unequal.
    EXPECT_NE(swapped, base);
    FerrowConfig otherIgnored = base;
    otherIgnored.ignored.push_back("y");
    EXPECT_NE(otherIgnored, base);
    FerrowConfig emptyPath = base;
    emptyPath.apps[0].path = "";
    // An empty path and no path are different values.
    EXPECT_NE(emptyPath, base);  // absent and empty differ
    FerrowConfig otherMode = base;
    otherMode.udpMode = UDPMode::direct;
    EXPECT_NE(otherMode, base);
    FerrowConfig otherChildren = base;
    otherChildren.includeChildren = false;
    EXPECT_NE(otherChildren, base);
    FerrowConfig otherPassword = base;
    otherPassword.password = "p";
    EXPECT_NE(otherPassword, base);
    EXPECT_EQ(FerrowConfig(base), base);
}

TEST(ConfigEquality, CanonicallyEquivalentTextsAreEqualButKeptAsWritten) {
    const FerrowConfig nfc = decoded(
        R"({"host": "caf\u00e9", "apps": [{"bundleID": "caf\u00e9", "name": "Caf\u00e9"}], "ignored": ["\u00e9"]})");
    const FerrowConfig nfd = decoded(
        R"({"host": "cafe\u0301", "apps": [{"bundleID": "cafe\u0301", "name": "Cafe\u0301"}], "ignored": ["e\u0301"]})");
    // Configs and apps compare canonically, yet the decoded strings and their encodings keep each
    // form as written.
    EXPECT_EQ(nfc, nfd);
    EXPECT_EQ(nfc.apps[0], nfd.apps[0]);
    EXPECT_NE(nfc.apps[0].bundleID, nfd.apps[0].bundleID);
    EXPECT_NE(encodeJSON(nfc), encodeJSON(nfd));
    RoutedApp bad{"a\xFF", "n", std::nullopt, std::nullopt};
    // Invalid UTF-8 still compares equal to itself, and byte-different invalid texts stay unequal.
    EXPECT_EQ(bad, bad);
    EXPECT_NE(bad, (RoutedApp{"a\xFE", "n", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace ferrow
