#include "Corvane/server/LiveMirrorSession.h"

#include "Corvane/server/net/LocalNetwork.h"

namespace corvane {

using namespace Qt::Literals::StringLiterals;

LiveMirrorSession::LiveMirrorSession(Setup setup) : m_setup(std::move(setup)) {}

LiveMirrorSession::~LiveMirrorSession() = default;

void LiveMirrorSession::closeLocked(std::optional<QString> failure)
{
    if (m_closed)
        return;
    m_closed = true;
    m_failure = std::move(failure);
    didCloseLocked();
    m_condition.notify_all();
}

bool LiveMirrorSession::readyLocked() const
{
    if (const BrowserMirrorStream* stream = browserStream())
        return stream->isReady();
    return usableJoinLocked().has_value();
}

QString LiveMirrorSession::route() const
{
    if (const BrowserMirrorStream* stream = browserStream())
        return u"/watch/"_s + stream->code();
    return u"/mirror/"_s + token() + u"/live.ts"_s;
}

LibraryNode LiveMirrorSession::node() const
{
    LibraryNode node;
    node.id = u"live-mirror-"_s + token();
    node.parentID = u"0"_s;
    node.name = title();
    node.kind = LibraryNode::Kind::file;
    node.mime = u"video/mp2t"_s;
    node.upnpClass = u"object.item.videoItem.videoBroadcast"_s;
    node.route = route();
    return node;
}

bool LiveMirrorSession::visible(const QString& peer) const
{
    if (!browse())
        return false;
    if (receiverAddress() && !LocalNetwork::samePeer(*receiverAddress(), peer))
        return false;
    std::lock_guard guard(m_mutex);
    return !m_closed && readyLocked();
}

} // namespace corvane
