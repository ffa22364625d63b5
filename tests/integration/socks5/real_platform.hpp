/*
 * Lets a test call the asynchronous Socks5::open and connection calls as if they blocked. Each
 * helper posts its work to queue; the completion handler fulfils a promise shared with it, and the
 * test thread waits on the future for at most waitLimit. A timeout shows as nullopt from open and
 * receive, and as an error from send. network is declared after queue and built on it, so it
 * starts after the queue; the destructor shuts the queue down before either member is destroyed.
 */
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"
#include "socks5/open.hpp"

namespace ferrow::test {

// The real queue and network for one test, with blocking helpers that run each operation on the
// queue and wait for its completion from the test thread, each wait bounded.
class RealPlatform {
public:
    static constexpr std::chrono::seconds waitLimit{30};

    ~RealPlatform() { queue.shutdown(); }

    std::optional<Socks5::OpenResult> open(const Socks5::OpenRequest& request) {
        // Shared between handler and caller: after a timed-out wait the handler may still run
        // later and set a promise no one waits on.
        auto promise = std::make_shared<std::promise<Socks5::OpenResult>>();
        auto future = promise->get_future();
        // The request is copied into the task, since the caller's reference may be gone by the
        // time the queue runs it.
        queue.async([this, request, promise] {
            Socks5::open(request, network, queue,
                         [promise](Socks5::OpenResult result) { promise->set_value(std::move(result)); });
        });
        if (future.wait_for(waitLimit) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    std::optional<platform::PlatformError> send(const std::shared_ptr<platform::Connection>& conn,
                                                Bytes bytes) {
        auto promise = std::make_shared<std::promise<std::optional<platform::PlatformError>>>();
        auto future = promise->get_future();
        queue.async([conn, bytes = std::move(bytes), promise] {
            conn->send(
                bytes, platform::SendContext::defaultMessage, true,
                [promise](std::optional<platform::PlatformError> error) { promise->set_value(error); });
        });
        if (future.wait_for(waitLimit) != std::future_status::ready) {
            // A timed-out wait is reported as an error, so it never passes for a successful send.
            return platform::PlatformError{"send did not complete"};
        }
        return future.get();
    }

    // Exactly `count` bytes from a stream, or none.
    std::optional<Bytes> receive(const std::shared_ptr<platform::Connection>& conn, std::size_t count) {
        auto promise = std::make_shared<std::promise<std::optional<Bytes>>>();
        auto future = promise->get_future();
        queue.async([conn, count, promise] {
            // Minimum and maximum are both count, so the handler gets the full amount or an error.
            conn->receive(
                count, count,
                [promise](std::optional<Bytes> data, bool, std::optional<platform::PlatformError> error) {
                    // Any receive error is reported as nullopt, like a timeout.
                    promise->set_value(error ? std::nullopt : data);
                });
        });
        if (future.wait_for(waitLimit) != std::future_status::ready) {
            return std::nullopt;
        }
        return future.get();
    }

    void cancel(const std::shared_ptr<platform::Connection>& conn) {
        // Runs synchronously, so the connection is cancelled before the test goes on.
        queue.sync([conn] { conn->cancel(); });
    }

    platform::AsioQueue queue{"io.ferrow.test"};
    platform::AsioNetwork network{queue};
};

}  // namespace ferrow::test
