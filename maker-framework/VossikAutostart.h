#pragma once

// The desktop's login items: an XDG autostart entry "<identifier>.desktop" in
// $XDG_CONFIG_HOME/autostart, which desktop sessions (and systemd's xdg-autostart generator)
// start at login. The entry written here starts the running program by its absolute path; an
// entry the user wrote that starts it through something else (`env VAR=1 corvane`,
// `sh -c "sleep 20; exec corvane"`) counts as this program's and is never rewritten: it is
// switched off and on with its Hidden key, as the desktops' start-up settings do.

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vossik {

// A failed change of an autostart entry, with the system's description of why.
class VossikAutostartError : public std::runtime_error {
public:
    explicit VossikAutostartError(const QString& description);
    const QString& description() const { return m_description; }

private:
    QString m_description;
};

class VossikAutostartEntry {
public:
    enum class State {
        notRegistered, // no entry, or one the user switched off (Hidden, or GNOME's enabled key false)
        enabled,
        stale,         // the entry starts another install of this program (an earlier one, a build tree)
        foreign,       // the entry starts neither this program nor another install of it: left as it is
        notFound,      // the program the entry would start is gone
        unavailable,   // the autostart folder or the entry cannot be read or written
    };

    // `executable` empty: the running program. `configHome` empty: $XDG_CONFIG_HOME when it
    // is an absolute path, else ~/.config.
    VossikAutostartEntry(QString identifier, QString displayName, QString executable = {}, QString configHome = {});

    const QString& identifier() const { return m_identifier; }
    const QString& executable() const { return m_executable; }
    QString folderPath() const;
    QString entryPath() const { return entryPath(m_identifier); }
    QString entryPath(const QString& identifier) const;

    State state() const;
    // Writes the entry (making the folder), also over a stale one; an entry switched off that
    // starts this program is switched on instead, its text kept. Throws VossikAutostartError,
    // also for a foreign entry, which it leaves as it is.
    void add() const;
    // Removes the entry; an absent one is removed already. An entry that starts this program
    // through something else is the user's: switched off (Hidden), not removed. Throws
    // VossikAutostartError.
    void remove() const;
    // Removes another program's entry by its identifier (the legacy login helper's).
    void remove(const QString& identifier) const;

    // The entry's text: a valid desktop entry whose Exec and TryExec start `executable`.
    // Throws VossikAutostartError for a path that no desktop entry can carry.
    static QByteArray entryText(const QString& identifier, const QString& displayName, const QString& executable);

private:
    enum class Starts { thisProgram, anotherInstall, anotherProgram };
    struct Reading {
        Starts startsThis = Starts::anotherProgram;
        bool direct = false;      // its Exec's program is this one, as the entry written here has it
        bool switchedOff = false; // Hidden, or GNOME's enabled key false
    };
    Reading read(const QByteArray& text) const;
    std::optional<QByteArray> entryFile() const;
    void write(const QByteArray& text) const;

    QString m_identifier;
    QString m_displayName;
    QString m_executable;
    QString m_configHome;
};

} // namespace vossik
