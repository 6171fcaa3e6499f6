// Who may see what: library exposure, the one TV that holds the library, admission of
// connections to library content and to streams, and the published live broadcast.

#include "Corvane/server/MediaServer.h"

#include "Corvane/server/SSDPDiscovery.h"
#include "Corvane/server/net/LocalNetwork.h"

namespace corvane {

namespace {

bool differentPeer(const std::optional<QString>& receiver, const QString& peer)
{
    return receiver && !LocalNetwork::samePeer(*receiver, peer);
}

} // namespace

void MediaServer::advanceRevisionLocked()
{
    ++m_liveMirrorRevision; // unsigned: wraps from 4,294,967,295 to 0
}

std::uint32_t MediaServer::liveMirrorRevision() const
{
    std::lock_guard guard(m_lock);
    return m_liveMirrorRevision;
}

bool MediaServer::isOwnAddressLocked(const QString& peer) const
{
    return !m_runningAddress.isEmpty() && LocalNetwork::samePeer(peer, m_runningAddress);
}

std::optional<QString> MediaServer::effectiveReceiverLocked() const
{
    if (m_sharingReceiver.address)
        return m_sharingReceiver.address;
    if (m_liveMirror)
        return m_liveMirror->receiverAddress();
    return std::nullopt;
}

void MediaServer::setLibraryExposed(bool exposed)
{
    QList<std::shared_ptr<HTTPClient>> admitted;
    {
        std::lock_guard guard(m_lock);
        if (m_libraryExposed == exposed)
            return;
        m_libraryExposed = exposed;
        advanceRevisionLocked();
        if (!exposed) {
            for (const QUuid& id : std::as_const(m_libraryRequests)) {
                if (const auto client = m_clients.value(id))
                    admitted.append(client);
            }
        }
    }
    for (const auto& client : admitted)
        client->cancel();
    refreshDiscovery();
}

bool MediaServer::libraryExposed() const
{
    std::lock_guard guard(m_lock);
    return m_libraryExposed;
}

bool MediaServer::admitLibraryRequest(HTTPClient& client)
{
    if (!m_libraryExposed || !m_runningURL || client.isCancelledOrClosed())
        return false;
    if (!isOwnAddressLocked(client.peerAddress()) && differentPeer(effectiveReceiverLocked(), client.peerAddress()))
        return false;
    if (!m_libraryRequests.contains(client.id())) {
        m_libraryRequests.insert(client.id());
        m_libraryGroup->enter();
    }
    return true;
}

StreamAdmission MediaServer::admitStream(HTTPClient& client, bool claim, const LiveMirrorSession* mirror,
                                         const Validation& validate)
{
    if (!m_runningURL || client.isCancelledOrClosed())
        return {};
    const bool ownAddress = isOwnAddressLocked(client.peerAddress());
    std::optional<QString> receiver;
    if (mirror) {
        if (mirror != m_liveMirror.get())
            return {};
        receiver = m_sharingReceiver.address ? m_sharingReceiver.address : mirror->receiverAddress();
    } else {
        if (!m_libraryExposed)
            return {};
        if (ownAddress)
            return {true, false};
        receiver = effectiveReceiverLocked();
    }
    if (differentPeer(receiver, client.peerAddress()))
        return {};
    if (validate && !validate())
        return {};
    if (claim && !ownAddress && !m_sharingReceiver.address) {
        m_sharingReceiver.address = client.peerAddress();
        advanceRevisionLocked();
        return {true, true};
    }
    return {true, false};
}

bool MediaServer::canShare(const QString& address) const
{
    std::lock_guard guard(m_lock);
    return !differentPeer(effectiveReceiverLocked(), address);
}

void MediaServer::clearSharingReceiver()
{
    {
        std::lock_guard guard(m_lock);
        if (m_runningURL || !m_sharingReceiver.address)
            return;
        m_sharingReceiver.address.reset();
        advanceRevisionLocked();
    }
    reportStatus();
}

SharingReceiver MediaServer::sharingReceiver() const
{
    std::lock_guard guard(m_lock);
    return m_sharingReceiver;
}

std::shared_ptr<LiveMirrorSession> MediaServer::liveMirror() const
{
    std::lock_guard guard(m_lock);
    return m_liveMirror;
}

std::optional<QString> MediaServer::currentReceiverAddress() const
{
    std::lock_guard guard(m_lock);
    if (m_sharingReceiver.address)
        return m_sharingReceiver.address;
    if (m_liveMirror)
        return m_liveMirror->receiverAddress();
    return std::nullopt;
}

std::optional<QUrl> MediaServer::publishLiveMirror(const std::shared_ptr<LiveMirrorSession>& mirror)
{
    if (!mirror)
        return std::nullopt;
    {
        std::lock_guard guard(mirror->mutex());
        if (mirror->closedLocked() || !mirror->readyLocked())
            return std::nullopt;
    }
    const std::optional<QUrl> base = advertisedBaseURL();
    if (!base)
        return std::nullopt;
    {
        std::lock_guard guard(m_lock);
        if (!m_runningURL || m_liveMirror)
            return std::nullopt;
        {
            std::lock_guard mirrorGuard(mirror->mutex());
            if (mirror->closedLocked() || !mirror->readyLocked())
                return std::nullopt;
        }
        if (mirror->receiverAddress() && differentPeer(m_sharingReceiver.address, *mirror->receiverAddress()))
            return std::nullopt;
        m_liveMirror = mirror;
        advanceRevisionLocked();
    }
    if (mirror->browse())
        refreshDiscovery();
    return QUrl(base->toString() + mirror->route());
}

void MediaServer::removeLiveMirror(const std::shared_ptr<LiveMirrorSession>& mirror)
{
    std::shared_ptr<LiveMirrorSession> removed;
    QList<std::shared_ptr<HTTPClient>> clients;
    {
        std::lock_guard guard(m_lock);
        if (!m_liveMirror || (mirror && mirror != m_liveMirror))
            return;
        removed = std::exchange(m_liveMirror, nullptr);
        advanceRevisionLocked();
    }
    {
        std::lock_guard guard(removed->mutex());
        removed->closeLocked();
    }
    {
        std::lock_guard guard(m_lock);
        clients = m_clients.values();
    }
    for (const auto& client : clients) {
        if (client->liveMirrorToken() == removed->token())
            client->cancel();
    }
    if (removed->browse())
        refreshDiscovery();
}

} // namespace corvane
