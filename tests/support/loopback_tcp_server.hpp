#pragma once

#include <string>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "support/socket_util.hpp"

namespace ferrow::test {

// A TCP listener on 127.0.0.1 and an ephemeral port that hands every accepted connection to
// `handler` on a thread of its own. The handler must return once `stop` is raised (wait on it with
// waitFor/recvExact/sendAll). Owned by one fixture; constructed and destroyed on the test's
// thread, which joins every thread in stop().
class LoopbackTcpServer {
public:
    using Handler = std::function<void(UniqueFd connection, const StopSignal& stop)>;

    explicit LoopbackTcpServer(Handler handler, const std::string& address = "127.0.0.1");
    ~LoopbackTcpServer();
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t accepted() const { return accepted_.load(); }
    // Stops accepting, wakes and joins every handler, closes the listener. Idempotent.
    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void acceptLoop();
    void reapFinished();

    Handler handler_;
    StopSignal stop_;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> accepted_{0};
    std::mutex workersMutex_;
    std::list<Worker> workers_;
    std::thread acceptThread_;
    bool stopped_ = false;
};

}  // namespace ferrow::test
