/*
 * Relays one UDP flow through a SOCKS5 UDP association. start asks the proxy to associate.
 * associated keeps the TCP control connection, watches it, and opens a UDP connection to the relay
 * endpoint; once that connection is ready, the flow opens, two pumps start, and a periodic idle
 * check begins. Outgoing datagrams are wrapped with their destination, and those destinations are
 * kept in sentTo_, which replyEndpoint reads to address replies. Traffic in either direction
 * refreshes lastActivity_, which the idle check reads. end runs once, guarded by ended_, and tears
 * down both connections.
 */
#include "relay/udp_relay.hpp"

#include <algorithm>
#include <utility>

#include "socks5/datagram.hpp"

namespace ferrow {

using platform::ConnectionState;
using platform::PlatformError;

UDPRelay::UDPRelay(std::shared_ptr<platform::UdpFlow> flow, RelayEnvironment environment, OnBytes onBytes,
                   OnEnd onEnd)
    : flow_(std::move(flow)),
      queue_(environment.queue),
      network_(environment.network),
      clock_(environment.clock),
      onEnd_(std::move(onEnd)),
      onBytes_(std::move(onBytes)),
      lastActivity_(environment.clock.now()) {}

void UDPRelay::start(const FerrowConfig& config) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    Socks5::open(
        proxyRequest(config, Socks5::Command::udpAssociate, unspecifiedClient(), negotiationTimeoutSeconds),
        network_, queue_, [self = shared_from_this(), proxyHost = config.host](Socks5::OpenResult result) {
            self->associated(std::move(result), proxyHost);
        });
}

void UDPRelay::stop() {
    queue_.async([self = shared_from_this()] { self->end(std::nullopt); });
}

void UDPRelay::associated(Socks5::OpenResult result, const std::string& proxyHost) {
    if (auto* failure = std::get_if<Socks5::Failure>(&result)) {
        end(Error(std::move(*failure)));
        return;
    }
    auto tunnel = std::get<Socks5::Tunnel>(std::move(result));
    // The stop happened while negotiation was pending, so only the new tunnel needs cancelling;
    // end has already run.
    if (ended_) {
        // Stopped while associating: the association has no user, so it must not stay open.
        tunnel.connection->cancel();
        return;
    }
    control_ = std::move(tunnel.connection);
    // The control connection is watched before the relay connection is opened, so losing the
    // association at any later phase ends the relay.
    watchControl();
    openRelay(relayEndpoint(tunnel.bound, proxyHost));
}

void UDPRelay::watchControl() {
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    // endLater holds the relay weakly and always posts end to the queue; the state handler and the
    // one-byte receive share it.
    auto endLater = [weak, &queue = queue_] {
        queue.async([weak] {
            if (auto self = weak.lock()) {
                self->end(std::nullopt);
            }
        });
    };
    control_->setStateHandler([endLater](const ConnectionState& state) {
        if (state.kind == ConnectionState::Kind::failed || state.kind == ConnectionState::Kind::cancelled) {
            endLater();
        }
    });
    // The association lives only as long as its TCP connection (RFC 1928 section 7): any byte,
    // end of stream or error on it ends the relay.
    control_->receive(1, 1,
                      [endLater](std::optional<Bytes>, bool, std::optional<PlatformError>) { endLater(); });
}

platform::HostPortEndpoint UDPRelay::relayEndpoint(const Socks5::Target& bound,
                                                   const std::string& proxyHost) {
    const platform::Port port{bound.port()};
    const auto& value = bound.value();
    const bool unspecified =
        (std::holds_alternative<Socks5::Target::IPv4>(value) &&
         std::get<Socks5::Target::IPv4>(value).address == platform::IPv4Address::any()) ||
        (std::holds_alternative<Socks5::Target::IPv6>(value) &&
         std::get<Socks5::Target::IPv6>(value).address.rawValue() == platform::IPv6Address::any().rawValue());
    if (unspecified) {
        return {platform::hostFromText(proxyHost), port};
    }
    return bound.endpoint();
}

void UDPRelay::openRelay(const platform::HostPortEndpoint& endpoint) {
    // The handler holds the relay weakly and is not hopped, since the network's connections report
    // on the queue. start comes last so that no state change is missed.
    udp_ = network_.makeUdpConnection(endpoint);
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    udp_->setStateHandler([weak](const ConnectionState& state) {
        if (auto self = weak.lock()) {
            self->relayStateChanged(state);
        }
    });
    udp_->start();
}

void UDPRelay::relayStateChanged(const ConnectionState& state) {
    if (ended_) {
        return;
    }
    // Only ready opens the flow; other states are ignored. A failure that carries no error of its
    // own gets a fixed sentence.
    switch (state.kind) {
        case ConnectionState::Kind::failed:
            end(Error(state.error.value_or(PlatformError{"The relay connection failed."})));
            break;
        case ConnectionState::Kind::cancelled:
            end(std::nullopt);
            break;
        case ConnectionState::Kind::ready:
            flow_->open([self = shared_from_this()](std::optional<PlatformError> error) {
                onQueue(self->queue_, [self, error = std::move(error)] { self->flowOpened(error); });
            });
            break;
        default:
            break;
    }
}

void UDPRelay::flowOpened(const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    if (error) {
        end(Error(*error));
        return;
    }
    appToProxy();
    proxyToApp();
    // The idle check starts only once both pumps run, and its first look comes idleCheckInterval
    // (30 s) later.
    scheduleIdleCheck();
}

void UDPRelay::appToProxy() {
    flow_->readDatagrams([self = shared_from_this()](
                             std::optional<std::vector<platform::FlowDatagram>> datagrams,
                             std::optional<PlatformError> error) {
        onQueue(self->queue_, [self, datagrams = std::move(datagrams), error = std::move(error)]() mutable {
            self->appDatagramsRead(std::move(datagrams), error);
        });
    });
}

void UDPRelay::appDatagramsRead(std::optional<std::vector<platform::FlowDatagram>> datagrams,
                                const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    // Unlike the TCP relay, an error or an empty or missing batch ends the relay outright rather
    // than half-closing it.
    if (error || !datagrams || datagrams->empty()) {
        end(std::nullopt);
        return;
    }
    // Activity is stamped once per batch, even if every datagram in it is then dropped.
    lastActivity_ = clock_.now();
    for (auto& datagram : *datagrams) {
        // Only a host-and-port destination can be named to the proxy; a name stays a name.
        auto destination = Socks5::Target::make(datagram.endpoint, std::nullopt);
        // A datagram whose endpoint can't become a Target is dropped, and the relay goes on.
        if (!destination) {
            continue;
        }
        remember(*destination);
        const auto count = static_cast<std::int64_t>(datagram.payload.size());
        // Sends pass no completion, so the loop never waits for them. An empty payload is still
        // sent but not counted.
        udp_->send(Socks5::wrapDatagram(datagram.payload, *destination),
                   platform::SendContext::defaultMessage, true, nullptr);
        if (count > 0) {
            onBytes_(count, 0);
        }
        // onBytes_ can end the relay in the middle of a batch; the rest of the batch is then
        // dropped and no further read is armed.
        if (ended_) {
            return;
        }
    }
    appToProxy();
}

void UDPRelay::remember(const Socks5::Target& destination) {
    // sentTo_ holds distinct destinations in the order first sent, capped at sentToLimit (64): a
    // 65th new destination evicts the oldest. A repeated destination keeps its place.
    if (std::find(sentTo_.begin(), sentTo_.end(), destination) != sentTo_.end()) {
        return;
    }
    sentTo_.push_back(destination);
    if (sentTo_.size() > sentToLimit) {
        sentTo_.pop_front();
    }
}

void UDPRelay::proxyToApp() {
    udp_->receiveMessage(
        [self = shared_from_this()](std::optional<Bytes> data, bool, std::optional<PlatformError> error) {
            self->proxyDatagramReceived(std::move(data), error);
        });
}

void UDPRelay::proxyDatagramReceived(std::optional<Bytes> data, const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    if (error) {
        end(std::nullopt);
        return;
    }
    // A datagram that doesn't unwrap (short, fragmented or unparsable) is dropped, and receiving
    // continues. Writes to the flow ignore their result.
    if (data) {
        if (auto unwrapped = Socks5::unwrapDatagram(*data)) {
            auto& [source, payload] = *unwrapped;
            lastActivity_ = clock_.now();
            const auto count = static_cast<std::int64_t>(payload.size());
            if (count > 0) {
                onBytes_(0, count);
            }
            if (ended_) {
                return;
            }
            std::vector<platform::FlowDatagram> reply;
            reply.push_back({std::move(payload), replyEndpoint(source)});
            flow_->writeDatagrams(std::move(reply), [](std::optional<PlatformError>) {});
        }
    }
    proxyToApp();
}

platform::Endpoint UDPRelay::replyEndpoint(const Socks5::Target& source) const {
    if (std::find(sentTo_.begin(), sentTo_.end(), source) != sentTo_.end()) {
        return source.endpoint();
    }
    // A proxy may report the peer by address where the application used a name: a unique port
    // match tells us which destination the reply answers.
    const Socks5::Target* match = nullptr;
    for (const auto& destination : sentTo_) {
        if (destination.port() == source.port()) {
            if (match) {
                return source.endpoint();
            }
            match = &destination;
        }
    }
    return match ? match->endpoint() : source.endpoint();
}

void UDPRelay::scheduleIdleCheck() {
    std::weak_ptr<UDPRelay> weak = weak_from_this();
    // The timer holds the relay weakly, so a pending check doesn't keep it alive. Because checks
    // run every 30 s, the relay ends between 120 and 150 s after its last activity. Example: 100 s
    // idle re-arms the check; 125 s idle ends the relay.
    queue_.asyncAfter(idleCheckInterval, [weak] {
        auto self = weak.lock();
        if (!self || self->ended_) {
            return;
        }
        const std::chrono::duration<double> idle = self->clock_.now() - self->lastActivity_;
        if (idle > idleLimit) {
            self->end(std::nullopt);
        } else {
            self->scheduleIdleCheck();
        }
    });
}

void UDPRelay::end(std::optional<Error> error) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    if (ended_) {
        return;
    }
    ended_ = true;
    closeFlow(*flow_, error);
    // Both state handlers are cleared before either connection is cancelled, so neither cancel
    // posts another end. onEnd_ runs last.
    if (udp_) {
        udp_->setStateHandler(nullptr);
    }
    if (control_) {
        control_->setStateHandler(nullptr);
    }
    if (udp_) {
        udp_->cancel();
    }
    if (control_) {
        control_->cancel();
    }
    onEnd_(*this, std::move(error));
}

}  // namespace ferrow
