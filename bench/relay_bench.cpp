// Relay benchmarks on loopback against a real Dante: whole transfers, so a plain program rather
// than a micro-benchmark framework. Each figure is taken through Ferrow's relays (application
// socket -> SocketTcpFlow/SocketUdpFlow -> TCPRelay/UDPRelay -> Dante -> peer) and, in the same
// run, through Dante with a plain SOCKS5 client, the path an application that speaks SOCKS5
// itself would take. Run as root (Dante needs it): scripts/bench.sh.

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_harness.hpp"
#include "support/dante_server.hpp"
#include "support/plain_socks5_client.hpp"
#include "support/socket_util.hpp"
#include "support/tcp_echo_server.hpp"
#include "support/tcp_sink_server.hpp"
#include "support/udp_echo_server.hpp"

namespace ferrow::bench {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Options {
    std::uint64_t tcpBytes = std::uint64_t{1} << 30;
    std::uint64_t warmUpBytes = std::uint64_t{64} << 20;
    int connections = 2000;
    int inFlight = 16;
    int idleRelays = 1000;
    std::uint64_t datagrams = 100000;
    std::size_t datagramSize = 512;
    std::uint64_t window = 64;
    milliseconds lossTimeout{500};
    std::optional<FlowThread> flowThread;  // none: throughput tries both, the rest use the faster
    std::set<std::string> sections{"tcp", "cps", "udp", "memory"};
};

void note(const std::string& text) { std::cerr << "[bench] " << text << std::endl; }

std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percent(double part, double whole) { return whole > 0 ? fixed(100.0 * part / whole) + "%" : "-"; }

// ---------------------------------------------------------------------------------------------
// 1. TCP throughput

struct Transfer {
    bool ok = false;
    double seconds = 0;
    std::string failure;
    double megabytesPerSecond(std::uint64_t bytes) const { return ok ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// Writes `total` bytes into `fd` from this thread with a large buffer, ends the stream, and times
// until the sink has counted every byte.
Transfer push(int fd, std::uint64_t total, const test::TcpSinkServer& sink) {
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> bytes(std::size_t{1} << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
        return bytes;
    }();
    Transfer transfer;
    const std::uint64_t before = sink.bytesReceived();
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {  // each pass sends a whole buffer or fails
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
        if (!test::sendAll(fd, buffer.data(), n)) {
            transfer.failure = "send failed after " + std::to_string(sent) + " bytes: " + test::errnoText(errno);
            return transfer;
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    if (!sink.waitForBytes(before + total, seconds(120))) {
        transfer.failure = "the sink got " + std::to_string(sink.bytesReceived() - before) + " of " +
                           std::to_string(total) + " bytes";
        return transfer;
    }
    transfer.seconds = secondsSince(start);
    transfer.ok = true;
    return transfer;
}

// Reads what is left until the other side ends (bounded by the socket's receive time limit).
void drainUntilEnd(int fd) {
    std::uint8_t scrap[4096];
    for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, 0);
        if (n <= 0) {
            return;
        }
    }
}

Transfer throughViaRelay(FlowThread flowThread, const test::DanteServer& dante, std::uint64_t bytes,
                         std::uint64_t warmUp) {
    test::TcpSinkServer sink;
    RelayPlatform platform(flowThread);
    TcpRelayHost host(platform, proxyConfig(dante.port()), loopbackTarget(sink.port()));
    Transfer result;
    int done = 0;
    for (const std::uint64_t size : {warmUp, bytes}) {
        test::UniqueFd app = test::connectTcpLoopback(host.port(), seconds(30));
        if (!app.valid()) {
            result.failure = "cannot connect to the relay host: " + test::errnoText(errno);
            return result;
        }
        result = push(app.get(), size, sink);
        drainUntilEnd(app.get());
        app.reset();
        ++done;
        if (!host.waitForEnded(static_cast<std::uint64_t>(done), seconds(20))) {
            result.ok = false;
            result.failure = "the relay did not end";
        }
        if (!result.ok) {
            break;
        }
    }
    if (host.failed() > 0) {
        result.ok = false;
        result.failure = "relay failed: " + host.firstError();
    }
    host.stop();
    return result;
}

Transfer throughExplicit(const test::DanteServer& dante, std::uint64_t bytes, std::uint64_t warmUp) {
    test::TcpSinkServer sink;
    Transfer result;
    for (const std::uint64_t size : {warmUp, bytes}) {
        test::PlainSocks5Client client(dante.port(), std::nullopt, seconds(30));
        const auto opened = client.connect(test::WireAddress::loopback(sink.port()));
        if (!opened.ok()) {
            result.failure = "CONNECT failed: " + opened.detail;
            return result;
        }
        result = push(client.stream(), size, sink);
        drainUntilEnd(client.stream());
        client.close();
        if (!result.ok) {
            break;
        }
    }
    return result;
}

Transfer throughDirect(std::uint64_t bytes, std::uint64_t warmUp) {
    test::TcpSinkServer sink;
    Transfer result;
    for (const std::uint64_t size : {warmUp, bytes}) {
        test::UniqueFd app = test::connectTcpLoopback(sink.port(), seconds(30));
        if (!app.valid()) {
            result.failure = "cannot connect to the sink: " + test::errnoText(errno);
            return result;
        }
        result = push(app.get(), size, sink);
        if (!result.ok) {
            break;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// 2. Connections per second

struct ConnectionRun {
    int attempted = 0;
    int succeeded = 0;
    double seconds = 0;
    std::string firstFailure;
    double perSecond() const { return seconds > 0 ? succeeded / seconds : 0; }
};

// Runs `total` short connections, `inFlight` at a time (one worker thread each). `one` returns an
// empty text on success, else what went wrong. Gives up after 20 failures.
ConnectionRun runConnections(int total, int inFlight, const std::function<std::string()>& one) {
    ConnectionRun run;
    std::atomic<int> next{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> failures{0};
    std::mutex failureMutex;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < inFlight; ++w) {
        workers.emplace_back([&] {
            while (next.fetch_add(1) < total && failures.load() < 20) {  // bounded by total
                const std::string failure = one();
                if (failure.empty()) {
                    succeeded.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                    std::lock_guard lock(failureMutex);
                    if (run.firstFailure.empty()) {
                        run.firstFailure = failure;
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    run.seconds = secondsSince(start);
    run.attempted = std::min(total, next.load());
    run.succeeded = succeeded.load();
    return run;
}

const test::Bytes& pingBytes() {
    static const test::Bytes ping = {'f', 'e', 'r', 'r', 'o', 'w', '-', 'p', 'i', 'n', 'g', '-', '0', '1', '2', '3'};
    return ping;
}

// One round trip on a connected stream: send the ping, expect it back.
std::string roundTrip(int fd, milliseconds limit) {
    if (!test::sendAll(fd, pingBytes())) {
        return "send: " + test::errnoText(errno);
    }
    const auto echoed = test::recvExact(fd, pingBytes().size(), nullptr, limit);
    if (!echoed) {
        return "no echo";
    }
    return *echoed == pingBytes() ? "" : "wrong echo";
}

// ---------------------------------------------------------------------------------------------
// 4. UDP

struct DatagramRun {
    bool ok = false;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t stalls = 0;  // receive time-outs, each writing off the open window
    double seconds = 0;
    std::string failure;
    double lossPercent() const {
        return sent > 0 ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : 0;
    }
    double perSecond() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
};

std::uint64_t sequenceOf(const test::Bytes& payload) {
    std::uint64_t sequence = UINT64_MAX;
    if (payload.size() >= sizeof sequence) {
        std::memcpy(&sequence, payload.data(), sizeof sequence);
    }
    return sequence;
}

// Sends `count` numbered datagrams with at most `window` unanswered at a time. A receive that
// times out writes the open window off as lost, so a lost datagram costs one time-out, not a
// stuck run. Late answers still count as received.
DatagramRun windowed(std::uint64_t count, std::size_t size, std::uint64_t window,
                     const std::function<bool(const test::Bytes&)>& send,
                     const std::function<std::optional<std::uint64_t>()>& receive) {
    DatagramRun run;
    test::Bytes payload(size, 0x5a);
    std::vector<bool> seen(count, false);
    std::uint64_t outstanding = 0;
    const auto start = Clock::now();
    const std::uint64_t iterationLimit = 4 * count + 1000;
    for (std::uint64_t i = 0; i < iterationLimit && (run.sent < count || outstanding > 0); ++i) {
        while (outstanding < window && run.sent < count) {
            std::memcpy(payload.data(), &run.sent, sizeof run.sent);
            if (!send(payload)) {
                run.failure = "send failed: " + test::errnoText(errno);
                return run;
            }
            ++run.sent;
            ++outstanding;
        }
        const auto sequence = receive();
        if (!sequence) {
            ++run.stalls;
            outstanding = 0;
            continue;
        }
        if (*sequence < count && !seen[*sequence]) {
            seen[*sequence] = true;
            ++run.received;
            outstanding -= outstanding > 0 ? 1 : 0;
        }
    }
    run.seconds = secondsSince(start);
    run.ok = true;
    return run;
}

DatagramRun datagramsViaRelay(FlowThread flowThread, const test::DanteServer& dante, const test::UdpEchoServer& echo,
                              const Options& options) {
    RelayPlatform platform(flowThread);
    UdpRelayHost host(platform, proxyConfig(dante.port()), echo.port());
    test::UniqueFd app = test::bindUdpLoopback();
    const sockaddr_in flowAddress = test::loopback(host.port());
    auto send = [&](const test::Bytes& payload) {
        const ssize_t n = ::sendto(app.get(), payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&flowAddress), sizeof flowAddress);
        return n == static_cast<ssize_t>(payload.size());
    };
    auto receive = [&]() -> std::optional<std::uint64_t> {
        if (test::waitFor(app.get(), POLLIN, nullptr, options.lossTimeout) != test::WaitResult::ready) {
            return std::nullopt;
        }
        test::Bytes buffer(65536);
        const ssize_t n = ::recv(app.get(), buffer.data(), buffer.size(), 0);
        if (n < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(n));
        return sequenceOf(buffer);
    };
    DatagramRun run;
    // The relay is ready once one datagram makes the round trip.
    bool ready = false;
    test::Bytes probe(options.datagramSize, 0);
    std::memset(probe.data(), 0xff, sizeof(std::uint64_t));
    for (int attempt = 0; attempt < 40 && !ready && !host.ended(); ++attempt) {
        send(probe);
        while (const auto sequence = receive()) {  // bounded: each wait is timed
            if (*sequence == UINT64_MAX) {
                ready = true;
                break;
            }
        }
    }
    if (!ready) {
        run.failure = "the relay never carried a datagram" + (host.ended() ? ": " + host.error() : std::string());
        return run;
    }
    run = windowed(options.datagrams, options.datagramSize, options.window, send, receive);
    if (host.ended()) {
        run.ok = false;
        run.failure = "the relay ended early: " + host.error();
    }
    host.stop();
    return run;
}

DatagramRun datagramsExplicit(const test::DanteServer& dante, const test::UdpEchoServer& echo, const Options& options) {
    DatagramRun run;
    test::PlainSocks5Client client(dante.port(), std::nullopt, options.lossTimeout);
    const auto associated = client.udpAssociate();
    if (!associated.ok()) {
        run.failure = "UDP ASSOCIATE failed: " + associated.detail;
        return run;
    }
    const auto peer = test::WireAddress::loopback(echo.port());
    auto send = [&](const test::Bytes& payload) { return client.sendDatagram(peer, payload); };
    auto receive = [&]() -> std::optional<std::uint64_t> {
        const auto datagram = client.receiveDatagram();
        if (!datagram) {
            return std::nullopt;
        }
        return sequenceOf(datagram->second);
    };
    run = windowed(options.datagrams, options.datagramSize, options.window, send, receive);
    client.close();
    return run;
}

// ---------------------------------------------------------------------------------------------
// 3. Idle relay memory

struct MemoryRun {
    int wanted = 0;
    int held = 0;
    std::uint64_t beforeKiB = 0;
    std::uint64_t afterKiB = 0;
    std::uint64_t endedEarly = 0;
    std::string stoppedBecause;
    double perRelayKiB() const {
        return held > 0 ? (static_cast<double>(afterKiB) - static_cast<double>(beforeKiB)) / held : 0;
    }
};

std::uint64_t settledResidentKiB(RelayPlatform& platform) {
    platform.drain();
    ::malloc_trim(0);
    return residentKiB();
}

MemoryRun idleRelays(FlowThread flowThread, const ForkedEchoServer& echo, int count) {
    MemoryRun run;
    run.wanted = count;
    test::DanteServer dante;
    RelayPlatform platform(flowThread);
    TcpRelayHost host(platform, proxyConfig(dante.port()), loopbackTarget(echo.port()));
    // Warm up: the allocator's arenas, Asio's services and the strand pool exist before measuring.
    {
        std::vector<test::UniqueFd> warm;
        for (int i = 0; i < 32; ++i) {
            warm.push_back(test::connectTcpLoopback(host.port(), seconds(10)));
            roundTrip(warm.back().get(), seconds(10));
        }
        warm.clear();
        host.waitForEnded(32, seconds(20));
    }
    const std::uint64_t warmEnded = host.ended();
    run.beforeKiB = settledResidentKiB(platform);
    std::vector<test::UniqueFd> apps;
    apps.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        test::UniqueFd app = test::connectTcpLoopback(host.port(), seconds(10));
        if (!app.valid()) {
            run.stoppedBecause = "connect to the relay host: " + test::errnoText(errno);
            break;
        }
        const std::string failure = roundTrip(app.get(), seconds(10));
        if (!failure.empty()) {
            run.stoppedBecause = "tunnel " + std::to_string(i + 1) + ": " + failure +
                                 (host.firstError().empty() ? "" : " (" + host.firstError() + ")");
            break;
        }
        apps.push_back(std::move(app));
    }
    run.held = static_cast<int>(apps.size());
    run.afterKiB = settledResidentKiB(platform);
    run.endedEarly = host.ended() - warmEnded;
    if (!run.stoppedBecause.empty()) {
        const std::string log = dante.log();
        note("Dante's log ends with:\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    }
    apps.clear();
    host.waitForEnded(host.started(), seconds(30));
    host.stop();
    return run;
}

// ---------------------------------------------------------------------------------------------

void printRow(const std::string& label, const std::vector<std::string>& cells) {
    std::printf("  %-46s", label.c_str());
    for (const auto& cell : cells) {
        std::printf(" %14s", cell.c_str());
    }
    std::printf("\n");
}

void printHeader(const std::string& title, const std::vector<std::string>& columns) {
    std::printf("\n%s\n", title.c_str());
    printRow("", columns);
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.tcpBytes = std::uint64_t{128} << 20;
            options.warmUpBytes = std::uint64_t{16} << 20;
            options.connections = 200;
            options.idleRelays = 100;
            options.datagrams = 10000;
        } else if (arg == "--flows=queue") {
            options.flowThread = FlowThread::queue;
        } else if (arg == "--flows=own") {
            options.flowThread = FlowThread::own;
        } else if (arg.rfind("--sections=", 0) == 0) {
            options.sections.clear();
            std::stringstream list(arg.substr(11));
            for (std::string name; std::getline(list, name, ',');) {
                options.sections.insert(name);
            }
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--quick] [--flows=queue|own] [--sections=tcp,cps,udp,memory]\n"
                         "  --quick     smaller runs (128 MiB, 200 connections, 100 idle relays, 10,000 datagrams)\n"
                         "  --flows     where the intercepted flows' sockets run; default: throughput measures\n"
                         "              both, the other sections use the faster\n";
            return std::nullopt;
        }
    }
    return options;
}

int run(int argc, char** argv) {
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        return 2;
    }
    const Options options = *parsed;
    if (const auto availability = test::DanteServer::available(); !availability) {
        std::cerr << "relay benchmarks need Dante: " << availability.reason << "\n";
        return 1;
    }
    // Before any thread exists: the echo server of the memory section lives in a child process.
    std::unique_ptr<ForkedEchoServer> forkedEcho;
    if (options.sections.count("memory") != 0) {
        forkedEcho = std::make_unique<ForkedEchoServer>();
    }
    // Dante inherits the limit, so raise it before the first Dante starts.
    const std::uint64_t openFiles = raiseOpenFileLimit(65536);
    ::signal(SIGPIPE, SIG_IGN);

    std::printf("Ferrow relay benchmarks: loopback, Dante %s, %u cores, open-file limit %llu\n", "1.4",
                std::thread::hardware_concurrency(), static_cast<unsigned long long>(openFiles));
    FlowThread flowThread = options.flowThread.value_or(FlowThread::queue);
    bool passed = true;

    if (options.sections.count("tcp") != 0) {
        const double mib = static_cast<double>(options.tcpBytes) / (1 << 20);
        test::DanteServer dante;
        std::vector<FlowThread> modes;
        if (options.flowThread) {
            modes.push_back(*options.flowThread);
        } else {
            modes = {FlowThread::queue, FlowThread::own};
        }
        note("TCP throughput: explicit client");
        const Transfer explicitPath = throughExplicit(dante, options.tcpBytes, options.warmUpBytes);
        note("TCP throughput: direct");
        const Transfer direct = throughDirect(options.tcpBytes, options.warmUpBytes);
        std::vector<std::pair<FlowThread, Transfer>> relays;
        for (const FlowThread mode : modes) {
            note(std::string("TCP throughput: relay, ") + toString(mode));
            relays.emplace_back(mode, throughViaRelay(mode, dante, options.tcpBytes, options.warmUpBytes));
        }
        const double explicitRate = explicitPath.megabytesPerSecond(options.tcpBytes);
        printHeader("1. TCP throughput, one " + fixed(mib, 0) + " MiB transfer (MB/s = 10^6 bytes/s, counted at the sink)",
                    {"MB/s", "seconds", "vs explicit"});
        auto row = [&](const std::string& label, const Transfer& transfer) {
            if (!transfer.ok) {
                printRow(label, {"failed", "", ""});
                std::printf("      %s\n", transfer.failure.c_str());
                return;
            }
            const double rate = transfer.megabytesPerSecond(options.tcpBytes);
            printRow(label, {fixed(rate), fixed(transfer.seconds, 3), percent(rate, explicitRate)});
        };
        double best = -1;
        for (const auto& [mode, transfer] : relays) {
            row(std::string("(a) relay, ") + toString(mode), transfer);
            const double rate = transfer.megabytesPerSecond(options.tcpBytes);
            if (transfer.ok && rate > best) {
                best = rate;
                if (!options.flowThread) {
                    flowThread = mode;
                }
            }
        }
        row("(b) explicit SOCKS5 client through Dante", explicitPath);
        row("(c) direct to the sink", direct);
        const bool met = explicitRate > 0 && best >= 0.9 * explicitRate;
        std::printf("  goal: relay >= 90%% of explicit: %s (best relay %s of explicit)\n", met ? "met" : "MISSED",
                    percent(best, explicitRate).c_str());
        passed = passed && met;
    }
    std::printf("\nThe remaining sections run with %s.\n", toString(flowThread));

    if (options.sections.count("cps") != 0) {
        test::TcpEchoServer echo;
        test::DanteServer dante;
        const milliseconds limit = seconds(5);
        note("connections: relay");
        ConnectionRun viaRelay;
        std::uint64_t relaysEnded = 0;
        std::uint64_t relaysFailed = 0;
        {
            RelayPlatform platform(flowThread);
            TcpRelayHost host(platform, proxyConfig(dante.port()), loopbackTarget(echo.port()));
            viaRelay = runConnections(options.connections, options.inFlight, [&] {
                test::UniqueFd app = test::connectTcpLoopback(host.port(), limit);
                if (!app.valid()) {
                    return "connect: " + test::errnoText(errno);
                }
                return roundTrip(app.get(), limit);
            });
            host.waitForEnded(host.started(), seconds(30));
            relaysEnded = host.ended();
            relaysFailed = host.failed();
            if (relaysFailed > 0 && viaRelay.firstFailure.empty()) {
                viaRelay.firstFailure = host.firstError();
            }
            host.stop();
        }
        note("connections: explicit client");
        const ConnectionRun explicitPath = runConnections(options.connections, options.inFlight, [&] {
            test::PlainSocks5Client client(dante.port(), std::nullopt, limit);
            const auto opened = client.connect(test::WireAddress::loopback(echo.port()));
            if (!opened.ok()) {
                return "CONNECT: " + opened.detail;
            }
            return roundTrip(client.stream(), limit);
        });
        note("connections: direct");
        const ConnectionRun direct = runConnections(options.connections, options.inFlight, [&] {
            test::UniqueFd app = test::connectTcpLoopback(echo.port(), limit);
            if (!app.valid()) {
                return "connect: " + test::errnoText(errno);
            }
            return roundTrip(app.get(), limit);
        });
        printHeader("2. Connections per second: " + std::to_string(options.connections) +
                        " short connections (connect, 16-byte echo, close), " + std::to_string(options.inFlight) +
                        " in flight",
                    {"conn/s", "ok", "vs explicit"});
        auto row = [&](const std::string& label, const ConnectionRun& run) {
            printRow(label, {fixed(run.perSecond()), std::to_string(run.succeeded) + "/" + std::to_string(options.connections),
                             percent(run.perSecond(), explicitPath.perSecond())});
            if (!run.firstFailure.empty()) {
                std::printf("      first failure: %s\n", run.firstFailure.c_str());
            }
        };
        row("(a) relay (new SocketTcpFlow + TCPRelay each)", viaRelay);
        row("(b) explicit SOCKS5 client through Dante", explicitPath);
        row("(c) direct to the echo server", direct);
        std::printf("  relays ended afterwards: %llu of %d, with an error: %llu\n",
                    static_cast<unsigned long long>(relaysEnded), options.connections,
                    static_cast<unsigned long long>(relaysFailed));
    }

    if (options.sections.count("udp") != 0) {
        test::UdpEchoServer echo;
        test::DanteServer dante;
        note("UDP: relay");
        const DatagramRun viaRelay = datagramsViaRelay(flowThread, dante, echo, options);
        note("UDP: explicit client");
        const DatagramRun explicitPath = datagramsExplicit(dante, echo, options);
        printHeader("4. UDP: " + std::to_string(options.datagrams) + " datagrams of " +
                        std::to_string(options.datagramSize) + " bytes to an echo server, at most " +
                        std::to_string(options.window) + " unanswered",
                    {"sent", "received", "loss", "dgrams/s", "vs explicit"});
        auto row = [&](const std::string& label, const DatagramRun& run) {
            if (!run.ok) {
                printRow(label, {"failed"});
                std::printf("      %s\n", run.failure.c_str());
                return;
            }
            printRow(label, {std::to_string(run.sent), std::to_string(run.received), fixed(run.lossPercent(), 3) + "%",
                             fixed(run.perSecond(), 0), percent(run.perSecond(), explicitPath.perSecond())});
            if (run.stalls > 0) {
                std::printf("      %llu receive time-outs of %lld ms wrote off the open window\n",
                            static_cast<unsigned long long>(run.stalls),
                            static_cast<long long>(options.lossTimeout.count()));
            }
        };
        row("(a) app socket -> SocketUdpFlow -> UDPRelay", viaRelay);
        row("(b) explicit client's UDP association", explicitPath);
        std::printf("  datagrams/s = echoes received per second of the whole run, both directions through Dante\n");
    }

    if (options.sections.count("memory") != 0) {
        note("memory: idle relays");
        const MemoryRun memory = idleRelays(flowThread, *forkedEcho, options.idleRelays);
        const double perRelay = memory.perRelayKiB();
        printHeader("3. Memory: RSS of this process before and after opening idle relays (tunnel up, one echo each)",
                    {"relays", "before KiB", "after KiB", "KiB/relay"});
        printRow("relays through Dante to an echo server",
                 {std::to_string(memory.held) + "/" + std::to_string(memory.wanted), std::to_string(memory.beforeKiB),
                  std::to_string(memory.afterKiB), fixed(perRelay, 2)});
        if (!memory.stoppedBecause.empty()) {
            std::printf("      stopped opening: %s\n", memory.stoppedBecause.c_str());
        }
        if (memory.endedEarly > 0) {
            std::printf("      %llu relays ended while idle\n", static_cast<unsigned long long>(memory.endedEarly));
        }
        const bool met = memory.held > 0 && perRelay < 64;
        std::printf("  goal: under 64 KiB per idle relay: %s\n", met ? "met" : "MISSED");
        passed = passed && met;
    }
    forkedEcho.reset();
    std::printf("\n%s\n", passed ? "All goals met." : "Some goals were missed (see above).");
    return 0;
}

}  // namespace
}  // namespace ferrow::bench

int main(int argc, char** argv) {
    try {
        return ferrow::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "relay benchmark failed: " << error.what() << "\n";
        return 1;
    }
}
