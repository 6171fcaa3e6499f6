#include "tests/support/fake-maker/TestCertificateAuthority.h"

#include <QProcess>

#include <stdexcept>

namespace corvane::test {
namespace {

void runOpenssl(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/openssl"), arguments);
    if (!process.waitForFinished(30'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error("openssl " + arguments.join(QLatin1Char(' ')).toStdString() + " failed: "
                                 + process.readAll().toStdString());
}

QStringList keyArguments(const QString& keyPath)
{
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-keyout"), keyPath};
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const QString& folder, const QString& name)
    : m_folder(folder), m_certificate(folder + QLatin1Char('/') + name + QStringLiteral("-ca.pem"))
    , m_key(folder + QLatin1Char('/') + name + QStringLiteral("-ca.key"))
{
    runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")} + keyArguments(m_key)
               + QStringList{QStringLiteral("-out"), m_certificate, QStringLiteral("-days"), QStringLiteral("2"),
                             QStringLiteral("-subj"), QStringLiteral("/CN=Corvane %1 test authority").arg(name),
                             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                             QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
}

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const QString& fileStem, const QStringList& dnsNames) const
{
    Issued issued{m_folder + QLatin1Char('/') + fileStem + QStringLiteral(".pem"),
                  m_folder + QLatin1Char('/') + fileStem + QStringLiteral(".key")};
    QStringList alternativeNames;
    for (const QString& name : dnsNames)
        alternativeNames << QStringLiteral("DNS:") + name;
    runOpenssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new")} + keyArguments(issued.key)
               + QStringList{QStringLiteral("-out"), issued.certificate, QStringLiteral("-days"), QStringLiteral("2"),
                             QStringLiteral("-CA"), m_certificate, QStringLiteral("-CAkey"), m_key,
                             QStringLiteral("-subj"), QStringLiteral("/CN=") + dnsNames.value(0),
                             QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + alternativeNames.join(QLatin1Char(',')),
                             QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:FALSE"),
                             QStringLiteral("-addext"), QStringLiteral("extendedKeyUsage=serverAuth")});
    return issued;
}

} // namespace corvane::test
