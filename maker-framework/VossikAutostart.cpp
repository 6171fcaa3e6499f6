/*
 * Reads, judges and changes one desktop entry in the autostart folder, so that a program starts at
 * login. state(), add() and remove() load the file's text and pass it to read(), then act on what
 * it reports: which program the entry starts, whether Exec names it directly, and whether the
 * entry is switched off. The helpers above them form inverse pairs that must change together:
 * execArgument and escapedValue build the Exec value, unescapedValue and execArguments take it
 * apart. Nothing is cached between calls, so the file on disk is the state they share. Failed
 * changes are thrown as VossikAutostartError, while state() reports failures as a State.
 */
#include "maker-framework/VossikAutostart.h"

#include "maker-framework/PrivateFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vossik {

namespace {

constexpr qint64 entryLimit = 64 * 1024;

// Takes the error's code as an errno number and leaves out the what() prefix, so the message is
// the system's text alone.
QString describe(const std::system_error& error)
{
    return QString::fromLocal8Bit(std::strerror(error.code().value()));
}

// A string value of a desktop entry, escaped as the freedesktop Desktop Entry format's string type requires.
QString escapedValue(const QString& text)
{
    // The backslash is the one character escaped here: entryText refuses control characters first,
    // so no newline or tab arrives that would need its own escape.
    QString out;
    for (const QChar c : text) {
        if (c == u'\\')
            out += QStringLiteral("\\\\");
        else
            out += c;
    }
    return out;
}

// One argument of Exec: quoted when it holds a reserved character, with the four characters
// that stay special inside quotes escaped; "%" doubled so no field code is read.
QString execArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");
    QString text = argument;
    // Doubling comes before the quoting test, and "%" is not in the reserved set, so /opt/50%/app
    // becomes /opt/50%%/app without quotes.
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return reserved.contains(c); }))
        return text;
    QString quoted = QStringLiteral("\"");
    // For example, /opt/a$b c becomes "/opt/a\$b c" here; entryText then runs escapedValue over
    // it, and the file holds "/opt/a\\$b c".
    for (const QChar c : text) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// entryText rejects such text because a newline inside a value would end its line, and the rest
// would be read as a further key.
bool carriesControlCharacters(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The value of `key` in the [Desktop Entry] group, or a null string.
QString entryValue(const QByteArray& text, const QByteArray& key)
{
    bool inMain = false;
    // The first match wins; a key repeated later in the group is not looked at. The line is split
    // at its first "=", so Exec=env VAR=1 corvane yields "env VAR=1 corvane".
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain || line.startsWith('#'))
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == key)
            return QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return {};
}

// A string value with the Desktop Entry format's escapes read back.
QString unescapedValue(const QString& value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash at the very end has no partner and is kept as it stands.
        if (c != u'\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        switch (value.at(++i).unicode()) {
        case 's': out += u' '; break;
        case 'n': out += u'\n'; break;
        case 't': out += u'\t'; break;
        case 'r': out += u'\r'; break;
        // Handles the doubled backslash, and for a character without an escape of its own drops
        // the backslash and keeps the character.
        default: out += value.at(i); break;
        }
    }
    return out;
}

// The arguments of an Exec value, quoting undone; none for a quote left open.
QStringList execArguments(const QString& exec)
{
    const QString text = unescapedValue(exec);
    QStringList arguments;
    QString argument;
    bool inArgument = false;
    // inArgument is tracked apart from the text because an empty pair of quotes is an argument
    // too: a "" c gives three, the middle one empty. Quoted and bare pieces that touch are joined,
    // so /opt/"my app"/run gives /opt/my app/run.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u' ' || c == u'\t') {
            if (inArgument)
                arguments.append(std::exchange(argument, QString()).replace(QStringLiteral("%%"), QStringLiteral("%")));
            inArgument = false;
        } else if (c == u'"') {
            inArgument = true;
            for (++i; i < text.size() && text.at(i) != u'"'; ++i) {
                if (text.at(i) == u'\\' && i + 1 < text.size())
                    ++i;
                argument += text.at(i);
            }
            // The inner loop ran off the end without a closing quote. With no arguments read()
            // cannot match Exec to a program, so unless TryExec decides, the entry counts as
            // another program's.
            if (i == text.size())
                return {};
        } else {
            inArgument = true;
            argument += c;
        }
    }
    if (inArgument)
        arguments.append(argument.replace(QStringLiteral("%%"), QStringLiteral("%")));
    return arguments;
}

// The words of an Exec value that may name a program: its arguments, and the words of an
// argument that is itself a command line (a shell's `-c` script, "sleep 20; exec corvane").
QStringList commandWords(const QStringList& arguments)
{
    static const QRegularExpression separators(QStringLiteral("[\\s;&|()'\"`]+"));
    QStringList words;
    for (const QString& argument : arguments) {
        // The whole argument goes in first because a path with spaces is one argument and would
        // not survive the split. For "sleep 20; exec corvane" the list is that text, then sleep,
        // 20, exec and corvane.
        words.append(argument);
        if (argument.contains(separators))
            words.append(argument.split(separators, Qt::SkipEmptyParts));
    }
    return words;
}

// Whether `named` (an absolute path, or a name looked up in PATH) is the file at `program`.
bool namesProgram(const QString& named, const QString& program)
{
    if (named.isEmpty())
        return false;
    const QString path = QDir::isAbsolutePath(named) ? named : QStandardPaths::findExecutable(named);
    if (path == program)
        return true;
    // Resolving links lets a symlink and its target count as the same program. The canonical path
    // of a file that does not exist is empty, and the emptiness test keeps two missing files from
    // comparing equal.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(program).canonicalFilePath();
}

// Whether `named` names an install of the program at `program` other than that one: a program
// of the same file name (an earlier install, a build tree).
bool namesAnotherInstall(const QString& named, const QString& program)
{
    if (named.isEmpty() || namesProgram(named, program))
        return false;
    // Compares file names without asking whether the named file exists, so an entry left behind by
    // a deleted install is still recognised. The link-resolved name is tried too, for a program
    // reached through a symlink of a different name.
    const QString name = QFileInfo(named).fileName();
    return name == QFileInfo(program).fileName() || name == QFileInfo(QFileInfo(program).canonicalFilePath()).fileName();
}

// The entry with its switch (Hidden, GNOME's enabled key) set to `on`; every other line as written.
QByteArray switchedEntry(const QByteArray& text, bool on)
{
    // Both switch keys are dropped whichever way the switch goes, and Hidden=true is put back for
    // off. On is the absence of both, so nothing is added for it.
    QList<QByteArray> lines = text.split('\n');
    bool inMain = false;
    qsizetype mainHeader = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            if (inMain)
                mainHeader = i;
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        const QByteArray key = equals > 0 ? line.left(equals).trimmed() : QByteArray();
        // Stepping back makes the loop examine the line that moved into this place; otherwise the
        // second of two adjacent switch lines would be skipped.
        if (inMain && (key == "Hidden" || key == "X-GNOME-Autostart-enabled"))
            lines.removeAt(i--);
    }
    // Lines removed after the header was noted lie below it, so mainHeader still points at it and
    // the new key lands inside the group.
    if (!on)
        lines.insert(mainHeader + 1, "Hidden=true");
    return lines.join('\n');
}

// Execute permission on a folder is what allows reaching the files in it, so one that can be
// listed but not entered is refused.
bool folderUsable(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), R_OK | W_OK | X_OK) == 0;
}

} // namespace

VossikAutostartError::VossikAutostartError(const QString& description)
    : std::runtime_error(description.toStdString()), m_description(description)
{
}

VossikAutostartEntry::VossikAutostartEntry(QString identifier, QString displayName, QString executable, QString configHome)
    : m_identifier(std::move(identifier)), m_displayName(std::move(displayName)), m_executable(std::move(executable)),
      m_configHome(std::move(configHome))
{
    // applicationFilePath() needs the QCoreApplication object to exist, so an entry without an
    // explicit executable has to be constructed after it.
    if (m_executable.isEmpty())
        m_executable = QCoreApplication::applicationFilePath();
    if (m_configHome.isEmpty()) {
        // An unset variable gives an empty string, which is not absolute, so unset, empty and
        // relative values all fall back to ~/.config.
        const QString fromEnvironment = qEnvironmentVariable("XDG_CONFIG_HOME");
        m_configHome = QDir::isAbsolutePath(fromEnvironment) ? fromEnvironment : QDir::homePath() + QStringLiteral("/.config");
    }
}

QString VossikAutostartEntry::folderPath() const
{
    return m_configHome + QStringLiteral("/autostart");
}

QString VossikAutostartEntry::entryPath(const QString& identifier) const
{
    return folderPath() + QLatin1Char('/') + identifier + QStringLiteral(".desktop");
}

VossikAutostartEntry::State VossikAutostartEntry::state() const
{
    // The order of the checks decides which state is reported when several apply: an unusable
    // folder comes before a missing program. A missing folder is no failure, since add() makes it,
    // and so counts as not registered.
    const QFileInfo folder(folderPath());
    if (folder.exists() && (!folder.isDir() || !folderUsable(folder.filePath())))
        return State::unavailable;
    if (!QFileInfo(m_executable).isFile())
        return State::notFound;
    if (!folder.exists())
        return State::notRegistered;
    std::optional<QByteArray> text;
    try {
        const files::FileDescriptor fd(::open(QFile::encodeName(folder.filePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return State::unavailable;
        text = files::readFileAt(fd.get(), QFile::encodeName(m_identifier + QStringLiteral(".desktop")), entryLimit);
    } catch (const std::system_error&) {
        return State::unavailable;
    }
    if (!text)
        return State::notRegistered;
    const Reading reading = read(*text);
    // The switch is judged before the program, so a switched-off entry reads as notRegistered
    // whatever it starts.
    if (reading.switchedOff)
        return State::notRegistered;
    switch (reading.startsThis) {
    case Starts::thisProgram:
        return State::enabled;
    case Starts::anotherInstall:
        return State::stale;
    case Starts::anotherProgram:
        break;
    }
    return State::foreign;
}

VossikAutostartEntry::Reading VossikAutostartEntry::read(const QByteArray& text) const
{
    Reading reading;
    // Switched off in the desktop's start-up settings: KDE writes Hidden, GNOME its own key.
    reading.switchedOff = entryValue(text, "Hidden") == QLatin1String("true")
                          || entryValue(text, "X-GNOME-Autostart-enabled") == QLatin1String("false");
    const QStringList arguments = execArguments(entryValue(text, "Exec"));
    // Looks at the first argument alone: "corvane --quiet" is direct, "env VAR=1 corvane" is not,
    // though both start this program. remove() relies on the difference to choose between deleting
    // and switching off.
    reading.direct = !arguments.isEmpty() && namesProgram(arguments.constFirst(), m_executable);
    const QStringList words = commandWords(arguments);
    // Where TryExec names another install the desktop skips the entry while that one is gone.
    const QString tryExec = unescapedValue(entryValue(text, "TryExec"));
    // The order matters. A TryExec naming another install outweighs an Exec that names this
    // program, and any word naming this program outweighs one that names another install.
    if (namesAnotherInstall(tryExec, m_executable))
        reading.startsThis = Starts::anotherInstall;
    else if (std::any_of(words.cbegin(), words.cend(), [&](const QString& word) { return namesProgram(word, m_executable); }))
        reading.startsThis = Starts::thisProgram;
    else if (std::any_of(words.cbegin(), words.cend(), [&](const QString& word) { return namesAnotherInstall(word, m_executable); }))
        reading.startsThis = Starts::anotherInstall;
    else
        reading.startsThis = Starts::anotherProgram;
    return reading;
}

// A folder that cannot be opened, an absent entry and a failed read all come back as nullopt;
// state() is the method that tells them apart.
std::optional<QByteArray> VossikAutostartEntry::entryFile() const
{
    try {
        const files::FileDescriptor fd(::open(QFile::encodeName(folderPath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return std::nullopt;
        return files::readFileAt(fd.get(), QFile::encodeName(m_identifier + QStringLiteral(".desktop")), entryLimit);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void VossikAutostartEntry::write(const QByteArray& text) const
{
    try {
        // Turns the system errors of both steps into VossikAutostartError, so callers of add() and
        // remove() have one exception type to catch.
        const files::FileDescriptor folder = files::openFolderMakingIt(folderPath());
        files::writeFileAtomicallyAt(folder.get(), QFile::encodeName(m_identifier + QStringLiteral(".desktop")), text, 0644);
    } catch (const std::system_error& error) {
        throw VossikAutostartError(describe(error));
    }
}

QByteArray VossikAutostartEntry::entryText(const QString& identifier, const QString& displayName, const QString& executable)
{
    // Runs before any text is built. The path must be absolute because a bare name would be looked
    // up in the session's PATH and could start a different file.
    if (!QDir::isAbsolutePath(executable) || carriesControlCharacters(executable) || carriesControlCharacters(displayName)
        || carriesControlCharacters(identifier))
        throw VossikAutostartError(QStringLiteral("The program's path cannot be written into an autostart entry."));
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=") + escapedValue(displayName) + QLatin1Char('\n');
    text += QStringLiteral("Icon=") + escapedValue(identifier) + QLatin1Char('\n');
    text += QStringLiteral("TryExec=") + escapedValue(executable) + QLatin1Char('\n');
    // Quoting comes first and value escaping second; read() undoes them in the opposite order.
    // TryExec above is a plain path, not a command line, so it gets the value escaping without
    // quotes or doubled "%".
    text += QStringLiteral("Exec=") + escapedValue(execArgument(executable)) + QLatin1Char('\n');
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

void VossikAutostartEntry::add() const
{
    // Built first, so a path that cannot be written throws before the folder or an existing entry
    // is touched.
    const QByteArray text = entryText(m_identifier, m_displayName, m_executable);
    if (!QFileInfo(m_executable).isFile())
        throw VossikAutostartError(QStringLiteral("The program file no longer exists."));
    if (const std::optional<QByteArray> present = entryFile()) {
        const Reading reading = read(*present);
        if (reading.startsThis == Starts::thisProgram) {
            // An entry that is already on is left without a write. One that is off keeps its own
            // Exec line and loses just its switch keys.
            if (reading.switchedOff)
                write(switchedEntry(*present, true));
            return;
        }
        if (reading.startsThis == Starts::anotherProgram)
            throw VossikAutostartError(QStringLiteral("The autostart folder holds an entry of this name that starts another "
                                                      "program; it was left as it is."));
    }
    // Reached with no entry found or with one of another install. The latter is replaced as a
    // whole, so a switch-off it carried is gone as well.
    write(text);
}

void VossikAutostartEntry::remove() const
{
    if (const std::optional<QByteArray> present = entryFile()) {
        const Reading reading = read(*present);
        if (reading.startsThis == Starts::anotherProgram)
            return; // not this program's
        // Entries that get past this block are deleted below: those whose Exec starts this program
        // directly, and those of another install.
        if (reading.startsThis == Starts::thisProgram && !reading.direct) {
            if (!reading.switchedOff)
                write(switchedEntry(*present, false));
            return;
        }
    }
    remove(m_identifier);
}

void VossikAutostartEntry::remove(const QString& identifier) const
{
    // Deletes by name without reading the entry, so the check of whose it is belongs to the
    // caller, as in remove() above. ENOENT counts as success and also covers a missing folder.
    const QByteArray path = QFile::encodeName(entryPath(identifier));
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        throw VossikAutostartError(QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace vossik
