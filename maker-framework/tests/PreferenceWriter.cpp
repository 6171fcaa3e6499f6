// Writes one preference domain from a second process while a test writes it too.
// Usage: vossik_preference_writer <folder> <identifier> <key prefix> <count>
// Sets "<prefix><n>" = n for n in [0, count) one batch at a time, each batch also setting
// the shared key "LastWriter"; exits 0 when every batch reported success.
#include "maker-framework/VossikPreferences.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: vossik_preference_writer <folder> <identifier> <prefix> <count>\n");
        return 2;
    }
    vossik::VossikPreferences preferences(arguments[2], arguments[1]);
    const QString prefix = arguments[3];
    const int count = arguments[4].toInt();
    int failures = 0;
    for (int n = 0; n < count; ++n) {
        if (!preferences.setValues({{prefix + QString::number(n), n}, {QStringLiteral("LastWriter"), prefix}}))
            ++failures;
    }
    if (failures)
        std::fprintf(stderr, "%d batches failed\n", failures);
    return failures ? 1 : 0;
}
