/*
 * Implements the configuration rules: UDP mode names, equality that compares texts by canonical
 * equivalence, the completeness check, and the lookup of the routed application matching a signing
 * identifier. Lookup compares canonical forms, so an identifier and an entry match whatever
 * normalisation each arrives in.
 */
#include "model/config.hpp"

#include <algorithm>

#include "model/unicode.hpp"

namespace ferrow {

std::string_view text(UDPMode mode) {
    switch (mode) {
        case UDPMode::proxyOrDirect:
            return "proxyOrDirect";
        case UDPMode::proxyOnly:
            return "proxyOnly";
        case UDPMode::direct:
            return "direct";
    }
    // Reached only for a value outside the three enumerators, which then reads as the default
    // mode.
    return "proxyOnly";
}

namespace {

bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) {
        return false;
    }
    return !a.has_value() || unicode::canonicallyEqual(*a, *b);
}

// bundleID equals id, or bundleID + "." is a prefix of id. Both in canonical form.
bool matches(std::string_view bundleID, std::string_view id) {
    // Equal lengths need exact equality; a longer id needs a dot right after the prefix, so com.a
    // matches com.a.helper but not com.ab.
    if (id.size() == bundleID.size()) {
        return id == bundleID;
    }
    return id.size() > bundleID.size() && id[bundleID.size()] == '.' && id.starts_with(bundleID);
}

}  // namespace

bool operator==(const RoutedApp& a, const RoutedApp& b) {
    return unicode::canonicallyEqual(a.bundleID, b.bundleID) && unicode::canonicallyEqual(a.name, b.name) &&
           sameText(a.path, b.path) && sameText(a.parent, b.parent);
}

// Order matters: apps and ignored compare element by element, and lists of different lengths are
// unequal.
bool operator==(const FerrowConfig& a, const FerrowConfig& b) {
    return unicode::canonicallyEqual(a.host, b.host) && a.port == b.port &&
           unicode::canonicallyEqual(a.username, b.username) &&
           unicode::canonicallyEqual(a.password, b.password) && a.apps == b.apps && a.udpMode == b.udpMode &&
           a.includeChildren == b.includeChildren &&
           std::equal(
               a.ignored.begin(), a.ignored.end(), b.ignored.begin(), b.ignored.end(),
               [](const std::string& x, const std::string& y) { return unicode::canonicallyEqual(x, y); });
}

bool FerrowConfig::isComplete() const {
    if (unicode::trimSpaces(host).empty()) {
        return false;
    }
    // The default port of 0 makes a configuration decoded without a port incomplete.
    return port >= 1 && port <= 65535;
}

bool FerrowConfig::routes(std::string_view signingID) const { return app(signingID) != nullptr; }

// Runs for every new flow: the identifier is normalised once, and ASCII entries are never copied.
const RoutedApp* FerrowConfig::app(std::string_view matching) const {
    const unicode::Canonical id(matching);
    // Entries are tried in order and the first match wins, so an earlier broader bundle ID shadows
    // a later nested one.
    for (const RoutedApp& entry : apps) {
        // ASCII text is its own canonical form, so such an entry is compared as stored.
        if (unicode::isASCII(entry.bundleID)) {
            if (matches(entry.bundleID, id.view())) {
                return &entry;
            }
            continue;
        }
        const unicode::Canonical bundleID(entry.bundleID);
        if (matches(bundleID.view(), id.view())) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace ferrow
