/*
 * Keeps a sliding window of numbered media fragments in memory and hands them out to one claimed
 * receiver in several forms. The encoder side first appends the initialization segment, then
 * fragments; each accepted fragment gets the next number, may close an HLS group and wakes the
 * waiting readers. On the other side join claims the broadcast, after which readStream delivers
 * single fragments to the one open stream, and resource serves playlists, groups, batches and
 * single fragments by name. Media is dropped only from the front of the window, so the kept
 * numbers stay consecutive, which lookups by index rely on. After close nothing is accepted or
 * served again.
 */
#include "Corvane/mirroring/MirrorBrowserStream.h"

#include "Corvane/mirroring/BrowserMirrorPlayer.h"
#include "Corvane/mirroring/MirrorRandom.h"
#include "Corvane/server/net/LocalNetwork.h"

#include <chrono>
#include <cmath>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

// Adding the lower bound keeps the code at eight digits without a leading zero, from 10000000 to
// 99999999.
QString drawBroadcastCode()
{
    return QString::number(10000000 + randomBelow(90000000));
}

// Waits run on the steady clock, not on m_clock, so a clock given to the constructor steers the
// window and age rules but not how long a reader blocks. The cast is needed because a duration in
// double does not convert implicitly to the clock's own.
std::chrono::steady_clock::time_point deadlineAfter(double seconds)
{
    return std::chrono::steady_clock::now()
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

const QString mp4Type = u"video/mp4"_s;

// The number between a prefix and ".m4s", when the name has that shape.
std::optional<qint64> numberedName(const QString& name, QStringView prefix)
{
    if (!name.startsWith(prefix) || !name.endsWith(u".m4s"))
        return std::nullopt;
    // For "hls-12.m4s" and the prefix "hls-" this is 10 - 4 - 4 = 2, leaving "12"; "hls-.m4s"
    // gives 0 and is refused.
    const qsizetype length = name.size() - prefix.size() - 4;
    if (length <= 0)
        return std::nullopt;
    return canonicalSequence(QStringView(name).sliced(prefix.size(), length));
}

} // namespace

std::optional<qint64> canonicalSequence(QStringView text)
{
    // Eighteen digits always fit in a qint64, so the conversion at the end cannot overflow.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    // "0" is valid but "07" is not, so each fragment has exactly one name.
    if (text.size() > 1 && text.front() == u'0')
        return std::nullopt;
    return text.toLongLong();
}

qint64 MirrorBrowserStream::Resource::size() const
{
    qint64 total = 0;
    for (const QByteArray& part : parts)
        total += part.size();
    return total;
}

QByteArray MirrorBrowserStream::Resource::joined() const
{
    if (parts.size() == 1)
        return parts.first();
    QByteArray all;
    all.reserve(size());
    for (const QByteArray& part : parts)
        all.append(part);
    return all;
}

MirrorBrowserStream::MirrorBrowserStream(UptimeSource clock)
    : BrowserMirrorStream(drawBroadcastCode()), m_clock(uptimeOrSystem(std::move(clock)))
{
    m_updated = m_clock();
}

bool MirrorBrowserStream::appendInitialization(const QByteArray& bytes)
{
    std::lock_guard guard(m_lock);
    // A second initialization segment is refused because the kept fragments depend on the first.
    // Until one is accepted, appendSegment refuses everything.
    if (m_closed || m_initialization || bytes.isEmpty() || bytes.size() > maximumInitializationBytes)
        return false;
    m_initialization = bytes;
    return true;
}

bool MirrorBrowserStream::appendSegment(const QByteArray& bytes, double duration)
{
    std::lock_guard guard(m_lock);
    // The isfinite test is needed for NaN, which would pass both comparisons and then spoil every
    // duration sum.
    if (m_closed || !m_initialization || !std::isfinite(duration) || duration <= 0
        || duration >= maximumFragmentDuration || bytes.isEmpty() || bytes.size() > maximumFragmentBytes)
        return false;
    const qint64 n = bytes.size();
    const double now = m_clock();

    // Keep at least 20 s, but never drop what a playlist handed out less than a second ago
    // still lists: the player fetches those segments right after reading it.
    bool full = false;
    while (!m_segments.empty()) {
        const Segment& oldest = m_segments.front();
        const bool heldByPlaylist = m_published && now - m_published->at < 1 && oldest.sequence >= m_published->firstRaw;
        // The oldest fragment goes only if 20 s remain with the new one counted. With 40 fragments
        // of 0.5 s kept and another arriving, 20 + 0.5 - 0.5 = 20, so one is dropped; the next
        // test gives 19.5 and stops.
        if (m_keptDuration + duration - oldest.duration >= keptSeconds && !heldByPlaylist) {
            m_byteCount -= oldest.data.size();
            m_keptDuration -= oldest.duration;
            m_segments.pop_front();
            continue;
        }
        full = m_segments.size() >= size_t(maximumFragments);
        break;
    }
    if (m_segments.empty())
        m_keptDuration = 0; // no rounding left over from the dropped durations
    // A group is served only while all its fragments are kept; this holds even when the new
    // fragment is refused below, so the playlist never lists a group that is gone.
    const qint64 oldestKept = m_segments.empty() ? m_nextSequence : m_segments.front().sequence;
    while (!m_groups.empty() && m_groups.front().start < oldestKept)
        m_groups.pop_front();
    // A refused fragment takes no sequence number, so the kept ones stay consecutive. The trimming
    // above has still taken effect.
    if (full || m_byteCount + n > maximumKeptBytes)
        return false;
    // Closes the pending group early when the new fragment would bring it to 2.5 s or over the
    // byte limit. With 0.9 s pending and a fragment of 1.7 s, the sum of 2.6 s closes the group at
    // 0.9 s and the fragment starts the next one.
    if (m_pendingDuration > 0
        && (m_pendingDuration + duration >= maximumFragmentDuration || m_pendingBytes + n > maximumFragmentBytes))
        finishGroup();
    m_segments.push_back({m_nextSequence, duration, bytes});
    m_keptDuration += duration;
    m_byteCount += n;
    m_pendingDuration += duration;
    m_pendingBytes += n;
    ++m_nextSequence;
    // The first fragment forms a group by itself, so a playlist can be served at once. Later
    // groups close on reaching 1 s, for example after two fragments of 0.5 s.
    if (m_nextGroup == 0 || m_pendingDuration >= groupSeconds)
        finishGroup();
    m_updated = now;
    m_changed.notify_all();
    return true;
}

void MirrorBrowserStream::finishGroup()
{
    // The end is exclusive: with a pending start of 1 and a next sequence of 3, the group holds
    // fragments 1 and 2. This holds both before and after appendSegment adds its fragment, because
    // the number advances together with the push.
    m_groups.push_back({m_nextGroup, m_pendingStart, m_nextSequence, m_pendingDuration});
    ++m_nextGroup;
    m_pendingStart = m_nextSequence;
    m_pendingBytes = 0;
    m_pendingDuration = 0;
}

bool MirrorBrowserStream::isReady() const
{
    std::lock_guard guard(m_lock);
    return !m_closed && m_initialization && !m_segments.empty();
}

// The caller must hold m_lock. False for everyone until a TV has claimed the broadcast.
bool MirrorBrowserStream::isReceiverLocked(const QString& peer) const
{
    return m_receiver && LocalNetwork::samePeer(*m_receiver, peer);
}

bool MirrorBrowserStream::join(const QString& code, const QString& peer, bool head)
{
    std::lock_guard guard(m_lock);
    if (m_closed || peer.isEmpty())
        return false;
    // Once claimed, only the same TV with the right code is let in again, and failed tries no
    // longer count towards the limit.
    if (m_receiver)
        return code == this->code() && isReceiverLocked(peer);
    const double now = m_clock();
    // The window is fixed, not sliding: it opens with the first attempt made at least 60 s after
    // the previous one opened. The count is shared by all peers, and after ten wrong codes even
    // the right one is refused until a new window opens.
    if (now - m_attemptWindow >= attemptWindowSeconds) {
        m_failures = 0;
        m_attemptWindow = now;
    }
    if (m_failures >= maximumWrongCodes)
        return false;
    if (code == this->code()) {
        if (!head)
            m_receiver = peer;
        return true;
    }
    ++m_failures;
    return false;
}

MirrorBrowserStream::StreamAdmission MirrorBrowserStream::openStream(const QString& peer,
                                                                     const std::optional<QUuid>& reader)
{
    std::lock_guard guard(m_lock);
    if (m_closed || !isReceiverLocked(peer) || m_segments.empty())
        return {};
    const qint64 newest = m_segments.back().sequence;
    // HEAD is answered before the busy test and leaves m_streamingReader alone.
    if (!reader)
        return {StreamAdmission::Kind::accepted, newest};
    if (m_streamingReader)
        return {StreamAdmission::Kind::busy, 0};
    m_streamingReader = reader;
    return {StreamAdmission::Kind::accepted, newest};
}

// The caller must hold m_lock, and the pointer is valid only while it stays held, since an append
// or close may remove the fragment. With 40 at the front and a next sequence of 80, fragment 43 is
// at index 3.
const MirrorBrowserStream::Segment* MirrorBrowserStream::keptLocked(qint64 sequence) const
{
    if (m_segments.empty() || sequence < m_segments.front().sequence || sequence >= m_nextSequence)
        return nullptr;
    // Kept fragments have consecutive sequence numbers.
    return &m_segments[size_t(sequence - m_segments.front().sequence)];
}

MirrorBrowserStream::StreamRead MirrorBrowserStream::readStream(const QUuid& reader, qint64 sequence)
{
    const auto deadline = deadlineAfter(streamReadWait);
    Lock lock(m_lock);
    while (!m_closed) {
        const bool isReader = m_streamingReader == reader;
        if (isReader && sequence == m_nextSequence) {
            // Another wakeup before the deadline loops back to check the close, the reader and the
            // sequence again. A fragment that arrives just as the wait times out is not lost,
            // since the caller asks for the same number next time.
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout
                && std::chrono::steady_clock::now() >= deadline)
                return {StreamRead::Kind::idle, {}};
            continue;
        }
        if (!isReader)
            return {};
        // With a next sequence of 50, fragments 47 to 49 are served and 46 ends the stream. A
        // number beyond the next one passes this test but is not kept, so it ends the stream too.
        if (sequence >= m_nextSequence - streamLag) {
            if (const Segment* segment = keptLocked(sequence))
                return {StreamRead::Kind::fragment, segment->data};
        }
        return {};
    }
    return {};
}

void MirrorBrowserStream::endStream(const QUuid& reader)
{
    std::lock_guard guard(m_lock);
    // Ignores a reader that no longer holds the stream, so a late release cannot end someone
    // else's.
    if (m_streamingReader != reader)
        return;
    m_streamingReader.reset();
    m_changed.notify_all();
}

std::optional<MirrorBrowserStream::Resource> MirrorBrowserStream::resource(const QString& name, const QString& peer,
                                                                           bool waitForSegment,
                                                                           const std::function<bool()>& abandoned)
{
    Lock lock(m_lock);
    if (m_closed || !isReceiverLocked(peer))
        return std::nullopt;
    if (name == u"edge") {
        if (m_segments.empty())
            return std::nullopt;
        return Resource {{QString::number(m_segments.back().sequence).toUtf8()}, u"text/plain"_s, std::nullopt};
    }
    if (name == u"index.m3u8") {
        if (waitForSegment)
            waitForNewerPlaylist(lock, abandoned);
        // The wait releases the lock, so the broadcast may have been closed meanwhile.
        if (m_closed)
            return std::nullopt;
        auto answer = playlist();
        // Records the newest group actually listed, which can be older than the newest one kept
        // when playlist reuses its last answer. waitForNewerPlaylist compares against it.
        if (answer)
            m_receiverGroup = m_published->lastGroup;
        return answer;
    }
    if (name == u"player.js")
        return Resource {{BrowserMirrorPlayer::playerScript()}, u"text/javascript; charset=utf-8"_s, std::nullopt};
    if (name == u"init.mp4") {
        if (!m_initialization)
            return std::nullopt;
        return Resource {{*m_initialization}, mp4Type, std::nullopt};
    }
    if (const auto group = numberedName(name, u"hls-"))
        return hlsGroup(*group);
    if (const auto first = numberedName(name, u"live-"))
        return liveBatch(lock, *first, waitForSegment, abandoned);
    // The empty prefix cannot catch the names above by mistake: "hls-5" is not all digits and is
    // refused by canonicalSequence.
    if (const auto sequence = numberedName(name, u"")) {
        if (const Segment* segment = keptLocked(*sequence))
            return Resource {{segment->data}, mp4Type, std::nullopt};
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<MirrorBrowserStream::Resource> MirrorBrowserStream::hlsGroup(qint64 sequence) const
{
    for (const HLSGroup& group : m_groups) {
        if (group.sequence != sequence)
            continue;
        // Fragments leave from the front only, so a kept first fragment means the whole group is
        // kept.
        if (group.end > m_nextSequence || !keptLocked(group.start))
            return std::nullopt;
        Resource answer {{}, mp4Type, std::nullopt};
        for (qint64 s = group.start; s < group.end; ++s) {
            const Segment* segment = keptLocked(s);
            if (!segment)
                return std::nullopt;
            answer.parts.append(segment->data);
        }
        return answer;
    }
    return std::nullopt;
}

std::optional<MirrorBrowserStream::Resource> MirrorBrowserStream::liveBatch(Lock& lock, qint64 first,
                                                                            bool waitForSegment,
                                                                            const std::function<bool()>& abandoned)
{
    // Only the very next fragment is waited for; a number further ahead fails the kept test below
    // at once.
    if (waitForSegment && first == m_nextSequence) {
        // Woken by the fragment or the close; every 0.25 s the requester is asked whether it
        // is still there, so a closed connection gives its mirror slot back at once.
        const auto deadline = deadlineAfter(batchWait);
        while (!m_closed && first == m_nextSequence) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (abandoned && abandoned()))
                return std::nullopt;
            m_changed.wait_until(lock, std::min(deadline, deadlineAfter(streamReadWait)));
        }
    }
    // With a next sequence of 50, a batch may start at 42 to 49; anything older is refused even if
    // still kept.
    if (m_closed || !keptLocked(first) || first < m_nextSequence - batchWindow)
        return std::nullopt;
    Resource answer {{}, mp4Type, std::nullopt};
    qint64 total = 0;
    qint64 next = first;
    // Takes up to 4 fragments within the byte limit, and the first always fits because
    // appendSegment applies the same limit. Starting at 46 with a next sequence of 50 gives 46 to
    // 49 and nextSequence 50, a request that then waits for the new fragment.
    for (; next < m_nextSequence && answer.parts.size() < batchFragments; ++next) {
        const Segment* segment = keptLocked(next);
        if (!segment || total + segment->data.size() > maximumFragmentBytes)
            break;
        total += segment->data.size();
        answer.parts.append(segment->data);
    }
    answer.nextSequence = next;
    return answer;
}

void MirrorBrowserStream::waitForNewerPlaylist(Lock& lock, const std::function<bool()>& abandoned)
{
    // The receiver's first playlist, or one that would list a newer group, answers at once.
    const auto stale = [this] {
        if (!m_receiverGroup || m_groups.empty())
            return false;
        // The second case is a newer group that playlist would not list yet, because its last
        // answer is under a second old. Returning then would give the receiver the same text
        // again.
        return m_groups.back().sequence <= *m_receiverGroup
            || (m_published && m_published->lastGroup <= *m_receiverGroup && m_clock() - m_published->at < 1);
    };
    const auto deadline = deadlineAfter(playlistWait);
    while (!m_closed && stale()) {
        if (std::chrono::steady_clock::now() >= deadline || (abandoned && abandoned()))
            return;
        // The short wait also matters without a notification: the last playlist's one-second age
        // passes silently, so stale has to be asked again.
        m_changed.wait_until(lock, std::min(deadline, deadlineAfter(streamReadWait)));
    }
}

std::optional<MirrorBrowserStream::Resource> MirrorBrowserStream::playlist()
{
    if (m_groups.empty())
        return std::nullopt;
    const double now = m_clock();
    // Reused while no group was added, and for one second in any case, so the text is rebuilt at
    // most once a second.
    if (m_published && (m_published->lastGroup == m_groups.back().sequence || now - m_published->at < 1))
        return m_published->resource;
    size_t first = m_groups.size();
    double covered = 0;
    // Walks back from the newest group until 6 s are covered. With groups 0 to 9 of 1 s each it
    // stops at 4 and lists 4 to 9; with less than 6 s it lists everything.
    while (first > 0 && covered < playlistSeconds) {
        --first;
        covered += m_groups[first].duration;
    }
    // Groups stay under 2.5 s, which rounds to at most the target duration of 2 that HLS requires.
    // Changing maximumFragmentDuration means checking this number as well.
    QByteArray text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:";
    text += QByteArray::number(m_groups[first].sequence);
    text += "\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    for (size_t i = first; i < m_groups.size(); ++i) {
        // QByteArray::number formats without the process locale.
        text += "#EXTINF:" + QByteArray::number(m_groups[i].duration, 'f', 6) + ",\n";
        text += "hls-" + QByteArray::number(m_groups[i].sequence) + ".m4s\n";
    }
    Resource answer {{text}, u"application/vnd.apple.mpegurl"_s, std::nullopt};
    // The first fragment number stored here keeps appendSegment from dropping the listed fragments
    // during the next second.
    m_published = Published {answer, m_groups[first].start, m_groups.back().sequence, now};
    return answer;
}

void MirrorBrowserStream::close()
{
    std::lock_guard guard(m_lock);
    // Never reset, so the broadcast cannot be reopened. Waiters see it when they wake with the
    // lock and return without touching the cleared media; answers already handed out keep their
    // own references to the bytes.
    m_closed = true;
    m_segments.clear();
    m_groups.clear();
    m_published.reset();
    m_receiverGroup.reset();
    m_initialization.reset();
    m_receiver.reset();
    m_streamingReader.reset();
    m_byteCount = 0;
    m_keptDuration = 0;
    m_changed.notify_all();
}

double MirrorBrowserStream::updated() const
{
    std::lock_guard guard(m_lock);
    return m_updated;
}

std::optional<QString> MirrorBrowserStream::receiver() const
{
    std::lock_guard guard(m_lock);
    return m_receiver;
}

} // namespace corvane
