// `ferrowctl proxy check CONFIG.json [--udp] [--target HOST:PORT]`: opens one SOCKS5 tunnel through
// the configured proxy exactly as the relays do (CONNECT, or UDP ASSOCIATE with --udp), on the real
// network, and reports the address the proxy bound or the sentence of the failure. The credentials
// come only from the configuration file, never from the command line. The check runs on its own
// queue thread; the main thread only waits for the one result.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "model/config.hpp"
#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"
#include "socks5/open.hpp"

namespace ferrow::ctl {

namespace {

constexpr double checkTimeoutSeconds = 15;

int usage(const std::string& problem) {
    std::cerr << "ferrowctl proxy check: " << problem << "\n"
              << "usage: ferrowctl proxy check CONFIG.json [--udp] [--target HOST:PORT]\n";
    return 2;
}

// HOST:PORT with an IPv6 literal in brackets; the host becomes an address or a name as it reads.
std::optional<Socks5::Target> parseTarget(const std::string& text) {
    std::string host;
    std::string port;
    if (text.starts_with("[")) {
        const auto close = text.find("]:");
        if (close == std::string::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!platform::IPv6Address::fromText(host)) {
            return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const auto number = platform::Port::make(std::stoll(port));
    if (!number) {
        return std::nullopt;
    }
    return Socks5::Target::make(platform::HostPortEndpoint{platform::hostFromText(host), *number},
                                std::nullopt);
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << path << ": " << std::strerror(errno) << "\n";
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        std::cerr << "cannot read " << path << "\n";
        return std::nullopt;
    }
    return contents.str();
}

}  // namespace

int proxyCheck(const std::vector<std::string>& args) {
    std::optional<std::string> configPath;
    std::optional<std::string> targetText;
    bool udp = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--udp") {
            udp = true;
        } else if (arg == "--target") {
            if (i + 1 >= args.size()) {
                return usage("--target needs HOST:PORT");
            }
            targetText = args[++i];
        } else if (arg.starts_with("-")) {
            // Credentials and every other setting come from the configuration file only.
            return usage("unknown option " + arg);
        } else if (configPath) {
            return usage("more than one configuration file");
        } else {
            configPath = arg;
        }
    }
    if (!configPath) {
        return usage("no configuration file");
    }
    if (udp && targetText) {
        return usage("--target applies to CONNECT only; UDP ASSOCIATE always asks for 0.0.0.0:0");
    }

    const auto contents = readFile(*configPath);
    if (!contents) {
        return 1;
    }
    auto decoded = decodeConfig(*contents);
    if (!decoded.ok()) {
        std::cerr << "invalid configuration: " << decoded.error().text() << "\n";
        return 1;
    }
    const FerrowConfig config = std::move(decoded).value();
    if (!config.isComplete()) {
        std::cerr << "incomplete configuration: the proxy needs a host and a port from 1 to 65535\n";
        return 1;
    }

    Socks5::OpenRequest request;
    request.host = config.host;
    request.port = config.port;
    request.username = config.username;
    request.password = config.password;
    request.timeoutSeconds = checkTimeoutSeconds;
    if (udp) {
        request.command = Socks5::Command::udpAssociate;
        request.target = Socks5::Target::ipv4(platform::IPv4Address::any(), 0);
    } else {
        request.command = Socks5::Command::connect;
        const std::string text = targetText ? *targetText
                                            : (config.host.find(':') != std::string::npos
                                                   ? "[" + config.host + "]:" + std::to_string(config.port)
                                                   : config.host + ":" + std::to_string(config.port));
        auto target = parseTarget(text);
        if (!target) {
            return usage("bad target " + text + " (expected HOST:PORT, IPv6 as [ADDRESS]:PORT)");
        }
        request.target = std::move(*target);
    }

    // Only text crosses back to the main thread; the tunnel is closed on the queue that owns it.
    struct Outcome {
        bool ok;
        std::string text;
    };
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    platform::AsioQueue queue("io.ferrow.ctl");
    platform::AsioNetwork network(queue);
    queue.async([&] {
        Socks5::open(request, network, queue, [&promise](Socks5::OpenResult result) {
            if (auto* tunnel = std::get_if<Socks5::Tunnel>(&result)) {
                tunnel->connection->cancel();
                promise.set_value({true, tunnel->bound.description()});
            } else {
                promise.set_value({false, std::get<Socks5::Failure>(result).errorDescription()});
            }
        });
    });
    // open() always completes within its own limit; the extra margin only guards against a stuck queue.
    if (future.wait_for(std::chrono::seconds(static_cast<int>(checkTimeoutSeconds) + 5)) !=
        std::future_status::ready) {
        queue.shutdown();
        std::cerr << "The proxy didn't answer in time.\n";
        return 1;
    }
    const Outcome outcome = future.get();
    queue.shutdown();
    if (outcome.ok) {
        std::cout << "OK: " << (udp ? "UDP ASSOCIATE" : "CONNECT") << " accepted, bound address "
                  << outcome.text << "\n";
        return 0;
    }
    std::cout << outcome.text << "\n";
    return 1;
}

}  // namespace ferrow::ctl
