// libFuzzer target: the reader of a drag's coded drop item. Whatever the bytes, reading fails
// only with the reader's own errors, and an item it reads is a file with an absolute URL or a
// favorite, whose coded form reads back into the same coded form.
#include "Corvane/common/Error.h"
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/model/MediaDropItem.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const MediaDropItem item = MediaDropItem::decoded(input);
        if (const MediaDropItem::File* file = item.asFile())
            check(file->url.isValid() && !file->url.isRelative());
        else
            check(item.asFavorite() != nullptr);
        // Writing is a fixed point of reading.
        const QByteArray written = item.encoded();
        check(MediaDropItem::decoded(written).encoded() == written);
    } catch (const Failure<MediaDropItemError>&) {
    }
    return 0;
}
