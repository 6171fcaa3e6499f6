#include "tests/support/fake-tv/TVCertificate.h"

#include "tests/support/MediaFixtures.h"

#include <QFile>

#include <stdexcept>

namespace corvane::test {

TVCertificate TVCertificate::make(const QString& folder, const QString& stem)
{
    TVCertificate made{folder + u'/' + stem + QStringLiteral(".pem"), folder + u'/' + stem + QStringLiteral(".key"), {}};
    const ProcessResult created = runProcess(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-sha256"), QStringLiteral("-days"), QStringLiteral("9131"),
         QStringLiteral("-subj"), QStringLiteral("/CN=vlc-android/O=VideoLAN/L=Paris/C=FR"),
         QStringLiteral("-keyout"), made.key, QStringLiteral("-out"), made.certificate});
    if (created.exitCode != 0)
        throw std::runtime_error("openssl req failed: " + created.standardError.toStdString());
    const ProcessResult printed = runProcess(QStringLiteral("openssl"),
        {QStringLiteral("x509"), QStringLiteral("-in"), made.certificate, QStringLiteral("-noout"),
         QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    const QString line = QString::fromLatin1(printed.standardOutput).trimmed();
    const qsizetype equals = line.indexOf(u'=');
    if (printed.exitCode != 0 || equals < 0)
        throw std::runtime_error("openssl x509 -fingerprint failed");
    made.fingerprint = line.mid(equals + 1).remove(u':').toLower();
    if (made.fingerprint.size() != 64)
        throw std::runtime_error("unexpected fingerprint text");
    return made;
}

void TVCertificate::installAt(const TVCertificate& other) const
{
    for (const auto& [from, to] : {std::pair{certificate, other.certificate}, std::pair{key, other.key}}) {
        QFile::remove(to + QStringLiteral(".new"));
        if (!QFile::copy(from, to + QStringLiteral(".new")) || std::rename(qPrintable(to + QStringLiteral(".new")), qPrintable(to)) != 0)
            throw std::runtime_error("could not install a certificate file");
    }
}

} // namespace corvane::test
