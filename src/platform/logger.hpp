#pragma once

#include <string>

namespace ferrow::platform {

enum class LogLevel { info, error };

// The module-wide log (subsystem "io.ferrow.extension", category "relay").
// Messages arrive fully formatted; every argument in them is public.
class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(LogLevel level, const std::string& message) = 0;
};

}  // namespace ferrow::platform
