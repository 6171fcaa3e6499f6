#include "Corvane/server/HTTPClient.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/StreamingError.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace corvane {

HTTPClient::HTTPClient(int descriptor, QString peerAddress)
    : m_id(QUuid::createUuid()), m_descriptor(descriptor), m_peerAddress(std::move(peerAddress))
{
    m_finished.enter();
}

HTTPClient::~HTTPClient()
{
    finish();
}

void HTTPClient::cancel()
{
    std::function<void()> task;
    {
        std::lock_guard guard(m_lock);
        m_cancelled = true;
        m_streamingMediaID.reset();
        if (!m_closed)
            ::shutdown(m_descriptor, SHUT_RDWR);
        task = std::move(m_thumbnailTask);
        m_thumbnailTask = nullptr;
    }
    // Outside the lock: the task's own cancellation may take other locks.
    if (task)
        task();
}

void HTTPClient::finish()
{
    {
        std::lock_guard guard(m_lock);
        if (m_closed)
            return;
        m_closed = true;
        ::close(m_descriptor);
        m_streamingMediaID.reset();
        m_thumbnailTask = nullptr;
    }
    m_finished.leave();
}

bool HTTPClient::cancelIfPeerClosed()
{
    {
        std::lock_guard guard(m_lock);
        if (m_cancelled || m_closed)
            return true;
        char byte;
        const ssize_t peeked = ::recv(m_descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked > 0 || (peeked < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
            return false;
    }
    cancel();
    return true;
}

void HTTPClient::write(QByteArrayView bytes)
{
    const char* next = bytes.data();
    qsizetype remaining = bytes.size();
    while (remaining > 0) {
        if (isCancelledOrClosed())
            fail(StreamingError(StreamingError::cancelled));
        // One call for everything left: the socket's send time-out bounds it, and cancel()
        // shuts the socket down so that a blocked call returns at once.
        const ssize_t sent = ::send(m_descriptor, next, size_t(remaining), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            cancel();
            fail(StreamingError(StreamingError::cancelled));
        }
        next += sent;
        remaining -= sent;
    }
}

bool HTTPClient::isCancelled() const
{
    std::lock_guard guard(m_lock);
    return m_cancelled;
}

bool HTTPClient::isClosed() const
{
    std::lock_guard guard(m_lock);
    return m_closed;
}

bool HTTPClient::isCancelledOrClosed() const
{
    std::lock_guard guard(m_lock);
    return m_cancelled || m_closed;
}

void HTTPClient::setHeadRequest(bool head)
{
    std::lock_guard guard(m_lock);
    m_headRequest = head;
}

bool HTTPClient::headRequest() const
{
    std::lock_guard guard(m_lock);
    return m_headRequest;
}

void HTTPClient::setWroteHeader()
{
    std::lock_guard guard(m_lock);
    m_wroteHeader = true;
}

bool HTTPClient::wroteHeader() const
{
    std::lock_guard guard(m_lock);
    return m_wroteHeader;
}

void HTTPClient::setRootID(std::optional<QString> id)
{
    std::lock_guard guard(m_lock);
    m_rootID = std::move(id);
}

std::optional<QString> HTTPClient::rootID() const
{
    std::lock_guard guard(m_lock);
    return m_rootID;
}

void HTTPClient::setStreamingSubtitleID(std::optional<QString> id)
{
    std::lock_guard guard(m_lock);
    m_streamingSubtitleID = std::move(id);
}

std::optional<QString> HTTPClient::streamingSubtitleID() const
{
    std::lock_guard guard(m_lock);
    return m_streamingSubtitleID;
}

void HTTPClient::setActiveMediaID(const QString& id)
{
    std::lock_guard guard(m_lock);
    if (m_cancelled || m_closed)
        m_streamingMediaID.reset();
    else
        m_streamingMediaID = id;
}

void HTTPClient::clearActiveMediaID()
{
    std::lock_guard guard(m_lock);
    m_streamingMediaID.reset();
}

std::optional<QString> HTTPClient::streamingMediaID() const
{
    std::lock_guard guard(m_lock);
    return m_streamingMediaID;
}

void HTTPClient::setLiveMirrorToken(std::optional<QString> token)
{
    std::lock_guard guard(m_lock);
    m_liveMirrorToken = std::move(token);
}

std::optional<QString> HTTPClient::liveMirrorToken() const
{
    std::lock_guard guard(m_lock);
    return m_liveMirrorToken;
}

void HTTPClient::setThumbnailTask(std::function<void()> cancelTask)
{
    std::lock_guard guard(m_lock);
    m_thumbnailTask = std::move(cancelTask);
}

} // namespace corvane
