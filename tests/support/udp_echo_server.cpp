/*
 * An echo server for one UDP socket, bound with SO_REUSEADDR on an ephemeral port. It replies from
 * a single thread that waits on both the socket and stop_. The thread is started in the
 * constructor body, after every field is built. stop() raises stop_ and joins the thread, and the
 * destructor calls it, so the thread never outlives the fields it uses.
 */
#include "support/udp_echo_server.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace ferrow::test {

UdpEchoServer::UdpEchoServer(const std::string& address)
    : socket_(bindUdpOn(address, 0, /*shareAddress=*/true)), port_(localPort(socket_.get())) {
    thread_ = std::thread([this] {
        std::uint8_t buffer[65536];
        while (waitFor(socket_.get(), POLLIN, &stop_) == WaitResult::ready) {  // ends with stop()
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(socket_.get(), buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                // A failed receive is skipped, and the loop waits again.
                continue;
            }
            echoed_.fetch_add(1);  // before the reply, so that a sender who got it sees the count
            ::sendto(socket_.get(), buffer, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    });
}

// The thread must be joined here; destroying a joinable std::thread would end the process.
UdpEchoServer::~UdpEchoServer() { stop(); }

void UdpEchoServer::stop() {
    // Once joined, the thread is no longer joinable, so a second stop() or the destructor after
    // stop() does nothing.
    if (thread_.joinable()) {
        stop_.raise();
        thread_.join();
    }
}

}  // namespace ferrow::test
