// The selected file's details: its subtitles, the chosen one and, while the library is shared,
// whether seeking in it works or a prepared copy is advised. Many events start a load; each
// carries a token and publishes only while it still belongs to the current selection.

#include "Corvane/model/AppModel.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/library/MediaLibrary.h"
#include "Corvane/model/ModelPresence.h"
#include "Corvane/preparation/MediaPreparation.h"

#include <QCoro/QCoroFuture>
#include <QPointer>

namespace corvane {

bool AppModel::selectionDetailsAreCurrent(const QUuid& token, const QString& rowID, bool sharedMode) const
{
    if (m_featureSelectionID != token || !m_isMainWindowVisible || m_shuttingDown)
        return false;
    if (sharedMode && !libraryShared())
        return false;
    const std::optional<LibraryRow> row = selectedRow();
    return row && row->id == rowID;
}

QCoro::Task<void> AppModel::updateSelectionDetails(bool duringLibraryUpdate, bool userInitiated)
{
    if (!m_isMainWindowVisible || m_shuttingDown)
        co_return;
    // A server that runs for a broadcast alone has no library to show details of, unless the
    // user asks.
    const bool serving = m_isSharing || m_mirrorActive || m_mirrorStarting;
    if (!userInitiated && !libraryShared() && serving)
        co_return;
    if (m_isBusy && !duringLibraryUpdate)
        co_return;
    const std::optional<LibraryRow> selected = selectedRow();
    if (!selected || selected->isFolder || selected->issue)
        co_return;
    const LibraryRow row = *selected;

    // Shared: the library's access is open already. Otherwise the file's source is opened for
    // this load alone, under the gate unless the caller holds it.
    const bool sharedMode = libraryShared();
    bool tookGate = false;
    if (!sharedMode && !duringLibraryUpdate) {
        if (!beginOperation())
            co_return;
        tookGate = true;
    }
    const QUuid token = QUuid::createUuid();
    m_featureSelectionID = token;
    const QPointer<AppModel> self(this);
    const auto current = [&] { return self && selectionDetailsAreCurrent(token, row.id, sharedMode); };
    const auto clear = [&] {
        setSelectedSubtitles({});
        setSelectedSubtitleID({});
        setSelectedReadiness(std::nullopt);
    };

    bool loaded = false;
    QList<MediaSubtitle> subtitles;
    try {
        if (!sharedMode)
            co_await activateMediaAccess(row);
        if (self && current()) {
            const std::optional<QString> chosen = m_subtitlePreferences.contains(row.id)
                                                      ? std::optional<QString>(m_subtitlePreferences.value(row.id))
                                                      : std::nullopt;
            auto list = [library = m_library.get(), id = row.id, chosen] {
                // The saved choice is the library's choice too; a choice it refuses is left.
                if (chosen) {
                    try {
                        library->setPreferredSubtitle(chosen, id);
                    } catch (...) {
                    }
                }
                return library->subtitles(id);
            };
            subtitles = co_await fileWork(std::move(list));
            loaded = true;
        }
    } catch (const OperationCancelled&) {
        if (!self)
            throw;
    } catch (...) {
        if (current())
            clear();
    }
    requirePresent(self);

    if (loaded && current()) {
        setSelectedSubtitles(subtitles);
        QString chosen = m_subtitlePreferences.value(row.id);
        if (!chosen.isEmpty()
            && std::none_of(subtitles.cbegin(), subtitles.cend(), [&](const MediaSubtitle& s) { return s.id == chosen; }))
            chosen.clear();
        setSelectedSubtitleID(chosen);
        if (libraryShared()) {
            std::optional<SeekReadiness> readiness;
            try {
                const QFuture<SeekReadiness> inspected = m_preparation->inspectReadiness(row.id);
                readiness = co_await inspected;
            } catch (...) {
            }
            requirePresent(self);
            if (current())
                setSelectedReadiness(readiness);
        } else {
            setSelectedReadiness(std::nullopt);
        }
    }

    if (!sharedMode && !libraryShared())
        co_await releaseSourceAccess();
    requirePresent(self);
    if (tookGate) {
        endOperation(false);
        // The selection changed while this load held the gate: its own load found the model
        // busy, so one starts now.
        if (m_featureSelectionID != token) {
            TaskHandle::post([self, userInitiated](std::stop_token) -> QCoro::Task<void> {
                if (self)
                    co_await self->updateSelectionDetails(false, userInitiated);
            });
        }
    }
}

} // namespace corvane
