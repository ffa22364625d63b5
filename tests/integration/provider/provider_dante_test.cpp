// The provider on the real platform: socket-backed flows, Asio connections, and a real SOCKS5
// server (Dante) on loopback, inside a network namespace of the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/provider/test_network.hpp"
#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"
#include "platform/real/linux_processes.hpp"
#include "platform/real/socket_tcp_flow.hpp"
#include "platform/real/socket_udp_flow.hpp"
#include "platform/real/system_clock.hpp"
#include "provider/provider.hpp"
#include "support/dante_server.hpp"
#include "support/socket_util.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using platform::HostPortEndpoint;
using platform::IPv4Address;
using platform::Port;

// An executable path used both as the routed app's bundle ID in the configuration and as the
// source of every intercepted flow. Those flows therefore match the app, and statistics are keyed
// by this path.
constexpr const char* routedID = "/usr/bin/ferrow-routed";
const IPv4Address farAway({198, 18, 0, 1});  // not local by the proxy's rules, yet on this machine

// Thread-safe: the provider logs on its queue, the test reads from its own thread.
class RecordingLogger : public platform::Logger {
public:
    // The lock covers the append, since log is called on the provider's queue thread.
    void log(platform::LogLevel level, const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, message});
    }
    // Returns a copy taken under the lock, so the test can read it while logging goes on.
    std::vector<std::pair<platform::LogLevel, std::string>> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<platform::LogLevel, std::string>> lines_;
};

// Accepts the network settings at once, on the calling thread.
class AcceptingHost : public platform::ProviderHost {
public:
    // Returned unchanged by protocolConfiguration. startProvider fills it in before making the
    // provider.
    std::optional<platform::ProtocolConfiguration> configuration;

    std::optional<platform::ProtocolConfiguration> protocolConfiguration() const override {
        return configuration;
    }
    void setTunnelNetworkSettings(
        platform::TransparentProxyNetworkSettings,
        std::function<void(std::optional<platform::PlatformError>)> completion) override {
        // Completes on the calling thread with no error, so startProxy is never held up by network
        // settings.
        completion(std::nullopt);
    }
};

class ProviderWithDante : public ::testing::Test {
protected:
    // Tests are skipped, not failed, when the namespace network or the SOCKS server is not
    // available.
    void SetUp() override {
        if (!test::testNetworkReady()) {
            GTEST_SKIP() << test::testNetworkProblem();
        }
        if (auto availability = test::DanteServer::available(); !availability) {
            GTEST_SKIP() << availability.reason;
        }
    }

    // Asks the provider to stop and waits up to 10 s for the stop completion. It then waits for
    // every relay to close before releasing the provider. The final empty sync returns only after
    // the tasks queued before it have run. When no provider was started it returns at once.
    void TearDown() override {
        if (!provider) {
            return;
        }
        std::promise<void> stopped;
        provider->stopProxy([&] { stopped.set_value(); });
        ASSERT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return openRelays() == 0; })) << "every relay ends after a stop";
        provider.reset();
        queue.sync([] {});
    }

    void startProvider(std::uint16_t proxyPort, const std::string& udpMode = "proxyOnly",
                       const std::string& login = "") {
        const std::string json = R"({"host":"127.0.0.1","port":)" + std::to_string(proxyPort) + login +
                                 R"(,"udpMode":")" + udpMode + R"(","apps":[{"bundleID":")" + routedID +
                                 R"(","name":"Routed"}]})";
        platform::ProtocolConfiguration configuration;
        configuration.providerConfiguration = std::map<std::string, platform::ProviderConfigurationValue>{
            {"config", Bytes(json.begin(), json.end())}};
        host.configuration = configuration;
        // Provider::make is given the fixture's host, queue, network, clock, logger and process
        // facilities. TearDown releases the provider while all of these still exist.
        provider = Provider::make({host, queue, network, clock, log, processes});
        std::promise<std::optional<platform::PlatformError>> started;
        provider->startProxy([&](std::optional<platform::PlatformError> error) { started.set_value(error); });
        auto future = started.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        ASSERT_FALSE(future.get().has_value());
        // Start also waits for the UDP probe's first answer, so tests can read udpSupported right
        // away.
        ASSERT_TRUE(eventually([&] { return udpSupported().has_value(); })) << "the first probe answers";
    }

    // A bounded wait for something the real network does on its own threads.
    template <typename Predicate>
    static bool eventually(Predicate done, std::chrono::milliseconds limit = 10s) {
        // Polls every 2 ms. The deadline is checked only after the predicate fails, so a predicate
        // that is already true returns at once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // These accessors read provider state through syncResult on the queue thread, where the
    // provider does its work.
    std::size_t openRelays() {
        return platform::syncResult(queue, [&] { return provider->openRelays(); });
    }
    std::optional<bool> udpSupported() {
        return platform::syncResult(queue, [&] { return provider->udpSupported(); });
    }
    ProviderReport report() {
        return platform::syncResult(queue, [&] { return provider->report(); });
    }
    std::optional<FlowStat> stat(const std::string& key) {
        return platform::syncResult(queue, [&] { return provider->statistics().entry(key); });
    }

    // The application connects; the accepted socket becomes the intercepted flow to `destination`.
    std::pair<test::UniqueFd, std::shared_ptr<platform::real::SocketTcpFlow>> interceptTcp(
        const HostPortEndpoint& destination) {
        // A loopback connection stands in for interception. The application end stays with the
        // test, and the accepted end is wrapped as a SocketTcpFlow attributed to routedID and
        // aimed at the given destination.
        auto listener = test::listenTcpLoopback();
        auto application = test::connectTcpLoopback(test::localPort(listener.get()), 10s);
        const int accepted = ::accept(listener.get(), nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        platform::FlowMetaData meta{routedID, std::nullopt};
        auto flow =
            std::make_shared<platform::real::SocketTcpFlow>(queue.context(), accepted, meta, destination);
        return {std::move(application), flow};
    }

    platform::AsioQueue queue;
    platform::AsioNetwork network{queue};
    platform::SystemClock clock;
    RecordingLogger log;
    platform::LinuxProcessFacilities processes;
    AcceptingHost host;
    std::shared_ptr<Provider> provider;
};

TEST_F(ProviderWithDante, RoutedConnectionIsCarriedEndToEndAndCountedBothWays) {
    test::TcpEchoServer echo("198.18.0.1");
    test::DanteServer dante;
    startProvider(dante.port());
    EXPECT_EQ(udpSupported(), true);

    auto [application, flow] = interceptTcp({farAway, Port{echo.port()}});
    // handleNewFlow returns true when the provider takes the flow.
    ASSERT_TRUE(provider->handleNewFlow(flow));

    // 200 KiB of bytes cycling from 0 to 250, so misplaced data shows in the comparison.
    Bytes payload(200 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i % 251);
    }
    ASSERT_TRUE(test::sendAll(application.get(), payload));
    // Waits up to 10 s for every byte to come back through the proxy and the echo server.
    auto echoed = test::recvExact(application.get(), payload.size(), nullptr, 10s);
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(*echoed, payload);

    ::shutdown(application.get(), SHUT_WR);
    // After the application ends its side, reading to the end must return no further bytes.
    EXPECT_TRUE(test::recvUntilEnd(application.get()).empty()) << "the application sees end of stream";
    ASSERT_TRUE(eventually([&] { return openRelays() == 0; }));

    const auto entry = stat(routedID);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->routed, 1);
    EXPECT_EQ(entry->failed, 0);
    // Each direction counts the 204800 payload bytes exactly once.
    EXPECT_EQ(entry->bytesUp, static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(entry->bytesDown, static_cast<std::int64_t>(payload.size()));
    EXPECT_FALSE(report().lastError.has_value());
}

TEST_F(ProviderWithDante, RefusalByTheProxyIsCountedAsFailedWithItsSentence) {
    test::DanteServer dante;
    startProvider(dante.port());
    // Nothing listens on this port of the far address: Dante answers with "connection refused".
    test::UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xC6120001);  // 198.18.0.1
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel chose the port at bind. Closing the socket frees it, leaving nothing bound there.
    const auto closedPort = test::localPort(probe.get());
    probe.reset();

    auto [application, flow] = interceptTcp({farAway, Port{closedPort}});
    ASSERT_TRUE(provider->handleNewFlow(flow));
    EXPECT_TRUE(test::recvUntilEnd(application.get()).empty()) << "the application's connection fails";
    // The predicate calls stat twice, and each call is a separate sync on the queue.
    ASSERT_TRUE(eventually([&] { return stat(routedID) && stat(routedID)->failed == 1; }));
    EXPECT_EQ(stat(routedID)->routed, 0);
    const auto current = report();
    // The refusal becomes this sentence in the report, with a timestamp. The last log line carries
    // the same sentence, prefixed by the app's ID.
    EXPECT_EQ(current.lastError, "The destination refused the connection.");
    EXPECT_TRUE(current.lastErrorAt.has_value());
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().second, std::string(routedID) + ": The destination refused the connection.");
}

TEST_F(ProviderWithDante, ProbeFindsWhetherTheProxyCarriesUDP) {
    {
        test::DanteServer dante;
        startProvider(dante.port());
        EXPECT_EQ(udpSupported(), true);
        EXPECT_EQ(log.lines().back().second, "Proxy carries UDP: true");
        // The explicit TearDown stops this provider while the first server still runs. Leaving the
        // scope then destroys that server before a second one, with UDP disallowed, is started.
        TearDown();
    }
    test::DanteServer::Options options;
    options.allowUdp = false;
    test::DanteServer dante(options);
    startProvider(dante.port());
    EXPECT_EQ(udpSupported(), false);
    EXPECT_FALSE(report().lastError.has_value()) << "a refusal is an answer, not an error";
    EXPECT_EQ(log.lines().back().second, "Proxy carries UDP: false");
}

TEST_F(ProviderWithDante, DatagramsReachSeveralDestinationsAndRepliesComeFromThem) {
    test::UdpEchoServer first("198.18.0.1");
    test::UdpEchoServer second("198.18.0.2");
    test::DanteServer dante;
    startProvider(dante.port());
    ASSERT_EQ(udpSupported(), true);

    // The application sends to 127.0.0.1:F and 127.0.0.2:F; standing in for a transparent
    // interception, the flow reports those as the two far destinations.
    test::UniqueFd appFacing(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(::bind(appFacing.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const auto interceptPort = test::localPort(appFacing.get());
    const HostPortEndpoint firstFar{IPv4Address({198, 18, 0, 1}), Port{first.port()}};
    const HostPortEndpoint secondFar{IPv4Address({198, 18, 0, 2}), Port{second.port()}};
    // Maps the original destination by the last octet of its IPv4 address: 1 goes to the first
    // echo server, any other value to the second.
    auto resolver = [=](const platform::Endpoint& original) -> platform::Endpoint {
        const auto& hostPort = std::get<HostPortEndpoint>(original);
        return std::get<IPv4Address>(hostPort.host).rawValue()[3] == 1 ? firstFar : secondFar;
    };
    auto application = test::bindUdpLoopback();
    sockaddr_in applicationAddress = test::loopback(test::localPort(application.get()));
    // After release, the flow owns appFacing's descriptor. Replies go to the application's own
    // loopback port.
    auto flow = std::make_shared<platform::real::SocketUdpFlow>(
        queue.context(), appFacing.release(), platform::FlowMetaData{routedID, std::nullopt},
        asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), ntohs(applicationAddress.sin_port)),
        resolver);
    // The flow is handed over with the first far endpoint as its destination.
    ASSERT_TRUE(provider->handleNewUDPFlow(flow, firstFar));

    // A 5-second receive timeout makes a missing reply fail the recvfrom check rather than hang.
    timeval wait{5, 0};
    ::setsockopt(application.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (std::uint8_t last : {1, 2}) {
        sockaddr_in to = test::loopback(interceptPort);
        to.sin_addr.s_addr = htonl(0x7F000000u | last);
        const std::string message = "ping " + std::to_string(last);
        ASSERT_EQ(::sendto(application.get(), message.data(), message.size(), 0,
                           reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(message.size()));
        char buffer[64];
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const auto received = ::recvfrom(application.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromSize);
        ASSERT_EQ(received, static_cast<ssize_t>(message.size())) << "reply " << int(last);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), message);
        // 0xC6120000 | last is 198.18.0.last, the address of the echo server that replied.
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0xC6120000u | last) << "the reply comes from the far address";
        EXPECT_EQ(ntohs(from.sin_port), last == 1 ? first.port() : second.port());
    }
    const auto entry = stat(routedID);
    ASSERT_TRUE(entry.has_value());
    // "ping 1" and "ping 2" are 6 bytes each, so 12 bytes go up and 12 are echoed down.
    EXPECT_EQ(entry->bytesUp, 12);
    EXPECT_EQ(entry->bytesDown, 12);
    // Both destinations are carried by one relay, the flow's single UDP association.
    EXPECT_EQ(openRelays(), 1u);

    // The association lives as long as its control connection: Dante going away ends the relay.
    dante.stop();
    EXPECT_TRUE(eventually([&] { return openRelays() == 0; }));
    // The relay ending along with the proxy is not counted as a failure.
    EXPECT_EQ(stat(routedID)->failed, 0);
}

}  // namespace
}  // namespace ferrow
