#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ferrow::Socks5 {

// Every way opening a tunnel through the proxy can fail, each with a fixed sentence for the user.
class Failure {
public:
    struct Refused {
        std::uint8_t code;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct Unreachable {
        std::string what;
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };
    struct Closed {
        friend bool operator==(const Closed&, const Closed&) = default;
    };
    struct BadReply {
        friend bool operator==(const BadReply&, const BadReply&) = default;
    };
    struct NoAcceptableAuth {
        friend bool operator==(const NoAcceptableAuth&, const NoAcceptableAuth&) = default;
    };
    struct AuthFailed {
        friend bool operator==(const AuthFailed&, const AuthFailed&) = default;
    };
    struct TimedOut {
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    using Case = std::variant<Refused, Unreachable, Closed, BadReply, NoAcceptableAuth, AuthFailed, TimedOut>;

    static Failure refused(std::uint8_t code) { return Failure(Refused{code}); }
    static Failure unreachable(std::string what) { return Failure(Unreachable{std::move(what)}); }
    static Failure closed() { return Failure(Closed{}); }
    static Failure badReply() { return Failure(BadReply{}); }
    static Failure noAcceptableAuth() { return Failure(NoAcceptableAuth{}); }
    static Failure authFailed() { return Failure(AuthFailed{}); }
    static Failure timedOut() { return Failure(TimedOut{}); }

    const Case& value() const { return case_; }
    template <typename T>
    bool is() const { return std::holds_alternative<T>(case_); }

    // The sentence shown to the user; never empty.
    std::string errorDescription() const;
    // The general description of the error, which is exactly `errorDescription`.
    std::string description() const { return errorDescription(); }

    // Sentence for a REP code of RFC 1928.
    static std::string replyText(std::uint8_t code);

    friend bool operator==(const Failure&, const Failure&) = default;

private:
    explicit Failure(Case c) : case_(std::move(c)) {}
    Case case_;
};

}  // namespace ferrow::Socks5
