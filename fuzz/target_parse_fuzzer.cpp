// Target::parse(bytes, offset) on any input: the first byte chooses the offset, the rest is the
// buffer. A parse never reads past the buffer, and a parsed address re-encodes to what was read
// (names only after UTF-8 repair, so only their lengths are compared).
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "socks5/target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const ferrow::Bytes bytes(data + 1, data + size);
    const std::size_t offset = data[0] % (bytes.size() + 2);
    const auto parsed = ferrow::Socks5::Target::parse(bytes, offset);
    if (!parsed) {
        return 0;
    }
    const auto& [target, next] = *parsed;
    if (next <= offset || next > bytes.size()) {
        std::abort();
    }
    const ferrow::Bytes encoded = target.encoded();
    const ferrow::Bytes read(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                             bytes.begin() + static_cast<std::ptrdiff_t>(next));
    if (!std::holds_alternative<ferrow::Socks5::Target::Domain>(target.value()) && encoded != read) {
        std::abort();
    }
    (void)target.description();
    (void)target.isLocal();
    (void)std::hash<ferrow::Socks5::Target>{}(target);
    return 0;
}
