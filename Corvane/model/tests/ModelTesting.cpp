/*
 * Gives one test a home of its own by changing process-wide environment variables, builds models
 * in it, and checks the rows they show. The constructor saves and replaces the variables and the
 * destructor puts them back, so nested homes have to end in reverse order of creation. makeModel
 * fills in only the hooks a test left empty. A separate helper reruns a single test in an
 * unprivileged child process.
 */
#include "Corvane/model/tests/ModelTesting.h"

#include "Corvane/preparation/MediaPreparation.h"
#include "maker-framework/VossikSecurity.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace corvane {

// The set is copied while the lock is held, so the caller can read the result after the service
// changes its own.
QSet<QString> MediaPreparationTestAccess::pinnedIDs(MediaPreparation& service)
{
    std::lock_guard guard(service.m_lock);
    return service.m_pinnedIDs;
}

} // namespace corvane

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;

ModelHome::ModelHome()
{
    const QList<std::pair<QByteArray, std::optional<QByteArray>>> values = {
        {"HOME", m_folder.mkdir(u"home"_s).toUtf8()},
        {"XDG_CONFIG_HOME", m_folder.mkdir(u"home/.config"_s).toUtf8()},
        {"XDG_DATA_HOME", m_folder.mkdir(u"home/.local/share"_s).toUtf8()},
        {"XDG_CACHE_HOME", m_folder.mkdir(u"home/.cache"_s).toUtf8()},
        {"XDG_RUNTIME_DIR", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"DBUS_SYSTEM_BUS_ADDRESS", systemBusAddress().toUtf8()},
    };
    for (const auto& [name, value] : values) {
        // Saved before the overwrite below. An unset variable is kept as nullopt and an empty one
        // as an empty value, so the destructor can tell which to remove.
        m_saved.append({name, qEnvironmentVariableIsSet(name.constData()) ? std::optional(qgetenv(name.constData()))
                                                                          : std::nullopt});
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

ModelHome::~ModelHome()
{
    // This runs before m_folder is destroyed, so the variables stop naming the folder while it
    // still exists.
    for (const auto& [name, value] : m_saved) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}

QString ModelHome::preferencesFile() const
{
    return m_folder.filePath(u"home/.config/com.vossikhq.Corvane.plist"_s);
}

void ModelHome::writePreferences(const QList<std::pair<QString, QString>>& entries) const
{
    QString text = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   u"<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                   u"<plist version=\"1.0\">\n<dict>\n"_s;
    // Keys and values go in unescaped: a value has to be a whole element such as <true/> or
    // <string>a</string>.
    for (const auto& [key, value] : entries)
        text += u"\t<key>"_s + key + u"</key>\n\t"_s + value + u'\n';
    text += u"</dict>\n</plist>\n"_s;
    m_folder.write(u"home/.config/com.vossikhq.Corvane.plist"_s, text.toUtf8(), 0600);
}

QString ModelHome::systemBusAddress() const
{
    return u"unix:path="_s + m_folder.filePath(u"system_bus_socket"_s);
}

std::unique_ptr<AppModel> ModelHome::makeModel(AppModel::Environment environment) const
{
    if (!environment.openPairingStore) {
        environment.openPairingStore = []() -> std::unique_ptr<vossik::VossikSecretStore> {
            throw std::runtime_error("no Secret Service in this test");
        };
    }
    if (!environment.vossik.httpConfiguration) {
        // The maker's services are never reached from a test: without a fake of its own a
        // model's framework connects to a closed port on loopback.
        environment.vossik.httpConfiguration = [] {
            vossik::VossikHTTPConfiguration configuration;
            configuration.connectTo = {vossik::VossikHTTPClient::serviceHost() + QStringLiteral(":443:127.0.0.1:1")};
            // A proxy set in the environment could otherwise take the request instead of the
            // loopback port.
            configuration.useEnvironmentProxy = false;
            return configuration;
        };
    }
    return std::make_unique<AppModel>(std::move(environment));
}

bool showsRows(const AppModel& model, const QStringList& names, const QList<bool>& issues)
{
    // Equal sizes keep the row index below in range.
    if (model.isBusy() || model.rows().size() != names.size())
        return false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // value(i) gives false past the end, so with three names and issues {true} only the first
        // row may have an issue.
        if (model.rows()[i].name != names[i] || model.rows()[i].issue.has_value() != issues.value(i))
            return false;
    }
    return true;
}

void expectPassesAsOrdinaryUser(const QString& filter)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"CORVANE_UNPRIVILEGED_CHILD"_s, u"1"_s);
    environment.insert(u"TMPDIR"_s, u"/tmp"_s);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Supplementary groups are cleared because they could still grant access after the user
    // changes.
    child.start(u"setpriv"_s, {u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s,
                               QCoreApplication::applicationFilePath(), u"--gtest_filter="_s + filter});
    // Waits up to two minutes; a failure leaves only this function, not the calling test.
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << output.constData();
    // Exit code 0 also results when the filter matches nothing or the test skips, which reports 0
    // tests passed.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
}

} // namespace corvane::test
