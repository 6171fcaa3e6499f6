/*
 * Converts between the text VLC uses and checked values: typed addresses become URLs, poll bodies
 * become playback updates, and transport commands become request paths. Addresses and playback
 * data that break a rule end in an exception, through invalidAddress or invalidState, while
 * malformed JSON raises VlcJSONError. Poll bodies go through playbackPacket, which hands
 * now-playing messages to nowPlaying; playbackState reduces the same result to the state alone.
 * commandPath and videoBackPath both build their queries with form, so escaping and field order
 * are the same in both.
 */
#include "Corvane/vlc/VlcProtocol.h"

#include "Corvane/server/net/IPv6Address.h"
#include "Corvane/server/net/LocalNetwork.h"
#include "Corvane/server/net/MediaURL.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <vector>

namespace corvane {

QString rawText(VlcKind kind)
{
    return kind == VlcKind::vega ? QStringLiteral("vega") : QStringLiteral("android");
}

// The inverse of rawText(VlcKind). The match is exact, so "Vega" or a text with spaces around it
// gives nothing; the two functions must change together.
std::optional<VlcKind> vlcKindFromRawText(const QString& text)
{
    if (text == u"vega")
        return VlcKind::vega;
    if (text == u"android")
        return VlcKind::android;
    return std::nullopt;
}

VlcCapabilities VlcCapabilities::forKind(std::optional<VlcKind> kind)
{
    // The four values are positional and must follow the order of the fields in VlcCapabilities.
    // Every other case, an unknown kind included, gets that type's defaults.
    if (kind == VlcKind::android)
        return {true, true, true, false};
    return {};
}

QString rawText(VlcConnectionState state)
{
    switch (state) {
    case VlcConnectionState::unpaired: return QStringLiteral("unpaired");
    case VlcConnectionState::saved: return QStringLiteral("saved");
    case VlcConnectionState::connecting: return QStringLiteral("connecting");
    case VlcConnectionState::connected: return QStringLiteral("connected");
    case VlcConnectionState::unavailable: return QStringLiteral("unavailable");
    case VlcConnectionState::sleeping: return QStringLiteral("sleeping");
    case VlcConnectionState::trustRequired: return QStringLiteral("trustRequired");
    case VlcConnectionState::pairingRequired: return QStringLiteral("pairingRequired");
    }
    // Reached only by a value that is not one of the enumerators.
    return {};
}

QString sentence(VlcProtocolError error)
{
    switch (error) {
    case VlcProtocolError::invalidAddress:
        return QStringLiteral("Enter the private Wi-Fi address shown in VLC\u2019s Share or Remote Access screen.");
    case VlcProtocolError::invalidState: return QStringLiteral("VLC returned an unreadable playback position.");
    case VlcProtocolError::invalidCode:
        return QStringLiteral("VLC did not accept that pairing code. Check the code shown on your TV.");
    case VlcProtocolError::notVLC:
        return QStringLiteral("This address did not identify VLC. Check the full address on your TV.");
    case VlcProtocolError::pairingRequired:
        return QStringLiteral("VLC\u2019s saved pairing expired. Enter the current code from your TV.");
    case VlcProtocolError::invalidResponse:
        return QStringLiteral("VLC could not complete that action. Keep its sharing service enabled.");
    case VlcProtocolError::unavailable:
        return QStringLiteral("VLC is not reachable. Enable Wi-Fi sharing on your TV, then choose Reconnect.");
    case VlcProtocolError::controlsForbidden:
        return QStringLiteral("Enable playback control in VLC\u2019s Remote Access settings on the TV, then reconnect.");
    case VlcProtocolError::unsupportedControl:
        return QStringLiteral("This VLC sharing interface does not provide that control. Use the Fire TV remote.");
    case VlcProtocolError::stalePlayback:
        return QStringLiteral("Waiting for VLC to confirm what is playing before changing its playback position.");
    case VlcProtocolError::pairingRateLimited:
        return QStringLiteral("VLC is limiting pairing attempts. Wait before trying another code.");
    }
    return {};
}

// what() gives the same fixed sentence for every malformed body; the JSON reader's own message is
// kept separately for whoever needs the detail.
VlcJSONError::VlcJSONError(const QString& readerMessage)
    : std::runtime_error("The data couldn\u2019t be read because it isn\u2019t in the correct format."),
      m_readerMessage(readerMessage)
{
}

namespace VlcProtocol {
namespace {

constexpr qsizetype maximumAddressLength = 4096;
constexpr qsizetype maximumPollBytes = 1'048'576;
constexpr qsizetype maximumPollMessages = 256;
constexpr qsizetype maximumURILength = 4096;
constexpr double maximumMilliseconds = 864'000'000; // ten days

[[noreturn]] void invalidAddress()
{
    fail(VlcProtocolError::invalidAddress);
}

[[noreturn]] void invalidState()
{
    fail(VlcProtocolError::invalidState);
}

// The authority as typed: between "://" and the first "/", "?" or "#".
QStringView typedAuthority(QStringView text)
{
    const qsizetype start = text.indexOf(u"://");
    if (start < 0)
        return {};
    QStringView rest = text.mid(start + 3);
    qsizetype end = rest.size();
    // The earliest of the three marks counts, because a query or fragment may follow the host with
    // no slash between them.
    for (QChar stop : {u'/', u'?', u'#'}) {
        const qsizetype at = rest.indexOf(stop);
        if (at >= 0)
            end = std::min(end, at);
    }
    return rest.left(end);
}

bool hasWhiteSpace(const QString& text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) {
        return c.isSpace() || (c.unicode() >= 0x0A && c.unicode() <= 0x0D) || c.unicode() == 0x85
            || c.unicode() == 0x2028 || c.unicode() == 0x2029;
    });
}

// A number, a string, null or a missing value gives nothing. QJsonValue::toBool alone would turn
// each of these into false, which could pass for a real answer.
std::optional<bool> strictBool(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool();
    return std::nullopt;
}

// Accepts whole numbers from 0 to 864,000,000 inclusive; 1500.5 and 864,000,001 are refused, and
// so is a missing value. A duration of -1 means unknown and becomes 0, so callers cannot tell it
// from a real zero. For progress, -1 is an error.
std::optional<double> milliseconds(const QJsonValue& value, bool allowUnknownDuration)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (allowUnknownDuration && number == -1)
        return 0.0;
    if (!std::isfinite(number) || number < 0 || std::floor(number) != number || number > maximumMilliseconds)
        return std::nullopt;
    return number;
}

VlcPlaybackUpdate nowPlaying(const QJsonObject& message)
{
    // The flag is optional, but when present it must be a real boolean. False means stopped, and
    // the function returns before it looks at the other fields, so such a message needs no uri.
    if (message.contains(u"shouldShow")) {
        const std::optional<bool> shouldShow = strictBool(message.value(u"shouldShow"));
        if (!shouldShow)
            invalidState();
        if (!*shouldShow)
            return VlcPlaybackStopped{};
    }
    const QJsonValue uriValue = message.value(u"uri");
    if (!uriValue.isString())
        invalidState();
    const QString uriText = uriValue.toString();
    // Checked on the raw text, before QUrl can encode or change anything. The length counts UTF-16
    // units.
    if (uriText.isEmpty() || uriText.size() > maximumURILength || hasWhiteSpace(uriText))
        invalidState();
    const QUrl uri(uriText, QUrl::StrictMode);
    // A relative reference is a valid QUrl but has no scheme, so it needs the second test.
    if (!uri.isValid() || uri.scheme().isEmpty())
        invalidState();
    const std::optional<bool> playing = strictBool(message.value(u"playing"));
    const std::optional<double> progress = milliseconds(message.value(u"progress"), false);
    const std::optional<double> duration = milliseconds(message.value(u"duration"), true);
    if (!playing || !progress || !duration)
        invalidState();
    // VLC reports milliseconds and the state holds seconds: 4350 becomes 4.35.
    return VlcPlaybackState{uri, *progress / 1000.0, *duration / 1000.0, *playing};
}

} // namespace

QByteArray androidCodeRequestBody()
{
    // form cannot produce this body: it returns nothing for an empty map and writes "&" only
    // between pairs.
    return QByteArrayLiteral("&");
}

const QString& videoBackPath()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The value is "/playback-event?message=remote&stringValue=back".
    static const QString path = QStringLiteral("/playback-event?")
        + QString::fromLatin1(form({{QStringLiteral("message"), QStringLiteral("remote")},
                                    {QStringLiteral("stringValue"), QStringLiteral("back")}}));
    return path;
}

// Accepts a full URL, a bare host with or without a port, or a bare IPv6 address, and throws
// invalidAddress for the rest. A path or query in the typed text is kept in the result.
QUrl localURL(const QString& typed, bool defaultPorts)
{
    const QString trimmed = typed.trimmed();
    if (trimmed.size() > maximumAddressLength)
        invalidAddress();
    // A bare IPv6 address needs its own branch, because its colons would otherwise be read as a
    // port separator; urlHost writes it in the form a URL needs.
    QString text;
    if (trimmed.contains(u"://"))
        text = trimmed;
    else if (IPv6Address::parse(trimmed))
        text = QStringLiteral("http://") + LocalNetwork::urlHost(trimmed, true);
    else
        text = QStringLiteral("http://") + trimmed;

    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        invalidAddress();
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https")
        invalidAddress();
    const QStringView authority = typedAuthority(text);
    if (!url.userName().isEmpty() || !url.password().isEmpty() || authority.contains(u'@'))
        invalidAddress();
    const QString host = url.host();
    if (host.isEmpty() || !LocalNetwork::isLocalAddress(host, false))
        invalidAddress();
    if (url.hasFragment())
        invalidAddress();
    // QUrl reads "host:" as having no port; a port part that is written must be a number.
    if (authority.endsWith(u':') || url.port() == 0)
        invalidAddress();

    QUrl result = url;
    result.setScheme(scheme);
    if (defaultPorts && url.port() == -1)
        result.setPort(scheme == u"https" ? 8443 : 8080);
    if (!result.isValid())
        invalidAddress();
    return result;
}

QByteArray form(const QMap<QString, QString>& fields)
{
    // The unreserved set of QByteArray::toPercentEncoding is exactly A-Z a-z 0-9 - . _ ~ and
    // it writes upper-case hex digits. QMap keeps keys in UTF-16 order; sort by UTF-8 bytes
    // so that keys beyond the BMP sort as code points.
    std::vector<std::pair<QByteArray, QByteArray>> pairs;
    for (auto it = fields.begin(); it != fields.end(); ++it)
        pairs.emplace_back(it.key().toUtf8(), it.value().toUtf8());
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QByteArray body;
    for (const auto& [key, value] : pairs) {
        // The body is non-empty after the first pair even if its key and value are empty, since
        // "=" is always written. The fields b = "x y" and a = "" give "a=&b=x%20y".
        if (!body.isEmpty())
            body += '&';
        body += key.toPercentEncoding() + '=' + value.toPercentEncoding();
    }
    return body;
}

QString commandPath(const VlcTransportCommand& command)
{
    QMap<QString, QString> fields;
    switch (command.kind) {
    case VlcTransportCommand::Kind::play: fields.insert(QStringLiteral("message"), QStringLiteral("play")); break;
    case VlcTransportCommand::Kind::pause: fields.insert(QStringLiteral("message"), QStringLiteral("pause")); break;
    case VlcTransportCommand::Kind::backward10:
        fields.insert(QStringLiteral("message"), QStringLiteral("previous10"));
        break;
    case VlcTransportCommand::Kind::forward10: fields.insert(QStringLiteral("message"), QStringLiteral("next10")); break;
    case VlcTransportCommand::Kind::seek: {
        const double seconds = command.seconds;
        // Must come before the conversion below: casting NaN or a value out of range to an integer
        // is undefined behaviour in C++.
        if (!std::isfinite(seconds) || seconds < 0 || seconds > maximumSeekSeconds)
            invalidState();
        // A hair above the product keeps 4.35 s from reading as 4349.999… ms.
        const auto wholeMilliseconds = static_cast<qint64>(std::floor(seconds * 1000.0 + 1e-6));
        fields.insert(QStringLiteral("message"), QStringLiteral("set-progress"));
        // Capped at the largest signed 32-bit number. Because form sorts the keys, a seek to 4.35
        // s gives "/playback-event?id=4350&message=set-progress".
        fields.insert(QStringLiteral("id"), QString::number(std::min<qint64>(wholeMilliseconds, 2147483647)));
        break;
    }
    }
    return QStringLiteral("/playback-event?") + QString::fromLatin1(form(fields));
}

VlcPlaybackPacket playbackPacket(const QByteArray& body)
{
    // The size is checked before parsing, so an oversized body costs no parsing work.
    if (body.size() > maximumPollBytes)
        invalidState();
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // Text that is not JSON gets VlcJSONError, while valid JSON of the wrong shape gets
    // invalidState, so callers can tell the two apart.
    if (error.error != QJsonParseError::NoError)
        throw VlcJSONError(error.errorString());
    if (!document.isArray())
        invalidState();
    const QJsonArray messages = document.array();
    if (messages.size() > maximumPollMessages)
        invalidState();
    // One element that is not an object rejects the whole body, even where the other messages
    // could be read.
    for (const QJsonValue& message : messages)
        if (!message.isObject())
            invalidState();

    VlcPlaybackPacket packet;
    // Messages apply in order and the last one to set a field wins. A now-playing message followed
    // by an empty play queue ends as stopped; in the opposite order it ends as playing.
    for (const QJsonValue& value : messages) {
        const QJsonObject message = value.toObject();
        const QJsonValue type = message.value(u"type");
        // Objects without a text type are skipped, and an unknown type matches no branch below, so
        // new kinds of message do no harm.
        if (message.isEmpty() || !type.isString())
            continue;
        const QString kind = type.toString();
        if (kind == u"playback-control-forbidden") {
            // A value that is not a boolean leaves the field as it was, unlike a bad now-playing
            // message, which throws and discards the whole packet.
            if (const std::optional<bool> forbidden = strictBool(message.value(u"forbidden")))
                packet.controlPermissionForbidden = *forbidden;
        } else if (kind == u"now-playing") {
            packet.update = nowPlaying(message);
        } else if (kind == u"play-queue") {
            const QJsonValue medias = message.value(u"medias");
            // Only an array that is present and empty means stopped. A queue with entries says
            // nothing about what is playing, so the update stays as it was.
            if (medias.isArray() && medias.toArray().isEmpty())
                packet.update = VlcPlaybackStopped{};
        }
    }
    return packet;
}

// Gives nothing both when playback has stopped and when the body held no update; use
// playbackPacket where that difference matters. A body that cannot be read still throws.
std::optional<VlcPlaybackState> playbackState(const QByteArray& body)
{
    const VlcPlaybackPacket packet = playbackPacket(body);
    if (const auto* state = std::get_if<VlcPlaybackState>(&packet.update))
        return *state;
    return std::nullopt;
}

bool sameMediaURL(const std::optional<QUrl>& first, const std::optional<QUrl>& second)
{
    // The qualification is required: the plain name would find this function first and call it
    // without end.
    return corvane::sameMediaURL(first, second);
}

// Vega codes have exactly 6 digits; any other kind, or none, allows 4 to 8. Spaces around the code
// are ignored here, so " 1234 " passes and the caller has to trim it before sending.
bool validPairingCode(const QString& code, std::optional<VlcKind> kind)
{
    const QString trimmed = code.trimmed();
    const bool lengthFits = kind == VlcKind::vega ? trimmed.size() == 6 : trimmed.size() >= 4 && trimmed.size() <= 8;
    // Compares with '0' to '9' because QChar::isDigit would also accept digits of other scripts.
    return lengthFits && std::all_of(trimmed.begin(), trimmed.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool isPrivateIPv4(const QString& address)
{
    return LocalNetwork::isPrivateIPv4(address, false);
}

} // namespace VlcProtocol
} // namespace corvane
