#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

namespace corvane::test {

// A private session bus with GNOME Keyring's Secret Service on it (its login collection
// unlocked with an empty password), for tests of secure storage. Made once per test process,
// on first use: the process's DBUS_SESSION_BUS_ADDRESS is pointed at it before any library
// connects, and `secret-tool` run through run() uses the same bus. Everything is stopped when
// the process exits. Returns an empty text when it works, otherwise why not (for GTEST_SKIP).
class SecretServiceSession {
public:
    static QString start();
    static QString busAddress();
    // Runs `secret-tool <arguments>` on the session's bus with `input` on its standard input;
    // returns its exit code and, through `output`, what it printed.
    static int secretTool(const QStringList& arguments, const QByteArray& input = {}, QByteArray* output = nullptr);
};

// GNOME Keyring on a bus of the caller's (a whole desktop session's, say): the arguments that
// start gnome-keyring-daemon with the Secret Service alone, waiting for its login password on
// standard input; unlockKeyring() gives it the empty one; secretServiceAnswers() tells whether
// the service is on the bus of `environment` yet.
QStringList keyringArguments();
void unlockKeyring(QProcess& keyring);
bool secretServiceAnswers(const QProcessEnvironment& environment);

} // namespace corvane::test
