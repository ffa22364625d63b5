#pragma once

#include <string>

namespace ferrow {

// Why a JSON document did not decode: where (a key path such as "apps[1].name", empty for the
// top level) and what was wrong.
struct DecodingError {
    std::string path;
    std::string message;

    std::string text() const { return path.empty() ? message : path + ": " + message; }
};

}  // namespace ferrow
