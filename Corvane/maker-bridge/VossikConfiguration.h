#pragma once

// The program's fixed description of itself towards the maker: its identifier, version and
// copyright as its information file states them, the distribution channel it was built for,
// and the addresses of the maker's pages it opens. The information file is a property list of
// build settings compiled into the program (":/corvane/Info.plist"); each value it lacks, or
// holds as anything but a text, has its fallback.

#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cstdint>

namespace corvane {

struct VossikConfiguration {
    static inline const QString fallbackBundleIdentifier = QStringLiteral("com.vossikhq.Corvane");
    static inline const QString fallbackVersion = QStringLiteral("1.0.0");
    static inline const QString fallbackCopyright = QStringLiteral("Copyright \u00A9 Vossik. All rights reserved.");
    static inline const QString retailChannel = QStringLiteral("retail");
    static inline const QString developmentChannel = QStringLiteral("development");
    static inline const QString appStoreChannel = QStringLiteral("appstore");

    QString bundleIdentifier;
    QString version;
    QString copyright;
    QString distributionChannel; // used as written: no trimming, no change of case
    bool isAppStore = false;     // the channel is exactly "appstore"
    std::uint64_t appStoreIdentifier = 0;
    QUrl website;
    QUrl productsURL;
    QUrl accountURL;
    QUrl privacyPolicyURL;
    QUrl notificationsURL;
    QUrl helpURL;
    QUrl supportURL;
    QUrl appStoreUpdatesURL;
    QUrl ffmpegSourceURL;
    // Where the program's documents are (help, version history, notices): for shared(), the
    // folder "../share/corvane" beside the program when it exists, else the installed folder.
    QString documentFolder;

    // The values for an information file's contents.
    static VossikConfiguration fromInformation(const QVariantMap& information);
    // The compiled-in information file; empty when it cannot be read.
    static QVariantMap bundleInformation();
    // The program's configuration, made once on first use (safe when first uses race).
    static const VossikConfiguration& shared();
};

} // namespace corvane
