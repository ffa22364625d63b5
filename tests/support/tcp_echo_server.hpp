#pragma once

#include <string>
#include <cstdint>

#include "support/loopback_tcp_server.hpp"

namespace ferrow::test {

// A TCP peer on 127.0.0.1 that sends back every byte it receives, and ends its side of a connection
// when the client ends its own. Owned by a test; each connection is served on its own thread;
// the destructor stops and joins everything.
class TcpEchoServer {
public:
    explicit TcpEchoServer(const std::string& address = "127.0.0.1");
    std::uint16_t port() const { return server_.port(); }
    std::uint64_t connectionsAccepted() const { return server_.accepted(); }
    void stop() { server_.stop(); }

private:
    LoopbackTcpServer server_;
};

}  // namespace ferrow::test
