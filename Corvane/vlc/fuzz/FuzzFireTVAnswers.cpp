// libFuzzer target: the readers of what a Fire TV search hears from the network. Any device
// may answer the search and serve any description, so a kept answer must name its sender and
// a description URL on that sender, and a kept device must carry the answer's identity and a
// one-line name of bounded length.
//
// Input: the first byte picks the sender; the rest is the answer datagram, then a line "%%",
// then the description body. A refused answer leaves the description to a fixed valid one.
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/vlc/DIALDeviceDescription.h"
#include "Corvane/vlc/FireTVDiscovery.h"

#include <array>
#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;
using namespace Qt::Literals::StringLiterals;

namespace {

const std::array<QString, 5> senders = {u"192.168.1.20"_s, u"10.0.0.7"_s, u"fe80::2%lo"_s, u"fd00::5"_s,
                                        u"8.8.8.8"_s};

qsizetype codePoints(const QString& text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++count) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
    }
    return count;
}

// Text on one line with single spaces, never empty, at most 256 code points.
bool isOneLineValue(const QString& text)
{
    return !text.isEmpty() && text == text.simplified()
        && codePoints(text) <= DIALDeviceDescription::maximumValueLength;
}

void checkAnswer(const FireTVDiscovery::Advertisement& kept, const QString& sender)
{
    check(kept.address == sender);
    check(kept.id.startsWith(u"uuid:"_s) && kept.id == kept.id.toLower() && kept.id.size() >= 6
          && kept.id.size() <= 160);
    for (const QChar c : kept.id)
        check(c.unicode() >= 0x21 && c.unicode() <= 0x7E);
    const QUrl& location = kept.location;
    check(location.isValid());
    check(location.scheme() == u"http"_s || location.scheme() == u"https"_s);
    check(location.userInfo().isEmpty() && !location.hasFragment());
    check(LocalNetwork::samePeer(location.host(), sender));
    check(location.port() != 0);
}

void checkDevice(const QByteArray& description, const FireTVDiscovery::Advertisement& from)
{
    const std::optional<NearbyFireTV> device = FireTVDiscovery::device(description, from);
    if (!device)
        return;
    check(device->id == from.id);
    check(device->address == from.address);
    check(isOneLineValue(device->name));

    // What the reader kept of the same document: only its three names, each a one-line value.
    DIALDeviceDescription parsed;
    check(parsed.read(description) && parsed.isFireTV());
    for (auto field = parsed.fields().cbegin(); field != parsed.fields().cend(); ++field) {
        check(field.key() == u"friendlyName"_s || field.key() == u"modelName"_s || field.key() == u"manufacturer"_s);
        check(isOneLineValue(field.value()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QString& sender = senders[data[0] % senders.size()];
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    const qsizetype split = rest.indexOf("\n%%\n");
    const QByteArray datagram = split < 0 ? rest : rest.first(split);
    const QByteArray description = split < 0 ? QByteArray() : rest.sliced(split + 4);

    const std::optional<FireTVDiscovery::Advertisement> kept
        = FireTVDiscovery::advertisement(QString::fromUtf8(datagram), sender);
    if (kept) {
        check(LocalNetwork::isLocalAddress(sender, false));
        checkAnswer(*kept, sender);
    }
    checkDevice(description, kept.value_or(FireTVDiscovery::Advertisement{
                                 u"uuid:0a1b2c3d-fire"_s, u"192.168.1.20"_s, QUrl(u"http://192.168.1.20:8008/dd.xml"_s)}));
    return 0;
}
