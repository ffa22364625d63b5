#pragma once

#include <cstdint>
#include <vector>

namespace ferrow {

using Bytes = std::vector<std::uint8_t>;

}  // namespace ferrow
