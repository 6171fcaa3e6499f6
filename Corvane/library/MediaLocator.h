#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvane {

// A location that survives a relaunch: the root's source id and the path components below
// it (none for the root itself). Saved queue, history and subtitle records embed it.
struct MediaLocator {
    QString sourceID;
    QStringList components;

    bool operator==(const MediaLocator&) const = default;

    // {"sourceID": "...", "components": ["...", ...]}
    QJsonObject toJson() const;
    // Both members are required and type-checked; other members are ignored. The content
    // is checked only when the locator is restored.
    static std::optional<MediaLocator> fromJson(const QJsonValue& value);
};

} // namespace corvane
