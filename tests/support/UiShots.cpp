#include "tests/support/UiShots.h"

#include <QDir>

namespace corvane::test {

QString uiShotsDirectory()
{
    QString dir = qEnvironmentVariable("CORVANE_UI_SHOTS");
    if (dir.isEmpty())
        dir = QStringLiteral(CORVANE_UI_SHOTS_DIR);
    QDir().mkpath(dir);
    return dir;
}

namespace {

QString safeName(const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name)
        safe.append((c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_' || c == u'.' ? c : QChar(u'_'));
    return safe;
}

} // namespace

QString uiShotPath(const QString& name, const QString& folder)
{
    QString dir = uiShotsDirectory();
    if (const QString sub = safeName(folder); !sub.isEmpty() && sub != u"." && sub != u"..") {
        dir += u'/' + sub;
        QDir().mkpath(dir);
    }
    const QString safe = safeName(name);
    return dir + u'/' + (safe.isEmpty() ? QStringLiteral("shot") : safe) + QStringLiteral(".png");
}

} // namespace corvane::test
