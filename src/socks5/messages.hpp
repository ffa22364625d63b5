#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/bytes.hpp"
#include "socks5/failure.hpp"
#include "socks5/open.hpp"
#include "socks5/target.hpp"

// The bytes of the RFC 1928 negotiation and the RFC 1929 login, built and read without any I/O so
// that the handshake only moves them over a connection and the parsers can be fuzzed alone.
namespace ferrow::Socks5::messages {

constexpr std::uint8_t version = 0x05;
constexpr std::uint8_t methodNoAuthentication = 0x00;
constexpr std::uint8_t methodUsernamePassword = 0x02;
constexpr std::uint8_t loginVersion = 0x01;
constexpr std::size_t methodReplyLength = 2;  // VER METHOD
constexpr std::size_t loginReplyLength = 2;   // VER STATUS
constexpr std::size_t replyHeaderLength = 4;  // VER REP RSV ATYP
constexpr std::size_t nameLengthLength = 1;   // the length byte in front of a BND.ADDR name

// VER NMETHODS METHODS: no authentication, plus username/password when a login is offered.
Bytes greeting(bool loginOffered);
// RFC 1929: VER ULEN UNAME PLEN PASSWD, each field cut to its first 255 bytes.
Bytes loginMessage(const std::string& username, const std::string& password);
// VER CMD RSV ATYP DST.ADDR DST.PORT.
Bytes requestMessage(Command command, const Target& target);

enum class MethodChoice { noAuthentication, login };
std::variant<MethodChoice, Failure> parseMethodReply(const Bytes& reply, bool loginOffered);

// Only STATUS decides; some servers answer with VER 5 and are accepted.
std::optional<Failure> parseLoginReply(const Bytes& reply);

// What follows the reply header: a fixed number of address and port bytes, or (for a name) one
// length byte L and then L + 2 bytes.
struct BoundAddressLayout {
    std::uint8_t atyp = 0;
    std::optional<std::size_t> fixedLength;

    friend bool operator==(const BoundAddressLayout&, const BoundAddressLayout&) = default;
};
std::variant<BoundAddressLayout, Failure> parseRequestReplyHeader(const Bytes& header);

// Bytes still to read for a name once its length byte is known.
inline std::size_t nameRemainder(std::uint8_t nameLength) { return std::size_t{nameLength} + 2; }

// ATYP followed by the body that was read, as BND.ADDR and BND.PORT.
std::variant<Target, Failure> parseBoundAddress(std::uint8_t atyp, const Bytes& body);

}  // namespace ferrow::Socks5::messages
