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

QString uiShotPath(const QString& name)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name)
        safe.append((c.isLetterOrNumber() && c.unicode() < 128) || c == u'-' || c == u'_' || c == u'.' ? c : QChar(u'_'));
    if (safe.isEmpty())
        safe = QStringLiteral("shot");
    return uiShotsDirectory() + u'/' + safe + QStringLiteral(".png");
}

} // namespace corvane::test
