/*
 * Builds the byte messages of the SOCKS5 method negotiation, login and request, and checks the
 * fixed-size replies, with no I/O. Each parser gets exactly the bytes the caller read and returns
 * either the decoded step or a Failure. The bound address is parsed by putting ATYP in front of
 * the body and handing the result to Target::parse at offset 0.
 */
#include "socks5/messages.hpp"

#include <algorithm>

namespace ferrow::Socks5::messages {

namespace {

constexpr std::size_t maxFieldLength = 255;
constexpr std::uint8_t atypIPv4 = 0x01;
constexpr std::uint8_t atypDomain = 0x03;
constexpr std::uint8_t atypIPv6 = 0x04;

void appendField(Bytes& out, const std::string& text) {
    // A field longer than 255 bytes is cut, since one length byte cannot say more; a 300-byte name
    // is sent as length 255 followed by its first 255 bytes.
    const std::size_t length = std::min(text.size(), maxFieldLength);
    out.push_back(static_cast<std::uint8_t>(length));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

Bytes greeting(bool loginOffered) {
    if (loginOffered) {
        return {version, 0x02, methodNoAuthentication, methodUsernamePassword};
    }
    return {version, 0x01, methodNoAuthentication};
}

Bytes loginMessage(const std::string& username, const std::string& password) {
    Bytes out;
    // Three bytes cover VER and the two length bytes; the rest is the field bytes after the same
    // cut that appendField applies.
    out.reserve(3 + std::min(username.size(), maxFieldLength) + std::min(password.size(), maxFieldLength));
    out.push_back(loginVersion);
    appendField(out, username);
    appendField(out, password);
    return out;
}

Bytes requestMessage(Command command, const Target& target) {
    Bytes out{version, static_cast<std::uint8_t>(command), 0x00};
    const Bytes address = target.encoded();
    out.insert(out.end(), address.begin(), address.end());
    return out;
}

std::variant<MethodChoice, Failure> parseMethodReply(const Bytes& reply, bool loginOffered) {
    if (reply.size() != methodReplyLength || reply[0] != version) {
        return Failure::badReply();
    }
    if (reply[1] == methodNoAuthentication) {
        return MethodChoice::noAuthentication;
    }
    // A server that picks username/password when no login was offered gets the same answer as any
    // other method byte: no acceptable method.
    if (reply[1] == methodUsernamePassword && loginOffered) {
        return MethodChoice::login;
    }
    return Failure::noAcceptableAuth();
}

std::optional<Failure> parseLoginReply(const Bytes& reply) {
    // A reply of any size other than two bytes, or with any nonzero STATUS, is taken as a failed
    // login.
    if (reply.size() != loginReplyLength || reply[1] != 0x00) {
        return Failure::authFailed();
    }
    return std::nullopt;
}

std::variant<BoundAddressLayout, Failure> parseRequestReplyHeader(const Bytes& header) {
    if (header.size() != replyHeaderLength || header[0] != version) {
        return Failure::badReply();
    }
    if (header[1] != 0x00) {
        return Failure::refused(header[1]);
    }
    // header[2] is RSV and is not examined.
    switch (header[3]) {
        case atypIPv4:
            return BoundAddressLayout{atypIPv4, 4 + 2};
        case atypIPv6:
            return BoundAddressLayout{atypIPv6, 16 + 2};
        case atypDomain:
            return BoundAddressLayout{atypDomain, std::nullopt};
        default:
            return Failure::badReply();
    }
}

std::variant<Target, Failure> parseBoundAddress(std::uint8_t atyp, const Bytes& body) {
    Bytes address;
    address.reserve(1 + body.size());
    address.push_back(atyp);
    address.insert(address.end(), body.begin(), body.end());
    auto parsed = Target::parse(address, 0);
    if (!parsed) {
        return Failure::badReply();
    }
    return std::move(parsed->first);
}

}  // namespace ferrow::Socks5::messages
