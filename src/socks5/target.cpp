/*
 * Converts SOCKS5 addresses between the platform's endpoint types, the RFC 1928 ATYP/ADDR/PORT
 * wire form and text, and decides whether an address points at a local network. A Target holds one
 * case of a variant, and most methods dispatch with std::visit over the three cases, so any new
 * case must be added to each visitor. parse reads the same layout that encoded writes, but it
 * repairs names from the wire instead of refusing them. Equality compares the variant, and the
 * hash mixes the case index, the name or address bytes, and the port.
 */
#include "socks5/target.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace ferrow::Socks5 {

namespace {

constexpr std::uint8_t atypIPv4 = 0x01;
constexpr std::uint8_t atypDomain = 0x03;
constexpr std::uint8_t atypIPv6 = 0x04;
constexpr std::size_t maxNameLength = 255;

// Appends U+FFFD (EF BF BD).
void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD, so that a name from the
// wire always becomes text and is never refused.
std::string repairUtf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    // Each pass consumes one ASCII byte, one whole valid sequence, or one maximal ill-formed
    // subpart, which is replaced by a single U+FFFD.
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply only to the first continuation byte; every later one must be 80..BF,
        // and the lead bytes E0, ED, F0 and F4 narrow the first.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            // The bytes 80..C1 and F5..FF can never start a sequence, so each one becomes its own
            // U+FFFD.
            appendReplacement(out);
            ++i;
            continue;
        }
        // length counts the lead plus each continuation byte accepted so far, so on a break it
        // covers exactly the ill-formed prefix. For E2 82 41, length stops at 2, one U+FFFD
        // replaces E2 82, and 41 is decoded on the next pass.
        std::size_t length = 1;
        bool complete = true;
        for (std::size_t k = 0; k < need; ++k) {
            const std::size_t at = i + 1 + k;
            const std::uint8_t lo = k == 0 ? low : 0x80;
            const std::uint8_t hi = k == 0 ? high : 0xBF;
            // Running past the end counts as ill-formed, so a sequence cut short at the end of the
            // name becomes one U+FFFD.
            if (at >= bytes.size() || bytes[at] < lo || bytes[at] > hi) {
                complete = false;
                break;
            }
            ++length;
        }
        if (complete) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            appendReplacement(out);
        }
        i += length;
    }
    return out;
}

std::string asciiLowercase(std::string_view text) {
    std::string result(text);
    // Only A..Z change; the bytes of multibyte UTF-8 sequences pass through untouched.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

bool isLocalName(const std::string& name) {
    const std::string lower = asciiLowercase(name);
    // Matches localhost and any name ending in .local or .localhost, in any ASCII case; a bare
    // "local" does not match.
    return lower == "localhost" || lower.ends_with(".local") || lower.ends_with(".localhost");
}

bool isLocalIPv4(const platform::IPv4Address& address) {
    const auto& b = address.rawValue();
    return address.isLoopback() || address.isLinkLocal() || address.isMulticast() || b[0] == 0 ||
           b[0] == 10 || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) ||
           (b[0] == 100 && b[1] >= 64 && b[1] <= 127) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 172 && (b[1] & 0xF0) == 0x10);
}

bool isLocalIPv6(const platform::IPv6Address& address) {
    // The mask keeps the top seven bits, so first bytes FC and FD both match.
    return address.isLoopback() || address.isLinkLocal() || address.isMulticast() ||
           (address.rawValue()[0] & 0xFE) == 0xFC;
}

void appendPort(Bytes& out, std::uint16_t port) {
    // Writes in network byte order, so port 443 becomes 01 BB.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

std::uint16_t readPort(const Bytes& bytes, std::size_t at) {
    // Reads two bytes big-endian; each caller has already checked that both bytes are in range.
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

std::optional<Target> Target::make(const platform::Endpoint& endpoint,
                                   const std::optional<std::string>& hostname) {
    const auto* hostPort = std::get_if<platform::HostPortEndpoint>(&endpoint);
    if (hostPort == nullptr) {
        return std::nullopt;
    }
    const std::uint16_t port = hostPort->port.rawValue;
    // A reported name wins over the endpoint, unless it is only an address literal.
    if (hostname && !hostname->empty() && !platform::IPv4Address::fromText(*hostname) &&
        !platform::IPv6Address::fromText(*hostname)) {
        return domain(*hostname, port);
    }
    struct Visitor {
        std::uint16_t port;
        std::optional<Target> operator()(const platform::HostName& name) const {
            return domain(name.name, port);
        }
        std::optional<Target> operator()(const platform::IPv4Address& address) const {
            return ipv4(address, port);
        }
        std::optional<Target> operator()(const platform::IPv6Address& address) const {
            return ipv6(address, port);
        }
    };
    // Otherwise the endpoint's own host decides the case, and a platform host name becomes a
    // Domain as it stands.
    return std::visit(Visitor{port}, hostPort->host);
}

std::uint16_t Target::port() const {
    return std::visit([](const auto& c) { return c.port; }, case_);
}

bool Target::isLocal() const {
    struct Visitor {
        bool operator()(const Domain& d) const { return isLocalName(d.name); }
        bool operator()(const IPv4& v4) const { return isLocalIPv4(v4.address); }
        bool operator()(const IPv6& v6) const { return isLocalIPv6(v6.address); }
    };
    return std::visit(Visitor{}, case_);
}

platform::HostPortEndpoint Target::endpoint() const {
    struct Visitor {
        platform::Host operator()(const Domain& d) const { return platform::HostName{d.name, std::nullopt}; }
        platform::Host operator()(const IPv4& v4) const { return v4.address; }
        platform::Host operator()(const IPv6& v6) const { return v6.address; }
    };
    // Every 16-bit number is a valid port here; the any-port fallback only guards the conversion.
    const auto port = platform::Port::make(this->port()).value_or(platform::Port::any());
    return platform::HostPortEndpoint{std::visit(Visitor{}, case_), port};
}

Bytes Target::encoded() const {
    Bytes out;
    struct Visitor {
        Bytes& out;
        void operator()(const Domain& d) const {
            // RFC 1928 ATYP 3: one length byte, so longer names are cut at byte 255.
            const std::size_t length = std::min(d.name.size(), maxNameLength);
            // Reserves room for ATYP, the length byte, the name and the two port bytes.
            out.reserve(length + 4);
            out.push_back(atypDomain);
            out.push_back(static_cast<std::uint8_t>(length));
            out.insert(out.end(), d.name.begin(), d.name.begin() + static_cast<std::ptrdiff_t>(length));
            appendPort(out, d.port);
        }
        void operator()(const IPv4& v4) const {
            // Seven bytes are ATYP, four address bytes and two port bytes; the 19 below is the
            // same layout with sixteen address bytes.
            out.reserve(7);
            out.push_back(atypIPv4);
            const auto& raw = v4.address.rawValue();
            out.insert(out.end(), raw.begin(), raw.end());
            appendPort(out, v4.port);
        }
        void operator()(const IPv6& v6) const {
            out.reserve(19);
            out.push_back(atypIPv6);
            const auto& raw = v6.address.rawValue();
            out.insert(out.end(), raw.begin(), raw.end());
            appendPort(out, v6.port);
        }
    };
    std::visit(Visitor{out}, case_);
    return out;
}

std::optional<std::pair<Target, std::size_t>> Target::parse(const Bytes& bytes, std::size_t offset) {
    const std::size_t size = bytes.size();
    // An offset at or past the end gives none; every later size check compares the bytes left
    // after offset.
    if (offset >= size) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> all(bytes);
    switch (bytes[offset]) {
        case atypIPv4: {
            // Seven bytes are ATYP, four address bytes and two port bytes, so the next item starts
            // at offset + 7.
            if (size - offset < 7) {
                return std::nullopt;
            }
            auto address = platform::IPv4Address::fromBytes(all.subspan(offset + 1, 4));
            if (!address) {
                return std::nullopt;
            }
            return std::make_pair(ipv4(*address, readPort(bytes, offset + 5)), offset + 7);
        }
        case atypIPv6: {
            if (size - offset < 19) {
                return std::nullopt;
            }
            auto address = platform::IPv6Address::fromBytes(all.subspan(offset + 1, 16));
            if (!address) {
                return std::nullopt;
            }
            return std::make_pair(ipv6(*address, readPort(bytes, offset + 17)), offset + 19);
        }
        case atypDomain: {
            // The length byte must be present before it can be read; after that a name needs 2 + L
            // + 2 bytes, so L = 11 needs 15.
            if (size - offset < 2) {
                return std::nullopt;
            }
            const std::size_t length = bytes[offset + 1];
            if (size - offset < 2 + length + 2) {
                return std::nullopt;
            }
            // After repair any byte sequence is accepted as a name, so the name itself never makes
            // parse fail; a zero length gives an empty name.
            std::string name = repairUtf8(all.subspan(offset + 2, length));
            const std::size_t portAt = offset + 2 + length;
            return std::make_pair(domain(std::move(name), readPort(bytes, portAt)), portAt + 2);
        }
        default:
            return std::nullopt;
    }
}

std::string Target::description() const {
    struct Visitor {
        // Names are printed as they are; only IPv6 gets brackets, so that its colons stay apart
        // from the port.
        std::string operator()(const Domain& d) const { return d.name + ":" + std::to_string(d.port); }
        std::string operator()(const IPv4& v4) const {
            return v4.address.text() + ":" + std::to_string(v4.port);
        }
        std::string operator()(const IPv6& v6) const {
            return "[" + v6.address.text() + "]:" + std::to_string(v6.port);
        }
    };
    return std::visit(Visitor{}, case_);
}

// Compares the case and its fields, so a name and an address for the same host are unequal, and so
// is one address with two different ports.
bool operator==(const Target& a, const Target& b) { return a.case_ == b.case_; }

}  // namespace ferrow::Socks5

std::size_t std::hash<ferrow::Socks5::Target>::operator()(
    const ferrow::Socks5::Target& target) const noexcept {
    using ferrow::Socks5::Target;
    const auto& value = target.value();
    std::size_t seed = 0;
    // The case index goes in first, so the three cases start the rest of the mix from different
    // seeds.
    ferrow::Socks5::hashCombine(seed, value.index());
    struct Visitor {
        std::size_t& seed;
        void operator()(const Target::Domain& d) const {
            ferrow::Socks5::hashCombine(seed, std::hash<std::string>{}(d.name));
        }
        void operator()(const Target::IPv4& v4) const {
            for (auto byte : v4.address.rawValue()) {
                ferrow::Socks5::hashCombine(seed, byte);
            }
        }
        void operator()(const Target::IPv6& v6) const {
            for (auto byte : v6.address.rawValue()) {
                ferrow::Socks5::hashCombine(seed, byte);
            }
        }
    };
    std::visit(Visitor{seed}, value);
    // The port is mixed in last for all three cases, and operator== also compares ports.
    ferrow::Socks5::hashCombine(seed, target.port());
    return seed;
}
