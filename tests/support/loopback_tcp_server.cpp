/*
 * Runs a loopback TCP listener whose accept thread starts one worker thread per accepted
 * connection and hands it the connection and the shared stop signal. Workers sit in a
 * mutex-guarded list, each with a done flag, and finished ones are joined on the next accept.
 * stop() raises the signal and joins the accept thread first, so no worker can be added
 * afterwards. It then joins the remaining workers and closes the listener last.
 */
#include "support/loopback_tcp_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrow::test {

LoopbackTcpServer::LoopbackTcpServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), listener_(listenTcpOn(address)), port_(localPort(listener_.get())) {
    // Started in the body, after listener_ and port_ are set, because the loop reads listener_ and
    // handler_ from its own thread.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackTcpServer::~LoopbackTcpServer() { stop(); }

void LoopbackTcpServer::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    stop_.raise();
    acceptThread_.join();
    // The accept thread has already been joined at this point, so workers_ cannot grow while it is
    // swapped out and joined.
    std::list<Worker> workers;
    {
        std::lock_guard lock(workersMutex_);
        workers.swap(workers_);
    }
    for (Worker& worker : workers) {
        worker.thread.join();
    }
    listener_.reset();
}

void LoopbackTcpServer::acceptLoop() {
    while (waitFor(listener_.get(), POLLIN, &stop_) == WaitResult::ready) {  // ends with stop()
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            continue;  // the peer gave up before we accepted (ECONNABORTED) or EINTR
        }
        accepted_.fetch_add(1);
        // Joins handlers that have already returned, so a long test does not pile up finished
        // threads.
        reapFinished();
        // Shared between the worker, which sets it from its own thread, and reapFinished, which
        // reads it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(workersMutex_);
        workers_.push_back(Worker{std::thread([this, done, fd = std::move(connection)]() mutable {
                                      handler_(std::move(fd), stop_);
                                      done->store(true);
                                  }),
                                  done});
    }
}

void LoopbackTcpServer::reapFinished() {
    std::list<Worker> finished;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->done->load()) {
                // splice moves the node, and its thread, without copying; it++ advances before the
                // node leaves workers_.
                finished.splice(finished.end(), workers_, it++);
            } else {
                ++it;
            }
        }
    }
    // These threads have already set done, so each join returns promptly, and it happens after the
    // lock is released.
    for (Worker& worker : finished) {
        worker.thread.join();
    }
}

}  // namespace ferrow::test
