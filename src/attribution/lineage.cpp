/*
 * Reads process facts for flow attribution: a pid and its version from a fixed-size audit token, a
 * token built back from them, and a process's parent, signing identity and chain of responsible
 * and parent processes. The last three ask ProcessFacilities afresh on every call. ancestors
 * builds on parent and responsiblePid. probe joins parent, signingID and responsiblePid into one
 * diagnostic line.
 */
#include "attribution/lineage.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace ferrow {
namespace {

constexpr std::size_t auditTokenSize = 32;
constexpr std::size_t pidOffset = 20;      // word 5
constexpr std::size_t versionOffset = 28;  // word 7

// Decodes UTF-8, replacing each maximal ill-formed subpart with U+FFFD, as the usual
// "best practice" decoders do, so an identity from the system always becomes valid text.
std::string repairUTF8(const Bytes& bytes) {
    static constexpr const char* replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            text.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        // A lead byte fixes the sequence length, and low and high narrow only the second byte.
        // That narrowing excludes overlong forms (E0, F0), surrogates (ED) and code points past
        // U+10FFFF (F4).
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            // Bare continuation bytes 80 to BF, the never-valid C0 and C1, and F5 to FF each
            // become one replacement.
            text += replacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        // Stops at the first out-of-range byte without consuming it, so that byte is read again as
        // a lead. For E0 80 41, 80 is below A0: one U+FFFD is written, 80 gives a second and 41 is
        // copied.
        while (taken < length && i + taken < bytes.size()) {
            const std::uint8_t next = bytes[i + taken];
            const std::uint8_t min = taken == 1 ? low : 0x80;
            const std::uint8_t max = taken == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            text += replacement;
        }
        // A sequence cut short by the end of input, such as a final E2 82, advances past both
        // bytes and yields a single U+FFFD.
        i += taken;
    }
    return text;
}

}  // namespace

namespace Lineage {

std::optional<ProcessRef> process(const std::optional<Bytes>& auditToken) {
    // Only an exact-size token is read, so both offsets plus their field sizes stay inside the
    // buffer.
    if (!auditToken || auditToken->size() != auditTokenSize) {
        return std::nullopt;
    }
    ProcessRef ref;
    std::memcpy(&ref.pid, auditToken->data() + pidOffset, sizeof ref.pid);
    std::memcpy(&ref.version, auditToken->data() + versionOffset, sizeof ref.version);
    return ref;
}

Bytes makeAuditToken(ProcessRef process) {
    Bytes token(auditTokenSize, 0);
    std::memcpy(token.data() + pidOffset, &process.pid, sizeof process.pid);
    std::memcpy(token.data() + versionOffset, &process.version, sizeof process.version);
    return token;
}

std::optional<std::int32_t> parent(platform::ProcessFacilities& facilities, std::int32_t pid) {
    // The process table answer wins; the process info query is asked only when the table gives
    // none.
    if (auto fromTable = facilities.processTableParent(pid)) {
        return fromTable;
    }
    return facilities.processInfoParent(pid);
}

std::optional<std::string> signingID(platform::ProcessFacilities& facilities, std::int32_t pid) {
    if (auto bytes = facilities.identityBytes(pid)) {
        // The identity ends at the first NUL even if a facility hands over more.
        bytes->erase(std::find(bytes->begin(), bytes->end(), std::uint8_t{0}), bytes->end());
        std::string text = repairUTF8(*bytes);
        // An identity left empty after the cut, such as one starting with NUL, goes to the
        // fallback like a failed query.
        if (!text.empty()) {
            return text;
        }
    }
    return facilities.identityFallback(pid);
}

std::vector<std::int32_t> ancestors(platform::ProcessFacilities& facilities, std::int32_t pid, int limit) {
    std::vector<std::int32_t> list;
    // A negative limit would never be met by the step count; it is treated as no steps.
    if (limit <= 0) {
        return list;
    }
    const auto listed = [&list](std::int32_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };
    std::int32_t current = pid;
    int steps = 0;
    while (true) {
        // The responsible process is listed before the parent. For pid 500 with responsible 400
        // and parent 300, whose parent is below 2, the list is [400, 300].
        const std::int32_t responsible = facilities.responsiblePid(current);
        if (responsible >= 2 && responsible != current && !listed(responsible)) {
            list.push_back(responsible);
        }
        const std::optional<std::int32_t> next = parent(facilities, current);
        if (!next || *next < 2 || *next == current) {
            break;
        }
        ++steps;
        // An id already listed is not added again, but the walk still moves to it, so only the
        // step count bounds a loop of parents.
        if (!listed(*next)) {
            list.push_back(*next);
        }
        current = *next;
        // Steps count parent moves only; when the limit is hit, the last parent's responsible
        // process is never asked.
        if (steps == limit) {
            break;
        }
    }
    return list;
}

std::string probe(platform::ProcessFacilities& facilities) {
    const std::int32_t own = facilities.ownPid();
    std::string line = "parent:";
    line += parent(facilities, own) ? "true" : "false";
    line += " identity:";
    // Reports the identity of pid 1, not of this process.
    line += signingID(facilities, 1).value_or("none");
    line += " responsible:";
    line += std::to_string(facilities.responsiblePid(own));
    return line;
}

}  // namespace Lineage
}  // namespace ferrow
