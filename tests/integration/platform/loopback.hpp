#pragma once

// Small POSIX peers on 127.0.0.1 and a waiting mailbox, for tests of the real platform.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/bytes.hpp"

namespace ferrow::test {

// Every wait in these tests is bounded by this; it only matters when something is broken.
inline constexpr std::chrono::seconds patience{10};

// Values handed from the queue's thread to the test thread.
template <typename T>
class Mailbox {
public:
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }

    std::optional<T> pop(std::chrono::milliseconds bound = patience) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return !items_.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Socket() { reset(); }

    int fd() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline std::uint16_t localPort(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A socket of `type` bound to 127.0.0.1 on a port the system chose.
inline Socket boundSocket(int type) {
    Socket socket(::socket(AF_INET, type, 0));
    const sockaddr_in address = loopback(0);
    ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return socket;
}

inline Socket listener(int backlog = 8) {
    Socket socket = boundSocket(SOCK_STREAM);
    ::listen(socket.fd(), backlog);
    return socket;
}

// A port on which nothing listens: bound once, then released.
inline std::uint16_t closedPort(int type) {
    Socket socket = boundSocket(type);
    return localPort(socket);
}

inline bool readable(const Socket& socket) {
    pollfd entry{socket.fd(), POLLIN, 0};
    const auto bound = static_cast<int>(std::chrono::milliseconds(patience).count());
    return ::poll(&entry, 1, bound) == 1;
}

inline Socket acceptOne(const Socket& listening) {
    if (!readable(listening)) {
        return Socket();
    }
    Socket peer(::accept(listening.fd(), nullptr, nullptr));
    int on = 1;
    ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return peer;
}

inline void writeAll(const Socket& socket, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::send(socket.fd(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        done += static_cast<std::size_t>(count);
    }
}

// Reads until `count` bytes or the end of the stream; every wait is bounded.
inline std::string readUpTo(const Socket& socket, std::size_t count) {
    std::string text;
    while (text.size() < count && readable(socket)) {
        char buffer[4096];
        const ssize_t got = ::recv(socket.fd(), buffer, std::min(sizeof buffer, count - text.size()), 0);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// True when the peer's next read sees the end of the stream.
inline bool atEndOfStream(const Socket& socket) {
    char byte = 0;
    return readable(socket) && ::recv(socket.fd(), &byte, 1, 0) == 0;
}

inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

}  // namespace ferrow::test
