#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace corvane {

// A parsed IPv6 literal. Addresses are compared by their 16 bytes, never as text.
struct IPv6Address {
    // Reads "addr", "[addr]", "addr%zone" or "[addr%zone]" (the form inet_pton accepts,
    // embedded dotted IPv4 included). The zone is 1 to 63 of [A-Za-z0-9._-]; a numeric zone
    // is an interface index, any other names an interface. Nothing for anything else.
    static std::optional<IPv6Address> parse(const QString& text);

    // Canonical text of the bytes (lower case, longest zero run compressed), no brackets or zone.
    QString literal;
    std::array<std::uint8_t, 16> bytes{};
    // The zone exactly as written after "%", absent when there was no "%".
    std::optional<QString> scope;
    // The interface index the zone names; 0 without a zone or when no such interface exists
    // (in the calling thread's network namespace).
    std::uint32_t scopeIndex = 0;

    bool isLoopback() const;      // ::1
    bool isLinkLocal() const;     // fe80::/10
    bool isUniqueLocal() const;   // fc00::/7
    bool isGlobalUnicast() const; // 2000::/3
};

} // namespace corvane
