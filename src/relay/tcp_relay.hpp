#pragma once

#include <memory>
#include <optional>

#include "model/config.hpp"
#include "platform/connection.hpp"
#include "platform/flow.hpp"
#include "relay/relay.hpp"
#include "relay/relay_environment.hpp"
#include "socks5/open.hpp"
#include "socks5/target.hpp"

namespace ferrow {

// Carries one intercepted TCP connection through a SOCKS5 CONNECT tunnel.
//
//   created --start--> negotiating --tunnel--> opening flow --open--> relaying
//      relaying --one direction done--> half-closed --other done--> ended
//      any phase --failure / stop()--> ended (once; late completions see `ended` and stop)
//
// Owned by the provider's registry until onEnd; pending I/O completions hold it strongly, the
// tunnel's state handler weakly. Everything but stop() runs on the provider's queue.
class TCPRelay : public Relay, public std::enable_shared_from_this<TCPRelay> {
public:
    static constexpr double negotiationTimeoutSeconds = 15;
    static constexpr std::size_t maximumChunk = 131072;

    TCPRelay(std::shared_ptr<platform::TcpFlow> flow, Socks5::Target target, RelayEnvironment environment,
             OnBytes onBytes, OnEnd onEnd);

    void start(const FerrowConfig& config);
    void stop() override;

private:
    void tunnelOpened(Socks5::OpenResult result);
    void flowOpened(const std::optional<platform::PlatformError>& error);
    void appToProxy();
    void appDataRead(std::optional<Bytes> data, const std::optional<platform::PlatformError>& error);
    void proxyToApp();
    void proxyDataReceived(std::optional<Bytes> data, bool isComplete,
                           const std::optional<platform::PlatformError>& error);
    void closeWrite();
    void end(std::optional<Error> error);

    const std::shared_ptr<platform::TcpFlow> flow_;
    const Socks5::Target target_;
    platform::Queue& queue_;
    platform::Network& network_;
    const OnEnd onEnd_;
    const OnBytes onBytes_;
    std::shared_ptr<platform::Connection> conn_;
    bool ended_ = false;
    bool upDone_ = false;
    bool downDone_ = false;
};

}  // namespace ferrow
