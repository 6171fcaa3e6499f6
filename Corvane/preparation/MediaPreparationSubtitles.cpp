// The chosen subtitle, staged in the cache folder for ffmpeg: copied through the descriptor
// the library opened, checked between blocks, and rewritten as UTF-8 when it is Western
// single-byte text.

#include "Corvane/preparation/MediaPreparation.h"

#include "Corvane/common/Error.h"
#include "Corvane/common/UniqueFd.h"
#include "Corvane/library/MediaLibraryError.h"
#include "Corvane/library/MediaSubtitle.h"
#include "Corvane/library/OpenMediaFile.h"

#include <QFile>
#include <QStringDecoder>
#include <QUuid>

#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace corvane {
namespace {

constexpr qint64 copyBlock = 65536;

// Windows code page 1252 at 0x80...0x9F; 0 marks the five bytes it leaves undefined.
constexpr std::array<char16_t, 32> windows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Maps each byte to one character. Bytes outside 0x80 to 0x9F equal their code point; those inside
// go through the table, so 0x80 reads entry 0 and gives U+20AC. Byte 0x81 reads a 0, and the whole
// text is refused rather than partly decoded.
std::optional<QString> decodeWindows1252(const QByteArray& bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value >= 0x80 && value <= 0x9F) {
            const char16_t mapped = windows1252High[value - 0x80];
            if (mapped == 0)
                return std::nullopt;
            text.append(QChar(mapped));
        } else {
            text.append(QChar(char16_t(value)));
        }
    }
    return text;
}

} // namespace

MediaPreparation::StagedSubtitle MediaPreparation::stageSubtitle(const MediaSubtitle& subtitle,
                                                                 const OpenMediaFile& input, const QUuid& job)
{
    const qint64 size = input.media().size;
    // Checked before anything is created, so an empty or oversized subtitle leaves no file behind.
    if (size <= 0 || size > maximumSubtitleBytes)
        fail(MediaPreparationError::unsupported);
    const QString extension = subtitle.mime == QLatin1String("text/vtt") ? QStringLiteral(".vtt") : QStringLiteral(".srt");
    const QString path =
        m_cacheDirectory->path() + u'/' + QUuid::createUuid().toString(QUuid::WithoutBraces) + extension;

    // O_EXCL makes the open fail if the name already exists, so no existing file is overwritten.
    // Mode 0600 limits access to the owner.
    UniqueFd output(
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output)
        fail(MediaPreparationError::noSpace);
    bool staged = false;
    // Declared after output, path and staged, so it is destroyed before them and its references
    // stay valid. Any exception before staged is set closes the descriptor and deletes the partial
    // file.
    struct Discard {
        UniqueFd& output;
        const QString& path;
        const bool& staged;
        ~Discard()
        {
            output.reset();
            if (!staged)
                ::unlink(QFile::encodeName(path).constData());
        }
    } discard{output, path, staged};

    std::array<char, copyBlock> buffer;
    for (qint64 offset = 0; offset < size;) {
        check(job);
        // Reads at an explicit offset, so the descriptor's own position is neither used nor moved.
        // A size of 100000 gives reads of up to 65536 and then 34464 bytes; anything added to the
        // file beyond the recorded size is ignored.
        const ssize_t got = ::pread(input.descriptor(), buffer.data(), size_t(std::min(copyBlock, size - offset)), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fail(MediaPreparationError::subtitleChanged); // shorter than the library saw it
        // A write may take fewer bytes than asked, so the loop resumes after the part already
        // written.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(output.get(), buffer.data() + written, size_t(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(MediaPreparationError::noSpace);
            written += n;
        }
        offset += got;
    }
    // Closed by hand because a delayed write error can surface here. release() gives up ownership
    // first, so the descriptor is not closed a second time.
    if (::close(output.release()) != 0)
        throw std::system_error(errno, std::generic_category(), "close staged subtitle");
    check(job);
    const qint64 byteCount = rewriteStagedSubtitleAsUTF8(path);
    check(job);
    // Set last, so a failed rewrite or a cancelled job still removes the file.
    staged = true;
    return {path, byteCount};
}

// Returns the size of the file as it stands afterwards, which can differ from the original. Byte
// 0xE9 followed by a space is not valid UTF-8; it is read as é and written back as the two bytes
// C3 A9, one byte longer.
qint64 MediaPreparation::rewriteStagedSubtitleAsUTF8(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::system_error(EIO, std::generic_category(), "read staged subtitle");
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::system_error(EIO, std::generic_category(), "read staged subtitle");
    file.close();
    // Text that starts with a UTF-16 byte order mark is left as it is; the single-byte fallback
    // below would turn it into garbage.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        return bytes.size();
    // Stateless makes a sequence cut off at the end count as an error. Decoding happens only when
    // the result is converted to a QString, so the discarded conversion on the next line is what
    // sets hasError().
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8.decode(bytes));
    if (!utf8.hasError())
        return bytes.size();

    // Not UTF-8: Western single-byte text, Windows-1252 where it defines every byte, else
    // ISO 8859-1 (which defines them all).
    const QString text = decodeWindows1252(bytes).value_or(QString::fromLatin1(bytes));
    const QByteArray encoded = text.toUtf8();
    if (encoded.isEmpty() != bytes.isEmpty())
        fail(MediaLibraryError::unsupportedSubtitle);
    QFile rewrite(path);
    if (!rewrite.open(QIODevice::WriteOnly | QIODevice::Truncate) || rewrite.write(encoded) != encoded.size() ||
        !rewrite.flush())
        throw std::system_error(EIO, std::generic_category(), "rewrite staged subtitle");
    rewrite.close();
    return encoded.size();
}

} // namespace corvane
