#pragma once

#include <mutex>
#include <string>

#include "platform/logger.hpp"

namespace ferrow::platform {

// The module-wide log on Linux: each message goes to syslog (ident "io.ferrow.extension",
// facility user) and as one line to stderr, "io.ferrow.extension[relay] <level>: <message>".
// One instance per process, reached through `sharedLogger()`; safe from any thread.
class SystemLogger final : public Logger {
public:
    static constexpr const char* subsystem = "io.ferrow.extension";
    static constexpr const char* category = "relay";

    SystemLogger();
    ~SystemLogger() override;

    SystemLogger(const SystemLogger&) = delete;
    SystemLogger& operator=(const SystemLogger&) = delete;

    void log(LogLevel level, const std::string& message) override;

    // The stderr line for a message, without the trailing newline.
    static std::string lineFor(LogLevel level, const std::string& message);

private:
    std::mutex mutex_;
};

// The process's logger, created on first use (thread-safe one-time initialisation).
Logger& sharedLogger();

}  // namespace ferrow::platform
