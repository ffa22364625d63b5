/*
 * Decides for each new flow whether to relay, block or decline it. The flow is attributed to a
 * source and checked against the configuration; a relayed flow goes to a relay kept in relays_
 * until its end callback removes it. Host calls block on or hop onto the provider's queue, where
 * the configuration, UDP support, statistics and relays are touched. Starting stores the host's
 * configuration, installs network settings and, once they are accepted, probes whether the proxy
 * grants a UDP associate. Updates from the host application replace the configuration and probe
 * again when the proxy changed. The asynchronous callbacks it hands out hold it weakly.
 */
#include "provider/provider.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "attribution/lineage.hpp"
#include "model/unicode.hpp"
#include "platform/log_messages.hpp"
#include "relay/relay_environment.hpp"
#include "relay/tcp_relay.hpp"
#include "relay/udp_relay.hpp"
#include "socks5/target.hpp"

namespace ferrow {

using platform::PlatformError;

namespace {

// Timeout given to the request of the UDP associate probe.
constexpr double probeTimeoutSeconds = 10;

// Strings are compared with unicode::canonicallyEqual and the port exactly. Apps and modes don't
// count, so changing only those keeps the probe result.
bool sameProxy(const FerrowConfig& a, const FerrowConfig& b) {
    return unicode::canonicallyEqual(a.host, b.host) && a.port == b.port &&
           unicode::canonicallyEqual(a.username, b.username) &&
           unicode::canonicallyEqual(a.password, b.password);
}

// Every outbound TCP connection and UDP flow of the machine is offered; the provider decides per flow.
platform::TransparentProxyNetworkSettings allOutboundTraffic() {
    using platform::NetworkRule;
    platform::TransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    // The two rules differ only in protocol; both are outbound.
    settings.includedNetworkRules = {
        NetworkRule{std::nullopt, 0, std::nullopt, 0, NetworkRule::Protocol::tcp,
                    NetworkRule::Direction::outbound},
        NetworkRule{std::nullopt, 0, std::nullopt, 0, NetworkRule::Protocol::udp,
                    NetworkRule::Direction::outbound},
    };
    return settings;
}

// Returns nullopt at the first missing step: no protocol configuration, another kind, no provider
// map, no "config" key, a value that isn't Bytes, or bytes that don't decode.
std::optional<FerrowConfig> startConfiguration(const platform::ProviderHost& host) {
    auto protocol = host.protocolConfiguration();
    if (!protocol || protocol->kind != platform::ProtocolConfiguration::Kind::tunnelProvider ||
        !protocol->providerConfiguration) {
        return std::nullopt;
    }
    auto entry = protocol->providerConfiguration->find("config");
    if (entry == protocol->providerConfiguration->end()) {
        return std::nullopt;
    }
    const auto* bytes = std::get_if<Bytes>(&entry->second);
    if (!bytes) {
        return std::nullopt;
    }
    auto decoded =
        decodeConfig(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!decoded) {
        return std::nullopt;
    }
    return std::move(decoded).value();
}

}  // namespace

std::shared_ptr<Provider> Provider::make(ProviderEnvironment environment) {
    // Built with new because the constructor is private, which std::make_shared can't reach.
    return std::shared_ptr<Provider>(new Provider(environment));
}

Provider::Provider(ProviderEnvironment environment)
    : queue_(environment.queue),
      host_(environment.host),
      network_(environment.network),
      clock_(environment.clock),
      log_(environment.log),
      stats_(environment.clock),
      attribution_(environment.processes),
      lineageProbe_(Lineage::probe(environment.processes)) {}

// ---------------------------------------------------------------- lifecycle

void Provider::startProxy(StartCompletion completionHandler) {
    // Missing or undecodable configuration is ignored: the provider keeps what it has, and every
    // flow is declined until an update brings a complete configuration.
    if (auto configuration = startConfiguration(host_)) {
        // Set through a blocking sync, so the configuration is in place on the queue before the
        // settings are requested and before any probe runs.
        queue_.sync([this, &configuration] { config_ = std::move(*configuration); });
    }
    std::weak_ptr<Provider> weak = weak_from_this();
    host_.setTunnelNetworkSettings(
        allOutboundTraffic(),
        [weak, completionHandler = std::move(completionHandler)](std::optional<PlatformError> error) {
            const bool accepted = !error.has_value();
            // The host's handler runs first and sees the error; a probe is queued only when the
            // settings were accepted.
            completionHandler(std::move(error));
            if (!accepted) {
                return;
            }
            if (auto self = weak.lock()) {
                // Locked again inside the queued task, since the provider may be gone by the time
                // it runs.
                self->queue_.async([weak] {
                    if (auto provider = weak.lock()) {
                        provider->probeUDP();
                    }
                });
            }
        });
}

void Provider::stopProxy(std::function<void()> completionHandler) {
    std::weak_ptr<Provider> weak = weak_from_this();
    queue_.async([weak, completionHandler = std::move(completionHandler)] {
        if (auto self = weak.lock()) {
            // Each relay ends later and leaves the registry through finished(), uncounted.
            std::vector<std::shared_ptr<Relay>> open;
            open.reserve(self->relays_.size());
            for (const auto& [identity, relay] : self->relays_) {
                open.push_back(relay);
            }
            for (const auto& relay : open) {
                relay->stop();
            }
        }
        // Runs even when the provider is already gone.
        completionHandler();
    });
}

// ---------------------------------------------------------------- TCP admission

bool Provider::handleNewFlow(const std::shared_ptr<platform::Flow>& flow) {
    auto tcp = std::dynamic_pointer_cast<platform::TcpFlow>(flow);
    // Only TCP flows are decided here; any other flow is declined.
    if (!tcp) {
        return false;
    }
    // Blocks the host thread until decideTCP has run on the queue, so the answer is returned
    // synchronously; this must not be called from the queue itself.
    return platform::syncResult(queue_, [&] { return decideTCP(tcp); });
}

bool Provider::decideTCP(const std::shared_ptr<platform::TcpFlow>& flow) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    const Source source = attribution_.source(flow->metaData(), config_);
    // An incomplete configuration declines every flow, and each is counted as direct, like an
    // unrouted source.
    if (!config_.isComplete() || !source.routed) {
        stats_.record(source, Outcome::direct);
        return false;
    }
    auto destination = Socks5::Target::make(flow->remoteEndpoint(), flow->remoteHostname());
    // A destination that can't be formed, or that is local, goes direct.
    if (!destination || destination->isLocal()) {
        stats_.record(source, Outcome::direct);
        return false;
    }
    auto relay = std::make_shared<TCPRelay>(flow, *destination, RelayEnvironment{queue_, network_, clock_},
                                            bytesCallback(source), endCallback(source));
    // Keyed by the relay's address, so finished() can erase it given only a Relay&.
    relays_[relay.get()] = relay;
    relay->start(config_);
    // Counted as routed once started; a later proxy failure moves that count to failed.
    stats_.record(source, Outcome::routed);
    return true;
}

OnBytes Provider::bytesCallback(const Source& source) {
    // Only the key is captured; count() ignores keys already evicted from the statistics.
    return [weak = weak_from_this(), key = source.key](std::int64_t up, std::int64_t down) {
        if (auto self = weak.lock()) {
            self->stats_.count(key, up, down);
        }
    };
}

OnEnd Provider::endCallback(const Source& source) {
    // The whole source is copied in, because finished() records an outcome for it.
    return [weak = weak_from_this(), source](Relay& relay, std::optional<Error> error) {
        if (auto self = weak.lock()) {
            self->finished(relay, source, error);
        }
    };
}

void Provider::finished(Relay& relay, const Source& app, const std::optional<Error>& error) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    // Erased before any check, so every ended relay leaves the open count whatever its error.
    relays_.erase(&relay);
    // Only proxy failures are the user's business; errors of the flow or the platform are not.
    const Socks5::Failure* failure = error ? error->socks5Failure() : nullptr;
    if (!failure) {
        return;
    }
    // record turns one routed count into a failed one; the error text also becomes lastError.
    stats_.record(app, Outcome::failed);
    const std::string text = failure->errorDescription();
    stats_.setLastError(text);
    log_.log(platform::LogLevel::error, platform::relayFailureMessage(app.key, text));
}

// ---------------------------------------------------------------- UDP admission

bool Provider::handleNewUDPFlow(const std::shared_ptr<platform::UdpFlow>& flow,
                                const platform::Endpoint& initialRemoteFlowEndpoint) {
    // The same blocking hop as for TCP; the endpoint is the flow's first remote destination.
    return platform::syncResult(queue_, [&] { return decideUDP(flow, initialRemoteFlowEndpoint); });
}

bool Provider::decideUDP(const std::shared_ptr<platform::UdpFlow>& flow, const platform::Endpoint& endpoint) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    const Source source = attribution_.source(flow->metaData(), config_);
    if (!config_.isComplete() || !source.routed) {
        stats_.record(source, Outcome::direct);
        return false;
    }
    // A destination that cannot be formed is no reason to decline: the relay judges each datagram.
    if (auto destination = Socks5::Target::make(endpoint, std::nullopt);
        destination && destination->isLocal()) {
        stats_.record(source, Outcome::direct);
        return false;
    }

    // Worked cases: proxyOrDirect relays only after a successful probe, so an unknown or false
    // result declines; proxyOnly blocks only after a failed probe, so while the probe is pending
    // the flow is relayed; direct always declines.
    enum class Policy { decline, relay, block };
    Policy policy = Policy::decline;
    switch (config_.udpMode) {
        case UDPMode::proxyOrDirect:
            policy = udpSupported_ == true ? Policy::relay : Policy::decline;
            break;
        case UDPMode::proxyOnly:
            policy = udpSupported_ == false ? Policy::block : Policy::relay;
            break;
        case UDPMode::direct:
            policy = Policy::decline;
            break;
    }

    switch (policy) {
        case Policy::decline:
            stats_.record(source, Outcome::direct);
            return false;
        case Policy::block:
            // Blocking claims the flow by returning true but closes both sides at once, so no
            // datagram passes.
            flow->closeReadWithError(std::nullopt);
            flow->closeWriteWithError(std::nullopt);
            stats_.record(source, Outcome::blocked);
            return true;
        case Policy::relay:
            break;
    }
    // Unlike TCPRelay, the UDP relay is given no single destination.
    auto relay = std::make_shared<UDPRelay>(flow, RelayEnvironment{queue_, network_, clock_},
                                            bytesCallback(source), endCallback(source));
    relays_[relay.get()] = relay;
    relay->start(config_);
    stats_.record(source, Outcome::routed);
    return true;
}

// ---------------------------------------------------------------- UDP capability probe

void Provider::probeUDP() {
    FERROW_ASSERT_ON_QUEUE(queue_);
    // Without a complete configuration there is no proxy to ask, and udpSupported_ stays as it is.
    if (!config_.isComplete()) {
        return;
    }
    const auto request =
        proxyRequest(config_, Socks5::Command::udpAssociate, unspecifiedClient(), probeTimeoutSeconds);
    Socks5::open(request, network_, queue_,
                 [weak = weak_from_this(), snapshot = config_](Socks5::OpenResult result) {
                     auto self = weak.lock();
                     if (!self) {
                         // Nobody is left to use the answer; the association must not stay open.
                         if (auto* tunnel = std::get_if<Socks5::Tunnel>(&result)) {
                             tunnel->connection->cancel();
                         }
                         return;
                     }
                     self->probeFinished(snapshot, std::move(result));
                 });
}

void Provider::probeFinished(const FerrowConfig& snapshot, Socks5::OpenResult result) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    auto* tunnel = std::get_if<Socks5::Tunnel>(&result);
    // The association only answers the question; it is never used.
    if (tunnel) {
        tunnel->connection->cancel();
    }
    // Compared after the cancel, so even a stale association is closed.
    if (!(config_ == snapshot)) {
        return;  // a newer configuration owns udpSupported now
    }
    if (tunnel) {
        udpSupported_ = true;
    } else {
        // Any failure, refused or not, marks UDP as unsupported.
        udpSupported_ = false;
        const auto& failure = std::get<Socks5::Failure>(result);
        // A refusal is a clear answer, not an error worth showing.
        if (!failure.is<Socks5::Failure::Refused>()) {
            stats_.setLastError(failure.errorDescription());
        }
    }
    // udpSupported_ was set on both branches above, so dereferencing it here is valid.
    log_.log(platform::LogLevel::info, platform::udpSupportMessage(*udpSupported_));
}

// ---------------------------------------------------------------- host-app messages

void Provider::handleAppMessage(const Bytes& data, MessageCompletion completionHandler) {
    // Decoded on the calling thread; bytes that do not decode are answered like a report request.
    std::optional<AppMessage> message;
    // A message that fails to decode leaves message empty, which only skips the update.
    if (auto decoded =
            decodeAppMessage(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
        message = std::move(decoded).value();
    }
    queue_.async([weak = weak_from_this(), message = std::move(message),
                  completionHandler = std::move(completionHandler)] {
        auto self = weak.lock();
        if (!self) {
            // With the provider gone, the handler still gets an answer, an empty one.
            if (completionHandler) {
                completionHandler(std::nullopt);
            }
            return;
        }
        // An update equal to the current configuration changes nothing, so no attribution reset or
        // probe follows.
        if (message && message->kind == AppMessage::Kind::update && message->config &&
            !(*message->config == self->config_)) {
            self->applyUpdate(*message->config);
        }
        if (!completionHandler) {
            return;
        }
        // The reply is the report encoded as JSON; if encoding fails, the handler gets nothing.
        auto encoded = encodeJSON(self->report());
        if (!encoded) {
            completionHandler(std::nullopt);
            return;
        }
        completionHandler(Bytes(encoded->begin(), encoded->end()));
    });
}

void Provider::applyUpdate(const FerrowConfig& next) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    // Computed before config_ is overwritten; after that, the comparison would always see the same
    // proxy.
    const bool proxyChanged = !sameProxy(next, config_);
    if (!(next.apps == config_.apps) || next.includeChildren != config_.includeChildren) {
        // Cached owners are dropped when apps or includeChildren change, so later flows are
        // attributed afresh.
        attribution_.clearOwners();
    }
    config_ = next;
    // Open relays keep the configuration they were started with.
    if (proxyChanged) {
        // Back to unknown until the new probe answers; meanwhile proxyOrDirect declines UDP and
        // proxyOnly relays it. The old proxy's error text is dropped, but its time stays.
        udpSupported_.reset();
        stats_.clearLastError();
        probeUDP();
    }
}

ProviderReport Provider::report() const {
    FERROW_ASSERT_ON_QUEUE(queue_);
    ProviderReport report;
    report.stats = stats_.ordered();
    report.udpSupported = udpSupported_;
    report.lastError = stats_.lastError();
    report.lastErrorAt = stats_.lastErrorAt();
    // Counts relays still in the registry, including stopped ones that haven't ended yet.
    report.openConnections = static_cast<std::int64_t>(relays_.size());
    report.lineage = lineageProbe_;
    return report;
}

}  // namespace ferrow
