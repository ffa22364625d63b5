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
#include <fstream>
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

// Wall time in fractional seconds from the steady clock, which does not jump when the system clock
// is set; every reported duration comes from here.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Defaults for a full run. parse lowers them for --quick and may set rounds, placement and
// sections. tcpBytes is 1 GiB (1 << 30) and warmUpBytes 64 MiB (64 << 20). run only tests whether
// a name is in sections, so an unknown section name is silently ignored.
struct Options {
    std::uint64_t tcpBytes = std::uint64_t{1} << 30;
    std::uint64_t warmUpBytes = std::uint64_t{64} << 20;
    int connections = 2000;
    int inFlight = 16;
    int idleRelays = 1000;
    std::uint64_t datagrams = 100000;
    std::size_t datagramSize = 512;
    std::uint64_t window = 64;
    // How long one receive waits for an echo before the open window is written off; also given to
    // the explicit UDP client as its time argument.
    milliseconds lossTimeout{500};
    int rounds = 3;
    std::optional<FlowThread> flowThread;  // none: throughput tries both, the rest use the faster
    std::set<std::string> sections{"tcp", "cps", "udp", "memory"};
};

// Progress goes to stderr and is flushed by endl, so it stays apart from the result table printed
// on stdout.
void note(const std::string& text) { std::cerr << "[bench] " << text << std::endl; }

// Formats with a run-time precision: fixed(3.14159, 2) gives "3.14", fixed(536.87) gives "536.9".
std::string fixed(double value, int decimals = 1) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Share as a percentage, or "-" when the reference is zero, as it is after a failed explicit run:
// percent(900, 1000) gives "90.0%".
std::string percent(double part, double whole) { return whole > 0 ? fixed(100.0 * part / whole) + "%" : "-"; }

// ---------------------------------------------------------------------------------------------
// 1. TCP throughput

struct Transfer {
    // Set only by push once the sink has counted every byte; the figures below mean something only
    // when it is true.
    bool ok = false;
    double seconds = 0;
    // -1 means not measured. The explicit and direct paths never set relayCpu, the direct path
    // never sets danteCpu, and the table prints "-" for these.
    double relayCpu = -1;  // seconds of CPU of the relay's threads during the timed transfer
    double danteCpu = -1;  // seconds of CPU of Dante's processes during the timed transfer
    // Stays -1 when the relay moved no chunk towards the proxy during the transfer.
    double averageChunk = -1;  // bytes per chunk the relay moved towards the proxy
    std::string failure;
    // Decimal megabytes over the timed seconds, 0 for a failed transfer: 1 GiB (1073741824 bytes)
    // in 2.0 s gives about 536.9 MB/s.
    double megabytesPerSecond(std::uint64_t bytes) const { return ok ? static_cast<double>(bytes) / 1e6 / seconds : 0; }
};

// Writes `total` bytes into `fd` from this thread with a large buffer, ends the stream, and times
// until the sink has counted every byte.
Transfer push(int fd, std::uint64_t total, const test::TcpSinkServer& sink) {
    // One 1 MiB buffer, built on the first call and shared by every later call, so filling it is
    // never part of a timed transfer.
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> bytes(std::size_t{1} << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        }
        return bytes;
    }();
    Transfer transfer;
    // The same sink serves the warm-up and the timed transfer, so the target is its count before
    // this call plus total, not total alone.
    const std::uint64_t before = sink.bytesReceived();
    // The clock runs until the sink has counted everything, so bytes still sitting in socket
    // buffers or in the relay when the last send returns are included.
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    while (sent < total) {  // each pass sends a whole buffer or fails
        // The last pass may be short: 1 GiB is exactly 1024 full buffers, while 100.5 MiB ends
        // with half a buffer.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - sent));
        if (!test::sendAll(fd, buffer.data(), n)) {
            transfer.failure = "send failed after " + std::to_string(sent) + " bytes: " + test::errnoText(errno);
            return transfer;
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    // Allows 120 seconds for the rest to arrive; on time-out the failure reports how many of this
    // call's bytes did arrive.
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
        // Stops on end of stream (recv gives 0) or on any error; the loop bound caps what is
        // thrown away at 1000 reads of 4 KiB.
        if (n <= 0) {
            return;
        }
    }
}

// The application socket connects to the relay host, which carries the stream through Dante to the
// sink. The loop runs the warm-up size and then the timed size, each on a new connection. result
// is overwritten each pass, so the return value describes the timed transfer unless the warm-up
// failed and broke the loop.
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
        // Baselines are read after connecting, so connection setup is not in the CPU or chunk
        // figures.
        const double relayBefore = platform.cpuSeconds();
        const double danteBefore = danteCpuSeconds();
        const std::uint64_t chunksBefore = host.upChunks();
        const std::uint64_t bytesBefore = host.upBytes();
        result = push(app.get(), size, sink);
        result.relayCpu = platform.cpuSeconds() - relayBefore;
        // Divides only when chunks moved, avoiding a zero denominator: 1 GiB over 16384 chunks
        // gives 65536 bytes per chunk.
        if (host.upChunks() > chunksBefore) {
            result.averageChunk = static_cast<double>(host.upBytes() - bytesBefore) /
                                  static_cast<double>(host.upChunks() - chunksBefore);
        }
        result.danteCpu = danteCpuSeconds() - danteBefore;
        drainUntilEnd(app.get());
        app.reset();
        ++done;
        // waitForEnded takes the total count of ended relays for this host: 1 after the warm-up, 2
        // after the timed transfer.
        if (!host.waitForEnded(static_cast<std::uint64_t>(done), seconds(20))) {
            result.ok = false;
            result.failure = "the relay did not end";
        }
        if (!result.ok) {
            break;
        }
    }
    // Checked once after both transfers, so any relay error turns an otherwise successful result
    // into a failure.
    if (host.failed() > 0) {
        result.ok = false;
        result.failure = "relay failed: " + host.firstError();
    }
    host.stop();
    return result;
}

// A new SOCKS5 CONNECT through Dante for the warm-up and another for the timed transfer; only
// Dante's CPU is sampled, as no relay takes part.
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
        // Sampled after CONNECT succeeded, so the SOCKS5 handshake is not in Dante's figure.
        const double danteBefore = danteCpuSeconds();
        result = push(client.stream(), size, sink);
        result.danteCpu = danteCpuSeconds() - danteBefore;
        drainUntilEnd(client.stream());
        client.close();
        if (!result.ok) {
            break;
        }
    }
    return result;
}

// Baseline with no proxy at all: the application socket connects straight to the sink, with the
// same warm-up and timed sizes as the other paths.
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
    // attempted counts connections begun, succeeded those whose echo matched; the table shows
    // succeeded against options.connections.
    int attempted = 0;
    int succeeded = 0;
    double seconds = 0;
    std::string firstFailure;
    // Successful connections over the whole wall time: 1900 in 2.0 s gives 950.
    double perSecond() const { return seconds > 0 ? succeeded / seconds : 0; }
};

// Runs `total` short connections, `inFlight` at a time (one worker thread each). `one` returns an
// empty text on success, else what went wrong. Gives up after 20 failures.
ConnectionRun runConnections(int total, int inFlight, const std::function<std::string()>& one) {
    // The workers share these by reference: next hands out attempt numbers, the atomics count
    // outcomes, and failureMutex guards run.firstFailure, the only plain field a worker writes.
    ConnectionRun run;
    std::atomic<int> next{0};
    std::atomic<int> succeeded{0};
    std::atomic<int> failures{0};
    std::mutex failureMutex;
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < inFlight; ++w) {
        workers.emplace_back([&] {
            // The claim is made before the failure check, so every worker's final claim pushes
            // next past total by up to one per worker. The failure count is read without a lock,
            // so a few attempts may still start after the twentieth failure.
            while (next.fetch_add(1) < total && failures.load() < 20) {  // bounded by total
                const std::string failure = one();
                if (failure.empty()) {
                    succeeded.fetch_add(1);
                } else {
                    failures.fetch_add(1);
                    // Only the first failure text is kept; later failures are counted but not
                    // stored.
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
    // Taken after every worker has joined, so the time includes the slowest connection.
    run.seconds = secondsSince(start);
    // Clamped because the workers' final claims overshoot total.
    run.attempted = std::min(total, next.load());
    run.succeeded = succeeded.load();
    return run;
}

// Built once; the same 16 bytes are sent and compared on every round trip.
const test::Bytes& pingBytes() {
    static const test::Bytes ping = {'f', 'e', 'r', 'r', 'o', 'w', '-', 'p', 'i', 'n', 'g', '-', '0', '1', '2', '3'};
    return ping;
}

// One round trip on a connected stream: send the ping, expect it back.
std::string roundTrip(int fd, milliseconds limit) {
    if (!test::sendAll(fd, pingBytes())) {
        return "send: " + test::errnoText(errno);
    }
    // Reads exactly the ping's length within the limit; a short read or a time-out gives no value.
    const auto echoed = test::recvExact(fd, pingBytes().size(), nullptr, limit);
    if (!echoed) {
        return "no echo";
    }
    // The empty text is what runConnections counts as a success.
    return *echoed == pingBytes() ? "" : "wrong echo";
}

// ---------------------------------------------------------------------------------------------
// 4. UDP

struct DatagramRun {
    // Set whenever windowed finishes its loop, even with heavy loss; it is false only after a send
    // failure or when the relay ended during the run.
    bool ok = false;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t stalls = 0;  // receive time-outs, each writing off the open window
    double seconds = 0;
    std::string failure;
    double lossPercent() const {
        // Share of sent datagrams never echoed: 100000 sent and 99950 received gives 0.05.
        return sent > 0 ? 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent) : 0;
    }
    // Echoes received per second of the whole run, stall waits included.
    double perSecond() const { return seconds > 0 ? static_cast<double>(received) / seconds : 0; }
};

// Reads the first 8 bytes in this machine's byte order, the same way windowed wrote them. A
// payload shorter than 8 bytes gives UINT64_MAX, the same value the readiness probe carries, and
// windowed ignores any sequence not below count.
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
    // seen has one flag per datagram so a duplicate echo counts once; outstanding is the number
    // sent and not yet answered in the current window.
    DatagramRun run;
    test::Bytes payload(size, 0x5a);
    std::vector<bool> seen(count, false);
    std::uint64_t outstanding = 0;
    const auto start = Clock::now();
    // Caps the passes so a path that answers nothing cannot loop forever: 100000 datagrams allow
    // 401000 passes. A run that hits the cap still comes back ok with what it received.
    const std::uint64_t iterationLimit = 4 * count + 1000;
    for (std::uint64_t i = 0; i < iterationLimit && (run.sent < count || outstanding > 0); ++i) {
        // Tops the window up: with a window of 64 and one echo back, exactly one more datagram
        // goes out.
        while (outstanding < window && run.sent < count) {
            // The running count is the sequence number, written over the first 8 bytes of the
            // reused payload.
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
            // After the write-off a full window is sent again, even though some of the written-off
            // datagrams may still be answered.
            outstanding = 0;
            continue;
        }
        // Anything not below count (the probe, a short payload) or already seen is ignored and
        // does not shrink outstanding.
        if (*sequence < count && !seen[*sequence]) {
            seen[*sequence] = true;
            ++run.received;
            // Keeps outstanding from wrapping when a late answer arrives after a write-off has
            // already set it to 0.
            outstanding -= outstanding > 0 ? 1 : 0;
        }
    }
    run.seconds = secondsSince(start);
    run.ok = true;
    return run;
}

// The application socket sends to the relay host's port and reads the echoes on the same socket;
// the two lambdas adapt this to the callbacks windowed expects.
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
        // Each receive waits at most lossTimeout, which bounds both the readiness loop and
        // windowed.
        if (test::waitFor(app.get(), POLLIN, nullptr, options.lossTimeout) != test::WaitResult::ready) {
            return std::nullopt;
        }
        // 64 KiB holds any UDP payload.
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
    // The probe's first 8 bytes are all 0xff, so its sequence is UINT64_MAX, a value no counted
    // datagram can carry.
    test::Bytes probe(options.datagramSize, 0);
    std::memset(probe.data(), 0xff, sizeof(std::uint64_t));
    // Up to 40 probes, stopping early once the relay host has ended. Each attempt reads answers
    // until a receive yields nothing, normally after a full lossTimeout wait.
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
        // Appends the host's error only when the host has ended.
        run.failure = "the relay never carried a datagram" + (host.ended() ? ": " + host.error() : std::string());
        return run;
    }
    run = windowed(options.datagrams, options.datagramSize, options.window, send, receive);
    // A relay that ended during the run makes the run fail even if windowed returned ok.
    if (host.ended()) {
        run.ok = false;
        run.failure = "the relay ended early: " + host.error();
    }
    host.stop();
    return run;
}

// One UDP ASSOCIATE through Dante; each datagram is then sent to the echo server's address through
// the association and each answer's payload handed back, so windowed sees the same payloads as on
// the relay path.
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
        // The second element of the received pair is the payload.
        return sequenceOf(datagram->second);
    };
    run = windowed(options.datagrams, options.datagramSize, options.window, send, receive);
    client.close();
    return run;
}

// ---------------------------------------------------------------------------------------------
// 3. Idle relay memory

struct MemoryRun {
    // wanted is the number of idle relays asked for, held the number whose tunnel passed its echo
    // and stayed open; the KiB fields are VmRSS readings.
    int wanted = 0;
    int held = 0;
    std::uint64_t beforeKiB = 0;
    std::uint64_t afterKiB = 0;
    std::uint64_t endedEarly = 0;
    std::string stoppedBecause;
    // Resident growth per held relay: before 20000 KiB, after 70000 KiB and 1000 held gives 50
    // KiB. The subtraction is done in double, so a smaller after reading gives a negative figure
    // rather than wrapping.
    double perRelayKiB() const {
        return held > 0 ? (static_cast<double>(afterKiB) - static_cast<double>(beforeKiB)) / held : 0;
    }
};

// Drains the platform, then hands freed heap back to the system with malloc_trim, so the reading
// reflects memory in use rather than what the allocator keeps cached.
std::uint64_t settledResidentKiB(RelayPlatform& platform) {
    platform.drain();
    ::malloc_trim(0);
    return residentKiB();
}

// Opens count relays through a Dante of its own to the forked echo server, proves each with one
// echo, and holds them all open while RSS is read. The echo server runs in another process, so its
// sockets add nothing to this process's figure.
MemoryRun idleRelays(FlowThread flowThread, const ForkedEchoServer& echo, int count) {
    MemoryRun run;
    run.wanted = count;
    test::DanteServer dante;
    RelayPlatform platform(flowThread);
    TcpRelayHost host(platform, proxyConfig(dante.port()), loopbackTarget(echo.port()));
    // Warm up: the allocator's arenas, Asio's services and the strand pool exist before measuring.
    {
        // The warm-up sockets are all closed when the vector is cleared, and the wait for 32 ended
        // relays lets their memory go before the baseline is read.
        std::vector<test::UniqueFd> warm;
        for (int i = 0; i < 32; ++i) {
            warm.push_back(test::connectTcpLoopback(host.port(), seconds(10)));
            roundTrip(warm.back().get(), seconds(10));
        }
        warm.clear();
        host.waitForEnded(32, seconds(20));
    }
    // Relays ended by now belong to the warm-up and are subtracted from the later count.
    const std::uint64_t warmEnded = host.ended();
    run.beforeKiB = settledResidentKiB(platform);
    std::vector<test::UniqueFd> apps;
    // Reserved in one step so the vector does not grow in stages while tunnels are opened.
    apps.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        test::UniqueFd app = test::connectTcpLoopback(host.port(), seconds(10));
        // The first connect or echo failure stops opening; the relays held so far are still
        // measured.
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
    // Read while every held tunnel is still open.
    run.afterKiB = settledResidentKiB(platform);
    // Relays that ended during the holding phase, reported as ended while idle.
    run.endedEarly = host.ended() - warmEnded;
    if (!run.stoppedBecause.empty()) {
        const std::string log = dante.log();
        // Prints at most the last 2000 characters of Dante's log; a shorter log is printed whole.
        note("Dante's log ends with:\n" + log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    }
    apps.clear();
    // Waits up to 30 seconds for every relay ever started to end before stopping the host.
    host.waitForEnded(host.started(), seconds(30));
    host.stop();
    return run;
}

// ---------------------------------------------------------------------------------------------

void printRow(const std::string& label, const std::vector<std::string>& cells) {
    // Label left-aligned in 46 columns and each cell right-aligned in 14, so rows line up under
    // their header.
    std::printf("  %-46s", label.c_str());
    for (const auto& cell : cells) {
        std::printf(" %14s", cell.c_str());
    }
    std::printf("\n");
}

void printHeader(const std::string& title, const std::vector<std::string>& columns) {
    std::printf("\n%s\n", title.c_str());
    // The header is a row with an empty label.
    printRow("", columns);
}

// The run with the median rate; a failed run, if any, so that the failure is reported.
template <typename Run, typename Rate>
Run medianRun(std::vector<Run> runs, Rate rate, bool (*failed)(const Run&)) {
    // A failed run is returned instead of the median so its failure text reaches the table.
    for (const auto& run : runs) {
        if (failed(run)) {
            return run;
        }
    }
    // runs is taken by value, so sorting leaves the caller's vector as it was. With 3 runs the
    // median is index 1 of the sorted rates; with 2 it is index 1, the faster; with 1 it is that
    // run. Requires at least one run.
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return rate(a) < rate(b); });
    return runs[runs.size() / 2];
}

template <typename Run, typename Rate>
std::string rangeOf(const std::vector<Run>& runs, Rate rate, int decimals) {
    // A single run has no spread to show.
    if (runs.size() < 2) {
        return "-";
    }
    // Starts from the first run and widens: rates 880, 910 and 905 with 0 decimals give "880-910".
    double low = rate(runs.front());
    double high = low;
    for (const auto& run : runs) {
        low = std::min(low, rate(run));
        high = std::max(high, rate(run));
    }
    return fixed(low, decimals) + "-" + fixed(high, decimals);
}

std::string roundsText(int rounds) {
    // Text that goes into each section's title.
    return rounds == 1 ? "1 round" : std::to_string(rounds) + " rounds, paths alternating, median shown";
}

// 1. Gives whether the goal was met; `chosen` becomes the faster flow placement unless fixed.
bool tcpSection(const Options& options, FlowThread& chosen) {
    // Size in MiB for the title: 1 << 30 bytes gives 1024.
    const double mib = static_cast<double>(options.tcpBytes) / (1 << 20);
    test::DanteServer dante;
    // Without --flows both placements are measured and compared; with it, only the given one.
    std::vector<FlowThread> modes;
    if (options.flowThread) {
        modes.push_back(*options.flowThread);
    } else {
        modes = {FlowThread::queue, FlowThread::own};
    }
    std::vector<Transfer> explicitRuns;
    std::vector<Transfer> directRuns;
    std::vector<std::vector<Transfer>> relayRuns(modes.size());
    // Each round runs explicit, then every relay placement, then direct, so drift in the machine's
    // load spreads over all paths instead of falling on one.
    for (int round = 0; round < options.rounds; ++round) {
        note("TCP throughput, round " + std::to_string(round + 1) + ": explicit client");
        explicitRuns.push_back(throughExplicit(dante, options.tcpBytes, options.warmUpBytes));
        for (std::size_t m = 0; m < modes.size(); ++m) {
            note(std::string("TCP throughput: relay, ") + toString(modes[m]));
            relayRuns[m].push_back(throughViaRelay(modes[m], dante, options.tcpBytes, options.warmUpBytes));
        }
        note("TCP throughput: direct");
        directRuns.push_back(throughDirect(options.tcpBytes, options.warmUpBytes));
    }
    const auto rate = [&](const Transfer& t) { return t.megabytesPerSecond(options.tcpBytes); };
    // The unary plus turns the capture-free lambda into a plain function pointer, the type of
    // medianRun's third parameter.
    const auto failed = +[](const Transfer& t) { return !t.ok; };
    // A failed explicit median rates 0, which makes every vs-explicit cell "-" and the goal
    // missed.
    const Transfer explicitPath = medianRun(explicitRuns, rate, failed);
    const double explicitRate = rate(explicitPath);
    printHeader("1. TCP throughput: one " + fixed(mib, 0) + " MiB transfer per path and round (" +
                    roundsText(options.rounds) + "; MB/s = 10^6 bytes/s, counted at the sink)",
                {"MB/s", "range", "seconds", "vs explicit", "relay CPU s", "Dante CPU s", "relay chunk B"});
    // A -1 figure, never measured on that path, prints as "-".
    const auto cpu = [](double used) { return used < 0 ? std::string("-") : fixed(used, 2); };
    auto row = [&](const std::string& label, const std::vector<Transfer>& runs) {
        const Transfer median = medianRun(runs, rate, failed);
        if (!median.ok) {
            printRow(label, {"failed"});
            std::printf("      %s\n", median.failure.c_str());
            // Failed rows give 0, which the placement choice below skips.
            return 0.0;
        }
        printRow(label, {fixed(rate(median)), rangeOf(runs, rate, 0), fixed(median.seconds, 3),
                         percent(rate(median), explicitRate), cpu(median.relayCpu), cpu(median.danteCpu),
                         median.averageChunk < 0 ? std::string("-") : fixed(median.averageChunk, 0)});
        return rate(median);
    };
    double best = -1;
    for (std::size_t m = 0; m < modes.size(); ++m) {
        const double relayRate = row(std::string("(a) relay, ") + toString(modes[m]), relayRuns[m]);
        // The first placement with a positive rate beats the starting -1; a later one replaces it
        // only when strictly faster, so a tie keeps queue, which comes first in modes.
        if (relayRate > 0 && relayRate > best) {
            best = relayRate;
            // A placement given on the command line is never replaced.
            if (!options.flowThread) {
                chosen = modes[m];
            }
        }
    }
    row("(b) explicit SOCKS5 client through Dante", explicitRuns);
    row("(c) direct to the sink", directRuns);
    // The best relay must reach 90% of the explicit client: with explicit at 1000 MB/s, 900 meets
    // the goal and 899 misses it.
    const bool met = explicitRate > 0 && best >= 0.9 * explicitRate;
    std::printf("  CPU s: CPU time during the timed transfer of the relay's threads (queue, and flows when\n"
                "  separate) and of Dante's processes; a stage near its wall time in seconds is the bottleneck;\n"
                "  relay chunk B: average bytes per chunk the relay sent towards the proxy\n");
    std::printf("  goal: relay >= 90%% of explicit: %s (best relay: %s of explicit)\n", met ? "met" : "MISSED",
                percent(best, explicitRate).c_str());
    return met;
}

// 2.
void connectionSection(const Options& options, FlowThread flowThread) {
    // Both servers live for the whole section; the relay host is built anew each round.
    test::TcpEchoServer echo;
    test::DanteServer dante;
    // Time limit for each connect and each echo on every path.
    const milliseconds limit = seconds(5);
    std::vector<ConnectionRun> relayRuns;
    std::vector<ConnectionRun> explicitRuns;
    std::vector<ConnectionRun> directRuns;
    std::uint64_t relaysStarted = 0;
    std::uint64_t relaysEnded = 0;
    std::uint64_t relaysFailed = 0;
    // One explicit connection: a fresh SOCKS5 CONNECT to the echo server, then one ping round
    // trip.
    const auto viaExplicit = [&] {
        test::PlainSocks5Client client(dante.port(), std::nullopt, limit);
        const auto opened = client.connect(test::WireAddress::loopback(echo.port()));
        if (!opened.ok()) {
            return "CONNECT: " + opened.detail;
        }
        return roundTrip(client.stream(), limit);
    };
    // Untimed: Dante forks its worker processes on demand, and the first path must not pay for it.
    note("connections: warming Dante up");
    // At most 200 connections, fewer when the run asks for fewer; the result is thrown away.
    runConnections(std::min(options.connections, 200), options.inFlight, viaExplicit);
    for (int round = 0; round < options.rounds; ++round) {
        note("connections, round " + std::to_string(round + 1) + ": relay");
        {
            RelayPlatform platform(flowThread);
            TcpRelayHost host(platform, proxyConfig(dante.port()), loopbackTarget(echo.port()));
            ConnectionRun run = runConnections(options.connections, options.inFlight, [&] {
                test::UniqueFd app = test::connectTcpLoopback(host.port(), limit);
                if (!app.valid()) {
                    return "connect: " + test::errnoText(errno);
                }
                return roundTrip(app.get(), limit);
            });
            // Lets every relay of the round end before its counters are read, so started, ended
            // and failed describe a finished round.
            host.waitForEnded(host.started(), seconds(30));
            relaysStarted += host.started();
            relaysEnded += host.ended();
            relaysFailed += host.failed();
            // A relay error becomes the round's failure only when no connection failed by itself,
            // which also makes medianRun pick this round.
            if (host.failed() > 0 && run.firstFailure.empty()) {
                run.firstFailure = host.firstError();
            }
            host.stop();
            relayRuns.push_back(run);
        }
        note("connections: explicit client");
        explicitRuns.push_back(runConnections(options.connections, options.inFlight, viaExplicit));
        note("connections: direct");
        directRuns.push_back(runConnections(options.connections, options.inFlight, [&] {
            test::UniqueFd app = test::connectTcpLoopback(echo.port(), limit);
            if (!app.valid()) {
                return "connect: " + test::errnoText(errno);
            }
            return roundTrip(app.get(), limit);
        }));
    }
    const auto rate = [](const ConnectionRun& run) { return run.perSecond(); };
    const auto failed = +[](const ConnectionRun& run) { return !run.firstFailure.empty(); };
    // Reference for the vs-explicit column.
    const double explicitRate = rate(medianRun(explicitRuns, rate, failed));
    printHeader("2. Connections per second: " + std::to_string(options.connections) +
                    " short connections per path and round (connect, 16-byte echo, close), " +
                    std::to_string(options.inFlight) + " in flight (" + roundsText(options.rounds) + ")",
                {"conn/s", "range", "ok", "vs explicit"});
    auto row = [&](const std::string& label, const std::vector<ConnectionRun>& runs) {
        const ConnectionRun median = medianRun(runs, rate, failed);
        printRow(label, {fixed(rate(median)), rangeOf(runs, rate, 0),
                         std::to_string(median.succeeded) + "/" + std::to_string(options.connections),
                         percent(rate(median), explicitRate)});
        if (!median.firstFailure.empty()) {
            std::printf("      first failure: %s\n", median.firstFailure.c_str());
        }
    };
    row("(a) relay (new SocketTcpFlow + TCPRelay each)", relayRuns);
    row("(b) explicit SOCKS5 client through Dante", explicitRuns);
    row("(c) direct to the echo server", directRuns);
    std::printf("  relays ended afterwards: %llu of %llu, with an error: %llu\n",
                static_cast<unsigned long long>(relaysEnded), static_cast<unsigned long long>(relaysStarted),
                static_cast<unsigned long long>(relaysFailed));
}

// 4.
void datagramSection(const Options& options, FlowThread flowThread) {
    // Each round runs the relay path and then the explicit path against one echo server and one
    // Dante; this section has no direct path.
    test::UdpEchoServer echo;
    test::DanteServer dante;
    std::vector<DatagramRun> relayRuns;
    std::vector<DatagramRun> explicitRuns;
    for (int round = 0; round < options.rounds; ++round) {
        note("UDP, round " + std::to_string(round + 1) + ": relay");
        relayRuns.push_back(datagramsViaRelay(flowThread, dante, echo, options));
        note("UDP: explicit client");
        explicitRuns.push_back(datagramsExplicit(dante, echo, options));
    }
    const auto rate = [](const DatagramRun& run) { return run.perSecond(); };
    const auto failed = +[](const DatagramRun& run) { return !run.ok; };
    const double explicitRate = rate(medianRun(explicitRuns, rate, failed));
    printHeader("4. UDP: " + std::to_string(options.datagrams) + " datagrams of " +
                    std::to_string(options.datagramSize) + " bytes to an echo server per path and round, at most " +
                    std::to_string(options.window) + " unanswered (" + roundsText(options.rounds) + ")",
                {"sent", "received", "loss", "dgrams/s", "range", "vs explicit"});
    auto row = [&](const std::string& label, const std::vector<DatagramRun>& runs) {
        const DatagramRun median = medianRun(runs, rate, failed);
        if (!median.ok) {
            printRow(label, {"failed"});
            std::printf("      %s\n", median.failure.c_str());
            return;
        }
        printRow(label, {std::to_string(median.sent), std::to_string(median.received),
                         fixed(median.lossPercent(), 3) + "%", fixed(rate(median), 0), rangeOf(runs, rate, 0),
                         percent(rate(median), explicitRate)});
        // Totals over every round, not just the median, show whether losses recur.
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t stalls = 0;
        for (const auto& run : runs) {
            sent += run.sent;
            received += run.received;
            stalls += run.stalls;
        }
        // The totals line appears only with more than one round or at least one stall.
        if (runs.size() > 1 || stalls > 0) {
            std::printf("      all rounds: %llu sent, %llu received, %llu receive time-outs of %lld ms\n",
                        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                        static_cast<unsigned long long>(stalls), static_cast<long long>(options.lossTimeout.count()));
        }
    };
    row("(a) app socket -> SocketUdpFlow -> UDPRelay", relayRuns);
    row("(b) explicit client's UDP association", explicitRuns);
    std::printf("  dgrams/s = echoes received per second over the whole run; each echo crosses Dante twice;\n"
                "  a receive time-out writes the open window off as lost and costs its wait\n");
}

// 3. Gives whether the goal was met.
bool memorySection(const Options& options, FlowThread flowThread, const ForkedEchoServer& echo) {
    // Runs once; this section has no rounds.
    note("memory: idle relays");
    const MemoryRun memory = idleRelays(flowThread, echo, options.idleRelays);
    printHeader("3. Memory: RSS of this process (VmRSS) before and after opening idle relays (tunnel up, one echo "
                "each, then idle)",
                {"relays", "before KiB", "after KiB", "KiB/relay"});
    printRow("relays through Dante to an echo server",
             {std::to_string(memory.held) + "/" + std::to_string(memory.wanted), std::to_string(memory.beforeKiB),
              std::to_string(memory.afterKiB), fixed(memory.perRelayKiB(), 2)});
    if (!memory.stoppedBecause.empty()) {
        std::printf("      stopped opening: %s\n", memory.stoppedBecause.c_str());
    }
    if (memory.endedEarly > 0) {
        std::printf("      %llu relays ended while idle\n", static_cast<unsigned long long>(memory.endedEarly));
    }
    // Needs at least one held relay and growth under 64 KiB each: 50.0 meets the goal, 64.0 misses
    // it.
    const bool met = memory.held > 0 && memory.perRelayKiB() < 64;
    std::printf("  goal: under 64 KiB per idle relay: %s\n", met ? "met" : "MISSED");
    return met;
}

std::string loadAverage() {
    // The first three fields of /proc/loadavg are the 1-, 5- and 15-minute load averages; if the
    // file cannot be read the strings stay empty.
    std::ifstream file("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    file >> one >> five >> fifteen;
    // The trailing space separates the figures from the note printed straight after them.
    return one + " " + five + " " + fifteen + " ";
}

// Arguments apply left to right, so later ones win: "--rounds=5 --quick" ends with one round,
// "--quick --rounds=5" with five. Any unknown argument prints the usage and gives no options.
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
            options.rounds = 1;
        } else if (arg == "--flows=queue") {
            options.flowThread = FlowThread::queue;
        } else if (arg == "--flows=own") {
            options.flowThread = FlowThread::own;
        } else if (arg.rfind("--rounds=", 0) == 0) {
            // Skips the 9 characters of "--rounds=" and clamps: "--rounds=0" or a non-number gives
            // 1, "--rounds=50" gives 20.
            options.rounds = std::clamp(std::atoi(arg.c_str() + 9), 1, 20);
        } else if (arg.rfind("--sections=", 0) == 0) {
            // Replaces the default set: "--sections=tcp,udp" leaves exactly tcp and udp, and
            // "--sections=" leaves none, so nothing runs.
            options.sections.clear();
            std::stringstream list(arg.substr(11));
            for (std::string name; std::getline(list, name, ',');) {
                options.sections.insert(name);
            }
        } else {
            std::cerr << "usage: " << argv[0]
                      << " [--quick] [--rounds=N] [--flows=queue|own] [--sections=tcp,cps,udp,memory]\n"
                         "  --quick     one round of smaller runs (128 MiB, 200 connections, 100 idle relays,\n"
                         "              10,000 datagrams)\n"
                         "  --rounds    rounds of the throughput, connection and UDP sections (default 3)\n"
                         "  --flows     where the intercepted flows' sockets run; default: throughput measures\n"
                         "              both, the other sections use the faster\n";
            return std::nullopt;
        }
    }
    return options;
}

// Exit codes: 2 for bad arguments, 1 without Dante, otherwise 0 whether or not the goals were met;
// the last line of output reports that.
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
    // Created exactly when the memory section will run, the only place forkedEcho is dereferenced.
    if (options.sections.count("memory") != 0) {
        forkedEcho = std::make_unique<ForkedEchoServer>();
    }
    // Dante inherits the limit, so raise it before the first Dante starts.
    const std::uint64_t openFiles = raiseOpenFileLimit(65536);
    ::signal(SIGPIPE, SIG_IGN);

    std::printf("Ferrow relay benchmarks: loopback, Dante 1.4, %u cores, open-file limit %llu\n",
                std::thread::hardware_concurrency(), static_cast<unsigned long long>(openFiles));
    std::printf("Relay process: one AsioQueue thread for the relays; the application side writes from the main thread.\n");
    std::printf("Load average at start: %s(other work on the machine skews the figures)\n", loadAverage().c_str());
    // Starts as queue; tcpSection may replace it with the faster placement, which every later
    // section then uses.
    FlowThread flowThread = options.flowThread.value_or(FlowThread::queue);
    bool passed = true;
    // The section is called on the left of && so it runs even after an earlier miss. Sections
    // always run in the order tcp, cps, memory, udp, whatever order --sections lists them in.
    if (options.sections.count("tcp") != 0) {
        passed = tcpSection(options, flowThread) && passed;
    }
    std::printf("\nThe remaining sections run with %s.\n", toString(flowThread));
    if (options.sections.count("cps") != 0) {
        connectionSection(options, flowThread);
    }
    // Only throughput and memory have goals; connections and UDP just report.
    if (options.sections.count("memory") != 0) {
        passed = memorySection(options, flowThread, *forkedEcho) && passed;
    }
    if (options.sections.count("udp") != 0) {
        datagramSection(options, flowThread);
    }
    forkedEcho.reset();
    std::printf("\n%s\n", passed ? "All goals met." : "Some goals were missed (see above).");
    return 0;
}

}  // namespace
}  // namespace ferrow::bench

int main(int argc, char** argv) {
    try {
        // Any std::exception from a server or a section ends the run with a message and exit code
        // 1.
        return ferrow::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "relay benchmark failed: " << error.what() << "\n";
        return 1;
    }
}
