#pragma once

// One Corvane per desktop session. The running program owns the session-bus name
// "com.vossikhq.Corvane" and offers one method, Activate, taking nothing; a second launch
// finds the name taken, calls Activate and ends. Any program of the session can call
// Activate, so it carries nothing and the program acts on nothing a caller sends: it only
// brings the main window back. The same object offers org.freedesktop.Application (Activate,
// Open, ActivateAction), which desktop launchers call because the installed desktop entry is
// D-Bus activatable; its arguments are ignored alike. Without a session bus the program runs
// on its own.

#include <QObject>

namespace corvane::ui {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static const QString serviceName;   // "com.vossikhq.Corvane"
    static const QString objectPath;    // "/com/vossikhq/Corvane"
    static const QString interfaceName; // "com.vossikhq.Corvane"

    enum class Claim {
        owner,      // run here: this process owns the name, or there is no bus or no answer
        activated,  // another Corvane owns it and was asked to show its window
    };

    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the name, or calls Activate on its owner. A call that fails because the owner
    // just went away is followed by a second attempt to take the name.
    Claim claim();

Q_SIGNALS:
    // A caller asked this program to show itself.
    void activated();

private:
    bool m_owner = false;
    QObject* m_exported = nullptr;
};

} // namespace corvane::ui
