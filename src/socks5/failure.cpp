/*
 * Turns each failure case into the sentence shown to the user: errorDescription dispatches on the
 * variant, and a Refused case hands its REP code to replyText.
 */
#include "socks5/failure.hpp"

namespace ferrow::Socks5 {

std::string Failure::errorDescription() const {
    struct Visitor {
        std::string operator()(const Refused& r) const { return replyText(r.code); }
        // The platform's text follows a fixed prefix, so the sentence is not empty even when that
        // text is.
        std::string operator()(const Unreachable& u) const { return "Couldn't reach the proxy: " + u.what; }
        std::string operator()(const Closed&) const { return "The proxy closed the connection."; }
        std::string operator()(const BadReply&) const {
            return "The proxy sent a reply that isn't SOCKS5. Is it an HTTP proxy port?";
        }
        std::string operator()(const NoAcceptableAuth&) const {
            return "The proxy wants a login method Ferrow doesn't offer (check the username and password).";
        }
        std::string operator()(const AuthFailed&) const {
            return "The proxy refused the username or password.";
        }
        std::string operator()(const TimedOut&) const { return "The proxy didn't answer in time."; }
    };
    // std::visit needs an overload for every alternative of Case, so a new case won't compile
    // until it has a sentence.
    return std::visit(Visitor{}, case_);
}

// Codes 1 to 8 each have their own sentence. Any other code, 0 included, takes the default; for
// example, code 9 gives "The proxy refused (code 9)."
std::string Failure::replyText(std::uint8_t code) {
    // REP values of RFC 1928 section 6.
    switch (code) {
        case 1:
            return "The proxy had a general failure.";
        case 2:
            return "The proxy's rules don't allow this connection.";
        case 3:
            return "The proxy says the network is unreachable.";
        case 4:
            return "The proxy says the host is unreachable.";
        case 5:
            return "The destination refused the connection.";
        case 6:
            return "The connection's time ran out at the proxy.";
        case 7:
            return "The proxy doesn't support this command.";
        case 8:
            return "The proxy doesn't support this address type.";
        default:
            return "The proxy refused (code " + std::to_string(code) + ").";
    }
}

}  // namespace ferrow::Socks5
