/*
 * Tests Provider, which decides for each flow whether to relay it through the configured proxy,
 * send it direct or block it, and which answers messages from the app. Each test builds the
 * provider over fakes for the host, queue, network, clock, logger and process table. Work runs
 * only when the test drains or advances the fake queue, and the tests read provider state through
 * syncResult on that queue. The start helper supplies configuration, starts the proxy, completes
 * the host's settings and answers the UDP probe that each start opens, so later admission and
 * report checks see a known UDP capability.
 */
#include "provider/provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_flow.hpp"
#include "platform/fake/fake_host.hpp"
#include "platform/fake/fake_processes.hpp"
#include "platform/fake/fake_queue.hpp"
#include "unit/support/fake_proxy.hpp"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using platform::ConnectionState;
using platform::Endpoint;
using platform::FakeLogger;
using platform::HostPortEndpoint;
using platform::IPv4Address;
using platform::LogLevel;
using platform::PlatformError;
using platform::Port;
using testing::bytesOf;

// routedApp is the one app listed in configJSON; otherApp is not listed and so is never routed.
constexpr const char* routedApp = "com.example.browser";
constexpr const char* otherApp = "com.example.mail";

std::string configJSON(const std::string& extra = "") {
    // extra is spliced in before the closing brace, so it must start with a comma.
    return R"({"host":"proxy.example","port":1080,"apps":[{"bundleID":"com.example.browser","name":"Browser"}])" +
           extra + "}";
}

Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return HostPortEndpoint{IPv4Address({a, b, c, d}), Port{port}};
}

class ProviderTest : public ::testing::Test {
protected:
    // The provider receives every fake, so each test controls host answers, time, connections and
    // process lookups.
    ProviderTest() { provider = Provider::make({host, queue, network, clock, log, processes}); }

    // Stops the provider and drains the queue so that no queued work outlives the test; this needs
    // provider to be non-null when each test ends.
    ~ProviderTest() override {
        provider->stopProxy([] {});
        queue.runUntilIdle();
    }

    void setStartConfiguration(const std::string& json) {
        platform::ProtocolConfiguration configuration;
        // The configuration must be JSON bytes under the config key; the lifecycle tests show that
        // a string, or a configuration of another kind, is ignored.
        configuration.providerConfiguration =
            std::map<std::string, platform::ProviderConfigurationValue>{{"config", bytesOf(json)}};
        host.configuration = configuration;
    }

    // Starts with `json` and lets the first UDP probe meet `answer` (grant, refusal code, or none).
    void start(const std::string& json, std::optional<int> refusal = std::nullopt, bool answerProbe = true) {
        setStartConfiguration(json);
        provider->startProxy([this](std::optional<PlatformError> error) { startResults.push_back(error); });
        // The start completion waits for the host to accept the network settings, and
        // completeSettings plays that acceptance.
        host.completeSettings();
        queue.runUntilIdle();
        if (answerProbe) {
            // network.last() is taken to be the probe, so nothing else may open a connection
            // between the start and this point.
            answerLastProbe(refusal);
        }
    }

    void answerLastProbe(std::optional<int> refusal = std::nullopt) {
        auto probe = network.last();
        ASSERT_NE(probe, nullptr);
        if (refusal) {
            // The refusal code is narrowed to one byte; these tests use 1, 5 and 7.
            testing::refuse(*probe, static_cast<std::uint8_t>(*refusal));
        } else {
            testing::grant(*probe);
        }
        queue.runUntilIdle();
    }

    std::shared_ptr<platform::FakeTcpFlow> tcpFlow(const std::string& signingID,
                                                   Endpoint remote = v4(192, 0, 2, 1, 443)) {
        auto flow = std::make_shared<platform::FakeTcpFlow>(queue);
        flow->meta.sourceAppSigningIdentifier = signingID;
        flow->remote = std::move(remote);
        return flow;
    }

    std::shared_ptr<platform::FakeUdpFlow> udpFlow(const std::string& signingID) {
        auto flow = std::make_shared<platform::FakeUdpFlow>(queue);
        flow->meta.sourceAppSigningIdentifier = signingID;
        return flow;
    }

    // Sends a message the way the host does and returns the decoded answer.
    ProviderReport message(const std::string& json) {
        // The outer optional records that the handler ran, and the inner one records whether it
        // passed bytes.
        std::optional<std::optional<Bytes>> answer;
        provider->handleAppMessage(bytesOf(json),
                                   [&](std::optional<Bytes> bytes) { answer = std::move(bytes); });
        // The handler must not run inside handleAppMessage; the answer arrives only once the queue
        // is drained.
        EXPECT_FALSE(answer.has_value()) << "answered later, on the queue";
        queue.runUntilIdle();
        EXPECT_TRUE(answer.has_value() && answer->has_value());
        if (!answer || !*answer) {
            return {};
        }
        auto report = decodeProviderReport(std::string((*answer)->begin(), (*answer)->end()));
        EXPECT_TRUE(report.ok());
        return report.ok() ? report.value() : ProviderReport{};
    }

    template <typename Work>
    auto onQueue(Work work) {
        // Runs work on the fake queue and returns its value, so tests read provider state from the
        // same queue the provider uses.
        return platform::syncResult(queue, work);
    }

    std::optional<FlowStat> stat(const std::string& key) {
        return onQueue([&] { return provider->statistics().entry(key); });
    }

    platform::FakeQueue queue;
    platform::FakeClock clock{queue};
    platform::FakeNetwork network{queue};
    platform::FakeProviderHost host;
    FakeLogger log;
    platform::FakeProcessTable processes;
    // Declared after the fakes, so it is destroyed before the objects handed to Provider::make.
    std::shared_ptr<Provider> provider;
    std::vector<std::optional<PlatformError>> startResults;
};

// ---------------------------------------------------------------- lifecycle

TEST_F(ProviderTest, StartWithoutConfigurationAppliesTheRulesAndStaysIncomplete) {
    provider->startProxy([this](std::optional<PlatformError> error) { startResults.push_back(error); });
    // Settings are requested synchronously, before any drain of the queue.
    ASSERT_EQ(host.requestedSettings.size(), 1u);
    const auto& settings = host.requestedSettings[0];
    EXPECT_EQ(settings.tunnelRemoteAddress, "127.0.0.1");
    using Rule = platform::NetworkRule;
    // The included rules cover all outbound TCP and UDP with no address or port limits, and
    // nothing is excluded.
    EXPECT_EQ(settings.includedNetworkRules,
              (std::vector<Rule>{
                  {std::nullopt, 0, std::nullopt, 0, Rule::Protocol::tcp, Rule::Direction::outbound},
                  {std::nullopt, 0, std::nullopt, 0, Rule::Protocol::udp, Rule::Direction::outbound}}));
    EXPECT_TRUE(settings.excludedNetworkRules.empty());
    host.completeSettings();
    queue.runUntilIdle();
    ASSERT_EQ(startResults.size(), 1u);
    // Start succeeds with no configuration, but the configuration stays incomplete.
    EXPECT_FALSE(startResults[0].has_value());
    EXPECT_FALSE(onQueue([&] { return provider->config().isComplete(); }));
    EXPECT_TRUE(network.connections().empty()) << "the probe task ran and did nothing";
}

TEST_F(ProviderTest, StartConfigurationMustBeJSONBytesUnderConfig) {
    platform::ProtocolConfiguration configuration;
    // A text value under config, rather than bytes, leaves the configuration at its default.
    configuration.providerConfiguration =
        std::map<std::string, platform::ProviderConfigurationValue>{{"config", configJSON()}};  // a string
    host.configuration = configuration;
    provider->startProxy([](std::optional<PlatformError>) {});
    // The configuration is read at startProxy, before the settings are completed.
    EXPECT_EQ(onQueue([&] { return provider->config(); }), FerrowConfig{});

    setStartConfiguration("{not json");
    provider->startProxy([](std::optional<PlatformError>) {});
    EXPECT_EQ(onQueue([&] { return provider->config(); }), FerrowConfig{});

    setStartConfiguration(configJSON());
    // Correct bytes under a configuration of another kind are ignored as well.
    host.configuration->kind = platform::ProtocolConfiguration::Kind::other;
    provider->startProxy([](std::optional<PlatformError>) {});
    EXPECT_EQ(onQueue([&] { return provider->config(); }), FerrowConfig{});

    setStartConfiguration(configJSON());
    provider->startProxy([](std::optional<PlatformError>) {});
    EXPECT_EQ(onQueue([&] { return provider->config().host; }), "proxy.example");
}

TEST_F(ProviderTest, RejectedSettingsPassTheErrorBackAndNeverProbe) {
    setStartConfiguration(configJSON());
    provider->startProxy([this](std::optional<PlatformError> error) { startResults.push_back(error); });
    // The host's error reaches the start completion unchanged, and no probe connection is opened.
    host.completeSettings(PlatformError{"The configuration is invalid."});
    queue.runUntilIdle();
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0], (PlatformError{"The configuration is invalid."}));
    EXPECT_TRUE(network.connections().empty());
}

TEST_F(ProviderTest, TwoStartsBothReadTheConfigurationAndBothProbe) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    // Each start reads the configuration again and opens its own probe.
    EXPECT_EQ(network.connections().size(), 2u);
}

TEST_F(ProviderTest, StopAsksRelaysToStopAndTheyLeaveUncounted) {
    bool stopped = false;
    provider->stopProxy([&] { stopped = true; });
    // Even with nothing running, the stop completion runs only after one pass through the queue.
    EXPECT_FALSE(stopped) << "after one hop onto the queue";
    queue.runUntilIdle();
    EXPECT_TRUE(stopped);

    start(configJSON());
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow(routedApp)));
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow(routedApp)));
    EXPECT_EQ(onQueue([&] { return provider->openRelays(); }), 2u);
    stopped = false;
    // 99 shows the value was never set if the completion does not run.
    std::size_t relaysWhenStopped = 99;
    provider->stopProxy([&] {
        stopped = true;
        relaysWhenStopped = provider->openRelays();
    });
    queue.runUntilIdle();
    EXPECT_TRUE(stopped);
    // Relays are asked to stop, and the completion runs while both are still open.
    EXPECT_EQ(relaysWhenStopped, 2u) << "the completion comes before the relays have ended";
    EXPECT_EQ(onQueue([&] { return provider->openRelays(); }), 0u);
    // Relays ended by stop stay counted as routed and do not become failures.
    EXPECT_EQ(stat(routedApp)->routed, 2);
    EXPECT_EQ(stat(routedApp)->failed, 0);
}

// ---------------------------------------------------------------- TCP admission

TEST_F(ProviderTest, TCPAdmissionDeclinesWhatItMustNotTake) {
    // Before any configuration: even a routed app goes direct.
    EXPECT_FALSE(provider->handleNewFlow(tcpFlow(routedApp)));
    EXPECT_EQ(stat(routedApp)->direct, 1);

    start(configJSON());
    // A UDP flow handed to the TCP entry point is declined and is counted nowhere.
    EXPECT_FALSE(provider->handleNewFlow(udpFlow(routedApp))) << "a UDP flow is not a TCP flow";
    EXPECT_EQ(stat(routedApp)->direct, 1) << "and changes no statistics";
    EXPECT_FALSE(provider->handleNewFlow(tcpFlow(otherApp)));
    EXPECT_EQ(stat(otherApp)->direct, 1);
    // A private LAN destination, an endpoint that is not host and port, and a .local host name are
    // all sent direct even though the app is routed.
    EXPECT_FALSE(provider->handleNewFlow(tcpFlow(routedApp, v4(192, 168, 1, 10, 80))));
    EXPECT_FALSE(provider->handleNewFlow(tcpFlow(routedApp, platform::OtherEndpoint{"/tmp/socket"})));
    auto namedLocal = tcpFlow(routedApp);
    namedLocal->hostname = "printer.local";
    EXPECT_FALSE(provider->handleNewFlow(namedLocal));
    // The three local declines plus the one before configuration make 4.
    EXPECT_EQ(stat(routedApp)->direct, 4);
    EXPECT_EQ(stat(routedApp)->routed, 0);
    EXPECT_EQ(onQueue([&] { return provider->openRelays(); }), 0u);
}

TEST_F(ProviderTest, RoutedFlowIsCountedAtOnceAndMovedToFailedWhenTheProxyRefuses) {
    start(configJSON());
    auto flow = tcpFlow(routedApp);
    flow->hostname = "www.example.com";
    ASSERT_TRUE(provider->handleNewFlow(flow));
    // The routed count rises at admission, before the proxy has answered.
    EXPECT_EQ(stat(routedApp)->routed, 1) << "counted before the proxy answers";
    auto tunnel = network.last();
    // The tunnel goes to the host and port from configJSON.
    EXPECT_EQ(tunnel->host, "proxy.example");
    EXPECT_EQ(tunnel->port.rawValue, 1080);

    // Refusal code 5 moves the flow from routed to failed and sets lastError, stamped with the
    // clock's time.
    testing::refuse(*tunnel, 5);
    queue.runUntilIdle();
    const auto entry = stat(routedApp);
    EXPECT_EQ(entry->routed, 0);
    EXPECT_EQ(entry->failed, 1);
    const auto report = message(R"({"kind":"report"})");
    EXPECT_EQ(report.lastError, "The destination refused the connection.");
    EXPECT_EQ(report.lastErrorAt, clock.now());
    EXPECT_EQ(report.openConnections, 0);
    ASSERT_FALSE(log.lines.empty());
    // Errors are logged at error level, prefixed with the source's signing ID.
    EXPECT_EQ(
        log.lines.back(),
        (FakeLogger::Line{LogLevel::error, "com.example.browser: The destination refused the connection."}));
}

TEST_F(ProviderTest, CleanOrNonProxyEndsChangeNothingButTheRegistry) {
    start(configJSON());
    auto clean = tcpFlow(routedApp);
    ASSERT_TRUE(provider->handleNewFlow(clean));
    testing::grant(*network.last());
    queue.runUntilIdle();
    // A clean close in both directions: the app closes its write side and the proxy side ends its
    // stream.
    clean->appClosesWrite();
    network.last()->deliverEndOfStream();
    queue.runUntilIdle();

    auto unopenable = tcpFlow(routedApp);
    // The app flow fails to open after the proxy has granted the tunnel.
    unopenable->openError = PlatformError{"The flow was closed by the system."};
    ASSERT_TRUE(provider->handleNewFlow(unopenable));
    testing::grant(*network.last());
    queue.runUntilIdle();

    const auto entry = stat(routedApp);
    // Neither ending is a failure: both flows stay routed, there is no lastError, and both relays
    // have left the registry.
    EXPECT_EQ(entry->routed, 2);
    EXPECT_EQ(entry->failed, 0);
    const auto report = message(R"({"kind":"report"})");
    EXPECT_FALSE(report.lastError.has_value());
    EXPECT_FALSE(report.lastErrorAt.has_value());
    EXPECT_EQ(report.openConnections, 0);
}

TEST_F(ProviderTest, RelayedBytesAreCountedUnderTheSourceKey) {
    start(configJSON());
    auto flow = tcpFlow(routedApp);
    ASSERT_TRUE(provider->handleNewFlow(flow));
    auto tunnel = network.last();
    testing::grant(*tunnel);
    queue.runUntilIdle();
    // Upload counts the bytes the app sends and download the bytes the proxy delivers, both under
    // the routed app's key.
    flow->appSends(Bytes(1000, 1));
    tunnel->deliver(Bytes(2500, 2));
    queue.runUntilIdle();
    EXPECT_EQ(stat(routedApp)->bytesUp, 1000);
    EXPECT_EQ(stat(routedApp)->bytesDown, 2500);
}

// ---------------------------------------------------------------- UDP admission

struct PolicyCase {
    const char* mode;
    // Empty means the probe has not answered, true means a grant and false a refusal.
    std::optional<bool> udpSupported;
    const char* expected;  // "decline", "relay", "block"
};

// Reuses the provider fixture, with one table row for each instance.
class UDPPolicyTest : public ProviderTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(UDPPolicyTest, ModeAgainstProbeAnswer) {
    const auto& c = GetParam();
    const auto json = configJSON(std::string(R"(,"udpMode":")") + c.mode + "\"");
    if (c.udpSupported.has_value()) {
        // A refusal uses code 7.
        start(json, *c.udpSupported ? std::nullopt : std::optional<int>(7));
    } else {
        start(json, std::nullopt, /*answerProbe=*/false);
    }
    // Confirms the probe outcome was recorded as the row intends before admission runs.
    ASSERT_EQ(onQueue([&] { return provider->udpSupported(); }), c.udpSupported);
    const auto connectionsBefore = network.connections().size();

    auto flow = udpFlow(routedApp);
    // handleNewUDPFlow takes the destination separately from the flow.
    const bool taken = provider->handleNewUDPFlow(flow, v4(192, 0, 2, 53, 53));
    const auto entry = stat(routedApp);
    const std::string expected = c.expected;
    // Declined flows are counted as direct; relayed ones as routed, with one open relay and one
    // new connection; blocked ones as blocked, with no connection.
    EXPECT_EQ(taken, expected != "decline");
    EXPECT_EQ(entry->direct, expected == "decline" ? 1 : 0);
    EXPECT_EQ(entry->routed, expected == "relay" ? 1 : 0);
    EXPECT_EQ(entry->blocked, expected == "block" ? 1 : 0);
    EXPECT_EQ(onQueue([&] { return provider->openRelays(); }), expected == "relay" ? 1u : 0u);
    EXPECT_EQ(network.connections().size(), connectionsBefore + (expected == "relay" ? 1 : 0));
    if (expected == "block") {
        // A blocked flow is closed on the read side first and then the write side, both without an
        // error.
        EXPECT_EQ(flow->closeOrder(), (std::vector<std::string>{"read", "write"}));
        EXPECT_FALSE(flow->readClose().error.has_value());
        EXPECT_FALSE(flow->writeClose().error.has_value());
    } else {
        EXPECT_TRUE(flow->closeOrder().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    PolicyTable, UDPPolicyTest,
    ::testing::Values(PolicyCase{"proxyOrDirect", std::nullopt, "decline"},
                      PolicyCase{"proxyOrDirect", true, "relay"},
                      PolicyCase{"proxyOrDirect", false, "decline"},
                      PolicyCase{"proxyOnly", std::nullopt, "relay"}, PolicyCase{"proxyOnly", true, "relay"},
                      PolicyCase{"proxyOnly", false, "block"}, PolicyCase{"direct", std::nullopt, "decline"},
                      PolicyCase{"direct", true, "decline"}, PolicyCase{"direct", false, "decline"}));

TEST_F(ProviderTest, UDPAdmissionDeclinesLocalUnroutedAndIncompleteBeforeThePolicy) {
    // With no configuration yet, even a routed app's UDP flow is declined.
    EXPECT_FALSE(provider->handleNewUDPFlow(udpFlow(routedApp), v4(192, 0, 2, 53, 53))) << "incomplete";
    start(configJSON(R"(,"udpMode":"proxyOnly")"), 7);  // the proxy refuses UDP: routed flows get blocked
    // A multicast destination is declined before the policy could block it.
    EXPECT_FALSE(provider->handleNewUDPFlow(udpFlow(routedApp), v4(224, 0, 0, 251, 5353)));
    EXPECT_FALSE(provider->handleNewUDPFlow(udpFlow(otherApp), v4(192, 0, 2, 53, 53)));
    EXPECT_EQ(stat(routedApp)->direct, 2);
    EXPECT_EQ(stat(otherApp)->direct, 1);
    EXPECT_EQ(stat(otherApp)->blocked, 0) << "blocking applies only to routed sources";
    // A destination that cannot be formed is not declined: the relay judges each datagram.
    EXPECT_TRUE(provider->handleNewUDPFlow(udpFlow(routedApp), platform::OtherEndpoint{"service"}));
    // The flow that was taken is counted as blocked, because the probe refused.
    EXPECT_EQ(stat(routedApp)->blocked, 1);
}

TEST_F(ProviderTest, UDPRelayFailureIsRecordedLikeTCP) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);  // proxyOnly, probe pending: relay on trust
    // The UDP relay opens its own proxy connection, which the test then refuses with code 7.
    ASSERT_TRUE(provider->handleNewUDPFlow(udpFlow(routedApp), v4(192, 0, 2, 53, 53)));
    testing::refuse(*network.last(), 7);
    queue.runUntilIdle();
    // As with TCP, the flow moves from routed to failed and its message becomes lastError.
    EXPECT_EQ(stat(routedApp)->failed, 1);
    EXPECT_EQ(stat(routedApp)->routed, 0);
    EXPECT_EQ(message(R"({"kind":"report"})").lastError, "The proxy doesn't support this command.");
}

// ---------------------------------------------------------------- UDP probe

TEST_F(ProviderTest, ProbeGrantedSetsTrueAndClosesTheAssociationAtOnce) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    auto probe = network.last();
    // The probe connection is opened with a 10-second connection timeout.
    EXPECT_EQ(probe->options.connectionTimeoutSeconds, 10);
    testing::grant(*probe);
    queue.runUntilIdle();
    // The second message sent on the probe must be exactly these ten bytes.
    EXPECT_EQ(probe->sent()[1].content, (Bytes{0x05, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    // Once granted, the probe connection is cancelled at once, and only the answer is kept.
    EXPECT_TRUE(probe->cancelled());
    EXPECT_EQ(onQueue([&] { return provider->udpSupported(); }), true);
    EXPECT_EQ(log.lines.back(), (FakeLogger::Line{LogLevel::info, "Proxy carries UDP: true"}));
}

TEST_F(ProviderTest, ProbeRefusedSetsFalseWithoutAnError) {
    // A refusal makes udpSupported false without setting lastError, unlike a refused relay.
    start(configJSON(), 7);
    const auto report = message(R"({"kind":"report"})");
    EXPECT_EQ(report.udpSupported, false);
    EXPECT_FALSE(report.lastError.has_value());
    EXPECT_EQ(log.lines.back(), (FakeLogger::Line{LogLevel::info, "Proxy carries UDP: false"}));
}

TEST_F(ProviderTest, ProbeTimingOutSetsFalseAndTheTimeoutText) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    // The connection reaches ready without an answer, which leaves the probe waiting on its
    // timeout.
    network.last()->reportState(ConnectionState::ready());
    queue.advance(10s - 1ms);
    // One millisecond short of 10 seconds, the capability is still unknown.
    EXPECT_EQ(onQueue([&] { return provider->udpSupported(); }), std::nullopt);
    queue.advance(1ms);
    // At 10 seconds it becomes false, and the timeout text becomes lastError.
    const auto report = message(R"({"kind":"report"})");
    EXPECT_EQ(report.udpSupported, false);
    EXPECT_EQ(report.lastError, "The proxy didn't answer in time.");
}

TEST_F(ProviderTest, StaleProbeIsDiscardedAfterAnAppsOnlyUpdate) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    auto probe = network.last();
    // Only the app list changes, so the provider neither probes again nor accepts the pending
    // probe's answer.
    message(R"({"kind":"update","config":{"host":"proxy.example","port":1080,"apps":[]}})");
    EXPECT_EQ(network.connections().size(), 1u) << "no new probe for an apps-only change";
    testing::grant(*probe);
    queue.runUntilIdle();
    // The late grant is ignored, so the capability stays unknown.
    EXPECT_EQ(onQueue([&] { return provider->udpSupported(); }), std::nullopt);
    EXPECT_TRUE(probe->cancelled()) << "the unused association is closed all the same";
}

// ---------------------------------------------------------------- messages

TEST_F(ProviderTest, ReportListsNewestFirstAndCountsOpenRelaysOfBothKinds) {
    start(configJSON());
    // Neither otherApp nor the editor is listed, so both go direct but still get entries.
    provider->handleNewFlow(tcpFlow(otherApp));
    // Advancing one second between flows separates each entry's lastSeen, so the order is strict.
    queue.advance(1s);
    provider->handleNewFlow(tcpFlow("com.example.editor"));
    queue.advance(1s);
    provider->handleNewFlow(tcpFlow(routedApp));
    // The TCP and UDP relays for routedApp make up the two open connections.
    provider->handleNewUDPFlow(udpFlow(routedApp), v4(192, 0, 2, 53, 53));
    const auto report = message(R"({"kind":"report"})");
    ASSERT_EQ(report.stats.size(), 3u);
    EXPECT_EQ(report.stats[0].signingID, routedApp);
    EXPECT_EQ(report.stats[1].signingID, "com.example.editor");
    EXPECT_EQ(report.stats[2].signingID, otherApp);
    EXPECT_EQ(report.openConnections, 2);
    EXPECT_EQ(report.udpSupported, true);
    // The report carries the provider's lineage probe result unchanged.
    EXPECT_EQ(report.lineage, onQueue([&] { return provider->lineageProbe(); }));
}

TEST_F(ProviderTest, UpdateRules) {
    // Seen flows populate the attribution cache; a failure sets lastError.
    processes.setParent(200, 100);
    processes.setIdentity(100, "com.example.launcher");
    start(configJSON());
    auto child = tcpFlow("com.example.helper");
    // The token names process 200, so attribution can walk up to its parent.
    child->meta.sourceAppAuditToken = Lineage::makeAuditToken({200, 1});
    provider->handleNewFlow(child);
    // One owner is cached from the child flow.
    EXPECT_EQ(onQueue([&] { return provider->attribution().owners().size(); }), 1u);
    ASSERT_TRUE(provider->handleNewFlow(tcpFlow(routedApp)));
    // Refusal code 1 gives the general-failure lastError checked below.
    testing::refuse(*network.last(), 1);
    queue.runUntilIdle();
    const auto errorTime = clock.now();
    const auto connections = network.connections().size();

    // The same configuration: report only.
    queue.advance(5s);
    // An identical configuration changes nothing: no probe starts, and the cache and the error are
    // kept.
    auto report = message(R"({"kind":"update","config":)" + configJSON() + "}");
    EXPECT_EQ(network.connections().size(), connections);
    EXPECT_EQ(onQueue([&] { return provider->attribution().owners().size(); }), 1u);
    EXPECT_EQ(report.lastError, "The proxy had a general failure.");

    // udpMode only: replaced, nothing else.
    report = message(R"({"kind":"update","config":)" + configJSON(R"(,"udpMode":"direct")") + "}");
    // Only udpMode changes, so the capability and the cache are kept and no probe starts.
    EXPECT_EQ(onQueue([&] { return provider->config().udpMode; }), UDPMode::direct);
    EXPECT_EQ(onQueue([&] { return provider->attribution().owners().size(); }), 1u);
    EXPECT_EQ(report.udpSupported, true);
    EXPECT_EQ(network.connections().size(), connections);

    // Password only: UDP capability and last error reset, time kept, probe started.
    report = message(R"({"kind":"update","config":)" +
                     configJSON(R"(,"udpMode":"direct","password":"s3cret")") + "}");
    // Changing the password resets the capability and lastError, keeps lastErrorAt and opens a new
    // probe.
    EXPECT_FALSE(report.udpSupported.has_value());
    EXPECT_FALSE(report.lastError.has_value());
    EXPECT_EQ(report.lastErrorAt, errorTime);
    EXPECT_EQ(network.connections().size(), connections + 1);
    EXPECT_EQ(onQueue([&] { return provider->attribution().owners().size(); }), 1u)
        << "the proxy is not the apps";

    // Apps change: owners emptied, no probe.
    report = message(R"({"kind":"update","config":{"host":"proxy.example","port":1080,"password":"s3cret",)"
                     R"("udpMode":"direct","apps":[]}})");
    // Changing the app list empties the owners cache and does not probe.
    EXPECT_EQ(onQueue([&] { return provider->attribution().owners().size(); }), 0u);
    EXPECT_EQ(network.connections().size(), connections + 1);
}

TEST_F(ProviderTest, GarbageAndMissingHandlersAreHandled) {
    start(configJSON());
    // The inputs are empty, truncated and non-object JSON, a kind in the wrong case, non-JSON
    // bytes, and an update whose port is a string.
    for (const std::string garbage : {"", "{", "[]", R"({"kind":"Report"})", "\xff\xfe",
                                      R"({"kind":"update","config":{"port":"1080"}})"}) {
        const auto report = message(garbage);
        // Each one still gets a normal report, shown by udpSupported still being true.
        EXPECT_EQ(report.udpSupported, true) << garbage;
    }
    EXPECT_EQ(onQueue([&] { return provider->config().host; }), "proxy.example")
        << "a bad update changes nothing";

    // A null handler is allowed: the update still applies, with no answer.
    provider->handleAppMessage(bytesOf(R"({"kind":"update","config":{"host":"other.example","port":1080}})"),
                               nullptr);
    queue.runUntilIdle();
    EXPECT_EQ(onQueue([&] { return provider->config().host; }), "other.example");
}

TEST_F(ProviderTest, CallbacksOutliveTheProviderHarmlessly) {
    start(configJSON(), std::nullopt, /*answerProbe=*/false);
    auto flow = tcpFlow(routedApp);
    ASSERT_TRUE(provider->handleNewFlow(flow));
    std::optional<std::optional<Bytes>> answer;
    provider->handleAppMessage(bytesOf(R"({"kind":"report"})"),
                               [&](std::optional<Bytes> bytes) { answer = bytes; });
    bool stopped = false;
    provider->stopProxy([&] { stopped = true; });
    // The provider is released before the queue runs, so the queued work must cope without it.
    provider.reset();
    queue.runUntilIdle();
    // The stop completion still runs.
    EXPECT_TRUE(stopped);
    ASSERT_TRUE(answer.has_value()) << "the handler is still called exactly once";
    // The message handler gets an empty answer instead of a report.
    EXPECT_FALSE(answer->has_value());
    // The relay outlives its provider and carries its flow to the end; its reports go nowhere.
    for (const auto& connection : network.connections()) {
        // Grants both the probe and the relay tunnel; connection 0 is the probe and connection 1
        // the relay.
        testing::grant(*connection);
    }
    queue.runUntilIdle();
    EXPECT_TRUE(network.connections()[0]->cancelled()) << "the probe's association is not left open";
    // The relay has opened the app flow once and keeps a read pending.
    ASSERT_EQ(flow->openCalls(), 1);
    ASSERT_TRUE(flow->readPending());
    flow->appSends(bytesOf("late"));
    queue.runUntilIdle();
    flow->appClosesWrite();
    network.connections()[1]->deliverEndOfStream();
    queue.runUntilIdle();
    // Both ends close once the app closes its write side and the proxy ends its stream.
    EXPECT_TRUE(flow->readClose().closed && flow->writeClose().closed);
    EXPECT_TRUE(network.connections()[1]->cancelled());
    // A new provider gives the fixture destructor one to stop.
    provider = Provider::make({host, queue, network, clock, log, processes});
}

}  // namespace
}  // namespace ferrow
