/*
 * Turns the property list compiled into the program, together with build-time constants, into one
 * VossikConfiguration. Data goes from bundleInformation(), which gives a map or an empty one,
 * through fromInformation(), which fills the fields, to shared(), which keeps the result and may
 * then move the document folder. A failed read or parse therefore ends in fallback values, not in
 * an error for the caller.
 */
#include "Corvane/maker-bridge/VossikConfiguration.h"

#include "maker-framework/PropertyList.h"
#include "maker-framework/VossikHTTPClient.h"
#include "maker-framework/VossikWebsite.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace corvane {
namespace {

constexpr qint64 informationLimit = 65'536;

// A value counts only when it is a text.
std::optional<QString> text(const QVariantMap& information, const QString& key)
{
    const QVariant value = information.value(key);
    // A missing key gives an invalid variant and fails here too. The number 2 is refused, though
    // toString() would make "2" of it.
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

QUrl makerPage(const QString& path)
{
    return vossik::VossikHTTPClient::serviceURL(path);
}

} // namespace

VossikConfiguration VossikConfiguration::fromInformation(const QVariantMap& information)
{
    using vossik::VossikWebsiteDestination;
    VossikConfiguration c;
    c.bundleIdentifier = text(information, QStringLiteral("CFBundleIdentifier")).value_or(fallbackBundleIdentifier);
    if (c.bundleIdentifier.isEmpty())
        c.bundleIdentifier = fallbackBundleIdentifier;
    c.version = text(information, QStringLiteral("CFBundleShortVersionString")).value_or(fallbackVersion);
    c.copyright = text(information, QStringLiteral("NSHumanReadableCopyright")).value_or(fallbackCopyright);
    // The first key wins even with an empty text. Without it, a second key of "development" gives
    // "development"; without both, the channel is "retail".
    c.distributionChannel = text(information, QStringLiteral("VossikDistributionChannel"))
                                .value_or(text(information, QStringLiteral("CorvaneDistributionChannel")).value_or(retailChannel));
    c.isAppStore = c.distributionChannel == appStoreChannel;
    c.appStoreIdentifier = CORVANE_APP_STORE_IDENTIFIER;
    c.website = VossikWebsiteDestination(VossikWebsiteDestination::website).url();
    c.productsURL = VossikWebsiteDestination(VossikWebsiteDestination::products).url();
    c.accountURL = VossikWebsiteDestination(VossikWebsiteDestination::account).url();
    c.privacyPolicyURL = VossikWebsiteDestination(VossikWebsiteDestination::privacyPolicy).url();
    c.notificationsURL = VossikWebsiteDestination(VossikWebsiteDestination::emailSubscriptions).url();
    c.helpURL = makerPage(QStringLiteral("/products/corvane/manual.php"));
    c.supportURL = makerPage(QStringLiteral("/support/contact.php"));
    c.appStoreUpdatesURL = QUrl(QStringLiteral(VOSSIK_APP_STORE_PAGE) + QStringLiteral("id") + QString::number(c.appStoreIdentifier));
    c.ffmpegSourceURL = QUrl(QStringLiteral(CORVANE_FFMPEG_SOURCE_URL));
    c.documentFolder = QStringLiteral(CORVANE_DATA_FOLDER);
    return c;
}

QVariantMap VossikConfiguration::bundleInformation()
{
    QFile file(QStringLiteral(":/corvane/Info.plist"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    try {
        // Reading up to 65,537 bytes lets the parser see that a file is over the limit, instead of
        // getting one cut to fit.
        return vossik::plist::fromXML(file.read(informationLimit + 1), informationLimit).toMap();
    } catch (const vossik::PropertyListError&) {
        return {};
    }
}

const VossikConfiguration& VossikConfiguration::shared()
{
    // A function-local static: made once, also when first uses race.
    static const VossikConfiguration configuration = [] {
        VossikConfiguration c = fromInformation(bundleInformation());
        // The documents beside the program ("<bin>/../share/corvane"): the installed folder for
        // an installed program, the build's copy for one run from its build tree.
        if (QCoreApplication::instance()) {
            // applicationDirPath() needs the application object, so a first call made before it
            // exists keeps the built-in folder for good. From "/opt/bin" the cleaned result is
            // "/opt/share/corvane".
            const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/corvane"));
            if (QFileInfo(beside).isDir())
                c.documentFolder = QDir::cleanPath(beside);
        }
        return c;
    }();
    return configuration;
}

} // namespace corvane
