#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "model/config.hpp"
#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"
#include "platform/real/system_clock.hpp"
#include "relay/relay.hpp"
#include "relay/relay_environment.hpp"
#include "socks5/target.hpp"
#include "support/socket_util.hpp"

namespace ferrow::bench {

// Where the intercepted flows' sockets run: on the relay queue's own io_context (one thread for
// everything), or on an io_context with a thread of its own, as a host's event loop would be.
enum class FlowThread { queue, own };

const char* toString(FlowThread flowThread);

// The relay process's platform as the process entry would build it: the provider's queue, the
// real network bound to it, the wall clock, and the event loop the flows run on. Owned by one
// benchmark section; built and destroyed on the main thread, after every relay has ended.
class RelayPlatform {
public:
    explicit RelayPlatform(FlowThread flowThread);
    ~RelayPlatform();
    RelayPlatform(const RelayPlatform&) = delete;
    RelayPlatform& operator=(const RelayPlatform&) = delete;

    RelayEnvironment environment() { return RelayEnvironment{queue, network, clock}; }
    asio::io_context& flowContext();
    // Waits until the queue and the flows' loop have run everything submitted so far (bounded).
    void drain();
    // CPU time the relay process's own threads (the queue's, and the flows' when separate) have
    // used so far, in seconds.
    double cpuSeconds();

    platform::AsioQueue queue{"io.ferrow.bench"};
    platform::AsioNetwork network{queue};
    platform::SystemClock clock;

private:
    FlowThread flowThread_;
    asio::io_context flowContext_{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> flowWork_;
    std::thread flowThreadRunner_;
};

// Plays the host for TCP: a loopback listener whose every accepted connection becomes a
// SocketTcpFlow handed to a new TCPRelay towards one fixed target, started with `config`. The
// registry of live relays is touched only on the queue, as the provider's is; the counters may be
// read from any thread. Owned by one benchmark section; its accept thread is joined by stop().
class TcpRelayHost {
public:
    TcpRelayHost(RelayPlatform& platform, FerrowConfig config, Socks5::Target target);
    ~TcpRelayHost();
    TcpRelayHost(const TcpRelayHost&) = delete;
    TcpRelayHost& operator=(const TcpRelayHost&) = delete;

    // Where the application connects.
    std::uint16_t port() const { return port_; }
    std::uint64_t started() const { return started_.load(); }
    std::uint64_t ended() const;
    std::uint64_t failed() const { return failed_.load(); }
    // Chunks and bytes the relays reported through onBytes, application towards proxy.
    std::uint64_t upChunks() const { return upChunks_.load(); }
    std::uint64_t upBytes() const { return upBytes_.load(); }
    std::string firstError() const;
    // Waits (bounded) until `count` relays have ended; true when they have.
    bool waitForEnded(std::uint64_t count, std::chrono::milliseconds limit) const;
    // Stops accepting, stops every live relay and waits (bounded) for them to end. Idempotent.
    void stop();

private:
    void acceptLoop();
    void adopt(int fd);
    void relayEnded(Relay& relay, const std::optional<Error>& error);

    RelayPlatform& platform_;
    const FerrowConfig config_;
    const Socks5::Target target_;
    test::StopSignal stopAccepting_;
    test::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::unordered_map<Relay*, std::shared_ptr<Relay>> relays_;  // on the queue only
    std::atomic<std::uint64_t> started_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> upChunks_{0};
    std::atomic<std::uint64_t> upBytes_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t ended_ = 0;
    std::string firstError_;
    std::thread acceptThread_;
    bool stopped_ = false;
};

// One UDPRelay for one application socket: the flow's app-facing socket is bound on 127.0.0.1,
// and every datagram the application sends to it is relayed to `destination`. Owned by one
// benchmark section; stop() ends the relay and waits (bounded) for its end.
class UdpRelayHost {
public:
    UdpRelayHost(RelayPlatform& platform, const FerrowConfig& config, std::uint16_t destinationPort);
    ~UdpRelayHost();
    UdpRelayHost(const UdpRelayHost&) = delete;
    UdpRelayHost& operator=(const UdpRelayHost&) = delete;

    // The address the application sends to.
    std::uint16_t port() const { return port_; }
    bool ended() const;
    std::string error() const;
    void stop();

private:
    RelayPlatform& platform_;
    std::uint16_t port_ = 0;
    std::shared_ptr<Relay> relay_;  // on the queue only, once started
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ended_ = false;
    std::string error_;
};

// A TCP echo server in a child process, so that its per-connection threads stay out of the
// relay process's memory figures. Must be constructed before this process starts any thread.
// The child dies with its parent; the destructor ends it and reaps it.
class ForkedEchoServer {
public:
    ForkedEchoServer();
    ~ForkedEchoServer();
    ForkedEchoServer(const ForkedEchoServer&) = delete;
    ForkedEchoServer& operator=(const ForkedEchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();

private:
    pid_t pid_ = -1;
    test::UniqueFd keepAlive_;  // the child runs until this closes
    std::uint16_t port_ = 0;
};

// The resident set size of this process, in KiB (VmRSS of /proc/self/status); 0 if unreadable.
std::uint64_t residentKiB();
// CPU time, in seconds, used so far by the danted processes that descend from this process
// (live ones, plus the reaped children counted in their parent).
double danteCpuSeconds();
// Raises the soft and hard limits on open files to at least `wanted`; gives the soft limit now in
// force.
std::uint64_t raiseOpenFileLimit(std::uint64_t wanted);

platform::HostPortEndpoint loopbackEndpoint(std::uint16_t port);
Socks5::Target loopbackTarget(std::uint16_t port);
FerrowConfig proxyConfig(std::uint16_t proxyPort);

}  // namespace ferrow::bench
