/*
 * Answers process questions on Linux by reading /proc: a pid's parent from /proc/PID/stat or
 * /proc/PID/status, its executable path from the exe link, and its start time from stat. Each
 * public function turns a failure, a missing process or an exception into nullopt. auditTokenFor
 * pairs a pid with its start time and passes them to Lineage::makeAuditToken.
 */
#include "platform/real/linux_processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <string_view>
#include <vector>

#include "attribution/lineage.hpp"

namespace ferrow::platform {
namespace {

// Pids the kernel can never have; they must not turn into paths such as /proc/-1 or /proc/0.
bool plausible(std::int32_t pid) { return pid > 0; }

std::string procPath(std::int32_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// /proc files are small; reading them with plain read(2) keeps a parent query to a few calls.
std::optional<std::string> readFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into a child started by exec in another thread.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    std::array<char, 1024> buffer{};
    // Reads until read returns 0, since /proc files report no useful size up front; an interrupted
    // read is retried.
    while (true) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

template <typename Integer>
std::optional<Integer> parseInteger(std::string_view text) {
    Integer value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12" parses, while "12x" or a value out of the type's range
    // gives nullopt.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The fields of /proc/PID/stat from field 3 (state) on. The command name (field 2) may hold
// spaces and parentheses, so the fields start after the LAST ')'.
std::optional<std::vector<std::string_view>> statFields(const std::string& stat) {
    // Example: for "7 (a) b) S 1 ..." the last ')' is the one after b, so the fields are "S", "1"
    // and so on.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        // The last field has no separator after it; npos is cut to the rest's size.
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return fields;
}

// Field `number` (1-based, as proc(5) counts) of /proc/PID/stat; only fields from 3 on.
template <typename Integer>
std::optional<Integer> statField(std::int32_t pid, std::size_t number) {
    if (!plausible(pid) || number < 3) {
        return std::nullopt;
    }
    const std::optional<std::string> stat = readFile(procPath(pid, "stat"));
    if (!stat) {
        return std::nullopt;
    }
    const auto fields = statFields(*stat);
    // Field N sits at index N - 3, so it needs at least N - 2 fields: field 4 is index 1 and needs
    // 2.
    if (!fields || fields->size() < number - 2) {
        return std::nullopt;
    }
    return parseInteger<Integer>((*fields)[number - 3]);
}

}  // namespace

std::optional<std::int32_t> LinuxProcessFacilities::processTableParent(std::int32_t pid) {
    try {
        // Field 4 of stat is the parent pid, per proc(5).
        return statField<std::int32_t>(pid, 4);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::int32_t> LinuxProcessFacilities::processInfoParent(std::int32_t pid) {
    try {
        if (!plausible(pid)) {
            return std::nullopt;
        }
        const std::optional<std::string> status = readFile(procPath(pid, "status"));
        if (!status) {
            return std::nullopt;
        }
        std::string_view rest(*status);
        constexpr std::string_view label = "PPid:";
        while (!rest.empty()) {
            // Lines are split by hand; the last may lack a newline, so the prefix removal is
            // capped at the rest's size.
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // Only the line beginning with PPid: counts; e.g. "PPid:\t1" gives 1, and a label with
            // no value gives nullopt.
            if (line.substr(0, label.size()) != label) {
                continue;
            }
            line.remove_prefix(label.size());
            const std::size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) {
                return std::nullopt;
            }
            return parseInteger<std::int32_t>(line.substr(start));
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Bytes> LinuxProcessFacilities::identityBytes(std::int32_t pid) {
    try {
        if (!plausible(pid)) {
            return std::nullopt;
        }
        // The kernel resolves the link to the executable's canonical path; a path that fills
        // the whole buffer may have been cut and is not trusted.
        std::array<char, 4096> buffer{};
        const std::string link = procPath(pid, "exe");
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        // readlink adds no terminating NUL; a length of 0 or an error also gives nullopt.
        if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            return std::nullopt;
        }
        return Bytes(buffer.begin(), std::next(buffer.begin(), length));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> LinuxProcessFacilities::identityFallback(std::int32_t) { return std::nullopt; }

std::int32_t LinuxProcessFacilities::responsiblePid(std::int32_t) { return 0; }

std::int32_t LinuxProcessFacilities::ownPid() { return static_cast<std::int32_t>(::getpid()); }

std::optional<std::uint32_t> processVersion(std::int32_t pid) {
    try {
        // Field 22 is the start time in clock ticks after boot, per proc(5); the cast keeps its
        // low 32 bits.
        const std::optional<std::uint64_t> startTime = statField<std::uint64_t>(pid, 22);
        if (!startTime) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*startTime);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Bytes> auditTokenFor(std::int32_t pid) {
    try {
        const std::optional<std::uint32_t> version = processVersion(pid);
        if (!version) {
            return std::nullopt;
        }
        // Lineage::makeAuditToken builds the token from the pid and that start-time value; an
        // exception from it also gives nullopt.
        return Lineage::makeAuditToken(ProcessRef{pid, *version});
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace ferrow::platform
