// libFuzzer target: the bookmark store's file, which may be damaged or edited by hand. A file
// is either refused with the store's own errors or read into records that write out and read
// back unchanged; each record's bookmark data is resolved as well (read-only lookups).
#include "Corvane/common/Error.h"
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/library/BookmarkStore.h"
#include "Corvane/platform/FileBookmark.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char*>(data), qsizetype(size));
    BookmarkStore::SavedLibrary library;
    try {
        library = BookmarkStore::SavedLibrary::decode(json);
    } catch (const Failure<BookmarkStore::FileError>& failure) {
        check(failure.code() == BookmarkStore::FileError::damaged);
        return 0;
    } catch (const Failure<BookmarkStore::AccessError>& failure) {
        check(failure.code() == BookmarkStore::AccessError::invalidStorage);
        return 0;
    }
    check(library.version == 1 && library.sources.size() <= BookmarkStore::maximumSources);
    const QByteArray written = BookmarkStore::SavedLibrary::encode(library.sources);
    check(BookmarkStore::SavedLibrary::decode(written).sources == library.sources);

    for (const SourceBookmark& record : std::as_const(library.sources)) {
        try {
            const platform::FileBookmark::Resolution resolution = platform::FileBookmark::resolve(record.bookmarkData);
            check(resolution.path.startsWith(u'/'));
        } catch (const Failure<platform::FileBookmarkError>&) {
        }
    }
    return 0;
}
