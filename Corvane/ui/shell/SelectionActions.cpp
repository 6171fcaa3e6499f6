/*
 * Builds the two strips of icon buttons and keeps them in step with the model. render() composes
 * the full lists with sourceActions() and playActions(), reduces each to a signature and passes a
 * list on only when its signature differs from the last one. The flags are a snapshot of that
 * moment, while the closures ask the model when they run, and several test its state again.
 * Awaited operations start through modelTask(); the subtitle sheet and the two preparations call
 * the model directly. Nothing here watches the model, so render() has to be called when it
 * changes.
 */
#include "Corvane/ui/shell/SelectionActions.h"

#include "Corvane/model/AppModel.h"
#include "Corvane/ui/playback/IconActionMenu.h"
#include "Corvane/ui/playback/NativeActionStrip.h"
#include "Corvane/ui/shell/LibraryRules.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QHBoxLayout>
#include <QPointer>

namespace corvane::ui {
namespace {

// A closure that starts a main-thread task awaiting one operation of the model.
template <typename Operation>
std::function<void()> modelTask(QObject* context, AppModel& model, Operation operation)
{
    // The closure is kept in an action and may outlive the widget or the model. Both are therefore
    // held weakly, and the closure does nothing once either is gone.
    return [context = QPointer<QObject>(context), model = QPointer<AppModel>(&model), operation] {
        if (!context || !model)
            return;
        // The task checks the model for itself when its body runs, instead of relying on the check
        // made by the closure. The stop token is unused, so a stop request is not passed on to the
        // operation. Operations that are coroutines themselves should capture nothing and take the
        // model as their parameter, as those below do: a coroutine lambda reaches its captures
        // through the lambda object, which must then outlive the await.
        spawn(context, [model, operation](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await operation(*model);
        });
    };
}

// Opens the subtitle sheet at once (the main window presents it while the flag holds).
std::function<void()> showSubtitleSheet(AppModel& model)
{
    // The condition is tested again on the click, because the button's flag dates from the last
    // render. If it no longer holds, the click has no effect.
    return [model = QPointer<AppModel>(&model)] {
        if (model && model->canManageSubtitles())
            model->setShowSubtitles(true);
    };
}

} // namespace

// The model and its remote are held as references for the widget's whole life, so both must
// outlive it.
SelectionActions::SelectionActions(AppModel& model, QWidget* parent)
    : QWidget(parent), m_model(model), m_remote(model.remote())
{
    setObjectName(QStringLiteral("selectionActions"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 10, 16, 10);
    row->setSpacing(10);
    m_sources = new NativeActionStrip(this);
    m_sources->setObjectName(QStringLiteral("sourceStrip"));
    m_sources->setFixedSize(sourceStripSize);
    m_play = new NativeActionStrip(this);
    m_play->setObjectName(QStringLiteral("playStrip"));
    m_play->setFixedSize(playStripSize);
    row->addWidget(m_sources, 0, Qt::AlignVCenter);
    // The stretch takes all spare width, which keeps the fixed-size strips at the two edges.
    row->addStretch(1);
    row->addWidget(m_play, 0, Qt::AlignVCenter);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QList<IconAction> SelectionActions::sourceActions()
{
    const bool busy = m_model.isBusy();
    // The button has no action of its own, only a menu. The busy state is set on the button alone,
    // and its two entries are always flagged enabled.
    IconAction add{tr("Add files or a shared folder"), QStringLiteral("plus"), !busy, {}, {}};
    add.menuItems.push_back(IconAction{tr("Add Files\u2026"), QStringLiteral("doc.badge.plus"), true, {},
                                       modelTask(this, m_model, [](AppModel& model) { return model.chooseSources(false); })});
    add.menuItems.push_back(IconAction{tr("Add Folder\u2026"), QStringLiteral("folder.badge.plus"), true, {},
                                       modelTask(this, m_model, [](AppModel& model) { return model.chooseSources(true); })});
    IconAction remove{tr("Remove selected items from the library"), QStringLiteral("minus"),
                      m_model.canRemoveSelection() && !busy, {},
                      modelTask(this, m_model, [](AppModel& model) -> QCoro::Task<void> {
                          // The selection may have changed since the strip was drawn.
                          if (model.canRemoveSelection()) {
                              // A local copy, so that a selection changed during the await cannot
                              // alter the set handed over.
                              const QSet<QString> ids = model.selectedIDs();
                              co_await model.removeSources(ids);
                          }
                      })};
    // This button stays enabled even while the model is busy, because each entry of its menu
    // carries its own flag.
    IconAction library{tr("Library actions"), QStringLiteral("gearshape"), true, libraryActionItems(), {}};
    return {add, remove, library};
}

std::vector<std::optional<IconAction>> SelectionActions::libraryActionItems()
{
    const bool busy = m_model.isBusy();
    const std::optional<LibraryRow> row = m_model.selectedRow();
    std::vector<std::optional<IconAction>> items;
    // The row is tested first: without a selected row the flag is false and the empty optional is
    // not dereferenced.
    items.push_back(IconAction{tr("Open Folder"), QStringLiteral("folder"), row && row->isFolder && !busy, {},
                               modelTask(this, m_model, [](AppModel& model) { return model.openSelection(std::nullopt); })});
    items.push_back(IconAction{tr("Restore Access\u2026"), QStringLiteral("folder.badge.questionmark"), row && row->issue && !busy, {},
                               modelTask(this, m_model, [](AppModel& model) -> QCoro::Task<void> {
                                   // Only for the row selected when the entry is chosen.
                                   if (const std::optional<LibraryRow> now = model.selectedRow()) {
                                       const QString source = now->sourceID;
                                       co_await model.chooseAgain(source);
                                   }
                               })});
    items.push_back(std::nullopt);
    // This looks at the set of selected ids instead of the single row, so any selection that is
    // not empty can be queued while the model is idle.
    items.push_back(IconAction{tr("Add to Queue"), QStringLiteral("text.badge.plus"), !m_model.selectedIDs().isEmpty() && !busy,
                               {}, modelTask(this, m_model, [](AppModel& model) { return model.addSelectionToQueue(); })});
    // The flags of this entry, of the companion folder entry and of "Copy Stream URL" come
    // entirely from the model or the library rules, with no busy test added here.
    items.push_back(IconAction{tr("Subtitles\u2026"), QStringLiteral("captions.bubble"), m_model.canManageSubtitles(), {},
                               showSubtitleSheet(m_model)});
    items.push_back(IconAction{tr("Allow Subtitles and Artwork\u2026"), QStringLiteral("folder.badge.plus"),
                               m_model.canAllowCompanionFolder(), {},
                               modelTask(this, m_model, [](AppModel& model) { return model.allowCompanionFolder(); })});
    items.push_back(std::nullopt);
    items.push_back(IconAction{tr("Copy Stream URL"), QStringLiteral("link"), canCopyStreamURL(m_model), {},
                               modelTask(this, m_model, [](AppModel& model) { return model.copySelectionURL(); })});
    items.push_back(IconAction{tr("Refresh Library"), QStringLiteral("arrow.clockwise"), !busy, {},
                               modelTask(this, m_model, [](AppModel& model) { return model.refreshLibrary(); })});
    return items;
}

QList<IconAction> SelectionActions::playActions()
{
    const std::optional<LibraryRow> row = m_model.selectedRow();
    // Without a selected row this is false, so the play button then reads "Play selection on TV".
    const bool folder = row && row->isFolder;
    const bool play = row && canPlayRow(m_model, m_remote, *row);
    IconAction queue{tr("Add selection to queue"), QStringLiteral("text.badge.plus"),
                     !m_model.selectedIDs().isEmpty() && !m_model.isBusy(), {},
                     modelTask(this, m_model, [](AppModel& model) { return model.addSelectionToQueue(); })};
    IconAction subtitles{tr("Choose or attach subtitles"), QStringLiteral("captions.bubble"), m_model.canManageSubtitles(),
                         {}, showSubtitleSheet(m_model)};
    const QPointer<AppModel> model(&m_model);
    // Preparing starts with a plain call instead of a task, as there is nothing to await. The
    // argument tells the two buttons apart: false only prepares, true also asks for playback.
    IconAction prepare{tr("Prepare for faster seeking"), QStringLiteral("film.stack"), m_model.canPrepareSelection(), {},
                       [model] {
                           if (model)
                               model->beginPreparation(false);
                       }};
    IconAction prepareAndPlay{tr("Prepare and play on TV"), QStringLiteral("play.rectangle.on.rectangle"),
                              m_model.canPrepareAndPlaySelection(), {}, [model] {
                                  // VLC or the selection may have changed since the strip was drawn.
                                  if (model && model->canPrepareAndPlaySelection())
                                      model->beginPreparation(true);
                              }};
    IconAction send{folder ? tr("Play folder on TV") : tr("Play selection on TV"), QStringLiteral("play.fill"), play, {},
                    modelTask(this, m_model, [](AppModel& model) -> QCoro::Task<void> {
                        // The selection may have changed since the strip was drawn.
                        const std::optional<LibraryRow> now = model.selectedRow();
                        // The row selected now decides, not the title the button was drawn with.
                        // If a folder was replaced by a file since then, playSelection() runs, and
                        // it also runs when no single row is selected.
                        if (now && now->isFolder)
                            co_await model.playFolder();
                        else
                            co_await model.playSelection();
                    })};
    // The reasons need a row, so they are filled in after the actions are built. "Prepare and
    // play" gets one only for a video row without an issue, and has none for other rows.
    if (row) {
        send.disabledReason = playBlockedReason(m_model, m_remote, *row);
        if (isVideoRow(*row) && !row->issue)
            prepareAndPlay.disabledReason = playBlockedReason(m_model, m_remote, *row);
    }
    return {queue, subtitles, prepare, prepareAndPlay, send};
}

void SelectionActions::render()
{
    QList<IconAction> sources = sourceActions();
    // An unchanged signature leaves the old list with its closures in place. That works because
    // the closures hold the model and no row or id; an action that captured one would go stale
    // here.
    if (QStringList now = actionSignature(sources); now != m_sourceSignature) {
        m_sourceSignature = std::move(now);
        m_sources->setActions(std::move(sources));
    }
    QList<IconAction> play = playActions();
    if (QStringList now = actionSignature(play); now != m_playSignature) {
        m_playSignature = std::move(now);
        m_play->setActions(std::move(play));
    }
}

} // namespace corvane::ui
