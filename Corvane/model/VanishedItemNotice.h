#pragma once

// Notices withdrawn when a listing shows their cause is over.
//
// The notice that told the user a streamed or playing file is no longer available, with the
// item it was about: once a later listing shows that item again (the file is back), the notice
// has nothing left to say and is withdrawn, unless another message has replaced it meanwhile.

#include "Corvane/model/LibraryRow.h"

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace corvane {

class VanishedItemNotice {
public:
    void shown(const QString& itemID, const QString& text) { m_shown = Shown{itemID, text}; }
    void forget() { m_shown.reset(); }

    // Whether `notice` (what the message row shows now) is this notice and `rows` hold its item
    // again; the record is forgotten once the notice no longer shows.
    bool withdrawnBy(const std::optional<QString>& notice, const QList<LibraryRow>& rows)
    {
        if (!m_shown)
            return false;
        if (notice != m_shown->text) {
            m_shown.reset();
            return false;
        }
        for (const LibraryRow& row : rows) {
            if (row.id == m_shown->itemID && !row.issue) {
                m_shown.reset();
                return true;
            }
        }
        return false;
    }

private:
    struct Shown {
        QString itemID;
        QString text;
    };
    std::optional<Shown> m_shown;
};

// A notice that speaks of one operation only: the next operation of its kind withdraws it unless
// another message has replaced it meanwhile. The model keeps one for why a folder could not be
// listed (the next level listed, whichever it is, ends it) and one for why a copy could not be
// prepared (the next copy made ends it).
class OperationNotice {
public:
    void shown(const QString& text) { m_text = text; }

    // Whether `notice` (what the message row shows now) is still this notice; the record is
    // forgotten either way.
    bool withdrawnBy(const std::optional<QString>& notice)
    {
        const bool same = m_text && notice == m_text;
        m_text.reset();
        return same;
    }

private:
    std::optional<QString> m_text;
};

// A status that speaks of the one item selected when it was set ("Subtitle attached.", "Nearby
// subtitles and artwork are available for this movie."): once the selection is another, the
// status has nothing left to say and is withdrawn, unless another message has replaced it.
class SelectionMessage {
public:
    void shown(const QString& itemID, const QString& text) { m_shown = Shown{itemID, text}; }

    // Whether `status` (what the status line shows now) is this message and `selection` is no
    // longer its item alone; the record is forgotten once the message no longer shows.
    bool withdrawnBy(const QString& status, const QSet<QString>& selection)
    {
        if (!m_shown)
            return false;
        if (status != m_shown->text) {
            m_shown.reset();
            return false;
        }
        if (selection.size() == 1 && *selection.constBegin() == m_shown->itemID)
            return false;
        m_shown.reset();
        return true;
    }

private:
    struct Shown {
        QString itemID;
        QString text;
    };
    std::optional<Shown> m_shown;
};

} // namespace corvane
