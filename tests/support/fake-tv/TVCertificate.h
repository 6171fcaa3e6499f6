#pragma once

#include <QString>

namespace corvane::test {

// A self-signed RSA-2048 certificate like the one VLC makes on the TV (subject and issuer
// "CN=vlc-android, O=VideoLAN, L=Paris", country "FR" as X.509 allows two letters only; SHA-256 signature, valid from a day ago for
// 25 years), made with the openssl program for one test.
struct TVCertificate {
    QString certificate; // PEM file
    QString key;         // PEM private key
    QString fingerprint; // SHA-256 of the DER bytes as openssl prints it, lower case, no colons

    // Writes "<folder>/<stem>.pem" and "<folder>/<stem>.key". Throws std::runtime_error.
    static TVCertificate make(const QString& folder, const QString& stem);
    // Copies this certificate's files over `other`'s paths (what a server reading its files
    // per connection then presents).
    void installAt(const TVCertificate& other) const;
};

} // namespace corvane::test
