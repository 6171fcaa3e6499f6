#include "Corvane/ui/playback/NativeActionStrip.h"

#include "Corvane/ui/playback/IconActionMenu.h"

#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>
#include <QToolButton>

#include <utility>

namespace corvane::ui {
namespace {

constexpr int indicatorWidth = 12;

// An icon-only segment. With a menu it shows a small down arrow at its right and the icon
// moves left to make room; the menu itself is opened by the strip (popup(), never exec(), so
// no event loop nests inside the click).
class StripSegment final : public QToolButton {
public:
    using QToolButton::QToolButton;

    void setHasMenu(bool hasMenu)
    {
        if (m_hasMenu != hasMenu) {
            m_hasMenu = hasMenu;
            update();
        }
    }
    bool hasMenu() const { return m_hasMenu; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionToolButton option;
        initStyleOption(&option);
        if (!m_hasMenu) {
            painter.drawComplexControl(QStyle::CC_ToolButton, option);
            return;
        }
        const QIcon icon = option.icon;
        option.icon = QIcon();
        painter.drawComplexControl(QStyle::CC_ToolButton, option);

        const QRect iconArea = rect().adjusted(0, 0, -indicatorWidth + 2, 0);
        const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
        icon.paint(&painter, QStyle::alignedRect(layoutDirection(), Qt::AlignCenter, iconSize(), iconArea), Qt::AlignCenter, mode);

        QStyleOption arrow;
        arrow.initFrom(this);
        arrow.rect = QRect(width() - indicatorWidth - 2, (height() - 8) / 2, 8, 8);
        painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
    }

private:
    bool m_hasMenu = false;
};

} // namespace

NativeActionStrip::NativeActionStrip(QWidget* parent)
    : QWidget(parent)
{
    m_layout = new QHBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

NativeActionStrip::NativeActionStrip(QList<IconAction> actions, QWidget* parent)
    : NativeActionStrip(parent)
{
    setActions(std::move(actions));
}

bool NativeActionStrip::menuOpen() const
{
    for (const QPointer<QMenu>& menu : m_menus)
        if (menu && menu->isVisible())
            return true;
    return false;
}

void NativeActionStrip::setActions(QList<IconAction> actions)
{
    if (menuOpen()) {
        m_waiting = std::move(actions);
        return;
    }
    m_waiting.reset();
    apply(std::move(actions));
}

void NativeActionStrip::apply(QList<IconAction> actions)
{
    m_actions = std::move(actions);

    // Segments are kept and reconfigured; only the count changes at the end of the row.
    while (m_segments.size() > m_actions.size()) {
        QToolButton* gone = m_segments.takeLast();
        m_layout->removeWidget(gone);
        gone->hide();
        gone->deleteLater(); // it may be the button whose click is running now
    }
    while (m_segments.size() < m_actions.size()) {
        const int index = int(m_segments.size());
        auto* button = new StripSegment(this);
        button->setObjectName(QStringLiteral("segment%1").arg(index));
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->setIconSize(QSize(16, 16));
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QToolButton::clicked, this, [this, index] { choose(index); });
        m_layout->addWidget(button);
        m_segments.append(button);
    }

    // Menus are always built anew; the old ones go once control is back in the event loop.
    for (const QPointer<QMenu>& menu : std::as_const(m_menus))
        if (menu)
            menu->deleteLater();
    m_menus.clear();

    for (qsizetype i = 0; i < m_actions.size(); ++i) {
        const IconAction& action = m_actions[i];
        auto* button = static_cast<StripSegment*>(m_segments[i]);
        button->setIcon(SymbolIcon::icon(action.symbol));
        const QString reason = action.enabled ? QString() : action.disabledReason;
        button->setToolTip(toolTipText(reason.isEmpty() ? action.title : action.title + u'\n' + reason));
        button->setAccessibleName(action.title);
        button->setAccessibleDescription(reason);
        button->setEnabled(action.enabled);
        QMenu* menu = action.menuItems.empty() ? nullptr : makeMenu(action.menuItems);
        m_menus.append(menu);
        button->setHasMenu(menu != nullptr);
        button->setFixedWidth(menu ? menuSegmentWidth : plainSegmentWidth);
    }
    adjustSize();
    updateGeometry();
}

QMenu* NativeActionStrip::makeMenu(const std::vector<std::optional<IconAction>>& items)
{
    auto* menu = new QMenu(this);
    addIconActions(menu, items);
    // An update that waited for this menu is applied once it has closed and whatever the
    // chosen item does has run.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        QTimer::singleShot(0, this, [this] {
            if (m_waiting && !menuOpen()) {
                QList<IconAction> waiting = std::move(*m_waiting);
                m_waiting.reset();
                apply(std::move(waiting));
            }
        });
    });
    return menu;
}

void NativeActionStrip::choose(int index)
{
    if (index < 0 || index >= m_actions.size() || !m_actions[index].enabled)
        return;
    if (QMenu* menu = m_menus.value(index)) {
        int x = 0;
        for (int i = 0; i < index; ++i)
            x += m_segments[i]->width();
        menu->popup(mapToGlobal(QPoint(x, height())));
        return;
    }
    // A copy: the closure may update this strip, which replaces the list it lives in.
    const std::function<void()> perform = m_actions[index].perform;
    if (perform)
        perform();
}

} // namespace corvane::ui
