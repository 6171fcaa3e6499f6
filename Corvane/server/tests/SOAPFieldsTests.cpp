// Reading incoming SOAP: the collected arguments, and every refusal of hostile or oversized
// bodies before or during parsing.

#include "Corvane/server/SOAPFields.h"

#include "Corvane/common/Error.h"
#include "Corvane/server/net/StreamingError.h"

#include "tests/support/QtPrinting.h"

#include <gmock/gmock.h>

namespace corvane {
namespace {

using namespace Qt::Literals::StringLiterals;

QByteArray envelope(const QByteArray& inner)
{
    return R"(<?xml version="1.0" encoding="utf-8"?>)"
           R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">)"
           R"(<s:Body><u:Browse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1">)"
           + inner + "</u:Browse></s:Body></s:Envelope>";
}

bool refused(const QByteArray& body)
{
    try {
        SOAPFields::parse(body);
    } catch (const Failure<StreamingError>& failure) {
        return failure.code().kind == StreamingError::invalidRequest;
    }
    return false;
}

QByteArray nested(int depth, const QByteArray& innermost)
{
    QByteArray out;
    for (int i = 0; i < depth - 1; ++i)
        out += "<a>";
    out += "<ObjectID>" + innermost + "</ObjectID>";
    for (int i = 0; i < depth - 1; ++i)
        out += "</a>";
    return out;
}

TEST(SOAPFieldsTest, CollectsTheBrowseArgumentsByLocalName)
{
    const auto values = SOAPFields::parse(envelope(
        "<ObjectID>\n  item-1 \t</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>25</RequestedCount><SortCriteria></SortCriteria>"
        "<x:Other xmlns:x=\"urn:x\">ignored</x:Other><Other>twice is fine</Other>"));
    EXPECT_EQ(values.size(), 6);
    EXPECT_EQ(values.value(u"ObjectID"_s), u"item-1");
    EXPECT_EQ(values.value(u"BrowseFlag"_s), u"BrowseDirectChildren");
    EXPECT_EQ(values.value(u"Filter"_s), u"*");
    EXPECT_EQ(values.value(u"RequestedCount"_s), u"25");
    EXPECT_TRUE(values.contains(u"SortCriteria"_s));
    EXPECT_EQ(values.value(u"SortCriteria"_s), QString());
    EXPECT_FALSE(values.contains(u"Other"_s));
}

TEST(SOAPFieldsTest, ReadsTextAsXMLDefinesIt)
{
    struct Case {
        QByteArray element;
        QString expected;
    };
    const Case cases[] = {
        {"<ObjectID>a &amp; b &#x263A;</ObjectID>", u"a & b ☺"_s},
        {"<ObjectID><![CDATA[<raw> & text]]></ObjectID>", u"<raw> & text"_s},
        {"<ObjectID>before<child/>after</ObjectID>", u"after"_s}, // only the text after the last child
        {"<ObjectID>élan</ObjectID>", u"élan"_s},
        {"<p:ObjectID xmlns:p=\"urn:p\">prefixed</p:ObjectID>", u"prefixed"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SOAPFields::parse(envelope(c.element)).value(u"ObjectID"_s), c.expected) << c.element.constData();
}

TEST(SOAPFieldsTest, RefusesHostileAndMalformedBodies)
{
    const QByteArray xxe = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                           "<r><ObjectID>&x;</ObjectID></r>";
    const QByteArray laughs = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)"
                              R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><r><ObjectID>&b;</ObjectID></r>)";
    const QByteArray cases[] = {
        xxe,
        laughs,
        "<!doctype r><r/>",                                      // any case
        "<r><![CDATA[ <!ENTITY hidden> ]]></r>",                  // even where it would be harmless
        envelope("<ObjectID>1</ObjectID><ObjectID>2</ObjectID>"), // a collected name twice
        envelope("<ObjectID>&undeclared;</ObjectID>"),
        envelope("<ObjectID>open"),
        "",
        "not xml at all",
        "<r>\xff\xfe</r>",       // not UTF-8
        "<r>\xc0\xaf</r>",       // overlong UTF-8
        "<u:Browse><ObjectID>0</ObjectID></u:Browse>", // unbound prefix
        "<r/><r/>",
    };
    for (const QByteArray& body : cases)
        EXPECT_TRUE(refused(body)) << body.constData();
}

TEST(SOAPFieldsTest, EnforcesTheSizeDepthAndTextLimits)
{
    // Depth: 16 open elements pass, 17 do not.
    EXPECT_EQ(SOAPFields::parse(nested(16, "deep")).value(u"ObjectID"_s), u"deep");
    EXPECT_TRUE(refused(nested(17, "deep")));

    // Text of one element: 16,384 UTF-8 bytes pass, one more does not (counted in bytes).
    EXPECT_EQ(SOAPFields::parse("<ObjectID>" + QByteArray(16384, 'x') + "</ObjectID>").value(u"ObjectID"_s).size(), 16384);
    EXPECT_TRUE(refused("<ObjectID>" + QByteArray(16383, 'x') + "\xc3\xa9</ObjectID>"));
    // The limit is per element: text split by tags is counted afresh.
    const QByteArray half(10000, 'y');
    EXPECT_FALSE(refused("<r>" + half + "<a/>" + half + "</r>"));

    // The body: 262,144 bytes pass, one more does not.
    const QByteArray head = "<r><ObjectID>z</ObjectID><!--";
    const QByteArray tail = "--></r>";
    QByteArray body = head + QByteArray(SOAPFields::maximumBodyBytes - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(body.size(), SOAPFields::maximumBodyBytes);
    EXPECT_EQ(SOAPFields::parse(body).value(u"ObjectID"_s), u"z");
    body.insert(head.size(), ' ');
    EXPECT_TRUE(refused(body));
}

} // namespace
} // namespace corvane
