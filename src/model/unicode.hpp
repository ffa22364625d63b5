#pragma once

#include <string>
#include <string_view>

namespace ferrow::unicode {

// True when every byte is below 0x80, the common case in which no Unicode work is needed.
bool isASCII(std::string_view text);

// The NFC form of a text, for comparing canonically equivalent forms as equal. ASCII text and
// text that is not valid UTF-8 are used as they are, without copying. Holds a view into the
// original text, so it lives only as long as that text and cannot be copied.
class Canonical {
public:
    explicit Canonical(std::string_view text);
    Canonical(const Canonical&) = delete;
    Canonical& operator=(const Canonical&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string owned_;
    std::string_view view_;
};

// Equality under canonical equivalence; exact and case-sensitive otherwise.
bool canonicallyEqual(std::string_view a, std::string_view b);

// The text without Unicode space separators (general category Zs) and tabs at either end; line
// breaks stay. Bytes that are not valid UTF-8 count as content.
std::string_view trimSpaces(std::string_view text);

}  // namespace ferrow::unicode
