#pragma once

// The name of the item last sent to VLC, as the library or the queue listed it when it was
// sent. The TV panel titles the send with it until VLC reports what it plays; opening another
// folder or editing the queue afterwards does not change it.

#include "Corvane/model/LibraryRow.h"

#include <QList>
#include <QString>

#include <optional>

namespace corvane {

class SentItemName {
public:
    // `id` was sent (or nothing, when absent): its name is that of the first row with that id,
    // library rows first; absent when neither lists it.
    void sent(const std::optional<QString>& id, const QList<LibraryRow>& rows, const QList<LibraryRow>& queueRows)
    {
        m_name.reset();
        if (!id)
            return;
        for (const QList<LibraryRow>* list : {&rows, &queueRows}) {
            for (const LibraryRow& row : *list) {
                if (row.id == *id) {
                    m_name = row.name;
                    return;
                }
            }
        }
    }
    const std::optional<QString>& name() const { return m_name; }

private:
    std::optional<QString> m_name;
};

} // namespace corvane
