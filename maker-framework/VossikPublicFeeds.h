#pragma once

#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikUpdate.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace vossik {

// One maker announcement as the application shows it: the message as plain text.
struct VossikPublicNotice {
    QString id;      // the identifier in decimal
    QString title;   // unchanged
    QString message; // plainText() of the announcement's HTML
    std::optional<QUrl> link;

    VossikPublicNotice() = default;
    explicit VossikPublicNotice(const VossikAnnouncement& announcement);
    VossikPublicNotice(QString id, QString title, QString message, std::optional<QUrl> link)
        : id(std::move(id)), title(std::move(title)), message(std::move(message)), link(std::move(link))
    {
    }

    friend bool operator==(const VossikPublicNotice&, const VossikPublicNotice&) = default;
};

// The public face of the maker's two feeds under the publicApp rules: their addresses, their
// parsers, the version comparison and HTML turned into plain text.
class VossikPublicFeeds {
public:
    VossikPublicFeeds() = delete;

    static QUrl updateURL(const QString& product, const QString& version, const QString& systemVersion);
    static QUrl noticeURL(const QString& product, const QString& version, const QString& systemVersion, bool appStore);
    static std::optional<QUrl> trustedWebsiteURL(const QString& text);
    // Throw VossikError as the feeds' parsers do.
    static VossikUpdate parseUpdate(const QByteArray& data, const QString& family);
    static std::optional<VossikPublicNotice> parseNotice(const QByteArray& data);
    // True only when `a` is a newer publicApp version than `b`.
    static bool isNewer(const QString& a, const QString& b);
    // Script and style elements removed, line breaks and the ends of paragraphs, divisions,
    // table rows, list items and headings as line feeds, other tags removed, seven entities
    // decoded ("&amp;" last), each line trimmed of blanks, empty lines dropped. Linear in the
    // text's length.
    static QString plainText(const QString& html);
};

} // namespace vossik
