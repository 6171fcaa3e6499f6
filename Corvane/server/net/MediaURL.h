#pragma once

#include <QUrl>

#include <optional>

namespace corvane {

// Whether two URLs name the same media on a server reached by IPv6. True when they are equal
// as URLs. Otherwise both must be http or https (the same, case-insensitively), carry no user
// information, have IPv6 literal hosts with the same 16 bytes (zones ignored for link-local
// addresses, otherwise absent on both or equal), the same port (absent means 443 under https,
// 80 otherwise), and equal percent-encoded paths, queries and fragments. Absent URLs, other
// hosts (IPv4 and names included) and anything that does not parse give false.
//
// The TV client compares what VLC reports with a URL it sent, and the media server compares
// a played URL with its live broadcast's, both with this one rule.
bool sameMediaURL(const std::optional<QUrl>& first, const std::optional<QUrl>& second);

// Whether `url` names the server running at `runningURL`: the same scheme (both absent counts),
// hosts present and equal (IPv6 by their 16 bytes, zones ignored; anything else as exact
// text), the same port (both absent counts), and no user information. With
// `allowQueryAndFragment` false the URL must also have no query and no fragment.
bool belongsToServer(const QUrl& url, const QUrl& runningURL, bool allowQueryAndFragment);

} // namespace corvane
