/*
 * Helpers for flow integration tests: a thread that runs an asio io_context, a bounded wait on
 * futures, an owning wrapper for POSIX descriptors, and functions that build, bind and describe
 * IPv4 or IPv6 socket addresses. Each wait is capped by patience, so a hung flow fails the test
 * instead of stalling it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace ferrow::test {

// Every wait in these tests is bounded by this; a healthy run never comes close.
inline constexpr std::chrono::seconds patience{10};

// The flows' event loop, run by its own thread as the host's would be; stopped and joined on
// destruction after every flow of the test is gone.
class IoThread {
public:
    // guard_ is declared before thread_, so the work guard exists before run starts and keeps run
    // from returning while the context has no work.
    IoThread() : guard_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
    ~IoThread() {
        guard_.reset();
        // Releasing the guard and stopping the context makes run return even with handlers still
        // queued; join then waits for the thread to end.
        context_.stop();
        thread_.join();
    }
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

template <typename T>
T await(std::future<T>& future) {
    // A time-out both records a gtest failure and throws, so the calling test stops here instead
    // of blocking on get.
    if (future.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "completion did not arrive in time";
        throw std::runtime_error("completion did not arrive in time");
    }
    return future.get();
}

// A plain POSIX socket that the test uses to play the application.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Swapping hands the old descriptor to other, and other's destructor closes it.
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Gives up ownership: the descriptor is returned and this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

inline bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
    // True only when poll reports the one descriptor ready within patience; a time-out or an error
    // gives false.
    return ::poll(&entry, 1, static_cast<int>(milliseconds)) == 1;
}

inline sockaddr_storage socketAddress(const std::string& address, std::uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    // The text must be an IPv4 or IPv6 literal; make_address throws on anything else, such as a
    // host name.
    const auto parsed = asio::ip::make_address(address);
    if (parsed.is_v4()) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        const auto bytes = parsed.to_v4().to_bytes();
        std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
        // length tells bind how much of the storage holds the address.
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const auto bytes = parsed.to_v6().to_bytes();
        std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
        length = sizeof(sockaddr_in6);
    }
    return storage;
}

// "address:port" of a socket address, IPv6 in brackets.
inline std::string addressText(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

inline Fd boundSocket(int type, const std::string& address, std::uint16_t port = 0) {
    socklen_t length = 0;
    const auto storage = socketAddress(address, port, length);
    Fd fd(::socket(storage.ss_family, type, 0));
    // The Fd owns the socket before bind runs, so the socket is closed when the throw unwinds.
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        throw std::runtime_error("cannot bind " + address + ": " + std::strerror(errno));
    }
    return fd;
}

inline std::uint16_t localPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    // Port 0 in boundSocket lets the system choose a port; this reads back the port actually
    // bound.
    return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

inline std::string localText(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    return addressText(storage);
}

}  // namespace ferrow::test
