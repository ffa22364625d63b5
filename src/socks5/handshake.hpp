#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/bytes.hpp"
#include "platform/connection.hpp"
#include "platform/queue.hpp"
#include "socks5/failure.hpp"
#include "socks5/open.hpp"
#include "socks5/target.hpp"

namespace ferrow::Socks5 {

// The RFC 1928 negotiation (with the RFC 1929 login) on a ready connection to the proxy:
//
//   run:     greeting  -> VER METHOD --0x00--> request
//                                    --0x02--> login: ULEN UNAME PLEN PASSWD -> VER STATUS -> request
//   request: VER CMD RSV DST -> VER REP RSV ATYP -> BND.ADDR BND.PORT (4+6, 4+18 or 4+1+L+2 bytes)
//
// A value owned by `open`; each step holds a copy of it in its pending completion, so one send or
// one receive at a time keeps it alive. The connection is held weakly: `open` owns it until the
// call finishes, so a completion still pending in the connection afterwards cannot keep it alive
// (after a failure that would be a cycle through the connection's own pending receive). Runs on
// the connection's queue only. The bytes come from the pure builders and parsers of messages.hpp.
class Handshake {
public:
    using Result = std::variant<Target, Failure>;
    using Completion = std::function<void(Result)>;

    Handshake(const std::shared_ptr<platform::Connection>& conn, std::string username, std::string password,
              Command command, Target target, platform::Queue& queue);

    void run(Completion completion) const;

private:
    void login(Completion completion) const;
    void request(Completion completion) const;
    void readBoundAddress(std::uint8_t atyp, std::size_t length, Bytes prefix, Completion completion) const;
    void send(Bytes bytes, Completion completion, std::function<void()> then) const;
    void read(std::size_t count, Completion completion, std::function<void(Bytes)> then) const;

    bool loginOffered() const { return !username_.empty(); }

    std::weak_ptr<platform::Connection> conn_;
    std::string username_;
    std::string password_;
    Command command_;
    Target target_;
    platform::Queue* queue_;
};

}  // namespace ferrow::Socks5
