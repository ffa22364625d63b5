#pragma once

#include <string>
#include <variant>

#include "platform/error.hpp"
#include "socks5/failure.hpp"

namespace ferrow {

// The error type of the whole core: either a SOCKS5 failure or an error of the platform, told
// apart by type. Its description is the failure's sentence or the platform's text.
class Error {
public:
    Error(Socks5::Failure failure) : value_(std::move(failure)) {}            // NOLINT: implicit by design
    Error(platform::PlatformError error) : value_(std::move(error)) {}        // NOLINT: implicit by design

    const Socks5::Failure* socks5Failure() const { return std::get_if<Socks5::Failure>(&value_); }
    const platform::PlatformError* platformError() const { return std::get_if<platform::PlatformError>(&value_); }

    std::string description() const {
        if (const auto* failure = socks5Failure()) {
            return failure->errorDescription();
        }
        return std::get<platform::PlatformError>(value_).description;
    }

    // The form a flow's close operations take.
    platform::PlatformError asPlatformError() const { return {description()}; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::variant<Socks5::Failure, platform::PlatformError> value_;
};

}  // namespace ferrow
