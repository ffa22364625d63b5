#pragma once

#include <string>
#include <atomic>
#include <cstdint>
#include <thread>

#include "support/socket_util.hpp"

namespace ferrow::test {

// A UDP peer on 127.0.0.1 that sends every datagram back to its sender unchanged. Owned by a test;
// runs on one thread of its own, which the destructor stops and joins.
class UdpEchoServer {
public:
    // Binds with SO_REUSEADDR, so that a transparent proxy can answer an application as this peer.
    explicit UdpEchoServer(const std::string& address = "127.0.0.1");
    ~UdpEchoServer();
    UdpEchoServer(const UdpEchoServer&) = delete;
    UdpEchoServer& operator=(const UdpEchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t datagramsEchoed() const { return echoed_.load(); }
    void stop();

private:
    StopSignal stop_;
    UniqueFd socket_;
    std::uint16_t port_;
    std::atomic<std::uint64_t> echoed_{0};
    std::thread thread_;
};

}  // namespace ferrow::test
