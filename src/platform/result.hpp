#pragma once

#include <utility>
#include <variant>

namespace ferrow {

// A value or an error; how failures travel instead of exceptions.
template <typename T, typename E>
class Result {
public:
    Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : value_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return value_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(value_); }
    const T& value() const& { return std::get<0>(value_); }
    T&& value() && { return std::get<0>(std::move(value_)); }
    const E& error() const { return std::get<1>(value_); }

private:
    std::variant<T, E> value_;
};

}  // namespace ferrow
