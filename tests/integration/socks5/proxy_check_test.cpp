// Runs the built `ferrowctl proxy check` against Dante on loopback, as a user runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/dante_server.hpp"
#include "support/tcp_echo_server.hpp"

namespace {

namespace fs = std::filesystem;
using ferrow::test::DanteServer;

DanteServer::Options loginRequired() {
    DanteServer::Options options;
    options.requireLogin = true;
    return options;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class ProxyCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "ferrowctl-proxy-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Credentials are written by the test itself: they hold no quote or backslash.
    fs::path config(std::uint16_t port, const std::string& username, const std::string& password) {
        const fs::path path = dir_ / "config.json";
        std::ofstream(path) << R"({"host": "127.0.0.1", "port": )" << port << R"(, "username": ")" << username
                            << R"(", "password": ")" << password << R"(", "apps": []})";
        return path;
    }

    // Arguments are ours (temporary paths, fixed words) and hold no single quote.
    Outcome run(const std::string& arguments) {
        const fs::path out = dir_ / "stdout";
        const fs::path err = dir_ / "stderr";
        const std::string command = std::string("'") + FERROWCTL_PATH + "' proxy check " + arguments + " >'" +
                                    out.string() + "' 2>'" + err.string() + "' </dev/null";
        Outcome outcome;
        const int raw = std::system(command.c_str());
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.out = readFile(out);
        outcome.err = readFile(err);
        return outcome;
    }

    static std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

    fs::path dir_;
};

TEST_F(ProxyCheck, ConnectAndUdpThroughDante) {
    if (auto available = DanteServer::available(); !available) {
        GTEST_SKIP() << available.reason;
    }
    ferrow::test::TcpEchoServer echo;
    DanteServer dante(loginRequired());
    const auto file = config(dante.port(), dante.username(), dante.password());

    const auto connect = run(quoted(file) + " --target 127.0.0.1:" + std::to_string(echo.port()));
    EXPECT_EQ(connect.status, 0) << connect.out << connect.err;
    EXPECT_TRUE(connect.out.starts_with("OK")) << connect.out;

    const auto udp = run(quoted(file) + " --udp");
    EXPECT_EQ(udp.status, 0) << udp.out << udp.err;
    EXPECT_TRUE(udp.out.starts_with("OK")) << udp.out;
    EXPECT_NE(udp.out.find("127.0.0.1:"), std::string::npos) << udp.out;
}

TEST_F(ProxyCheck, WrongPasswordPrintsTheSentence) {
    if (auto available = DanteServer::available(); !available) {
        GTEST_SKIP() << available.reason;
    }
    DanteServer dante(loginRequired());
    const auto outcome = run(quoted(config(dante.port(), dante.username(), "not-the-password")));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "The proxy refused the username or password.\n");
}

TEST_F(ProxyCheck, RefusesCredentialsOnTheCommandLine) {
    const auto file = config(1080, "user", "pw");
    for (const char* flag : {"--password secret", "--username user", "--bogus"}) {
        const auto outcome = run(quoted(file) + " " + flag);
        EXPECT_EQ(outcome.status, 2) << flag;
        EXPECT_NE(outcome.err.find("unknown option"), std::string::npos) << outcome.err;
    }
    EXPECT_EQ(run("").status, 2);
    EXPECT_EQ(run(quoted(file) + " --udp --target 127.0.0.1:1").status, 2);
    EXPECT_EQ(run(quoted(file) + " --target nonsense").status, 2);
}

}  // namespace
