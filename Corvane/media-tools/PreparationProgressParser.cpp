#include "Corvane/media-tools/PreparationProgressParser.h"

#include <QStringDecoder>

#include <cmath>

namespace corvane {

namespace {

constexpr double copyingShare = 0.98;

bool isNewline(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x0A && u <= 0x0D) || u == 0x85 || u == 0x2028 || u == 0x2029;
}

QString trimmedNewlines(const QString& text)
{
    qsizetype first = 0, last = text.size();
    while (first < last && isNewline(text[first]))
        ++first;
    while (last > first && isNewline(text[last - 1]))
        --last;
    return text.mid(first, last - first);
}

// The value exactly as written: surrounding white space is not a number here.
bool hasOuterSpace(const QString& value)
{
    return !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
}

std::optional<double> decimal(const QString& value)
{
    if (value.isEmpty() || hasOuterSpace(value))
        return std::nullopt;
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

std::optional<double> nonNegativeFinite(const QString& value)
{
    const auto number = decimal(value);
    if (!number || !std::isfinite(*number) || *number < 0)
        return std::nullopt;
    return number;
}

} // namespace

std::optional<double> FFmpegPreparationProgress::fraction(std::optional<double> duration) const
{
    if (!duration || !std::isfinite(*duration) || *duration <= 0)
        return std::nullopt;
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
        return std::nullopt;
    const double share = *seconds / *duration * copyingShare;
    return std::min(std::max(share, 0.0), copyingShare);
}

QList<FFmpegPreparationProgress> PreparationProgressParser::consume(QByteArrayView chunk)
{
    std::lock_guard guard(m_lock);
    QList<FFmpegPreparationProgress> records;
    for (const char byte : chunk) {
        if (byte == '\n') {
            if (!m_discardLine) {
                QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
                const QString text = decoder(m_line);
                if (!decoder.hasError()) {
                    if (auto record = parseLine(trimmedNewlines(text)))
                        records.append(*record);
                }
            }
            m_line.clear();
            m_discardLine = false;
            continue;
        }
        if (m_discardLine)
            continue;
        if (m_line.size() < maximumLineBytes) {
            m_line.append(byte);
        } else {
            m_line.clear();
            m_discardLine = true;
        }
    }
    return records;
}

std::optional<FFmpegPreparationProgress> PreparationProgressParser::parseLine(const QString& line)
{
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0)
        return std::nullopt;
    const QString key = line.left(equals);
    const QString value = line.mid(equals + 1);

    if (key == u"out_time_us") {
        m_microseconds = nonNegativeFinite(value);
    } else if (key == u"out_time_ms") {
        // ffmpeg writes microseconds under this key too.
        m_legacyMicroseconds = nonNegativeFinite(value);
    } else if (key == u"out_time") {
        const QStringList parts = value.split(u':', Qt::SkipEmptyParts);
        if (parts.size() != 3)
            return std::nullopt;
        const auto hours = nonNegativeFinite(parts[0]);
        const auto minutes = nonNegativeFinite(parts[1]);
        const auto seconds = nonNegativeFinite(parts[2]);
        if (hours && minutes && seconds && *minutes < 60 && *seconds < 60)
            m_clockSeconds = *hours * 3600 + *minutes * 60 + *seconds;
    } else if (key == u"total_size") {
        bool ok = false;
        const qint64 bytes = hasOuterSpace(value) ? 0 : value.toLongLong(&ok);
        m_bytes = ok && bytes >= 0 ? std::optional<qint64>(bytes) : std::nullopt;
    } else if (key == u"progress" && (value == u"continue" || value == u"end")) {
        FFmpegPreparationProgress record;
        if (m_microseconds)
            record.seconds = *m_microseconds / 1'000'000;
        else if (m_legacyMicroseconds)
            record.seconds = *m_legacyMicroseconds / 1'000'000;
        else
            record.seconds = m_clockSeconds;
        record.byteCount = m_bytes;
        record.ended = value == u"end";
        m_microseconds.reset();
        m_legacyMicroseconds.reset();
        m_clockSeconds.reset();
        m_bytes.reset();
        return record;
    }
    return std::nullopt;
}

} // namespace corvane
