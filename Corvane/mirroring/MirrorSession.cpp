/*
 * Keeps the last stretch of a live MPEG-TS stream in memory and lets several readers follow it at
 * their own pace. appendTransport() cuts incoming bytes into whole packets, stores them as chunks
 * under growing byte offsets and remembers the latest point where a decoder can start. A reader
 * takes that point from openReader() and then calls read() with the offset each data result hands
 * back. Chunks are pruned by size and age whether or not they were read, so a slow reader falls
 * behind instead of holding up memory.
 */
#include "Corvane/mirroring/MirrorSession.h"

#include "Corvane/mirroring/MirrorBrowserStream.h"
#include "Corvane/mirroring/MirrorRandom.h"
#include "Corvane/server/net/LocalNetwork.h"

#include <algorithm>
#include <chrono>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

const QString MirrorSession::invalidTransportText = u"The live transport encoder returned invalid data."_s;

std::shared_ptr<MirrorSession> MirrorSession::create(const QString& computer, std::optional<QString> receiver,
                                                     bool browse, bool browser, UptimeSource clock)
{
    clock = uptimeOrSystem(std::move(clock));
    std::shared_ptr<MirrorBrowserStream> stream;
    if (browser)
        stream = std::make_shared<MirrorBrowserStream>(clock);
    Setup setup;
    setup.token = randomUUIDText() + randomUUIDText();
    // The system's name where the title names it, as Browse lists other computers' items.
    setup.title = u"Linux \u2013 "_s + computer;
    setup.browse = browser ? false : browse;
    setup.receiverAddress = std::move(receiver);
    setup.browserStream = stream;
    return std::make_shared<MirrorSession>(Token {}, std::move(setup), std::move(stream), std::move(clock));
}

MirrorSession::MirrorSession(Token, Setup setup, std::shared_ptr<MirrorBrowserStream> browser, UptimeSource clock)
    : LiveMirrorSession(std::move(setup)), m_clock(std::move(clock)), m_browser(std::move(browser))
{
    m_latest = m_clock();
}

MirrorSession::~MirrorSession() = default;

bool MirrorSession::admitsPeer(const QString& peer) const
{
    // A named receiver is the only peer let in, whatever browse() says; without one, browse()
    // decides for everybody.
    if (receiverAddress())
        return LocalNetwork::samePeer(*receiverAddress(), peer);
    return browse();
}

std::optional<qint64> MirrorSession::openReader(const QString& peer) const
{
    if (!admitsPeer(peer))
        return std::nullopt;
    std::lock_guard guard(mutex());
    return usableJoinLocked();
}

void MirrorSession::pruneLocked(double now) const
{
    // Chunks are ordered by offset and by age, so the first one within both limits marks the start
    // of all that stay.
    const auto keep = std::find_if(m_chunks.begin(), m_chunks.end(), [&](const Chunk& chunk) {
        return m_endOffset - chunk.start <= maximumBytes && now - chunk.created <= maximumAge;
    });
    m_chunks.erase(m_chunks.begin(), keep);
}

std::optional<qint64> MirrorSession::usableJoinLocked() const
{
    pruneLocked(m_clock());
    if (closedLocked() || !m_joinOffset || m_chunks.empty())
        return std::nullopt;
    // Pruning can drop the chunk that held the join point; new readers are then turned away until
    // the next one.
    if (*m_joinOffset < m_chunks.front().start || *m_joinOffset >= m_endOffset)
        return std::nullopt;
    return m_joinOffset;
}

bool MirrorSession::appendTransport(QByteArrayView bytes)
{
    std::lock_guard guard(mutex());
    if (closedLocked() || bytes.isEmpty() || bytes.size() > maximumAppendBytes)
        return false;
    m_remainder.append(bytes);
    // With 188-byte packets, 400 bytes give 376 to store now and 24 that wait for the next call.
    const qint64 packetLength = m_remainder.size() - m_remainder.size() % packetSize;
    if (packetLength == 0)
        return true;
    QByteArray packets = m_remainder.first(packetLength);
    m_remainder.remove(0, packetLength);

    const auto* data = reinterpret_cast<const unsigned char*>(packets.constData());
    for (qint64 position = 0; position < packetLength; position += packetSize) {
        const unsigned char* packet = data + position;
        // Tests the sync byte and the transport error bit. One bad packet closes the session, and
        // nothing of this append is stored.
        if (packet[0] != 0x47 || (packet[1] & 0x80)) {
            closeLocked(invalidTransportText);
            return false;
        }
        const qint64 offset = m_endOffset + position;
        const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
        const bool unitStart = packet[1] & 0x40;
        if (!unitStart)
            continue;
        if (pid == patPID) {
            m_lastPAT = offset;
        } else if (pid == pmtPID) {
            m_lastPMT = offset;
        } else if (pid == videoPID && (packet[3] & 0x20) && packet[4] >= 1 && packet[4] <= 183 && (packet[5] & 0x40)
                   && m_lastPAT && m_lastPMT) {
            // The flag tested above marks a picture that decoding can start from; its adaptation
            // field holds 1 to 183 bytes, as 188 less the header and length byte leaves no more.
            // Readers join at the PAT before it: PAT at 1,880, PMT at 2,068 and picture at 2,256
            // give 1,880, if the distance limit allows 376.
            if (*m_lastPMT >= *m_lastPAT && *m_lastPMT < offset && offset - *m_lastPAT <= maximumJoinDistance)
                m_joinOffset = m_lastPAT;
        }
    }

    const double now = m_clock();
    m_chunks.push_back({m_endOffset, std::move(packets), now});
    m_endOffset += packetLength;
    m_latest = now;
    pruneLocked(now);
    condition().notify_all();
    return true;
}

MirrorSession::ReadResult MirrorSession::read(qint64 offset, double wait)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now()
        + duration_cast<steady_clock::duration>(duration<double>(std::clamp(wait, 0.0, maximumReadWait)));
    std::unique_lock lock(mutex());
    for (;;) {
        if (closedLocked() || offset < 0 || offset % packetSize != 0 || offset > m_endOffset)
            return {};
        pruneLocked(m_clock());
        // With no chunks left, a reader at the very end can still wait, while an earlier offset
        // counts as behind.
        const qint64 oldest = m_chunks.empty() ? m_endOffset : m_chunks.front().start;
        if (offset < oldest)
            return {ReadResult::Kind::behind, {}, 0};
        if (offset < m_endOffset) {
            // The chunk holding the offset: the last one starting at or before it.
            const auto after = std::upper_bound(m_chunks.begin(), m_chunks.end(), offset,
                                                [](qint64 value, const Chunk& chunk) { return value < chunk.start; });
            const Chunk& chunk = *std::prev(after);
            const qint64 end = chunk.start + chunk.bytes.size();
            const QByteArray bytes = offset == chunk.start ? chunk.bytes : chunk.bytes.sliced(offset - chunk.start);
            return {ReadResult::Kind::data, bytes, end};
        }
        // The wait gives up the lock, so closing and pruning are tested afresh on each pass. After
        // a timeout the caller can ask again with the same offset.
        if (condition().wait_until(lock, deadline) == std::cv_status::timeout)
            return {ReadResult::Kind::timedOut, {}, 0};
    }
}

void MirrorSession::didCloseLocked()
{
    // Bytes that read() has already returned outlive this, because each result holds its own
    // reference to them.
    m_chunks.clear();
    m_remainder.clear();
    m_joinOffset.reset();
    if (m_browser)
        m_browser->close();
}

} // namespace corvane
