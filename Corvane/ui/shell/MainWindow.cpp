#include "Corvane/ui/shell/MainWindow.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/shell/LibraryContent.h"

#include <QAction>
#include <QLineEdit>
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

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    // A fixed product name, never the folder's.
    setWindowTitle(QStringLiteral("Corvane"));
    setMinimumSize(minimumContentSize);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName(QStringLiteral("mainSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_sidebar = column(QStringLiteral("sidebarColumn"), sidebarMinimum, sidebarMaximum);
    m_content = new LibraryContent(mediaFilterLabels(), {}, nullptr);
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

    m_quit = new QAction(tr("Quit Corvane"), this);
    m_quit->setObjectName(QStringLiteral("quitAction"));
    // Ctrl+Q on every desktop (the platform's own Quit binding is absent on some).
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcutContext(Qt::WindowShortcut);
    addAction(m_quit);
    connect(m_quit, &QAction::triggered, this, &MainWindow::quitRequested);
}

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

void MainWindow::setInspectorShown(bool shown)
{
    m_inspector->setVisible(shown);
}

bool MainWindow::isInspectorShown() const
{
    return !m_inspector->isHidden();
}

void MainWindow::setSearchFieldShown(bool shown)
{
    m_searchAction->setVisible(shown);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous())
        Q_EMIT shown();
}

void MainWindow::hideEvent(QHideEvent* event)
{
    QMainWindow::hideEvent(event);
    if (!event->spontaneous())
        Q_EMIT hidden();
}

} // namespace corvane::ui
