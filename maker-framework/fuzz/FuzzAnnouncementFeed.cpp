// Feeds arbitrary bytes to the announcement feed under both policies (the first byte's bit 0
// picks publicApp) and checks what an accepted announcement promises: a positive
// identifier, a one-line title of at most 200 characters, a non-empty message and, when
// there is a link, one that trustedURL() accepts. The title rule also runs on the bytes
// as text, where it must give a one-line title too.
#include "maker-framework/VossikAnnouncement.h"
#include "maker-framework/VossikError.h"

#include <QTextBoundaryFinder>

#include <cstddef>
#include <cstdint>

namespace {

void checkTitle(const QString& title)
{
    // One line with single blanks between words; the cut at 200 characters may leave one
    // blank at the end.
    if (title.isEmpty() || title.front() == u' ' || title.contains(QLatin1String("  ")))
        __builtin_trap();
    for (const QChar c : title)
        if (c != u' ' && c.isSpace())
            __builtin_trap();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, title);
    int count = 0;
    while (graphemes.toNextBoundary() >= 0)
        ++count;
    if (count > vossik::VossikAnnouncementContent::maximumTitleCharacters)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const auto policy = (data[0] & 1) ? vossik::VossikFeedPolicy::publicApp : vossik::VossikFeedPolicy::legacyDesktop;
    const QByteArray feed(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        if (const auto announcement = vossik::VossikAnnouncementFeed::parse(feed, policy)) {
            if (announcement->identifier <= 0 || announcement->messageHTML.isEmpty())
                __builtin_trap();
            checkTitle(announcement->title);
            if (announcement->link && !vossik::VossikAnnouncementContent::trustedURL(announcement->link->toString()))
                __builtin_trap();
        }
    } catch (const vossik::VossikError&) {
    }
    checkTitle(vossik::VossikAnnouncementContent::title(QString::fromUtf8(feed)));
    return 0;
}
