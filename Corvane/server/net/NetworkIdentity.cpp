#include "Corvane/server/net/NetworkIdentity.h"

#include <sys/utsname.h>


#ifndef CORVANE_VERSION
#error "CORVANE_VERSION must be set by the build"
#endif

namespace corvane::NetworkIdentity {
namespace {

bool isVersionCharacter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+'
        || c == u'-' || c == u'.' || c == u'_';
}

// The leading decimal number of `text` from `position` on; moves `position` past it.
unsigned leadingNumber(const QString& text, qsizetype& position)
{
    unsigned value = 0;
    bool any = false;
    while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
        const unsigned digit = text[position].unicode() - u'0';
        if (value > (0xFFFFFFFFu - digit) / 10)
            return 0; // absurd release numbers are not worth keeping
        value = value * 10 + digit;
        ++position;
        any = true;
    }
    return any ? value : 0;
}

} // namespace

QString bundleVersion(const QVariantMap& info)
{
    const QVariant value = info.value(QStringLiteral("CFBundleShortVersionString"));
    if (value.typeId() != QMetaType::QString)
        return QStringLiteral("unknown");
    const QString version = value.toString();
    // All allowed characters are ASCII, so the UTF-8 length is the character count.
    if (version.isEmpty() || version.size() > 64)
        return QStringLiteral("unknown");
    for (const QChar c : version) {
        if (!isVersionCharacter(c.unicode()))
            return QStringLiteral("unknown");
    }
    return version;
}

QString systemToken(const QString& release)
{
    unsigned numbers[3] = {0, 0, 0};
    qsizetype position = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (position >= release.size() || release[position] != u'.')
                break;
            ++position;
        }
        numbers[i] = leadingNumber(release, position);
    }
    return QStringLiteral("Linux/%1.%2.%3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]);
}

const QString& appVersion()
{
    static const QString value =
        bundleVersion(QVariantMap{{QStringLiteral("CFBundleShortVersionString"), QStringLiteral(CORVANE_VERSION)}});
    return value;
}

const QString& product()
{
    static const QString value = QStringLiteral("Corvane/") + appVersion();
    return value;
}

const QString& upnpServer()
{
    static const QString value = [] {
        struct utsname names {};
        const QString release = ::uname(&names) == 0 ? QString::fromUtf8(names.release) : QString();
        return systemToken(release) + QStringLiteral(" UPnP/1.0 ") + product();
    }();
    return value;
}

} // namespace corvane::NetworkIdentity
