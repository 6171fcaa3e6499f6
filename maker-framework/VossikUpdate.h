#pragma once

#include "maker-framework/VossikAnnouncement.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <compare>
#include <optional>

namespace vossik {

// The lenient version rule of the older desktop feed: up to eight dotted pieces, of which the
// leading digits of the first three count (at most 1,000,000 each), padded to three numbers.
// So 2.0b3 reads as 2, 0, 0 and 1.2.3.4 as 1, 2, 3.
class VossikVersion {
public:
    VossikVersion() = delete;
    static std::optional<QList<qint64>> components(const QString& text);
};

// The numbers of a version text under the policy: lenient for legacyDesktop, strict for
// publicApp (one to four dotted pieces of digits only, at most 40 characters, not padded).
std::optional<QList<qint64>> versionComponents(VossikFeedPolicy policy, const QString& text);
// `a` against `b` under the policy, missing positions counting as 0 (1.2 equals 1.2.0);
// greater means `a` is newer. None when either text has no numbers under the policy.
std::optional<std::strong_ordering> compare(VossikFeedPolicy policy, const QString& a, const QString& b);

// One release as the maker's update feed describes it.
struct VossikUpdate {
    QString version;               // trimmed; the record's identity
    QString releaseNotesHTML;      // trimmed, may be empty
    QString requirements;          // free text, may be empty
    QString minimumSystemVersion;  // dotted number; empty when the feed names none
    std::optional<QUrl> downloadURL;
    VossikFeedPolicy comparisonPolicy = VossikFeedPolicy::publicApp;

    friend bool operator==(const VossikUpdate&, const VossikUpdate&) = default;

    // True when there is no minimum, or when the running system (the kernel's
    // major.minor.patch on Linux) is not older than the minimum under the record's policy;
    // a minimum that cannot be compared is not met.
    bool systemRequirementsMet() const;
    bool systemRequirementsMet(const QString& runningVersion) const;
    // The release notes as plain text (VossikPublicFeeds::plainText).
    QString notes() const;
};

} // namespace vossik
