#include "socks5/open.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "socks5/handshake.hpp"

namespace ferrow::Socks5 {

namespace {

// One call of `open`: the once-only flag shared by the state handler, the handshake and the
// time-out, plus what finishing needs. The time-out task and pending I/O hold it strongly, the
// connection's state handler weakly; finishing drops the connection and the completion, so after
// the call has ended nothing here keeps the connection alive. Touched only on the call's queue.
struct OpenCall {
    OpenCall(platform::Queue& q, std::shared_ptr<platform::Connection> c, OpenRequest r, OpenCompletion done)
        : queue(q), conn(std::move(c)), request(std::move(r)), completion(std::move(done)) {}

    void finish(Handshake::Result result) {
        if (finished) {
            return;
        }
        finished = true;
        auto connection = std::move(conn);
        auto done = std::move(completion);
        connection->setStateHandler({});
        if (auto* failure = std::get_if<Failure>(&result)) {
            connection->cancel();
            done(std::move(*failure));
        } else {
            done(Tunnel{std::move(connection), std::move(std::get<Target>(result))});
        }
    }

    platform::Queue& queue;
    std::shared_ptr<platform::Connection> conn;
    OpenRequest request;
    OpenCompletion completion;
    bool finished = false;
};

std::int64_t clampPort(std::int64_t port) {
    if (port < 1) {
        return 0;
    }
    return std::min<std::int64_t>(port, 65535);
}

// Non-negative and finite; a century is far beyond any limit anyone configures.
double sanitizedSeconds(double seconds) {
    constexpr double ceiling = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) {
        return 0;
    }
    return std::min(seconds, ceiling);
}

}  // namespace

std::optional<Command> commandFromRaw(std::uint8_t raw) {
    switch (raw) {
        case static_cast<std::uint8_t>(Command::connect):
            return Command::connect;
        case static_cast<std::uint8_t>(Command::udpAssociate):
            return Command::udpAssociate;
        default:
            return std::nullopt;
    }
}

void open(const OpenRequest& request, platform::Network& network, platform::Queue& queue,
          OpenCompletion completion) {
    const auto port = platform::Port::make(clampPort(request.port));
    if (!port) {
        // Before any connection exists, so the caller hears it at once.
        completion(Failure::unreachable("bad port"));
        return;
    }
    const double seconds = sanitizedSeconds(request.timeoutSeconds);
    platform::TcpOptions options;
    options.noDelay = true;
    options.connectionTimeoutSeconds = static_cast<int>(std::floor(seconds));

    auto connection = network.makeTcpConnection(request.host, *port, options);
    auto call = std::make_shared<OpenCall>(queue, connection, request, std::move(completion));

    connection->setStateHandler([weak =
                                     std::weak_ptr<OpenCall>(call)](const platform::ConnectionState& state) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        FERROW_ASSERT_ON_QUEUE(self->queue);
        if (self->finished) {
            return;
        }
        using Kind = platform::ConnectionState::Kind;
        switch (state.kind) {
            case Kind::ready: {
                const auto& r = self->request;
                Handshake handshake(self->conn, r.username, r.password, r.command, r.target, self->queue);
                handshake.run([self](Handshake::Result result) { self->finish(std::move(result)); });
                break;
            }
            case Kind::waiting:
            case Kind::failed:
                // Not left to the platform's own retries: a waiting connection fails at once.
                self->finish(Failure::unreachable(state.error ? state.error->description : std::string()));
                break;
            case Kind::cancelled:
                self->finish(Failure::closed());
                break;
            case Kind::setup:
            case Kind::preparing:
                break;
        }
    });

    // Never withdrawn: firing after the call has finished finds the flag set.
    const auto delay =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    queue.asyncAfter(delay, [call] {
        FERROW_ASSERT_ON_QUEUE(call->queue);
        call->finish(Failure::timedOut());
    });
    connection->start();
}

}  // namespace ferrow::Socks5
