#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/connection.hpp"
#include "platform/queue.hpp"
#include "socks5/failure.hpp"
#include "socks5/target.hpp"

namespace ferrow::Socks5 {

enum class Command : std::uint8_t { connect = 0x01, udpAssociate = 0x03 };

// 1 and 3 only; BIND is not supported.
std::optional<Command> commandFromRaw(std::uint8_t raw);

struct Tunnel {
    std::shared_ptr<platform::Connection> connection;  // ready, without a state handler
    Target bound;                                       // BND.ADDR and BND.PORT of the reply
};

// Exactly one of the two.
using OpenResult = std::variant<Tunnel, Failure>;
using OpenCompletion = std::function<void(OpenResult)>;

struct OpenRequest {
    std::string host;
    std::int64_t port = 0;
    std::string username;
    std::string password;
    Command command = Command::connect;
    Target target = Target::ipv4(platform::IPv4Address::any(), 0);
    double timeoutSeconds = 15;
};

// Opens a TCP connection to the proxy through `network` (bound to `queue`) and negotiates the
// request under the time limit. The completion runs exactly once, on `queue`. On failure the
// connection, if any, has been cancelled; on success the caller owns it and must cancel it.
void open(const OpenRequest& request, platform::Network& network, platform::Queue& queue,
          OpenCompletion completion);

}  // namespace ferrow::Socks5
