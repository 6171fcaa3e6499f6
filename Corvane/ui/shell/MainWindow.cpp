#include "Corvane/ui/shell/MainWindow.h"

#include "Corvane/maker-bridge/VossikService.h"
#include "Corvane/maker-bridge/views/VossikNoticeView.h"
#include "Corvane/maker-bridge/views/VossikProductBanner.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/ui/inspector/ConnectionCheckSheet.h"
#include "Corvane/ui/inspector/FireTVInspector.h"
#include "Corvane/ui/kit/DialogPresenter.h"
#include "Corvane/ui/shell/SubtitleSheet.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/mirroring/ScreenMirrorView.h"
#include "Corvane/ui/playback/PlaybackLibraryView.h"
#include "Corvane/ui/shell/LibraryContent.h"
#include "Corvane/ui/shell/LibraryHeader.h"
#include "Corvane/ui/shell/LibraryTable.h"
#include "Corvane/ui/shell/MediaFileDrop.h"
#include "Corvane/ui/shell/PreparationControls.h"
#include "Corvane/ui/shell/SelectionActions.h"
#include "Corvane/ui/shell/Sidebar.h"
#include "Corvane/ui/shell/StatusViews.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcRemote.h"
#include "maker-framework/ui/VossikRecommendationArtwork.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace corvane::ui {
namespace {

QWidget* column(const QString& name, int minimum, int maximum)
{
    auto* widget = new QWidget;
    widget->setObjectName(name);
    widget->setMinimumWidth(minimum);
    widget->setMaximumWidth(maximum);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return widget;
}

QAction* toolbarAction(const QString& title, const QString& symbol, QObject* parent)
{
    auto* action = new QAction(SymbolIcon::icon(symbol), title, parent);
    action->setToolTip(toolTipText(title));
    return action;
}

} // namespace

QStringList MainWindow::mediaFilterLabels()
{
    return {tr("All"), tr("Video"), tr("Music"), tr("Photos")};
}

MainWindow::MainWindow(AppModel& model, OpenWindow openWindow, QWidget* parent)
    : QMainWindow(parent), m_model(model), m_remote(model.remote()), m_vossik(model.vossik()), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("mainWindow"));
    // A fixed product name, never the folder's.
    setWindowTitle(QStringLiteral("Corvane"));
    setMinimumSize(minimumContentSize);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("mainSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = column(QStringLiteral("sidebarColumn"), sidebarMinimum, sidebarMaximum);
    m_sidebarView = new Sidebar(m_model, m_sidebar);
    m_sidebar->layout()->addWidget(m_sidebarView);
    m_content = new LibraryContent(mediaFilterLabels(), [this] { m_model.setNotice(std::nullopt); }, nullptr);
    m_inspector = column(QStringLiteral("inspectorColumn"), inspectorMinimum, inspectorMaximum);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_content);
    m_splitter->addWidget(m_inspector);
    // Extra width goes to the library; the side columns keep theirs.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setStretchFactor(2, 0);
    m_splitter->setSizes({sidebarIdeal, 1160 - sidebarIdeal - inspectorIdeal, inspectorIdeal});
    setCentralWidget(m_splitter);

    buildToolbar();
    buildLibraryArea();

    m_quit = new QAction(tr("Quit Corvane"), this);
    m_quit->setObjectName(QStringLiteral("quitAction"));
    // Ctrl+Q on every desktop (the platform's own Quit binding is absent on some).
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcutContext(Qt::WindowShortcut);
    addAction(m_quit);
    connect(m_quit, &QAction::triggered, this, &MainWindow::quitRequested);

    bindModel();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildToolbar()
{
    m_toolbar = new QToolBar(tr("Toolbar"), this);
    m_toolbar->setObjectName(QStringLiteral("mainToolbar"));
    m_toolbar->setMovable(false);
    m_toolbar->setFloatable(false);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    addToolBar(Qt::TopToolBarArea, m_toolbar);
    setContextMenuPolicy(Qt::NoContextMenu);

    m_back = toolbarAction(tr("Back"), QStringLiteral("chevron.left"), this);
    m_back->setObjectName(QStringLiteral("backAction"));
    m_toolbar->addAction(m_back);

    auto* spacer = new QWidget(m_toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_toolbar->addWidget(spacer);

    m_search = new QLineEdit(m_toolbar);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(tr("Search this folder"));
    m_search->setAccessibleName(tr("Search this folder"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(220);
    m_searchAction = m_toolbar->addWidget(m_search);

    m_refresh = toolbarAction(tr("Refresh"), QStringLiteral("arrow.clockwise"), this);
    m_refresh->setObjectName(QStringLiteral("refreshAction"));
    m_toolbar->addAction(m_refresh);

    m_inspectorToggle = toolbarAction(tr("Fire TV"), QStringLiteral("sidebar.right"), this);
    m_inspectorToggle->setObjectName(QStringLiteral("inspectorAction"));
    m_inspectorToggle->setToolTip(toolTipText(tr("Show sharing, mirroring and VLC connection controls.")));
    m_toolbar->addAction(m_inspectorToggle);
}

void MainWindow::buildLibraryArea()
{
    // The table takes the height left; the action row and the preparation strip sit below.
    auto* area = new QWidget;
    area->setObjectName(QStringLiteral("libraryArea"));
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_table = new LibraryTable(m_model, area);
    m_selectionActions = new SelectionActions(m_model, area);
    m_preparationControls = new PreparationControls(m_model, area);
    column->addWidget(m_table, 1);
    column->addWidget(m_selectionActions);
    column->addWidget(m_preparationControls);
    m_content->setLibraryArea(area);
    // Files dropped on the table join the library; subtitles go to the selected video.
    m_tableDrop = new MediaFileDrop(m_model, MediaDropTarget::library, true, {}, m_table->viewport());
}

bool MainWindow::isInspectorShown() const
{
    return !m_inspector->isHidden();
}

void MainWindow::bindModel()
{
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    m_renderer->watch(&m_vossik, &VossikService::changed);

    // The reactions, in this order; none runs for the value the window first sees.
    m_renderer->onChange([this] { return m_model.sidebarSelection(); },
        [this](const std::optional<QString>& selection) {
            // Its own task: the model's wait for idleness must not hold up the window. Quick
            // changes start several tasks; only the one still matching the sidebar works.
            spawn(this, [model = QPointer<AppModel>(&m_model), selection](std::stop_token stop) -> QCoro::Task<void> {
                if (model)
                    co_await model->showSource(selection, stop);
            });
        });
    m_renderer->onChange([this] { return m_model.searchText(); }, [this](const QString&) { m_model.keepVisibleSelection(); });
    m_renderer->onChange([this] { return m_model.filter(); }, [this](MediaFilter) { m_model.keepVisibleSelection(); });
    m_renderer->onChange([this] { return m_remote.trustRequest() ? std::optional<QUuid>(m_remote.trustRequest()->id) : std::nullopt; },
        [this](const std::optional<QUuid>& id) {
            // A new certificate prompt: show the inspector, which shows the prompt; the
            // mirroring sheet shows its own.
            if (id && !m_model.showMirroring())
                m_model.setShowTVInspector(true);
        });
    // A new pairing, or the pairing lost: sends and a broadcast made for the old one end.
    m_renderer->onChange([this] { return m_remote.pairingRevision(); }, [this](const QUuid&) { m_model.receiverPairingChanged(); });
    m_renderer->onChange([this] { return m_remote.isPaired(); },
        [this](bool paired) {
            if (!paired)
                m_model.receiverPairingChanged();
        });
    // A newly found version opens the Software Update window.
    m_renderer->onChange(
        [this] { return m_vossik.availableUpdate() ? std::optional<QString>(m_vossik.availableUpdate()->version) : std::nullopt; },
        [this](const std::optional<QString>& version) {
            if (version && m_openWindow)
                m_openWindow(QStringLiteral("software-update"));
        });
    m_renderer->setRender([this] { render(); });

    connect(m_search, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.setSearchText(text); });
    connect(m_inspectorToggle, &QAction::triggered, this, [this] { m_model.setShowTVInspector(!m_model.showTVInspector()); });
    connect(m_back, &QAction::triggered, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->goBack();
        });
    });
    connect(m_refresh, &QAction::triggered, this, [this] {
        spawn(this, [model = QPointer<AppModel>(&m_model)](std::stop_token) -> QCoro::Task<void> {
            if (model)
                co_await model->refreshLibrary();
        });
    });
    connect(m_content->header()->filter(), &MediaFilterPicker::chosen, this, [this](int index) {
        if (index >= 0 && index < allMediaFilters().size())
            m_model.setFilter(allMediaFilters().at(index));
    });

    m_playSetup = new DialogPresenter(
        this, [this] { return m_model.playbackSetupItem().has_value(); },
        [this](bool presented) {
            if (!presented)
                m_model.setPlaybackSetupItem(std::nullopt);
        },
        [this](QWidget* window) { return makePlaySetupAlert(window); }, this);
    // The connection check's results, opened by the check itself; closing it stops nothing.
    m_connectionCheck = new DialogPresenter(
        this, [this] { return m_model.showConnectionCheck(); },
        [this](bool presented) {
            if (!presented)
                m_model.setShowConnectionCheck(false);
        },
        [this](QWidget* window) -> QDialog* { return new ConnectionCheckSheet(m_model, window); }, this);
    // The selected video's subtitles, opened by the library's subtitle commands.
    m_subtitles = new DialogPresenter(
        this, [this] { return m_model.showSubtitles(); },
        [this](bool presented) {
            if (!presented)
                m_model.setShowSubtitles(false);
        },
        [this](QWidget* window) -> QDialog* { return new SubtitleSheet(m_model, window); }, this);
    // The screen-mirroring sheet, opened by the model's requestMirroring() and closed by the
    // model when it accepts a start.
    m_mirroring = new DialogPresenter(
        this, [this] { return m_model.showMirroring(); },
        [this](bool presented) {
            if (!presented)
                m_model.setShowMirroring(false);
        },
        [this](QWidget* window) -> QDialog* { return new ScreenMirrorView(m_model, m_remote, window); }, this);

    m_renderer->renderNow();
}

void MainWindow::render()
{
    const bool queue = m_model.showQueue();
    m_searchAction->setVisible(!queue);
    if (m_search->text() != m_model.searchText())
        m_search->setText(m_model.searchText());
    showInspector(m_model.showTVInspector());

    showQueueView(queue);
    m_content->setShowQueue(queue);
    m_content->header()->setTitle(m_model.currentTitle());
    m_content->header()->setBusy(m_model.isBusy());
    m_content->header()->filter()->setSelected(int(allMediaFilters().indexOf(m_model.filter())));
    m_content->setMessage(m_model.notice());
    StatusBarState status;
    if (!queue)
        status.itemCount = m_model.visibleRows().size();
    status.statusMessage = m_model.statusMessage();
    status.previewRequests = m_model.previewRequests();
    status.activeStreams = m_model.activeStreams();
    status.bytesSent = m_model.bytesSent();
    renderMakerViews();
    m_content->statusBar()->render(status);
    if (!queue) {
        m_table->render();
        m_selectionActions->render();
        m_preparationControls->render();
    }

    // Back needs a folder to leave; at the top level and in the queue there is none.
    m_back->setEnabled(!queue && !m_model.folders().isEmpty() && !m_model.isBusy());
    m_refresh->setEnabled(!m_model.isBusy());

    m_playSetup->sync();
    m_connectionCheck->sync();
    m_subtitles->sync();
    m_mirroring->sync();
}

void MainWindow::renderMakerViews()
{
    // The notice card while news is wanted and the maker has a notice; a new card for a new
    // notice.
    const std::optional<vossik::VossikPublicNotice>& notice = m_vossik.notice();
    auto* card = qobject_cast<VossikNoticeView*>(m_content->noticeCard());
    if (!m_vossik.showVossikNews() || !notice) {
        if (card)
            m_content->setNoticeCard(nullptr);
    } else if (!card || card->notice() != *notice) {
        m_content->setNoticeCard(new VossikNoticeView(*notice, m_vossik));
    }

    // The banner outside app-store builds, for a recommendation whose picture loads.
    const std::optional<vossik::VossikRecommendation>& product =
        m_vossik.configuration().isAppStore ? std::nullopt : m_vossik.recommendedProduct();
    const std::optional<QString> productID = product ? std::optional<QString>(product->id()) : std::nullopt;
    auto* banner = qobject_cast<VossikProductBanner*>(m_content->productBanner());
    if (productID == m_bannerProductID && (!banner || banner->product() == *product))
        return;
    m_bannerProductID = productID;
    std::optional<QImage> artwork;
    if (product)
        artwork = vossik::VossikRecommendationArtwork::image(*product, std::nullopt, m_vossik.recommendationRoot());
    m_content->setProductBanner(artwork ? new VossikProductBanner(*product, *artwork, m_vossik) : nullptr);
}

void MainWindow::showInspector(bool shown)
{
    // The panel exists while the column shows it, so each opening starts from a fresh code
    // entry and disclosure.
    if (shown && !m_fireTV) {
        m_fireTV = new FireTVInspector(m_model, m_remote, false);
        m_inspector->layout()->addWidget(m_fireTV);
    } else if (!shown && m_fireTV) {
        m_fireTV->hide();
        m_fireTV->deleteLater();
        m_fireTV = nullptr;
    }
    m_inspector->setVisible(shown);
}

void MainWindow::showQueueView(bool shown)
{
    // Made each time the queue shows, so it starts on the queue with nothing selected.
    if (shown && !m_queueView) {
        m_queueView = new PlaybackLibraryView(m_model);
        m_content->setQueueArea(m_queueView, m_queueView->messagePlace());
    } else if (!shown && m_queueView) {
        auto* placeholder = new QWidget;
        placeholder->setObjectName(QStringLiteral("queueArea"));
        m_queueView->hide();
        m_content->setQueueArea(placeholder);
        m_queueView = nullptr;
    }
}

QString MainWindow::playSetupMessage(const QString& name)
{
    return tr("Open VLC \u2192 Browse on your Fire TV to watch \u201c%1\u201d, or pair VLC to start playback from this computer.")
        .arg(name);
}

QDialog* MainWindow::makePlaySetupAlert(QWidget* window)
{
    const std::optional<LibraryRow> item = m_model.playbackSetupItem();
    auto* alert = new QMessageBox(window);
    alert->setObjectName(QStringLiteral("playSetupAlert"));
    alert->setWindowTitle(tr("Play on Fire TV"));
    alert->setText(tr("Play on Fire TV"));
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(playSetupMessage(item ? item->name : QString()));
    // The informative text holds the file's name: plain text, whatever it looks like (the box's
    // own format covers only its main text).
    if (auto* informative = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    alert->setIcon(QMessageBox::NoIcon);
    QPushButton* pair = alert->addButton(tr("Pair VLC for Computer Control\u2026"), QMessageBox::AcceptRole);
    pair->setObjectName(QStringLiteral("pairButton"));
    QPushButton* cancel = alert->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    alert->setEscapeButton(cancel);
    alert->setDefaultButton(pair);
    // At once, before the alert closes and clears the item.
    connect(pair, &QPushButton::clicked, this, [this] { m_model.setShowTVInspector(true); });
    return alert;
}

QMessageBox* MainWindow::playSetupAlert() const
{
    return qobject_cast<QMessageBox*>(m_playSetup->dialog());
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (event->spontaneous())
        return;
    m_model.setMainWindowVisible(true);
    // Opening "main" also raises it and makes it the active window.
    m_model.openLibrary = [openWindow = m_openWindow] {
        if (openWindow)
            openWindow(QStringLiteral("main"));
    };
    Q_EMIT shown();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (event->spontaneous())
        return;
    m_model.setMainWindowVisible(false);
}

} // namespace corvane::ui
