#pragma once

// The TV picker: searches the local network for Fire TVs on the computer's selected address,
// lists them in a pop-up beside "Enter Address Manually…", and connects the TV client to the
// chosen one. It keeps its own choice, the typed address and the last search result; the
// rest it reads from the model and the TV client on every render.
//
// A search belongs to a key (the selected address, the network revision, the search button's
// count and whether the picker is active). A result is applied only while its key is still the
// current one, so a list found for another network or address is never offered; a cancelled
// run changes nothing. Connecting is allowed to any TV while no TV holds the share and no
// mirroring runs or starts, and only to the TV that holds it while one does.

#include "Corvane/vlc/FireTVDiscovery.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <optional>
#include <stop_token>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace corvane {
class AppModel;
class VlcRemote;
} // namespace corvane

namespace corvane::ui {

class BusySpinner;
class ViewRenderer;
template <typename Key>
class KeyedTask;

class FireTVPicker : public QWidget {
    Q_OBJECT
public:
    // The picker's own choice: a discovered TV (by its id), nothing, or the typed address.
    struct Destination {
        enum class Kind { nearby, choose, manual };
        Kind kind = Kind::choose;
        QString id; // nearby only

        static Destination nearby(QString id) { return {Kind::nearby, std::move(id)}; }
        static Destination choose() { return {}; }
        static Destination manual() { return {Kind::manual, {}}; }
        bool operator==(const Destination&) const = default;
    };

    // The key of one discovery run.
    struct Search {
        QString address;
        std::optional<QUuid> network;
        qint64 refresh = 0;
        bool active = false;
        bool operator==(const Search&) const = default;
    };

    // One search run from the local address; throws Failure<FireTVDiscoveryError> or
    // OperationCancelled. The program's is FireTVDiscovery::search.
    using Discover = std::function<QCoro::Task<QList<NearbyFireTV>>(QString localAddress, std::stop_token stop)>;

    FireTVPicker(AppModel& model, VlcRemote& remote, bool active, QWidget* parent = nullptr, Discover discover = {});
    ~FireTVPicker() override;

    static inline const QString searchingText = QStringLiteral("Looking for Fire TVs…");
    static inline const QString noneFoundText =
        QStringLiteral("No Fire TVs found. Wake your TV and search again, or enter its VLC address manually.");
    static inline const QString offlineText =
        QStringLiteral("Connect the computer to the same network as your TV, or enter its VLC address manually.");

    // The view state and the values derived from it.
    bool active() const { return m_active; }
    const Destination& destination() const { return m_destination; }
    const QString& manualAddress() const { return m_manualAddress; }
    const std::optional<Search>& finished() const { return m_finished; }
    const std::optional<QString>& searchError() const { return m_searchError; }
    Search currentSearchKey() const;
    QList<NearbyFireTV> currentDevices() const;
    std::optional<NearbyFireTV> selectedDevice() const;
    Destination displayedDestination() const;
    QString address() const;
    bool canConnect() const;
    // Why Connect is disabled, when the user can change it; empty otherwise.
    QString connectBlockedReason() const;

    // The pop-up's choice (refused while the TV client is busy) and the Connect action.
    void choose(const Destination& destination);
    void connect();

    // The pop-up's text for a discovered TV: its name (control and direction characters
    // removed), " — ", its address.
    static QString itemText(const NearbyFireTV& device);

    QComboBox* popUp() const { return m_popUp; }
    QToolButton* searchButton() const { return m_searchButton; }
    QLineEdit* addressField() const { return m_addressField; }
    QWidget* progressRow() const { return m_progressRow; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QPushButton* connectButton() const { return m_connectButton; }
    QLabel* hintLabel() const { return m_hintLabel; }
    // Whether the address field was last asked to take the keyboard focus.
    bool addressFocused() const { return m_addressFocused; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<std::function<void()>> findTVs(Search key, std::stop_token stop);
    void apply(const Search& key, QList<NearbyFireTV> devices, std::optional<QString> error);
    void prefill();
    void setAddressFocused(bool focused);
    void render();
    void renderPopUp();

    AppModel& m_model;
    VlcRemote& m_remote;
    const bool m_active;
    Discover m_discover;

    Destination m_destination;
    QString m_manualAddress;
    QList<NearbyFireTV> m_devices;
    qint64 m_searchNumber = 0;
    std::optional<Search> m_finished;
    std::optional<QString> m_searchError;
    bool m_addressFocused = false;

    QComboBox* m_popUp = nullptr;
    QList<Destination> m_popUpValues; // the value of each pop-up row (a separator holds none)
    QStringList m_popUpTexts;
    QToolButton* m_searchButton = nullptr;
    QLineEdit* m_addressField = nullptr;
    QWidget* m_progressRow = nullptr;
    BusySpinner* m_spinner = nullptr;
    QLabel* m_statusLabel = nullptr;
    QPushButton* m_connectButton = nullptr;
    QLabel* m_hintLabel = nullptr;
    ViewRenderer* m_renderer = nullptr;
    KeyedTask<Search>* m_search = nullptr;
};

} // namespace corvane::ui
