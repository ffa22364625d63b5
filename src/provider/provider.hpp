#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "attribution/source_attribution.hpp"
#include "model/config.hpp"
#include "model/report.hpp"
#include "platform/clock.hpp"
#include "platform/connection.hpp"
#include "platform/flow.hpp"
#include "platform/host.hpp"
#include "platform/logger.hpp"
#include "platform/processes.hpp"
#include "platform/queue.hpp"
#include "provider/flow_statistics.hpp"
#include "relay/relay.hpp"
#include "socks5/error.hpp"
#include "socks5/open.hpp"

namespace ferrow {

// What the provider is given by the process that hosts it. The queue is the provider's serial
// queue ("io.ferrow.provider" on the real platform); the network's connections report on it.
struct ProviderEnvironment {
    platform::ProviderHost& host;
    platform::Queue& queue;
    platform::Network& network;
    const platform::Clock& clock;
    platform::Logger& log;
    platform::ProcessFacilities& processes;
};

// The transparent proxy provider: decides for every new flow whether to relay, block or decline
// it, owns the relays, keeps the statistics and answers the host application's messages.
// Host calls arrive on host threads and hop onto `queue`; all mutable state is touched only there.
// Always held by a shared_ptr (make()): everything it hands out holds it weakly.
class Provider : public std::enable_shared_from_this<Provider> {
public:
    using Source = ferrow::Source;
    using Outcome = ferrow::Outcome;
    using StartCompletion = std::function<void(std::optional<platform::PlatformError>)>;
    using MessageCompletion = std::function<void(std::optional<Bytes>)>;

    static std::shared_ptr<Provider> make(ProviderEnvironment environment);

    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    // --- host calls (any thread but the queue)
    void startProxy(StartCompletion completionHandler);
    void stopProxy(std::function<void()> completionHandler);
    bool handleNewFlow(const std::shared_ptr<platform::Flow>& flow);
    bool handleNewUDPFlow(const std::shared_ptr<platform::UdpFlow>& flow,
                          const platform::Endpoint& initialRemoteFlowEndpoint);
    void handleAppMessage(const Bytes& data, MessageCompletion completionHandler);

    // --- state, read on the queue
    ProviderReport report() const;
    const FerrowConfig& config() const { return config_; }
    std::optional<bool> udpSupported() const { return udpSupported_; }
    std::size_t openRelays() const { return relays_.size(); }
    const FlowStatistics& statistics() const { return stats_; }
    const SourceAttribution& attribution() const { return attribution_; }
    const std::string& lineageProbe() const { return lineageProbe_; }

private:
    explicit Provider(ProviderEnvironment environment);

    bool decideTCP(const std::shared_ptr<platform::TcpFlow>& flow);
    bool decideUDP(const std::shared_ptr<platform::UdpFlow>& flow, const platform::Endpoint& endpoint);
    OnBytes bytesCallback(const Source& source);
    OnEnd endCallback(const Source& source);
    void finished(Relay& relay, const Source& app, const std::optional<Error>& error);
    void probeUDP();
    void probeFinished(const FerrowConfig& snapshot, Socks5::OpenResult result);
    void applyUpdate(const FerrowConfig& next);

    platform::Queue& queue_;
    platform::ProviderHost& host_;
    platform::Network& network_;
    const platform::Clock& clock_;
    platform::Logger& log_;
    FerrowConfig config_;
    std::optional<bool> udpSupported_;
    FlowStatistics stats_;  // also holds lastError and lastErrorAt
    std::unordered_map<const Relay*, std::shared_ptr<Relay>> relays_;
    SourceAttribution attribution_;  // holds owners and seenIDs
    const std::string lineageProbe_;
};

}  // namespace ferrow
