#pragma once

// The strict reading and the compact writing of the program's saved playback records. A record
// read from the user's property list is refused whole when a required member is missing or
// holds another JSON type (null included), as a typed decoder would; text is written as UTF-8
// with "/" escaped and keys in their declared order, so the byte sizes the limits count are
// this writer's own and stable.

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>
#include <type_traits>

namespace corvane {

// Failures of the JSON form itself, with the sentence a typed decoder gives.
enum class SavedDataError {
    unreadable, // not JSON, or a member missing or of the wrong type
    unwritable, // a number JSON cannot hold (not finite)
};

QString sentence(SavedDataError error);

namespace savedjson {

// The document parsed as an array or an object; throws Failure<SavedDataError>(unreadable)
// for anything else. (A whole document wrapped in a QJsonValue would be converted deeply.)
QJsonArray parseArray(const QByteArray& data);
QJsonObject parseObject(const QByteArray& data);
QJsonArray array(const QJsonValue& value);
QJsonObject object(const QJsonValue& value);
// A required member of these types; throws unreadable when missing, null or of another type.
QString string(const QJsonObject& object, QLatin1StringView key);
double number(const QJsonObject& object, QLatin1StringView key);
qint64 integer(const QJsonObject& object, QLatin1StringView key);
QStringList strings(const QJsonObject& object, QLatin1StringView key);
// An optional member: absent or null give nothing.
std::optional<qint64> optionalInteger(const QJsonObject& object, QLatin1StringView key);
std::optional<QStringList> optionalStrings(const QJsonObject& object, QLatin1StringView key);

// Appends JSON text to a buffer.
class Writer {
public:
    void beginObject() { separate(); m_bytes += '{'; m_first = true; }
    void endObject() { m_bytes += '}'; m_first = false; }
    void beginArray() { separate(); m_bytes += '['; m_first = true; }
    void endArray() { m_bytes += ']'; m_first = false; }
    void key(QLatin1StringView name);
    void string(const QString& text);
    void strings(const QStringList& texts);
    void integer(qint64 value);
    // A non-finite number makes the whole text unusable (`failed()`).
    void number(double value);

    // A member: its key, then its value.
    template <typename Value>
    void member(QLatin1StringView name, const Value& value)
    {
        key(name);
        if constexpr (std::is_same_v<Value, QString>)
            string(value);
        else if constexpr (std::is_same_v<Value, QStringList>)
            strings(value);
        else if constexpr (std::is_same_v<Value, double>)
            number(value);
        else
            integer(value);
    }

    bool failed() const { return m_failed; }
    const QByteArray& bytes() const { return m_bytes; }
    QByteArray take() { return std::move(m_bytes); }

private:
    // A comma before every member or element but the first; none between a key and its value.
    void separate()
    {
        if (m_afterKey) {
            m_afterKey = false;
            return;
        }
        if (!m_first)
            m_bytes += ',';
        m_first = false;
    }

    QByteArray m_bytes;
    bool m_first = true;
    bool m_afterKey = false;
    bool m_failed = false;
};

} // namespace savedjson

// UTF-8 length of a text without converting it.
qsizetype utf8Length(const QString& text);

} // namespace corvane
