// Runs the built ferrowctl on configuration files and checks its exit status and output.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using Outcome = ferrow::test::ToolOutcome;

// Each test has its own scratch directory for the files it writes, and runs `ferrowctl config
// check` on one file at a time.
class ConfigCheck : public ::testing::Test {
protected:
    // Writes into the scratch directory and gives back the full path to pass to check.
    fs::path write(const std::string& name, const std::string& contents) {
        return scratch_.write(name, contents);
    }
    Outcome check(const fs::path& file) {
        // FERROWCTL_PATH is the built tool; the file is its only argument after the subcommand.
        return ferrow::test::runTool(FERROWCTL_PATH, {"config", "check", file.string()}, scratch_);
    }

    ferrow::test::ScratchDirectory scratch_;
    // Declared after scratch_, so it binds to a directory that already exists.
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ConfigCheck, ExampleIsValidAndCompleteWithThePasswordMasked) {
    // The shipped example, read from FERROW_EXAMPLES_DIR and not from the scratch directory.
    const Outcome run = check(fs::path(FERROW_EXAMPLES_DIR) / "config.json");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\"host\": \"127.0.0.1\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"port\": 1080"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"parent\": "), std::string::npos) << run.out;
    // The password is printed as asterisks, and the example's real password text must not appear
    // anywhere in the output.
    EXPECT_NE(run.out.find("\"password\": \"********\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("change-me"), std::string::npos) << run.out;
    // The completeness verdict is the last line.
    EXPECT_TRUE(run.out.ends_with("\ncomplete: yes\n")) << run.out;
}

TEST_F(ConfigCheck, IncompleteConfigurationIsValidAndSaysWhy) {
    struct Case {
        std::string json;
        std::string line;
    };
    // A whitespace-only host counts as empty and 65536 is out of range; {} has both faults, listed
    // in that order and joined by a comma.
    for (const Case& c : {Case{R"({"host": " \t", "port": 1080})", "complete: no (empty host)"},
                          Case{R"({"host": "h", "port": 65536})", "complete: no (port out of 1-65535)"},
                          Case{"{}", "complete: no (empty host, port out of 1-65535)"}}) {
        // Each case rewrites the same file name; an incomplete config is still valid, so status 0.
        const Outcome run = check(write("incomplete.json", c.json));
        EXPECT_EQ(run.status, 0) << c.json << run.err;
        EXPECT_TRUE(run.out.ends_with("\n" + c.line + "\n")) << run.out;
        // An absent password is printed as an empty string.
        EXPECT_NE(run.out.find("\"password\": \"\""), std::string::npos) << run.out;
    }
}

TEST_F(ConfigCheck, InvalidConfigurationNamesTheOffendingKey) {
    struct Case {
        std::string json;
        std::string message;
    };
    for (const Case& c : {
             // Indexes are zero-based: the second app lacks its name, so the message names
             // apps[1].
             Case{R"({"host": "h", "apps": [{"bundleID": "a", "name": "A"}, {"bundleID": "b"}]})",
                  "invalid configuration: apps[1].name: missing required key\n"},
             Case{R"({"udpMode": "ProxyOnly"})",
                  "invalid configuration: udpMode: unknown value \"ProxyOnly\"\n"},
             Case{R"({"port": 1.5})", "invalid configuration: port: not a whole number that fits 64 bits\n"},
             Case{"[]", "invalid configuration: expected an object\n"},
         }) {
        const Outcome run = check(write("invalid.json", c.json));
        EXPECT_EQ(run.status, 1) << c.json;
        // On failure nothing goes to standard output and the message goes to standard error alone.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.message);
    }
    // An unterminated string; the parse error must not quote the secret-looking value back.
    const Outcome syntax = check(write("syntax.json", R"({"password": "s3cret)"));
    EXPECT_EQ(syntax.status, 1);
    EXPECT_TRUE(syntax.err.starts_with("invalid configuration: invalid JSON: ")) << syntax.err;
    EXPECT_EQ(syntax.err.find("s3cret"), std::string::npos) << syntax.err;
}

TEST_F(ConfigCheck, UnreadableFileFails) {
    // A missing file fails with its name in the message.
    const Outcome missing = check(dir_ / "absent.json");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("absent.json"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
    // A directory passed as the file fails too, with nothing on standard output.
    const Outcome directory = check(dir_);
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.out, "");
}

}  // namespace
