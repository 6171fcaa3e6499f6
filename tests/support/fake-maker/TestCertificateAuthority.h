#pragma once

#include <QString>
#include <QStringList>

namespace corvane::test {

// A certificate authority made for one test with the openssl program (nothing binary or
// secret is kept in the repository), and the server certificates it issues. Every file
// lives in the folder given to the constructor.
class TestCertificateAuthority {
public:
    struct Issued {
        QString certificate; // PEM chain: the server certificate
        QString key;         // PEM private key
    };

    // Makes "<folder>/<name>-ca.pem" and its key. Throws std::runtime_error.
    TestCertificateAuthority(const QString& folder, const QString& name = QStringLiteral("test"));

    // The authority's certificate, for a client to trust.
    const QString& certificatePath() const { return m_certificate; }

    // A server certificate for the DNS names (the first is also the common name).
    Issued issue(const QString& fileStem, const QStringList& dnsNames) const;

private:
    QString m_folder;
    QString m_certificate;
    QString m_key;
};

} // namespace corvane::test
