// Runs the built `ferrowctl proxy check` against Dante on loopback, as a user runs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/dante_server.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/tool_run.hpp"

namespace {

namespace fs = std::filesystem;
using ferrow::test::DanteServer;

// Makes Dante demand a username and password, which the tests take from the server and write into
// the config file.
DanteServer::Options loginRequired() {
    DanteServer::Options options;
    options.requireLogin = true;
    return options;
}

class ProxyCheck : public ::testing::Test {
protected:
    // Credentials are written by the test itself: they hold no quote or backslash.
    fs::path config(std::uint16_t port, const std::string& username, const std::string& password) {
        // Builds the JSON by plain concatenation into the scratch directory, with an empty app
        // list; the returned path is passed to the tool.
        return scratch_.write("config.json", R"({"host": "127.0.0.1", "port": )" + std::to_string(port) +
                                                 R"(, "username": ")" + username + R"(", "password": ")" +
                                                 password + R"(", "apps": []})");
    }

    ferrow::test::ToolOutcome run(std::vector<std::string> arguments) {
        // Every call runs `ferrowctl proxy check` followed by the given arguments.
        arguments.insert(arguments.begin(), {"proxy", "check"});
        // FERROWCTL_PATH is the built tool; it runs with scratch_ and reports its exit status and
        // both output streams.
        return ferrow::test::runTool(FERROWCTL_PATH, arguments, scratch_);
    }

    ferrow::test::ScratchDirectory scratch_;
};

TEST_F(ProxyCheck, ConnectAndUdpThroughDante) {
    if (auto available = DanteServer::available(); !available) {
        GTEST_SKIP() << available.reason;
    }
    ferrow::test::TcpEchoServer echo;
    DanteServer dante(loginRequired());
    const auto file = config(dante.port(), dante.username(), dante.password());

    // The check connects through Dante to a local echo server named with --target.
    const auto connect = run({file.string(), "--target", "127.0.0.1:" + std::to_string(echo.port())});
    EXPECT_EQ(connect.status, 0) << connect.out << connect.err;
    // Success is exit status 0 with output starting with OK.
    EXPECT_TRUE(connect.out.starts_with("OK")) << connect.out;

    const auto udp = run({file.string(), "--udp"});
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err;
    EXPECT_TRUE(udp.out.starts_with("OK")) << udp.out;
    EXPECT_NE(udp.out.find("127.0.0.1:"), std::string::npos) << udp.out;
}

TEST_F(ProxyCheck, WrongPasswordPrintsTheSentence) {
    if (auto available = DanteServer::available(); !available) {
        GTEST_SKIP() << available.reason;
    }
    DanteServer dante(loginRequired());
    // Exit status 1 and only the refusal sentence on standard output, nothing more.
    const auto outcome = run({config(dante.port(), dante.username(), "not-the-password").string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "The proxy refused the username or password.\n");
}

TEST_F(ProxyCheck, RefusesCredentialsOnTheCommandLine) {
    // No proxy runs here: every invocation is expected to fail at argument parsing, so port 1080
    // is never contacted.
    const auto file = config(1080, "user", "pw");
    // Credentials are accepted only from the file; --password and --username are rejected like any
    // unknown flag, with exit status 2.
    for (const std::vector<std::string>& flag :
         {std::vector<std::string>{"--password", "secret"}, {"--username", "user"}, {"--bogus"}}) {
        std::vector<std::string> arguments{file.string()};
        arguments.insert(arguments.end(), flag.begin(), flag.end());
        const auto outcome = run(arguments);
        EXPECT_EQ(outcome.status, 2) << flag[0];
        EXPECT_NE(outcome.err.find("unknown option"), std::string::npos) << outcome.err;
    }
    // Status 2 also for a missing file, for --udp combined with --target, and for a target that is
    // not host:port.
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({file.string(), "--udp", "--target", "127.0.0.1:1"}).status, 2);
    EXPECT_EQ(run({file.string(), "--target", "nonsense"}).status, 2);
}

}  // namespace
