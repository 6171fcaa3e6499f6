// The coded form of a drop item: both cases read back as written, and the reader's refusals.

#include "Corvane/common/Error.h"
#include "Corvane/model/MediaDropItem.h"

#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

TEST(MediaDropItemTest, BothCasesRoundTripThroughTheCodedForm)
{
    // The name mixes a space with accented letters to exercise the URL's coding: in UTF-8, É
    // becomes %C3%89 and é becomes %C3%A9, and the space becomes %20. The closing slash must
    // survive as well.
    const MediaDropItem folder = MediaDropItem::file(QUrl::fromLocalFile(u"/home/ana/Movies/Été 1999/"_s));
    const MediaDropItem favorite = MediaDropItem::favorite(u"0F8FAD5B-D9CB-469F-A165-70867728950E"_s);
    EXPECT_EQ(favorite.encoded(), R"({"favorite":{"_0":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})");
    EXPECT_EQ(folder.encoded(), R"({"file":{"_0":"file:///home/ana/Movies/%C3%89t%C3%A9%201999/"}})");
    for (const MediaDropItem& item : {folder, favorite})
        EXPECT_EQ(MediaDropItem::decoded(item.encoded()), item);
    // Stops the test on null, because the next line dereferences the pointer.
    ASSERT_NE(MediaDropItem::decoded(folder.encoded()).asFile(), nullptr);
    EXPECT_EQ(MediaDropItem::decoded(folder.encoded()).asFile()->url.toLocalFile(), u"/home/ana/Movies/Été 1999/"_s);
}

TEST(MediaDropItemTest, TheReaderRefusesWhatIsNotExactlyOneCase)
{
    // An object without exactly one known key gives invalidKeys, whether it has two, none or an
    // unknown one. A known key without "_0" gives missingValue. Wrong JSON types, a URL without a
    // scheme and text cut short all give wrongType.
    const struct {
        const char* json;
        MediaDropItemError error;
    } cases[] = {
        {R"({"file":{"_0":"file:///a"},"favorite":{"_0":"x"}})", MediaDropItemError::invalidKeys},
        {R"({})", MediaDropItemError::invalidKeys},
        {R"({"folder":{"_0":"file:///a"}})", MediaDropItemError::invalidKeys},
        {R"({"favorite":{}})", MediaDropItemError::missingValue},
        {R"({"favorite":{"_0":7}})", MediaDropItemError::wrongType},
        {R"({"file":"file:///a"})", MediaDropItemError::wrongType},
        {R"({"file":{"_0":"no scheme"}})", MediaDropItemError::wrongType},
        {R"(["favorite"])", MediaDropItemError::wrongType},
        {"{\"favorite\":", MediaDropItemError::wrongType},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            MediaDropItem::decoded(c.json);
            // Reached only when the reader accepts the input. An exception of another type is not
            // caught here, and GoogleTest reports it as a failure.
            ADD_FAILURE() << "read";
        } catch (const Failure<MediaDropItemError>& failure) {
            EXPECT_EQ(failure.code(), c.error);
        }
    }
    EXPECT_EQ(sentence(MediaDropItemError::invalidKeys), u"Invalid number of keys found, expected one."_s);
}

} // namespace
} // namespace corvane
