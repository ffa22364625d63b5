/*
 * Provides a benchmark harness that plays the host process around the relays, with per-thread CPU,
 * resident memory and open-file figures. RelayPlatform owns the queue, the network and, in
 * FlowThread::own mode, a second io_context with its own thread for the flows' sockets.
 * TcpRelayHost accepts loopback connections on its own thread and turns each one into a
 * SocketTcpFlow plus TCPRelay, registered and started on the queue. UdpRelayHost does the same
 * once for a single bound UDP socket. The hosts' stop() and destructors call platform.drain(), so
 * hosts must be stopped or destroyed before their RelayPlatform. ForkedEchoServer runs an echo
 * server in a child process, tied to this one by two pipes.
 */
#include "bench/relay_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>
#include <fstream>
#include <future>
#include <stdexcept>
#include <utility>

#include <asio/post.hpp>

#include "platform/real/socket_tcp_flow.hpp"
#include "platform/real/socket_udp_flow.hpp"
#include "relay/tcp_relay.hpp"
#include "relay/udp_relay.hpp"
#include "support/tcp_echo_server.hpp"

namespace ferrow::bench {

namespace {

// Upper bound for each wait in drain, cpuSeconds and both hosts' stop(); a wait that runs out is
// not reported, and the code just carries on.
constexpr std::chrono::seconds stopLimit{20};

platform::IPv4Address loopbackAddress() { return platform::IPv4Address({127, 0, 0, 1}); }

}  // namespace

const char* toString(FlowThread flowThread) {
    return flowThread == FlowThread::queue ? "flows on the relay queue's thread" : "flows on their own thread";
}

platform::HostPortEndpoint loopbackEndpoint(std::uint16_t port) {
    return platform::HostPortEndpoint{loopbackAddress(), platform::Port{port}};
}

Socks5::Target loopbackTarget(std::uint16_t port) { return Socks5::Target::ipv4(loopbackAddress(), port); }

// Only host and port are set; every other field keeps FerrowConfig's defaults.
FerrowConfig proxyConfig(std::uint16_t proxyPort) {
    FerrowConfig config;
    config.host = "127.0.0.1";
    config.port = proxyPort;
    return config;
}

// --- RelayPlatform ---

RelayPlatform::RelayPlatform(FlowThread flowThread) : flowThread_(flowThread) {
    // The work guard stops run() from returning while no work is pending, so the thread lives
    // until the destructor resets the guard.
    if (flowThread_ == FlowThread::own) {
        flowWork_.emplace(asio::make_work_guard(flowContext_));
        flowThreadRunner_ = std::thread([this] { flowContext_.run(); });
    }
}

RelayPlatform::~RelayPlatform() {
    // Drains first so tasks still bouncing between the queue and the flows' loop run before that
    // loop is stopped; the queue is shut down last because the flow thread may still post to it.
    drain();
    if (flowThreadRunner_.joinable()) {
        flowWork_.reset();
        flowContext_.stop();
        flowThreadRunner_.join();
    }
    queue.shutdown();
}

asio::io_context& RelayPlatform::flowContext() {
    // In queue mode the flows share the queue's io_context, so a single thread runs everything.
    return flowThread_ == FlowThread::queue ? queue.context() : flowContext_;
}

void RelayPlatform::drain() {
    // Two rounds: a close posted by the queue lands on the flows' loop, whose completion may post
    // back to the queue.
    for (int round = 0; round < 2; ++round) {
        // The promise is held by shared_ptr so that a task running after a timed-out wait still
        // has a live promise to set.
        auto queueDone = std::make_shared<std::promise<void>>();
        auto queueFuture = queueDone->get_future();
        queue.async([queueDone] { queueDone->set_value(); });
        queueFuture.wait_for(stopLimit);
        if (flowThread_ == FlowThread::own) {
            auto flowsDone = std::make_shared<std::promise<void>>();
            auto flowsFuture = flowsDone->get_future();
            asio::post(flowContext_, [flowsDone] { flowsDone->set_value(); });
            flowsFuture.wait_for(stopLimit);
        }
    }
}

double RelayPlatform::cpuSeconds() {
    // CLOCK_THREAD_CPUTIME_ID measures only the calling thread, so the lambda must run on each
    // thread being counted. In queue mode that is the one queue thread.
    const auto threadCpu = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    double total = 0;
    queue.sync([&] { total += threadCpu(); });
    if (flowThread_ == FlowThread::own) {
        auto done = std::make_shared<std::promise<double>>();
        auto future = done->get_future();
        asio::post(flowContext_, [done, threadCpu] { done->set_value(threadCpu()); });
        // If the flow thread does not answer within stopLimit, its share is left out of the total.
        if (future.wait_for(stopLimit) == std::future_status::ready) {
            total += future.get();
        }
    }
    return total;
}

// --- TcpRelayHost ---

TcpRelayHost::TcpRelayHost(RelayPlatform& platform, FerrowConfig config, Socks5::Target target)
    : platform_(platform),
      config_(std::move(config)),
      target_(std::move(target)),
      listener_(test::listenTcpLoopback(1024)),
      port_(test::localPort(listener_.get())) {
    // Started in the body, after listener_ and port_ are set, because acceptLoop uses the listener
    // at once.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpRelayHost::~TcpRelayHost() { stop(); }

void TcpRelayHost::acceptLoop() {
    // Ends when stop() raises the signal.
    while (test::waitFor(listener_.get(), POLLIN, &stopAccepting_) == test::WaitResult::ready) {
        // A failed accept is skipped and the loop waits again.
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        adopt(fd);
    }
}

void TcpRelayHost::adopt(int fd) {
    auto flow = std::make_shared<platform::real::SocketTcpFlow>(platform_.flowContext(), fd,
                                                                 platform::FlowMetaData{"io.ferrow.bench", {}},
                                                                 target_.endpoint());
    auto relay = std::make_shared<TCPRelay>(
        std::move(flow), target_, platform_.environment(),
        [this](std::int64_t up, std::int64_t) {
            if (up > 0) {
                upChunks_.fetch_add(1, std::memory_order_relaxed);
                upBytes_.fetch_add(static_cast<std::uint64_t>(up), std::memory_order_relaxed);
            }
        },
        [this](Relay& ended, std::optional<Error> error) { relayEnded(ended, error); });
    // Counted on the accept thread before registration, so stop()'s waitForEnded(started()) also
    // covers relays whose registration task has not run yet.
    started_.fetch_add(1);
    // The captured shared_ptr keeps the relay alive until this task puts it into relays_, which is
    // only touched on the queue.
    platform_.queue.async([this, relay] {
        relays_.emplace(relay.get(), relay);
        relay->start(config_);
    });
}

void TcpRelayHost::relayEnded(Relay& relay, const std::optional<Error>& error) {
    // The relay is still inside end(): drop the registry's reference in a task of its own.
    platform_.queue.async([this, key = &relay] { relays_.erase(key); });
    if (error) {
        failed_.fetch_add(1);
    }
    // ended_ and firstError_ change under the mutex, so a waiter woken by changed_ sees both
    // together.
    std::lock_guard lock(mutex_);
    if (error && firstError_.empty()) {
        firstError_ = error->description();
    }
    ++ended_;
    changed_.notify_all();
}

std::uint64_t TcpRelayHost::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string TcpRelayHost::firstError() const {
    std::lock_guard lock(mutex_);
    return firstError_;
}

bool TcpRelayHost::waitForEnded(std::uint64_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; the result is false when the limit passes
    // first.
    return changed_.wait_for(lock, limit, [&] { return ended_ >= count; });
}

void TcpRelayHost::stop() {
    if (stopped_) {
        return;
    }
    // stopped_ is a plain bool, so stop() must be called from one thread only, the owner's, as the
    // destructor does.
    stopped_ = true;
    stopAccepting_.raise();
    // Joining the accept thread first means no adopt() can post a registration after the stop pass
    // below.
    acceptThread_.join();
    listener_.reset();
    platform_.queue.sync([this] {
        for (auto& [key, relay] : relays_) {
            relay->stop();
        }
    });
    // The result is ignored. drain() then runs the erase tasks that relayEnded posted.
    waitForEnded(started(), stopLimit);
    platform_.drain();
}

// --- UdpRelayHost ---

UdpRelayHost::UdpRelayHost(RelayPlatform& platform, const FerrowConfig& config, std::uint16_t destinationPort)
    : platform_(platform) {
    // The bound socket is released to the flow; port_ is read from it first.
    test::UniqueFd appFacing = test::bindUdpLoopback();
    port_ = test::localPort(appFacing.get());
    const platform::Endpoint destination = loopbackEndpoint(destinationPort);
    // The application addresses the flow's own port; the host knows the real destination.
    auto flow = std::make_shared<platform::real::SocketUdpFlow>(
        platform_.flowContext(), appFacing.release(), platform::FlowMetaData{"io.ferrow.bench", {}}, std::nullopt,
        [destination](const platform::Endpoint&) { return destination; });
    auto relay = std::make_shared<UDPRelay>(std::move(flow), platform_.environment(),
                                            [](std::int64_t, std::int64_t) {},
                                            [this](Relay&, std::optional<Error> error) {
                                                std::lock_guard lock(mutex_);
                                                ended_ = true;
                                                if (error) {
                                                    error_ = error->description();
                                                }
                                                changed_.notify_all();
                                            });
    // sync, so relay_ is set and started before the constructor returns; capturing config by
    // reference is fine because sync waits.
    platform_.queue.sync([this, relay, &config] {
        relay_ = relay;
        relay->start(config);
    });
}

UdpRelayHost::~UdpRelayHost() { stop(); }

bool UdpRelayHost::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::string UdpRelayHost::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Safe to call twice: after the first call relay_ is null and ended_ is already true, so nothing
// waits.
void UdpRelayHost::stop() {
    platform_.queue.sync([this] {
        if (relay_) {
            relay_->stop();
        }
    });
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, stopLimit, [&] { return ended_; });
    }
    // Reset on the queue because relay_ is only touched there.
    platform_.queue.sync([this] { relay_.reset(); });
    platform_.drain();
}

// --- ForkedEchoServer ---

ForkedEchoServer::ForkedEchoServer() {
    // portPipe carries the child's port to the parent; alivePipe's write end stays with the
    // parent, and its closing tells the child to exit.
    int portPipe[2];
    int alivePipe[2];
    if (::pipe2(portPipe, O_CLOEXEC) != 0 || ::pipe2(alivePipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe: " + test::errnoText(errno));
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork: " + test::errnoText(errno));
    }
    // Child branch: it asks for SIGKILL when the parent dies, closes the pipe ends it does not
    // use, and leaves through _exit so that none of the parent's atexit handlers run.
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(portPipe[0]);
        ::close(alivePipe[1]);
        {
            test::TcpEchoServer server;
            const std::uint16_t port = server.port();
            (void)!::write(portPipe[1], &port, sizeof port);
            char byte = 0;
            // Blocks until the parent closes its end (or dies).
            while (::read(alivePipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            server.stop();
        }
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(alivePipe[0]);
    // keepAlive_ holds alivePipe's write end; once it closes, the child's read returns 0 and the
    // child stops the server.
    keepAlive_.reset(alivePipe[1]);
    test::UniqueFd portReader(portPipe[0]);
    // A timeout or a short read of the two-byte port ends here. The constructor then throws, so
    // the destructor will not run, and stop() is called first to reap the child.
    if (test::waitFor(portReader.get(), POLLIN, nullptr, std::chrono::seconds(10)) != test::WaitResult::ready ||
        ::read(portReader.get(), &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) {
        stop();
        throw std::runtime_error("the echo server process did not start");
    }
}

ForkedEchoServer::~ForkedEchoServer() { stop(); }

void ForkedEchoServer::stop() {
    // pid_ <= 0 covers both a failed fork and a child already reaped, so stop() can be called
    // again.
    if (pid_ <= 0) {
        return;
    }
    keepAlive_.reset();
    // Bounded: the child leaves as soon as it sees the pipe close; SIGKILL after 10 s.
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// --- process figures ---

std::uint64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For a line such as "VmRSS:     2048 kB", substr(6) is "     2048 kB"; stoull skips
            // the leading spaces and stops at the space before "kB", giving 2048.
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

double danteCpuSeconds() {
    struct Process {
        pid_t pid;
        pid_t parent;
        double cpu;
    };
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<Process> dantes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Skips entries that are not process IDs, such as "self" or "sys".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string stat;
        std::getline(file, stat);
        // The command name may contain spaces or ')', so the name ends at the last ')'. A process
        // that has vanished yields an empty line and is skipped here.
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || stat.substr(open + 1, close - open - 1) != "danted") {
            continue;
        }
        // After the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
        // utime stime cutime cstime.
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        long skip = 0;
        double utime = 0;
        double stime = 0;
        double cutime = 0;
        double cstime = 0;
        // Reads state and ppid, skips the nine fields pgrp to cmajflt, then reads four tick
        // counts. For example, 150 + 100 ticks at 100 ticks per second gives 2.5 s.
        fields >> state >> parent;
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        fields >> utime >> stime >> cutime >> cstime;
        dantes.push_back({static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(parent),
                          (utime + stime + cutime + cstime) / ticks});
    }
    // Ours: started by this process, or by a danted that this process started.
    double total = 0;
    const pid_t self = ::getpid();
    for (const auto& process : dantes) {
        // Counts direct danted children, and danted grandchildren whose parent is itself a danted
        // child of this process; deeper descendants are not counted.
        bool ours = process.parent == self;
        for (const auto& parent : dantes) {
            ours = ours || (parent.pid == process.parent && parent.parent == self);
        }
        if (ours) {
            total += process.cpu;
        }
    }
    return total;
}

std::uint64_t raiseOpenFileLimit(std::uint64_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        // Tries to raise the hard limit too. If that fails, it keeps the old hard limit and caps
        // the soft limit at it: wanted 65536 with a hard limit of 4096 yields 4096.
        rlimit raised{wanted, std::max<rlim_t>(limit.rlim_max, wanted)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised.rlim_max = limit.rlim_max;
            raised.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // The limit is re-read after setrlimit. When the soft limit already met `wanted`, it is
    // returned unchanged.
    return limit.rlim_cur;
}

}  // namespace ferrow::bench
