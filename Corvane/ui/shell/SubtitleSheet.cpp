/*
 * Builds a fixed-size window-modal dialog over the model and redraws it from the model's fields.
 * The constructor lays out the widgets once and hooks render() to the model's changed signal;
 * render() then rebuilds the picker, the rows or the notice where the value last shown differs.
 * User actions go the other way: modelTask() and spawn() post an operation to the event loop, so a
 * handler returns before its operation starts. Such operations hold the model through a QPointer
 * and copy what they need, since the sheet or the selection may have changed by then.
 */
#include "Corvane/ui/shell/SubtitleSheet.h"

#include "Corvane/common/LocalFileURL.h"
#include "Corvane/library/MediaSubtitle.h"
#include "Corvane/library/SubtitleNames.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/kit/LayoutRows.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/playback/PlaybackNotice.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/ui/shell/ViewTasks.h"

#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

// A closure that starts a main-thread task awaiting one operation of the model; the task is
// not tied to the sheet, so it runs to its end after the sheet closed.
template <typename Operation>
std::function<void()> modelTask(AppModel& model, Operation operation)
{
    // The closure owns copies of the guarded pointer and the operation, so one connected button
    // can call it any number of times, even after the function that made it has returned.
    return [model = QPointer<AppModel>(&model), operation] {
        if (!model)
            return;
        // The model is the context here, not the sheet: spawn() drops a task whose context is gone
        // before it starts, and closing the sheet must not drop the user's request.
        spawn(model.data(), [model, operation](std::stop_token) -> QCoro::Task<void> {
            // This second check is needed because spawn() starts the body from a later turn of the
            // event loop, and the model may have been destroyed after the first check.
            if (model)
                co_await operation(*model);
        });
    };
}

// Takes the text after the last dot of the last path segment, in lower case. For
// "/films/Movie.en.SRT" the name is "Movie.en.SRT", its last dot is at index 8, and the result is
// "srt". A name without a dot gives a null string.
QString extension(const QUrl& url)
{
    const QString name = url.path().section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

} // namespace

bool SubtitleSheet::acceptsDrop(const AppModel& model, const QList<QUrl>& urls)
{
    // An empty list is refused explicitly; otherwise the loop would find nothing wrong with it and
    // the drop would be taken.
    if (!model.canManageSubtitles() || urls.isEmpty())
        return false;
    for (const QUrl& url : urls) {
        // A uri-list carries no trailing slash for a folder: the file system is asked.
        const std::optional<QString> path = localFilePath(url);
        // One unsuitable URL refuses the whole drop, so an SRT file dropped together with a movie
        // attaches nothing. The path is tested first because isDir() needs the value it holds.
        if (!path || QFileInfo(*path).isDir()
            || !SubtitleNames::mimeTypes().contains(extension(url)))
            return false;
    }
    return true;
}

SubtitleSheet::SubtitleSheet(AppModel& model, QWidget* parent) : QDialog(parent), m_model(model)
{
    setObjectName(QStringLiteral("subtitleSheet"));
    setWindowTitle(tr("Subtitles"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetSize);
    setAcceptDrops(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    QLabel* title = plainLabel(QStringLiteral("subtitleSheetTitle"), tr("Subtitles"), this);
    title->setFont(sheetTitleFont());
    titles->addWidget(title);
    m_videoName = plainLabel(QStringLiteral("subtitleVideoName"), QString(), this);
    applyTextStyle(m_videoName, TextStyle::body, true);
    m_videoName->setWordWrap(true);
    // Measured after the body style is applied, so the limit follows the label's own font: a line
    // spacing of 18 gives 18 * 2 + 2 = 38 pixels.
    m_videoName->setMaximumHeight(m_videoName->fontMetrics().lineSpacing() * 2 + 2); // at most two lines
    titles->addWidget(m_videoName);
    header->addLayout(titles, 1);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    // Push buttons inside a dialog are auto-default unless told otherwise, and Enter in another
    // control could then press one. The Prepare and Detach buttons turn it off for the same
    // reason.
    done->setAutoDefault(false);
    // Escape closes the dialog as this button does (QDialog's own cancel key).
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(done, 0, Qt::AlignVCenter);
    layout->addLayout(header);

    auto* pickerRow = new QHBoxLayout;
    QLabel* pickerLabel = plainLabel(QStringLiteral("preferredSubtitleLabel"), tr("Preferred subtitle:"), this);
    pickerRow->addWidget(pickerLabel);
    m_picker = new QComboBox(this);
    m_picker->setObjectName(QStringLiteral("preferredSubtitle"));
    m_picker->setAccessibleName(tr("Preferred subtitle"));
    pickerLabel->setBuddy(m_picker);
    pickerRow->addWidget(m_picker, 1);
    layout->addLayout(pickerRow);
    // The choice goes to the model; the picker shows it once the model has published it.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        const QString id = m_picker->itemData(index).toString();
        // Puts the model's current choice back at once, so the picker does not claim a change that
        // the operation has yet to make. setCurrentIndex() does not emit activated(), so this
        // handler is not entered again.
        m_picker->setCurrentIndex(m_picker->findData(m_model.selectedSubtitleID()));
        // The ID is captured by value because the operation starts after this handler has
        // returned; the trailing call runs the closure right away.
        modelTask(m_model, [id](AppModel& model) { return model.selectSubtitle(id); })();
    });

    // The order of addWidget() calls fixes the page numbers showSubtitles() relies on: the
    // scrolling list is page 0 and the placeholder is page 1.
    m_list = new QStackedWidget(this);
    m_list->setObjectName(QStringLiteral("subtitleList"));
    auto* scroll = new QScrollArea(m_list);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rows = new QWidget(scroll);
    m_rowLayout = new QVBoxLayout(m_rows);
    m_rowLayout->setContentsMargins(8, 4, 8, 4);
    m_rowLayout->setSpacing(0);
    // showSubtitles() inserts its rows by index from 0, ahead of this stretch, which takes the
    // spare height and keeps a short list at the top.
    m_rowLayout->addStretch(1);
    scroll->setWidget(m_rows);
    m_list->addWidget(scroll);

    auto* placeholder = new QWidget(m_list);
    placeholder->setObjectName(QStringLiteral("noSubtitles"));
    auto* empty = new QVBoxLayout(placeholder);
    empty->setSpacing(8);
    empty->addStretch(1);
    auto* symbol = new QLabel(placeholder);
    symbol->setAlignment(Qt::AlignCenter);
    symbol->setPixmap(SymbolIcon::icon(QStringLiteral("captions.bubble"), secondaryTextColor(palette())).pixmap(QSize(36, 36)));
    empty->addWidget(symbol);
    QLabel* emptyTitle = plainLabel(QStringLiteral("noSubtitlesTitle"), tr("No external subtitles"), placeholder);
    emptyTitle->setFont(textFont(TextStyle::headline));
    emptyTitle->setAlignment(Qt::AlignCenter);
    empty->addWidget(emptyTitle);
    QLabel* emptyText = plainLabel(QStringLiteral("noSubtitlesDescription"),
                                  tr("Drop SRT or VTT files here, or allow access to nearby files."), placeholder);
    applyTextStyle(emptyText, TextStyle::callout, true);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    empty->addWidget(emptyText);
    empty->addStretch(1);
    m_list->addWidget(placeholder);
    layout->addWidget(m_list, 1);

    // The model's notice comes and goes under the list, which gives up the room: the rows'
    // buttons above it and the footer below it stay where they are.
    m_noticeSlot = new QWidget(this);
    m_noticeSlot->setObjectName(QStringLiteral("subtitleNoticeSlot"));
    auto* noticeLayout = new QVBoxLayout(m_noticeSlot);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    // A hidden widget takes no room in the layout, so without a notice the list reaches down to
    // the footer.
    m_noticeSlot->hide();
    layout->addWidget(m_noticeSlot);

    auto* footer = new QHBoxLayout;
    m_add = new QToolButton(this);
    m_add->setObjectName(QStringLiteral("addSubtitles"));
    m_add->setText(tr("Add Subtitles"));
    m_add->setAccessibleName(tr("Add Subtitles"));
    m_add->setIcon(SymbolIcon::icon(QStringLiteral("plus")));
    m_add->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The button has no action of its own, so a plain click opens the menu without a
    // press-and-hold.
    m_add->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(m_add);
    menu->setObjectName(QStringLiteral("addSubtitlesMenu"));
    m_attach = menu->addAction(SymbolIcon::icon(QStringLiteral("doc.badge.plus")), tr("Attach SRT or VTT\u2026"));
    m_attach->setObjectName(QStringLiteral("attachSubtitle"));
    connect(m_attach, &QAction::triggered, this,
            modelTask(m_model, [](AppModel& model) { return model.attachSubtitle(std::nullopt); }));
    m_allow = menu->addAction(SymbolIcon::icon(QStringLiteral("folder.badge.plus")), tr("Allow Subtitles and Artwork\u2026"));
    m_allow->setObjectName(QStringLiteral("allowCompanionFolder"));
    connect(m_allow, &QAction::triggered, this,
            modelTask(m_model, [](AppModel& model) { return model.allowCompanionFolder(); }));
    m_add->setMenu(menu);
    footer->addWidget(m_add);
    footer->addStretch(1);
    m_prepare = new QPushButton(tr("Prepare Video with Subtitle"), this);
    m_prepare->setObjectName(QStringLiteral("prepareWithSubtitle"));
    m_prepare->setToolTip(toolTipText(tr("Include the preferred subtitle when using Play on TV or a queue.")));
    m_prepare->setAutoDefault(false);
    // The preparation begins and the sheet closes at once; the main window shows the progress.
    connect(m_prepare, &QPushButton::clicked, this, [this] {
        // beginPreparation() is a plain call, so the lambda is made a coroutine by its co_return
        // to fit modelTask(). The call is only posted here: reject() below runs first, and the
        // task still starts because it is bound to the model.
        modelTask(m_model, [](AppModel& model) -> QCoro::Task<void> {
            model.beginPreparation(false);
            co_return;
        })();
        reject();
    });
    footer->addWidget(m_prepare);
    layout->addLayout(footer);

    // The renderer comes last because render() uses the widgets created above without checking
    // them for null. The first renderNow() fills the sheet before it is shown.
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

void SubtitleSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Show events can come again, for example after the dialog was hidden; the flag limits the
    // request to the first one for each sheet.
    if (m_started)
        return;
    m_started = true;
    // Fresh details for the selected video, asked for by the user; bound to the sheet.
    spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
        if (model)
            co_await model->updateSelectionDetails(false, true);
    });
}

// Brings the widgets in line with the model. It may run for any change of the model, so the costly
// parts compare with what is shown first; rebuilding each time would lose an open picker or the
// scroll position.
void SubtitleSheet::render()
{
    const std::optional<LibraryRow> row = m_model.selectedRow();
    const QString name = row ? row->name : tr("Choose a video");
    if (m_videoName->text() != name)
        setPlainText(m_videoName, name);

    const bool manage = m_model.canManageSubtitles();
    const QList<MediaSubtitle>& subtitles = m_model.selectedSubtitles();
    // A fingerprint of the picker's entries: one empty string for "Automatic", then ID and name of
    // each subtitle, so a rename alone also rebuilds it. m_pickerItems starts unset and differs
    // even from an empty subtitle list, which is how "Automatic" gets in the first time.
    QStringList items{QString()};
    for (const MediaSubtitle& subtitle : subtitles)
        items << subtitle.id + u'\n' + subtitle.name;
    if (m_pickerItems != items) {
        const QSignalBlocker blocker(m_picker);
        m_picker->clear();
        m_picker->addItem(tr("Automatic"), QString());
        for (const MediaSubtitle& subtitle : subtitles)
            m_picker->addItem(subtitle.name, subtitle.id);
        m_pickerItems = items;
    }
    // Runs after a rebuild too, since clearing the picker lost its current entry. An ID that is
    // not listed gives -1, which leaves the picker without a current entry.
    if (const int index = m_picker->findData(m_model.selectedSubtitleID()); index != m_picker->currentIndex()) {
        const QSignalBlocker blocker(m_picker);
        m_picker->setCurrentIndex(index);
    }
    m_picker->setEnabled(manage);

    showNotice(m_model.notice());
    // The unset m_shown makes the first render go through even with no subtitles, so the
    // placeholder page gets selected.
    if (!m_shown || *m_shown != subtitles)
        showSubtitles(subtitles);
    const bool busy = m_model.isBusy();
    // Rows outlive many renders while the list is unchanged, so their buttons follow the busy
    // state here. This comes after showSubtitles() so that rows just built are covered as well.
    for (QPushButton* detach : m_rows->findChildren<QPushButton*>(QStringLiteral("detachSubtitle")))
        detach->setEnabled(!busy);

    // A disabled button does not open its menu, so the folder entry can be reached only when this
    // flag and its own both allow it.
    m_add->setEnabled(manage);
    m_allow->setEnabled(m_model.canAllowCompanionFolder());
    // Preparing from this sheet needs a subtitle to include, so an empty list disables the button
    // even when the model could prepare the video.
    m_prepare->setEnabled(m_model.canPrepareSelection() && !subtitles.isEmpty());
}

void SubtitleSheet::showNotice(const std::optional<QString>& notice)
{
    // The outer optional tells whether a notice state was ever shown and the inner one whether it
    // held a text. Unset therefore differs from "no notice", and the first call always goes
    // through.
    if (m_shownNotice && *m_shownNotice == notice)
        return;
    m_shownNotice = notice;
    for (QWidget* old : m_noticeSlot->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Hiding takes the old banner off the screen at once, while deleteLater() keeps it alive
        // until control is back in the event loop, in case its own dismiss button led here.
        old->hide();
        old->deleteLater();
    }
    if (!notice) {
        m_noticeSlot->hide();
        return;
    }
    // Dismissing clears the notice in the model and leaves the banner alone; the banner goes when
    // a later render() finds no notice.
    auto* banner = new PlaybackNotice(*notice, [model = QPointer<AppModel>(&m_model)] {
        if (model)
            model->setNotice(std::nullopt);
    }, m_noticeSlot);
    banner->setObjectName(QStringLiteral("subtitleNotice"));
    // The banner grows upwards from the footer: its button keeps to the fixed bottom edge.
    banner->layout()->setAlignment(banner->dismissButton(), Qt::AlignBottom);
    m_noticeSlot->layout()->addWidget(banner);
    m_noticeSlot->show();
}

void SubtitleSheet::showSubtitles(const QList<MediaSubtitle>& subtitles)
{
    clearRows(m_rowLayout);
    for (qsizetype index = 0; index < subtitles.size(); ++index)
        m_rowLayout->insertWidget(int(index), makeRow(subtitles.at(index)));
    m_list->setCurrentIndex(subtitles.isEmpty() ? 1 : 0);
    // Remembered only after the rows are built; render() compares the model's list with this copy
    // to decide on the next rebuild.
    m_shown = subtitles;
}

QWidget* SubtitleSheet::makeRow(const MediaSubtitle& subtitle)
{
    auto* row = new QWidget(m_rows);
    row->setObjectName(QStringLiteral("subtitleRow"));
    row->setAccessibleName(subtitle.name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    layout->setSpacing(10);

    auto* symbol = new QLabel(row);
    // The symbol is as tall as a line of the headline font, so it grows with the text size.
    const int side = QFontMetrics(textFont(TextStyle::headline)).height();
    symbol->setPixmap(SymbolIcon::icon(QStringLiteral("captions.bubble"), secondaryTextColor(palette())).pixmap(QSize(side, side)));
    layout->addWidget(symbol, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel* name = plainLabel(QStringLiteral("subtitleName"), subtitle.name, row);
    texts->addWidget(name);
    QLabel* kind = plainLabel(QStringLiteral("subtitleKind"), subtitle.isAutomatic ? tr("Nearby file") : tr("Attached file"), row);
    applyTextStyle(kind, TextStyle::caption, true);
    texts->addWidget(kind);
    layout->addLayout(texts, 1);

    // Only an attached subtitle can be detached; a nearby file was found, not attached, and its
    // row gets no button.
    if (!subtitle.isAutomatic) {
        auto* detach = new QPushButton(tr("Detach Subtitle"), row);
        detach->setObjectName(QStringLiteral("detachSubtitle"));
        detach->setToolTip(toolTipText(tr("Remove the attachment from Corvane. The subtitle file stays on disk.")));
        detach->setAutoDefault(false);
        // The starting state matters because a row may be built while the model is busy.
        detach->setEnabled(!m_model.isBusy());
        // The closure keeps its own copy of the subtitle, since the list it came from may be
        // replaced before the operation starts.
        connect(detach, &QPushButton::clicked, this,
                modelTask(m_model, [subtitle](AppModel& model) { return model.removeSubtitle(subtitle); }));
        layout->addWidget(detach, 0, Qt::AlignVCenter);
    }
    return row;
}

void SubtitleSheet::dragEnterEvent(QDragEnterEvent* event)
{
    // The whole sheet takes file URLs; what a drop holds is checked when it lands. Never as a
    // move: a file manager would delete the user's file.
    if (event->mimeData()->hasUrls())
        acceptWithoutMove(event);
}

void SubtitleSheet::dragMoveEvent(QDragMoveEvent* event)
{
    // Each move is an event of its own with its own proposed action, so the move action has to be
    // ruled out again here.
    if (event->mimeData()->hasUrls())
        acceptWithoutMove(event);
}

void SubtitleSheet::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // The order matters: the event is accepted only after the URLs have passed, so the source is
    // not told that a refused drop succeeded.
    if (!acceptsDrop(m_model, urls) || !acceptWithoutMove(event)) {
        event->ignore();
        return;
    }
    // The video is fixed at the moment of the drop. The task starts later, and by then another row
    // may be selected.
    const std::optional<LibraryRow> row = m_model.selectedRow();
    const std::optional<QString> video = row ? std::optional(row->id) : std::nullopt;
    modelTask(m_model, [urls, video](AppModel& model) { return model.addDroppedURLs(urls, video); })();
}

} // namespace corvane::ui
