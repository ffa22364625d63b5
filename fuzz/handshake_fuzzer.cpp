// The whole negotiation with the input as the proxy's byte stream, over a fake connection on
// virtual time. The first byte picks whether a login is offered and where the stream is split;
// the rest is what the proxy sends. Whatever it sends, open completes exactly once, within the
// time limit, with a cancelled connection on failure and a live one on success.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "platform/fake/fake_connection.hpp"
#include "platform/fake/fake_queue.hpp"
#include "socks5/open.hpp"

using namespace ferrow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t control = data[0];
    const Bytes stream(data + 1, data + size);

    platform::FakeQueue queue;
    platform::FakeNetwork network(queue);
    int completions = 0;
    std::optional<Socks5::OpenResult> result;

    Socks5::OpenRequest request;
    request.host = "proxy.example";
    request.port = 1080;
    request.username = (control & 1) != 0 ? "user" : "";
    request.password = "secret";
    request.command = (control & 2) != 0 ? Socks5::Command::udpAssociate : Socks5::Command::connect;
    request.target = Socks5::Target::domain("service.example", 443);
    queue.async([&] {
        Socks5::open(request, network, queue, [&](Socks5::OpenResult r) {
            ++completions;
            result = std::move(r);
        });
    });
    if (!queue.runUntilIdle()) {
        std::abort();
    }
    auto conn = network.last();
    conn->reportState(platform::ConnectionState::ready());
    if (!queue.runUntilIdle()) {
        std::abort();
    }
    const std::size_t split = stream.empty() ? 0 : (control >> 2) % (stream.size() + 1);
    conn->deliver(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
    queue.runUntilIdle();
    conn->deliver(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()));
    queue.runUntilIdle();
    if ((control & 0x80) != 0) {
        conn->deliverEndOfStream();
    }
    if (!queue.advance(std::chrono::seconds(16))) {
        std::abort();
    }
    if (completions != 1 || !result) {
        std::abort();
    }
    const bool failed = std::holds_alternative<Socks5::Failure>(*result);
    if (failed != conn->cancelled() || conn->hasStateHandler()) {
        std::abort();
    }
    return 0;
}
