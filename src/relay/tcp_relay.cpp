/*
 * Relays one TCP flow through a SOCKS5 CONNECT tunnel. start negotiates with the proxy,
 * tunnelOpened keeps the connection and opens the flow, and flowOpened starts two independent
 * pumps. appToProxy and appDataRead read from the flow and send on the connection, and each
 * finished send arms the next read; proxyToApp and proxyDataReceived do the reverse. Each pump
 * sets its done flag at end of stream, and the relay ends once both flags are set or on an error
 * or stop. end runs only once because of ended_, so every late completion checks ended_ first and
 * returns.
 */
#include "relay/tcp_relay.hpp"

#include <utility>

namespace ferrow {

using platform::ConnectionState;
using platform::PlatformError;
using platform::SendContext;

TCPRelay::TCPRelay(std::shared_ptr<platform::TcpFlow> flow, Socks5::Target target,
                   RelayEnvironment environment, OnBytes onBytes, OnEnd onEnd)
    : flow_(std::move(flow)),
      target_(std::move(target)),
      queue_(environment.queue),
      network_(environment.network),
      onEnd_(std::move(onEnd)),
      onBytes_(std::move(onBytes)) {}

// Must run on the queue. The completion holds the relay strongly, so the relay stays alive until
// negotiation reports.
void TCPRelay::start(const FerrowConfig& config) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    Socks5::open(
        proxyRequest(config, Socks5::Command::connect, target_, negotiationTimeoutSeconds), network_, queue_,
        [self = shared_from_this()](Socks5::OpenResult result) { self->tunnelOpened(std::move(result)); });
}

// Hops to the queue so that end runs there. Ending with no error reports a stop to onEnd_ rather
// than a failure.
void TCPRelay::stop() {
    queue_.async([self = shared_from_this()] { self->end(std::nullopt); });
}

void TCPRelay::tunnelOpened(Socks5::OpenResult result) {
    // A failed negotiation ends the relay with the SOCKS5 failure, and closeFlow hands that
    // failure's sentence to the flow.
    if (auto* failure = std::get_if<Socks5::Failure>(&result)) {
        end(Error(std::move(*failure)));
        return;
    }
    auto tunnel = std::get<Socks5::Tunnel>(std::move(result));
    if (ended_) {
        // Stopped while negotiating: nobody will use this tunnel, so it must not stay open.
        tunnel.connection->cancel();
        return;
    }
    conn_ = std::move(tunnel.connection);
    std::weak_ptr<TCPRelay> weak = weak_from_this();
    // The handler holds the relay weakly and reacts only to failed or cancelled, always posting
    // end to the queue instead of calling it. end clears this handler before it cancels, so its
    // own cancel does not post a second end.
    conn_->setStateHandler([weak, &queue = queue_](const ConnectionState& state) {
        if (state.kind != ConnectionState::Kind::failed && state.kind != ConnectionState::Kind::cancelled) {
            return;
        }
        queue.async([weak] {
            if (auto self = weak.lock()) {
                self->end(std::nullopt);
            }
        });
    });
    // The flow is opened only after the tunnel is held. Its completion may arrive on a host
    // thread, so it goes through onQueue.
    flow_->open([self = shared_from_this()](std::optional<PlatformError> error) {
        onQueue(self->queue_, [self, error = std::move(error)] { self->flowOpened(error); });
    });
}

void TCPRelay::flowOpened(const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    if (error) {
        end(Error(*error));
        return;
    }
    // From here both directions run at once, and each keeps at most one operation outstanding.
    appToProxy();
    proxyToApp();
}

void TCPRelay::appToProxy() {
    flow_->readData(
        [self = shared_from_this()](std::optional<Bytes> data, std::optional<PlatformError> error) {
            onQueue(self->queue_, [self, data = std::move(data), error = std::move(error)]() mutable {
                self->appDataRead(std::move(data), error);
            });
        });
}

void TCPRelay::appDataRead(std::optional<Bytes> data, const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    if (error) {
        // A read error on the flow ends the relay with no error, the same way a stop does.
        end(std::nullopt);
        return;
    }
    if (!data || data->empty()) {
        // The application closed its sending side: pass end of stream on to the proxy.
        conn_->send({}, SendContext::finalMessage, true, nullptr);
        // This is a half-close: proxyToApp keeps running until the proxy's side finishes as well.
        upDone_ = true;
        if (downDone_) {
            end(std::nullopt);
        }
        return;
    }
    const auto count = static_cast<std::int64_t>(data->size());
    // The next read is issued only after this send completes, and bytes are counted only once the
    // connection has accepted them. ended_ is checked again after onBytes_ because the callback
    // runs before the pump is re-armed.
    conn_->send(std::move(*data), SendContext::defaultMessage, true,
                [self = shared_from_this(), count](std::optional<PlatformError> sendError) {
                    if (self->ended_) {
                        return;
                    }
                    if (sendError) {
                        self->end(std::nullopt);
                        return;
                    }
                    self->onBytes_(count, 0);
                    if (!self->ended_) {
                        self->appToProxy();
                    }
                });
}

void TCPRelay::proxyToApp() {
    // Asks for between 1 and maximumChunk (131072) bytes. This completion is not wrapped in
    // onQueue because the network's connections report on the queue.
    conn_->receive(1, maximumChunk,
                   [self = shared_from_this()](std::optional<Bytes> data, bool isComplete,
                                               std::optional<PlatformError> error) {
                       self->proxyDataReceived(std::move(data), isComplete, error);
                   });
}

void TCPRelay::proxyDataReceived(std::optional<Bytes> data, bool isComplete,
                                 const std::optional<PlatformError>& error) {
    if (ended_) {
        return;
    }
    if (!data || data->empty()) {
        // An empty receive that is neither complete nor failed is simply re-armed. With isComplete
        // or an error, it becomes end of stream toward the application rather than an ended relay.
        if (isComplete || error) {
            closeWrite();
        } else {
            proxyToApp();
        }
        return;
    }
    const auto count = static_cast<std::int64_t>(data->size());
    // Data that arrives together with completion or an error is written first; the write side is
    // closed only after that write succeeds.
    const bool finished = isComplete || error.has_value();
    flow_->write(std::move(*data),
                 [self = shared_from_this(), count, finished](std::optional<PlatformError> writeError) {
                     onQueue(self->queue_, [self, count, finished, writeError = std::move(writeError)] {
                         if (self->ended_) {
                             return;
                         }
                         if (writeError) {
                             self->end(std::nullopt);
                             return;
                         }
                         self->onBytes_(0, count);
                         if (self->ended_) {
                             return;
                         }
                         if (finished) {
                             self->closeWrite();
                         } else {
                             self->proxyToApp();
                         }
                     });
                 });
}

void TCPRelay::closeWrite() {
    // The application sees end of stream; its own sending side stays open.
    flow_->closeWriteWithError(std::nullopt);
    // Example: if the application had already half-closed, upDone_ is true, so this call ends the
    // relay.
    downDone_ = true;
    if (upDone_) {
        end(std::nullopt);
    }
}

// Only the first call closes the flow, detaches and cancels the tunnel, and calls onEnd_. The
// state handler is cleared before the cancel so that no extra end is queued.
void TCPRelay::end(std::optional<Error> error) {
    FERROW_ASSERT_ON_QUEUE(queue_);
    if (ended_) {
        return;
    }
    ended_ = true;
    closeFlow(*flow_, error);
    if (conn_) {
        conn_->setStateHandler(nullptr);
        conn_->cancel();
    }
    onEnd_(*this, std::move(error));
}

}  // namespace ferrow
