#pragma once

// What a drag and drop onto the main window carries: a file or folder by its file URL, or a
// saved favorite by its bookmark id (a drag that began in this program's favorites list), and
// where it was dropped.

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <variant>

namespace corvane {

// Why a coded drop item cannot be read.
enum class MediaDropItemError {
    invalidKeys,  // neither or both of "file" and "favorite"
    missingValue, // the case's "_0" is absent
    wrongType,    // not JSON, not an object, or "_0" of the wrong type
};

QString sentence(MediaDropItemError error);

// The destination of a drop.
enum class MediaDropTarget { favorites, library, queue };

class MediaDropItem {
public:
    struct File {
        QUrl url;
        bool operator==(const File&) const = default;
    };
    struct Favorite {
        QString id; // a bookmark id of the favorites store
        bool operator==(const Favorite&) const = default;
    };

    static MediaDropItem file(QUrl url) { return MediaDropItem(File{std::move(url)}); }
    static MediaDropItem favorite(QString id) { return MediaDropItem(Favorite{std::move(id)}); }

    const File* asFile() const { return std::get_if<File>(&m_value); }
    const Favorite* asFavorite() const { return std::get_if<Favorite>(&m_value); }

    // The coded form: {"file":{"_0":"<URL>"}} or {"favorite":{"_0":"<id>"}}, compact JSON.
    QByteArray encoded() const;
    // Reads the coded form; exactly one of the two keys counts (other keys are not read).
    // Throws Failure<MediaDropItemError>.
    static MediaDropItem decoded(const QByteArray& json);

    bool operator==(const MediaDropItem&) const = default;

private:
    explicit MediaDropItem(std::variant<File, Favorite> value) : m_value(std::move(value)) {}
    std::variant<File, Favorite> m_value;
};

} // namespace corvane
