#pragma once

#include <initializer_list>
#include <string>

#include "platform/bytes.hpp"

namespace ferrow::test {

// Byte literals for wire tables: B({0x05, 0x00}), text("HTTP"), and concatenation with +.
inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace ferrow::test
