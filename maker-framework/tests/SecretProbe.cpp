// Reads one secret through the keychain store and prints what happened: "absent", "found",
// or "error <status>" (deviceOnly storage). With "usage <identifier>" it asks usage reporting
// for its installation record instead and prints the error's kind and sentence. Run with the
// bus the test chooses.
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikPreferences.h"
#include "maker-framework/VossikProduct.h"
#include "maker-framework/VossikSecurity.h"
#include "maker-framework/VossikUsageReporting.h"

#include <cstdio>
#include <cstring>

namespace {

int usage(const QString& identifier)
{
    auto preferences = std::make_shared<vossik::VossikPreferences>(identifier, vossik::PreferenceDomain::InMemory{});
    const vossik::VossikProduct product(identifier, QStringLiteral("Probe"), QStringLiteral("probe"), QStringLiteral("probe"),
                                        QStringLiteral("1.0"), QStringLiteral("1"), {}, {}, false, std::nullopt,
                                        QStringLiteral("retail"), std::nullopt, false);
    vossik::VossikUsageReporting reporting(product, preferences, vossik::VossikUsageReporting::deviceStore(identifier), {}, {}, false);
    try {
        reporting.installation();
        std::printf("made\n");
    } catch (const vossik::VossikError& error) {
        std::printf("%s: %s\n", error.kind() == vossik::VossikError::Kind::storage ? "storage" : "other",
                    error.errorDescription().toUtf8().constData());
    } catch (const std::exception& error) {
        std::printf("other: %s\n", error.what());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    if (std::strcmp(argv[1], "usage") == 0)
        return usage(QString::fromUtf8(argv[2]));
    try {
        vossik::VossikKeychainSecretStore store(QString::fromUtf8(argv[1]), vossik::VossikKeychainSecretStore::Storage::deviceOnly);
        const auto secret = store.read(QString::fromUtf8(argv[2]));
        std::printf("%s\n", secret ? "found" : "absent");
    } catch (const vossik::VossikSecurityError& error) {
        std::printf("error %d\n%s\n", error.status(), error.what());
    }
    return 0;
}
