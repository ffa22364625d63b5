/*
 * Parses, classifies and prints network addresses, hosts, ports and endpoints through the system's
 * inet_pton and inet_ntop. Text parsing refuses any embedded NUL before copying the text into a
 * NUL-terminated string for inet_pton. hostFromText tries IPv4, then IPv6, and only then falls
 * back to a host name, so any text that is not an address literal becomes a HostName. endpointText
 * builds on hostText and puts IPv6 hosts in brackets so that the colon before the port stays
 * unambiguous.
 */
#include "platform/endpoint.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>

namespace ferrow::platform {

std::optional<IPv4Address> IPv4Address::fromText(std::string_view text) {
    // inet_pton accepts exactly the dotted quad (no octal, no short forms); it would stop at an
    // embedded NUL and read "1.2.3.4\0junk" as 1.2.3.4, so such text is refused first.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
    std::string copy(text);
    IPv4Address::Raw raw{};
    if (inet_pton(AF_INET, copy.c_str(), raw.data()) != 1) {
        return std::nullopt;
    }
    return IPv4Address(raw);
}

std::optional<IPv4Address> IPv4Address::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 4) {
        return std::nullopt;
    }
    Raw raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    return IPv4Address(raw);
}

bool IPv4Address::isLoopback() const { return raw_[0] == 127; }
bool IPv4Address::isLinkLocal() const { return raw_[0] == 169 && raw_[1] == 254; }
bool IPv4Address::isMulticast() const { return (raw_[0] & 0xF0) == 0xE0; }

std::string IPv4Address::text() const {
    char buffer[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, raw_.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IPv6Address> IPv6Address::fromText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::optional<std::string> scope;
    std::string_view literal = text;
    // The first '%' splits the literal from the scope, and everything after it, even another '%',
    // becomes the scope name. An empty scope such as "fe80::1%" is refused.
    if (auto percent = text.find('%'); percent != std::string_view::npos) {
        scope = std::string(text.substr(percent + 1));
        literal = text.substr(0, percent);
        if (scope->empty()) {
            return std::nullopt;
        }
    }
    // Only the part before '%' is parsed; the scope text is kept as given and is not checked
    // against the system's interfaces.
    std::string copy(literal);
    Raw raw{};
    if (inet_pton(AF_INET6, copy.c_str(), raw.data()) != 1) {
        return std::nullopt;
    }
    return IPv6Address(raw, std::move(scope));
}

std::optional<IPv6Address> IPv6Address::fromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) {
        return std::nullopt;
    }
    Raw raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    // An address built from bytes never carries a scope.
    return IPv6Address(raw);
}

bool IPv6Address::isLoopback() const {
    // ::1 is fifteen zero bytes followed by a byte of 1.
    return std::all_of(raw_.begin(), raw_.end() - 1, [](auto b) { return b == 0; }) && raw_[15] == 1;
}
// For fe80::/10 the first byte is 0xFE and the top two bits of the second byte are 10, so the
// second byte runs from 0x80 through 0xBF.
bool IPv6Address::isLinkLocal() const { return raw_[0] == 0xFE && (raw_[1] & 0xC0) == 0x80; }
bool IPv6Address::isMulticast() const { return raw_[0] == 0xFF; }

std::string IPv6Address::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, raw_.data(), buffer, sizeof buffer);
    std::string result = buffer;
    if (interface_) {
        result += "%" + *interface_;
    }
    return result;
}

Host hostFromText(std::string_view text) {
    if (auto v4 = IPv4Address::fromText(text)) {
        return *v4;
    }
    if (auto v6 = IPv6Address::fromText(text)) {
        return *v6;
    }
    // A '%' in text that is not a valid IPv6 literal stays part of the name. For example,
    // "foo%eth0" becomes the name "foo%eth0" with no interface.
    return HostName{std::string(text), std::nullopt};
}

std::string hostText(const Host& host) {
    struct Visitor {
        std::string operator()(const HostName& name) const { return name.name; }
        std::string operator()(const IPv4Address& address) const { return address.text(); }
        std::string operator()(const IPv6Address& address) const { return address.text(); }
    };
    return std::visit(Visitor{}, host);
}

std::optional<Port> Port::make(std::int64_t value) {
    // -1 and 65536 give none, while 0 is accepted.
    if (value < 0 || value > 65535) {
        return std::nullopt;
    }
    return Port{static_cast<std::uint16_t>(value)};
}

std::string endpointText(const Endpoint& endpoint) {
    if (const auto* other = std::get_if<OtherEndpoint>(&endpoint)) {
        return other->description;
    }
    const auto& hostPort = std::get<HostPortEndpoint>(endpoint);
    std::string host = hostText(hostPort.host);
    if (std::holds_alternative<IPv6Address>(hostPort.host)) {
        host = "[" + host + "]";
    }
    return host + ":" + std::to_string(hostPort.port.rawValue);
}

}  // namespace ferrow::platform
