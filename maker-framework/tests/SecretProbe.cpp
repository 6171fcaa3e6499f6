// Reads one secret through the keychain store and prints what happened: "absent", "found",
// or "error <status>" (deviceOnly storage). Run with the bus the test chooses.
#include "maker-framework/VossikSecurity.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    try {
        vossik::VossikKeychainSecretStore store(QString::fromUtf8(argv[1]), vossik::VossikKeychainSecretStore::Storage::deviceOnly);
        const auto secret = store.read(QString::fromUtf8(argv[2]));
        std::printf("%s\n", secret ? "found" : "absent");
    } catch (const vossik::VossikSecurityError& error) {
        std::printf("error %d\n%s\n", error.status(), error.what());
    }
    return 0;
}
