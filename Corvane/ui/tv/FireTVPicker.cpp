/*
 * Lets the user pick a TV from a network search or type its VLC address, then connects the remote
 * client to it. State changes are drawn by render(), which first hands the current search key to
 * the keyed task; findTVs() runs for that key and apply() stores its result only while the key is
 * still current. The key of the last stored result decides whether the device list counts, so
 * selection, address and connect rule fall back by themselves once network or address change.
 * Choices go through choose(), which also tells the remote client the new address.
 */
#include "Corvane/ui/tv/FireTVPicker.h"

#include "Corvane/common/Cancellation.h"
#include "Corvane/common/Error.h"
#include "Corvane/model/AppModel.h"
#include "Corvane/server/MediaServer.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/ui/kit/BusySpinner.h"
#include "Corvane/ui/kit/PlainText.h"
#include "Corvane/ui/kit/SymbolIcon.h"
#include "Corvane/ui/kit/Typography.h"
#include "Corvane/ui/kit/ViewRenderer.h"
#include "Corvane/ui/shell/ViewTasks.h"
#include "Corvane/vlc/VlcProtocol.h"
#include "Corvane/vlc/VlcRemote.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvane::ui {

using namespace Qt::Literals::StringLiterals;

FireTVPicker::FireTVPicker(AppModel& model, VlcRemote& remote, bool active, QWidget* parent, Discover discover)
    : QWidget(parent), m_model(model), m_remote(remote), m_active(active), m_discover(std::move(discover))
{
    // An empty Discover falls back to the real network search, so m_discover can be called from
    // here on without a check; passing one in replaces the search.
    if (!m_discover)
        m_discover = [](QString localAddress, std::stop_token stop) { return FireTVDiscovery::search(std::move(localAddress), stop); };

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    auto* choiceRow = new QHBoxLayout;
    m_popUp = new QComboBox(this);
    m_popUp->setAccessibleName(u"Fire TV"_s);
    m_popUp->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_popUp->setMinimumContentsLength(12);
    m_popUp->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // activated comes from the user's own picks, not from setCurrentIndex(), so drawing the list
    // does not choose anything. The index is looked up in m_popUpValues, which holds one value per
    // row, the separator's included.
    QObject::connect(m_popUp, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_popUpValues.size())
            choose(m_popUpValues[index]);
        m_renderer->renderNow(); // a refused choice shows the displayed destination again
    });
    m_searchButton = new QToolButton(this);
    m_searchButton->setIcon(SymbolIcon::icon(u"arrow.clockwise"_s));
    m_searchButton->setAccessibleName(u"Search for Fire TVs"_s);
    m_searchButton->setToolTip(toolTipText(u"Search for Fire TVs"_s));
    // The number is part of the search key, so raising it makes the finished key stale and starts
    // a new search even though address and network are unchanged.
    QObject::connect(m_searchButton, &QToolButton::clicked, this, [this] {
        ++m_searchNumber;
        m_renderer->renderNow();
    });
    choiceRow->addWidget(m_popUp, 1);
    choiceRow->addWidget(m_searchButton);
    stack->addLayout(choiceRow);

    m_addressField = new QLineEdit(this);
    m_addressField->setPlaceholderText(u"VLC address shown on your TV"_s);
    m_addressField->setAccessibleName(u"VLC address shown on your TV"_s);
    // textEdited fires for typing only. The setText() in render() therefore does not come back
    // here and is not reported to the remote client as an edit.
    QObject::connect(m_addressField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_manualAddress = text;
        m_remote.editAddress(text);
        m_renderer->schedule();
    });
    QObject::connect(m_addressField, &QLineEdit::returnPressed, this, [this] { connect(); });
    stack->addWidget(m_addressField);

    m_progressRow = new QWidget(this);
    auto* progress = new QHBoxLayout(m_progressRow);
    progress->setContentsMargins(0, 0, 0, 0);
    m_spinner = new BusySpinner(16, m_progressRow);
    m_spinner->setAccessibleName(searchingText);
    auto* progressLabel = new QLabel(m_progressRow);
    setPlainText(progressLabel, searchingText);
    applyTextStyle(progressLabel, TextStyle::caption, true);
    progress->addWidget(m_spinner);
    progress->addWidget(progressLabel, 1);
    stack->addWidget(m_progressRow);

    m_statusLabel = new QLabel(this);
    m_statusLabel->setWordWrap(true);
    applyTextStyle(m_statusLabel, TextStyle::caption, true);
    stack->addWidget(m_statusLabel);

    m_connectButton = new QPushButton(u"Connect for Remote Control"_s, this);
    m_connectButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    QObject::connect(m_connectButton, &QPushButton::clicked, this, [this] { connect(); });
    stack->addWidget(m_connectButton);

    m_hintLabel = new QLabel(this);
    setPlainText(m_hintLabel, u"In VLC, enable Remote Access on Fire OS or Wi-Fi sharing on Vega OS."_s);
    m_hintLabel->setWordWrap(true);
    applyTextStyle(m_hintLabel, TextStyle::caption, true);
    stack->addWidget(m_hintLabel);

    m_search = new KeyedTask<Search>(this, [this](Search key, std::stop_token stop) { return findTVs(std::move(key), stop); });

    // Made after the widgets and m_search because renderNow() runs render(), which uses all of
    // them. The lambdas above read m_renderer only when a signal arrives, by which time it is set.
    m_renderer = new ViewRenderer(this);
    m_renderer->watch(&m_model, &AppModel::changed);
    m_renderer->watch(&m_remote, &VlcRemote::changed);
    m_renderer->setRender([this] { render(); });
    m_renderer->renderNow();
}

FireTVPicker::~FireTVPicker() = default;

// Everything a search result depends on. A change in any part makes the stored result stale,
// because m_finished no longer equals this key.
FireTVPicker::Search FireTVPicker::currentSearchKey() const
{
    return {m_model.selectedAddress(), m_model.fireTVNetworkRevision(), m_searchNumber, m_active};
}

// Stale devices stay in m_devices but are not handed out. If the network revision changes after a
// search, this list is empty until apply() stores a result for the new key.
QList<NearbyFireTV> FireTVPicker::currentDevices() const
{
    return m_finished == currentSearchKey() ? m_devices : QList<NearbyFireTV>{};
}

// Looks the chosen id up in the current list, so a TV counts as selected only while the latest
// search confirms it. During a new search this is empty although m_destination still holds the id.
std::optional<NearbyFireTV> FireTVPicker::selectedDevice() const
{
    if (m_destination.kind != Destination::Kind::nearby)
        return std::nullopt;
    for (const NearbyFireTV& device : currentDevices()) {
        if (device.id == m_destination.id)
            return device;
    }
    return std::nullopt;
}

// While a new search runs, a chosen TV is shown as no choice, yet m_destination is left alone. If
// the search finds the same id again, the selection reappears without the user doing anything.
FireTVPicker::Destination FireTVPicker::displayedDestination() const
{
    if (m_destination.kind == Destination::Kind::nearby && !selectedDevice())
        return Destination::choose();
    return m_destination;
}

// Empty means there is nothing to connect to: no choice, a blank manual entry, or a chosen TV
// missing from the current results.
QString FireTVPicker::address() const
{
    switch (m_destination.kind) {
    case Destination::Kind::manual:
        return m_manualAddress.trimmed();
    case Destination::Kind::nearby:
        if (const auto device = selectedDevice())
            return device->address;
        return {};
    case Destination::Kind::choose:
        break;
    }
    return {};
}

bool FireTVPicker::canConnect() const
{
    if (!m_active || m_remote.isBusy())
        return false;
    const QString target = address();
    if (target.isEmpty())
        return false;
    // A current receiver settles the answer inside this block; the mirroring test below is reached
    // only when there is none.
    if (const std::optional<QString> receiver = m_model.server().currentReceiverAddress()) {
        // While a TV holds the share only that TV may be controlled: the host decides, not the
        // port or the scheme.
        try {
            // A typed address may be incomplete or malformed. localURL() reports that by throwing,
            // and an address that cannot be parsed cannot be matched to the receiver, so
            // connecting is refused.
            const QUrl url = VlcProtocol::localURL(target, true);
            return !url.host().isEmpty() && LocalNetwork::samePeer(url.host(), *receiver);
        } catch (const Failure<VlcProtocolError>&) {
            return false;
        }
    }
    return !m_model.mirrorActive() && !m_model.mirrorStarting();
}

// Explains a disabled Connect button. The missing address is named first, since stopping sharing
// or mirroring would not help without one; an empty result means no tooltip.
QString FireTVPicker::connectBlockedReason() const
{
    // Only what the user can change; an inactive picker or a busy client passes by itself.
    if (!m_active || m_remote.isBusy())
        return {};
    if (address().isEmpty())
        return u"Choose a Fire TV or enter its VLC address."_s;
    if (m_model.server().currentReceiverAddress())
        return u"Stop Sharing before switching TVs."_s;
    if (m_model.mirrorActive() || m_model.mirrorStarting())
        return u"Stop Mirroring before switching TVs."_s;
    return {};
}

// The address is part of the row so that two TVs with the same name can be told apart.
QString FireTVPicker::itemText(const NearbyFireTV& device)
{
    return visibleName(device.name) + u" — "_s + device.address;
}

// Picking the current destination again or picking while the client is busy changes nothing. A
// pending pairing or trust question belongs to the previous TV, so it is cancelled before the
// switch.
void FireTVPicker::choose(const Destination& destination)
{
    if (destination == m_destination || m_remote.isBusy())
        return;
    if (m_remote.pairingRequired() || m_remote.trustRequest())
        m_remote.cancelTrust();
    m_destination = destination;
    // address() reads m_destination, so the assignment above has to come first; otherwise the
    // client would be given the previous TV's address. Going back to no choice sends an empty
    // address.
    m_remote.editAddress(address());
    setAddressFocused(destination.kind == Destination::Kind::manual);
    m_renderer->schedule();
}

void FireTVPicker::connect()
{
    if (!canConnect())
        return;
    const QString target = address();
    // Records whether the address came from the search or was typed, as it stood at the click; the
    // remote client is told which.
    const bool discovered = selectedDevice().has_value();
    m_model.cancelPreparedPlayback();
    QPointer<FireTVPicker> self(this);
    spawn(this, [self, target, discovered](std::stop_token) -> QCoro::Task<void> {
        // The choice or the rule may have changed since the click.
        if (!self || self->address() != target || !self->canConnect())
            co_return;
        // Copied into the coroutine's own frame before the wait, so nothing after this point reads
        // the picker, which may be destroyed while the connection is being made.
        VlcRemote* remote = &self->m_remote;
        const QString chosen = target;
        co_await remote->connect(chosen, discovered);
    });
}

// Does the search and returns the step that stores its outcome, instead of changing the picker
// itself. An empty function means there is nothing to store, as for an inactive picker or a
// stopped search.
QCoro::Task<std::function<void()>> FireTVPicker::findTVs(Search key, std::stop_token stop)
{
    if (!key.active)
        co_return std::function<void()>{};
    QPointer<FireTVPicker> self(this);
    // Without a network or local address there is nothing to search from. The offline text is
    // still applied as a finished result, which ends the progress row for this key.
    if (!key.network || key.address.isEmpty()) {
        co_return [self, key] {
            if (self)
                self->apply(key, {}, offlineText);
        };
    }
    QList<NearbyFireTV> found;
    std::optional<QString> error;
    try {
        // Local copies, because the picker and its members may be gone before the awaited search
        // ends. After the wait only locals and parameters are used, and the returned functions
        // check self first.
        const Discover discover = m_discover;
        const QString localAddress = key.address;
        found = co_await discover(localAddress, stop);
    } catch (const OperationCancelled&) {
        co_return std::function<void()>{};
    } catch (const Failure<FireTVDiscoveryError>& failure) {
        error = failure.sentence();
    } catch (...) {
        // Only the search's own sentences reach the user; any other failure (its text is
        // diagnostic, not advice) reads as a network that could not be searched.
        error = sentence(FireTVDiscoveryError::networkUnavailable);
    }
    // A search can return normally although it was told to stop; its devices then belong to an
    // outdated key and are dropped.
    if (stop.stop_requested())
        co_return std::function<void()>{};
    co_return [self, key, found, error] {
        if (self)
            self->apply(key, found, error);
    };
}

void FireTVPicker::apply(const Search& key, QList<NearbyFireTV> devices, std::optional<QString> error)
{
    // The model may have moved on before this view's next render gave the search a new key.
    if (currentSearchKey() != key)
        return;
    m_devices = std::move(devices);
    m_searchError = std::move(error);
    // From here currentDevices() hands out the new list and the search no longer counts as
    // running.
    m_finished = key;
    if (m_destination.kind == Destination::Kind::nearby) {
        // Matched by id, so a TV whose name or address changed stays selected. If the chosen TV is
        // gone, the choice is cleared and a single other TV is not taken in its place: with A
        // chosen and only B found, the result is no choice. The branch below selects B only if
        // nothing was chosen before.
        const bool present = std::any_of(m_devices.cbegin(), m_devices.cend(),
                                         [&](const NearbyFireTV& device) { return device.id == m_destination.id; });
        if (!present)
            m_destination = Destination::choose();
    } else if (m_destination.kind == Destination::Kind::choose && m_devices.size() == 1 && !m_remote.pairingRequired()) {
        // The only TV found is selected, not connected, and VLC is not told yet.
        m_destination = Destination::nearby(m_devices.constFirst().id);
    }
    // Rendered in the next pass: a result without a wait is applied while its run is still
    // being started.
    m_renderer->schedule();
}

// Offers the client's remembered address as a manual entry, but only while unpaired and with
// nothing chosen, so it does not override a choice. It sets the fields directly, because choose()
// would send the address back to the client and move the focus.
void FireTVPicker::prefill()
{
    if (!m_remote.isPaired() && !m_remote.address().isEmpty() && m_destination.kind == Destination::Kind::choose) {
        m_manualAddress = m_remote.address();
        m_destination = Destination::manual();
    }
}

void FireTVPicker::setAddressFocused(bool focused)
{
    m_addressFocused = focused;
    if (focused) {
        // The field is hidden unless manual entry was already drawn, and choose() only schedules
        // the next render, so it is shown here before it is given the focus.
        m_addressField->setVisible(true);
        m_addressField->setFocus(Qt::OtherFocusReason);
    } else if (m_addressField->hasFocus()) {
        m_addressField->clearFocus();
    }
}

void FireTVPicker::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored; the prefill is meant for when the program shows the picker.
    if (!event->spontaneous()) {
        prefill();
        m_renderer->renderNow();
    }
    QWidget::showEvent(event);
}

void FireTVPicker::renderPopUp()
{
    // values and texts are built in step, one entry per row. With two TVs there are five: the
    // prompt at 0, the TVs at 1 and 2, the separator at 3 (size minus 2) and manual entry at 4.
    QList<Destination> values{Destination::choose()};
    QStringList texts{u"Choose a Fire TV…"_s};
    for (const NearbyFireTV& device : currentDevices()) {
        values += Destination::nearby(device.id);
        texts += itemText(device);
    }
    values += Destination::choose(); // the separator's row, never chosen
    texts += QString();
    values += Destination::manual();
    texts += u"Enter Address Manually…"_s;

    const QSignalBlocker blocker(m_popUp);
    // Rendering follows every model and client change, so the rows are refilled only when they
    // differ; clearing them each time would disturb a list the user has open. The values are
    // compared too, since an id can change while the text stays the same.
    if (texts != m_popUpTexts || values != m_popUpValues) {
        m_popUp->clear();
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (i == texts.size() - 2)
                m_popUp->insertSeparator(int(i));
            else
                m_popUp->addItem(texts[i]);
        }
        m_popUpTexts = texts;
        m_popUpValues = values;
    }
    // Set even when the rows were kept, which puts the box back after a refused pick. A match
    // exists, because displayedDestination() returns a TV only if it is in the current list.
    const Destination shown = displayedDestination();
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (values[i] == shown && i != values.size() - 2) {
            m_popUp->setCurrentIndex(int(i));
            break;
        }
    }
    m_popUp->setEnabled(!m_remote.isBusy());
}

void FireTVPicker::render()
{
    // The search follows the key; a new key stops the run under way.
    const Search key = currentSearchKey();
    m_search->setKey(key);

    renderPopUp();
    // Enabled only once the current key has its result, so repeated clicks cannot keep restarting
    // a search under way, and only where a search could run at all.
    m_searchButton->setEnabled(m_active && m_finished == key && m_model.fireTVNetworkRevision()
                               && !m_model.selectedAddress().isEmpty());

    const bool manual = m_destination.kind == Destination::Kind::manual;
    // Manual entry hides the progress and the search's messages, though the search itself goes on
    // and fills the list.
    const bool searching = !manual && m_finished != key;
    m_addressField->setVisible(manual);
    // setText() moves the cursor to the end, so it is skipped when the text already matches. While
    // the user types it does match, as the edit handler stores the text before scheduling a
    // render.
    if (manual && m_addressField->text() != m_manualAddress)
        m_addressField->setText(m_manualAddress);
    m_addressField->setEnabled(!m_remote.isBusy());
    m_progressRow->setVisible(searching);
    QString status;
    // An error takes precedence over the none-found text, because a failed search also leaves the
    // list empty. When TVs were found the status stays empty and its label is hidden.
    if (!manual && !searching) {
        if (m_searchError)
            status = *m_searchError;
        else if (m_devices.isEmpty())
            status = noneFoundText;
    }
    setPlainText(m_statusLabel, status);
    m_statusLabel->setVisible(!status.isEmpty());

    const bool connectable = canConnect();
    m_connectButton->setEnabled(connectable);
    const QString reason = connectable ? QString() : connectBlockedReason();
    if (m_connectButton->toolTip() != toolTipText(reason))
        m_connectButton->setToolTip(toolTipText(reason));
    m_hintLabel->setVisible(!m_remote.pairingRequired());
}

} // namespace corvane::ui
