#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "model/config.hpp"
#include "platform/connection.hpp"
#include "platform/flow.hpp"
#include "relay/relay.hpp"
#include "relay/relay_environment.hpp"
#include "socks5/open.hpp"
#include "socks5/target.hpp"

namespace ferrow {

// Carries one intercepted UDP flow (one application socket, any number of destinations) through
// a SOCKS5 UDP association.
//
//   created --start--> associating --granted--> opening relay connection --udp ready--> opening flow
//      --open--> relaying (idle check every 30 s)
//      any phase --failure / control connection ends / idle > 120 s / stop()--> ended (once)
//
// Owned by the provider's registry until onEnd; set-up, flow and datagram completions hold it
// strongly; the state handlers, the control connection's watch and the idle check hold it weakly.
// Everything but stop() runs on the provider's queue.
class UDPRelay : public Relay, public std::enable_shared_from_this<UDPRelay> {
public:
    static constexpr double negotiationTimeoutSeconds = 15;
    static constexpr std::size_t sentToLimit = 64;
    static constexpr std::chrono::seconds idleCheckInterval{30};
    static constexpr std::chrono::seconds idleLimit{120};

    UDPRelay(std::shared_ptr<platform::UdpFlow> flow, RelayEnvironment environment, OnBytes onBytes,
             OnEnd onEnd);

    void start(const FerrowConfig& config);
    void stop() override;

    // Where wrapped datagrams go: the bound address, or the proxy host when the proxy bound the
    // unspecified address.
    static platform::HostPortEndpoint relayEndpoint(const Socks5::Target& bound,
                                                    const std::string& proxyHost);

private:
    void associated(Socks5::OpenResult result, const std::string& proxyHost);
    void watchControl();
    void openRelay(const platform::HostPortEndpoint& endpoint);
    void relayStateChanged(const platform::ConnectionState& state);
    void flowOpened(const std::optional<platform::PlatformError>& error);
    void appToProxy();
    void appDatagramsRead(std::optional<std::vector<platform::FlowDatagram>> datagrams,
                          const std::optional<platform::PlatformError>& error);
    void proxyToApp();
    void proxyDatagramReceived(std::optional<Bytes> data,
                               const std::optional<platform::PlatformError>& error);
    void remember(const Socks5::Target& destination);
    platform::Endpoint replyEndpoint(const Socks5::Target& source) const;
    void scheduleIdleCheck();
    void end(std::optional<Error> error);

    const std::shared_ptr<platform::UdpFlow> flow_;
    platform::Queue& queue_;
    platform::Network& network_;
    const platform::Clock& clock_;
    const OnEnd onEnd_;
    const OnBytes onBytes_;
    std::shared_ptr<platform::Connection> control_;
    std::shared_ptr<platform::Connection> udp_;
    bool ended_ = false;
    platform::TimePoint lastActivity_;
    std::deque<Socks5::Target> sentTo_;
};

}  // namespace ferrow
