/*
 * Tests how VossikXMLReader::parse turns bytes into a VossikXMLNode tree and which of two errors
 * it throws when it refuses them. Refusals go through failureOf, which turns a thrown VossikError
 * into a value that can be compared, while accepted documents are parsed directly and their tree
 * is inspected. Small generators build documents exactly at and just past the element and depth
 * limits. The last test parses the same documents in pieces and demands the same tree or error as
 * in one go.
 */
#include "maker-framework/VossikError.h"
#include "maker-framework/VossikXMLReader.h"
#include "tests/support/QtPrinting.h"

#include <gtest/gtest.h>

#include <variant>

using namespace vossik;

namespace {

// Two errors tell the stages apart. The tests expect this one for data refused over its size, its
// encoding or a declaration, and the next one for data that gets past those checks but breaks a
// rule of structure, strictness or entities.
const VossikError invalidDocument = VossikError::invalid(QStringLiteral("The XML response is invalid."));
const VossikError unverified = VossikError::invalid(QStringLiteral("The XML response could not be verified."));

// The error a parse throws, or nothing when it succeeds.
std::optional<VossikError> failureOf(const QByteArray& data, bool strict = false, const QSet<QString>& plain = {},
                                     qint64 limit = 1 << 20)
{
    // Only VossikError is caught. Another exception type leaves the helper and fails the test
    // instead of passing for a refusal.
    try {
        VossikXMLReader::parse(data, limit, strict, plain);
        return std::nullopt;
    } catch (const VossikError& error) {
        return error;
    }
}

QByteArray nested(int depth)
{
    // nested(2) gives <e><e></e></e>, so the argument is the depth with the root counted as level
    // one.
    QByteArray text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

QByteArray elements(int count)
{
    QByteArray text = "<r>";
    // Starts at 1 because the root is one of the counted elements: elements(3) is <r><i/><i/></r>.
    for (int i = 1; i < count; ++i)
        text += "<i/>";
    return text + "</r>";
}

} // namespace

TEST(VossikXMLReader, BuildsTheTreeWithTextAttributesAndEntities)
{
    const QByteArray feed = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<rss version=\"2.0\" xmlns:v=\"urn:v\">\n"
                            "  <item v:id=\"7\" kind='a&amp;b'>A &amp; B &#x20AC;&lt;<v:x/>tail</item>\n"
                            "</rss>\n";
    // The limit is the feed's own size, so the parse also has no byte to spare.
    const VossikXMLNode root = VossikXMLReader::parse(feed, feed.size(), false);
    EXPECT_EQ(root.name, QStringLiteral("rss"));
    EXPECT_EQ(root.attributes.value(QStringLiteral("xmlns:v")), QStringLiteral("urn:v"));
    ASSERT_EQ(root.children.size(), 1);
    const VossikXMLNode& item = root.children[0];
    EXPECT_EQ(item.attributes.value(QStringLiteral("v:id")), QStringLiteral("7"));
    EXPECT_EQ(item.attributes.value(QStringLiteral("kind")), QStringLiteral("a&b"));
    // Text on both sides of the child <v:x/> is joined into one string. The three escaped bytes
    // are the UTF-8 form of the character reference &#x20AC;.
    EXPECT_EQ(item.text, QString::fromUtf8("A & B \xE2\x82\xAC<tail"));
    ASSERT_EQ(item.children.size(), 1);
    EXPECT_EQ(item.children[0].name, QStringLiteral("v:x"));
    // The root keeps only its own text: a line break and two spaces before the item, then the line
    // break after it. The item's text is not mixed in, and white space is not trimmed.
    EXPECT_EQ(root.text, QStringLiteral("\n  \n"));
}

TEST(VossikXMLReader, RefusesOversizedUndecodableAndDeclaringDocuments)
{
    const QByteArray ok = "<r>text</r>";
    EXPECT_EQ(failureOf(ok, false, {}, ok.size()), std::nullopt);
    // The document is 11 bytes long, so a limit of 11 accepts it and a limit of 10 refuses it.
    EXPECT_EQ(failureOf(ok, false, {}, ok.size() - 1), invalidDocument);
    EXPECT_EQ(failureOf(QByteArray()), invalidDocument);
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text cannot
    // be decoded.
    EXPECT_EQ(failureOf("<r>\xC3\x28</r>"), invalidDocument);
    EXPECT_EQ(failureOf("<!DOCTYPE r><r/>"), invalidDocument);
    EXPECT_EQ(failureOf("<!dOcTyPe r><r/>"), invalidDocument);
    EXPECT_EQ(failureOf("<r>see &lt;!doctype in text</r>"), std::nullopt)
        << "an escaped declaration is only text";
    // A declaration is refused even where XML would treat it as a comment or as character data,
    // unlike the escaped one above.
    EXPECT_EQ(failureOf("<r><!-- <!doctype x> --></r>"), invalidDocument);
    EXPECT_EQ(failureOf("<r><![CDATA[<!ENTITY x \"y\">]]></r>"), invalidDocument);
    // No declaration is present here, so the document reaches the parse itself and fails with the
    // other error.
    EXPECT_EQ(failureOf("<r>&undeclared;</r>"), unverified);
}

TEST(VossikXMLReader, StructureLimitsHoldAtTheirEdges)
{
    struct Case {
        QByteArray document;
        bool parses;
    };
    // The limits are inclusive: 4096 elements and 16 levels parse, one more of either does not.
    // White space may surround the root, but other text or a second root may not.
    const Case cases[] = {
        {elements(4096), true},
        {elements(4097), false},
        {nested(16), true},
        {nested(17), false},
        {" \n\t<r/>\r\n ", true},
        {"x<r/>", false},
        {"<r/>x", false},
        {"<r/><r/>", false},
        {"<r>", false},
        {"<r></s>", false},
        {"<?xml version=\"1.0\"?><!-- only a comment -->", false},
        {"<r a=\"1\" a=\"2\"/>", false},
    };
    for (const Case& c : cases) {
        // failureOf's default limit is 1 MiB. The largest document here, elements(4097), has 3 +
        // 4096 * 4 + 4 = 16391 bytes, so size is never the cause of a refusal.
        const auto failure = failureOf(c.document);
        EXPECT_EQ(!failure.has_value(), c.parses) << c.document.left(60).toStdString();
        if (failure) {
            EXPECT_EQ(*failure, unverified) << c.document.left(60).toStdString();
        }
    }
}

TEST(VossikXMLReader, StrictModeRefusesCommentsAndCDATAInsideElements)
{
    // Strict mode objects only to the comment inside the element. The next check shows that one
    // before the root still passes.
    const QByteArray comment = "<!-- before --><r>a<!-- inside -->b</r><!-- after -->";
    const QByteArray cdata = "<r>a<![CDATA[<b>&x]]>c</r>";
    EXPECT_EQ(VossikXMLReader::parse(comment, 1024, false).text, QStringLiteral("ab"));
    EXPECT_EQ(failureOf(comment, true), unverified);
    EXPECT_EQ(failureOf("<!-- outside --><r/>", true), std::nullopt);
    EXPECT_EQ(VossikXMLReader::parse(cdata, 1024, false).text, QStringLiteral("a<b>&xc"));
    EXPECT_EQ(failureOf(cdata, true), unverified);
}

TEST(VossikXMLReader, PlainContentFieldsFlattenMarkupAndDropScripts)
{
    // The field is written "Notes" and the set holds "notes", so this also covers the lowering of
    // the element's name. "STYLE" checks the same for dropped elements.
    const QByteArray doc = "<feed><Notes>A<p>B<b>b</b></p>C<script>x</script><STYLE>s</STYLE></Notes><other><p>k</p></other></feed>";
    const VossikXMLNode root = VossikXMLReader::parse(doc, 1024, false, {QStringLiteral("notes")});
    ASSERT_EQ(root.children.size(), 2);
    const VossikXMLNode& notes = root.children[0];
    // The paragraph leaves a blank line after its text and nothing before it, so A and B touch.
    // The contents of script and STYLE are gone.
    EXPECT_EQ(notes.text, QStringLiteral("ABb\n\nC"));
    EXPECT_TRUE(notes.children.isEmpty());
    EXPECT_EQ(root.children[1].children.size(), 1);

    // A set with a capitalised name never matches: names are compared in lower case.
    const VossikXMLNode unmatched = VossikXMLReader::parse(doc, 1024, false, {QStringLiteral("Notes")});
    // Left unflattened, the field keeps p, script and STYLE as direct children; b belongs to p.
    EXPECT_EQ(unmatched.children[0].children.size(), 3);
    // Flattened elements still count toward the element limit.
    QByteArray many = "<notes>";
    // Adds 4096 <p/> elements, which with <notes> make 4097, one over the limit.
    for (int i = 1; i < 4097; ++i)
        many += "<p/>";
    EXPECT_EQ(failureOf(many + "</notes>", false, {QStringLiteral("notes")}), unverified);
}

TEST(VossikXMLReader, PiecesOfAnySizeEndAsTheWholeTextDoes)
{
    // The reader is handed a document in pieces; wherever a piece ends (after any ">": a tag's,
    // one in text, an attribute, a comment or CDATA, or the root element's last), the parse must
    // end as the whole text's does.
    const QByteArray documents[] = {
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a='&amp;\xC3\xA9'>x &amp; &#x20AC; \xF0\x9F\x8E\xAC<c/>y</r>\n",
        "\xEF\xBB\xBF<r><!-- note --><![CDATA[<b>&x]]>t</r>",
        "<feed><notes>A<p>B<script>x</script></p>C</notes></feed>",
        "<r/>x",
        "<r/> \n<!-- after --><?pi here?>\n",
        "<r/><r/>",
        "<r>&undeclared;</r>",
        "<r>text</r>  stray",
        "<r><a x='>'/>t>]]>u</r>",
        "<r><!-- > --><![CDATA[ > ]]>\r\n>\r>\n</r>",
        "<r><a></r>",
        "<r>unfinished",
    };
    for (const QByteArray& document : documents) {
        for (const bool strict : {false, true}) {
            const QSet<QString> plain{QStringLiteral("notes")};
            // Gives either the tree or the error, so that refusals are compared as strictly as
            // successes.
            const auto outcome = [&](qsizetype piece) -> std::variant<VossikXMLNode, VossikError> {
                try {
                    return VossikXMLReader::parse(document, 1024, strict, plain, piece);
                } catch (const VossikError& error) {
                    return error;
                }
            };
            // A piece as long as the document hands it over at once, which sets the result that
            // sizes 1 to size - 1 must match.
            const auto whole = outcome(document.size());
            for (qsizetype piece = 1; piece < document.size(); ++piece)
                EXPECT_TRUE(outcome(piece) == whole) << document.toStdString() << " in pieces of " << piece;
        }
    }
}
