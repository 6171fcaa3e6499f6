#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>

namespace corvane {

// One finished block of what ffmpeg writes with "-progress pipe:1".
struct FFmpegPreparationProgress {
    std::optional<double> seconds;   // media time written so far
    std::optional<qint64> byteCount; // output size so far
    bool ended = false;              // ffmpeg reported the end

    // seconds / duration * 0.98, kept within 0...0.98 so the copying phase never reports more;
    // nothing without a positive finite duration or a usable time.
    std::optional<double> fraction(std::optional<double> duration) const;

    bool operator==(const FFmpegPreparationProgress&) const = default;
};

// Turns ffmpeg's progress output into records: key=value lines accumulate until a "progress"
// line ("continue" or "end") closes the block. Lines may arrive split across chunks; a line of
// more than 4096 bytes, one that is not UTF-8 and values that do not parse are dropped. One
// parser serves one ffmpeg run. Thread-safe: chunks are ordered by the parser's lock.
class PreparationProgressParser {
public:
    static constexpr qsizetype maximumLineBytes = 4096;

    // The records completed within the chunk, in order (often none).
    QList<FFmpegPreparationProgress> consume(QByteArrayView chunk);

private:
    std::optional<FFmpegPreparationProgress> parseLine(const QString& line);

    std::mutex m_lock; // guards everything below
    QByteArray m_line;
    bool m_discardLine = false;
    std::optional<double> m_microseconds;
    std::optional<double> m_legacyMicroseconds;
    std::optional<double> m_clockSeconds;
    std::optional<qint64> m_bytes;
};

} // namespace corvane
