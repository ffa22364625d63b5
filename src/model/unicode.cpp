/*
 * Compares and trims text with Unicode awareness, taking a byte-only path whenever the text is
 * plain ASCII. Canonical normalizes non-ASCII text to NFC through utf8proc into its own buffer,
 * and otherwise keeps a view of the input. canonicallyEqual builds two Canonical values only after
 * the exact check and the all-ASCII check have both failed. trimSpaces walks the text one code
 * point at a time and returns a view into the input, so its result lives only as long as that
 * input.
 */
#include "model/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace ferrow::unicode {

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

// ASCII text is already in NFC, so view_ keeps pointing at the input and nothing is copied.
Canonical::Canonical(std::string_view text) : view_(text) {
    if (isASCII(text)) {
        return;
    }
    // The options of utf8proc_NFC, but with an explicit length: a stored text may hold NUL bytes.
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
        &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map allocates its result with malloc; the holder frees it on every return, the
    // failure path included.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(mapped, &std::free);
    if (length < 0 || mapped == nullptr) {
        return;  // not valid UTF-8: compare the bytes
    }
    // The bytes are copied into owned_ before view_ is repointed, because the holder frees the
    // mapped buffer when the constructor ends.
    owned_.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    view_ = owned_;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) {
        return true;
    }
    // Two different ASCII texts stay different under NFC, so normalization is skipped for them.
    if (isASCII(a) && isASCII(b)) {
        return false;
    }
    const Canonical ca(a);
    const Canonical cb(b);
    return ca.view() == cb.view();
}

namespace {

bool isSpace(utf8proc_int32_t codePoint) {
    return codePoint == 0x09 || utf8proc_category(codePoint) == UTF8PROC_CATEGORY_ZS;
}

}  // namespace

std::string_view trimSpaces(std::string_view text) {
    std::size_t first = text.size();  // start of the first non-space character
    std::size_t end = 0;              // end of the last non-space character
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codePoint = -1;
        utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                             static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        // A decoding failure gives a length of zero or less, and such a byte is never treated as
        // space.
        bool space = length > 0 && isSpace(codePoint);
        if (length <= 0) {
            length = 1;  // an invalid byte is content
        }
        if (!space) {
            if (first == text.size()) {
                first = at;
            }
            end = at + static_cast<std::size_t>(length);
        }
        at += static_cast<std::size_t>(length);
    }
    // When the text is empty or holds only spaces, the result is an empty view positioned at the
    // end of the input.
    if (first == text.size()) {
        return text.substr(text.size());
    }
    return text.substr(first, end - first);
}

}  // namespace ferrow::unicode
