#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "socks5/error.hpp"

namespace ferrow {

// A relay carries one intercepted flow through the proxy. Its identity (its address) is the key
// of the provider's registry.
class Relay {
public:
    virtual ~Relay() = default;
    // Thread-safe: returns at once; the relay ends later, on its queue, without an error.
    virtual void stop() = 0;
};

// up: application towards proxy; down: proxy towards application; exactly one is non-zero.
using OnBytes = std::function<void(std::int64_t up, std::int64_t down)>;
// Called exactly once, on the queue, as the last thing the relay does.
using OnEnd = std::function<void(Relay& relay, std::optional<Error> error)>;

}  // namespace ferrow
