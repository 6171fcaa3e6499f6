#include "maker-framework/PropertyList.h"
#include "tests/support/QtPrinting.h"

#include <QDateTime>
#include <QPoint>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vossik;

namespace {

const QByteArray header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\">\n";

QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), QTimeZone::utc());
}

} // namespace

TEST(VossikPropertyList, WritesThePublicXmlFormatByteForByte)
{
    QVariantMap nested{{QStringLiteral("inner"), QVariantList{1, QStringLiteral("x")}}};
    const QVariantMap value{
        {QStringLiteral("Array"), QVariantList{true, false}},
        {QStringLiteral("Data"), QByteArray("ABC")},
        {QStringLiteral("Date"), utc(2026, 3, 4, 17, 5, 9)},
        {QStringLiteral("Dict"), nested},
        {QStringLiteral("Empty"), QVariantMap()},
        {QStringLiteral("Integer"), qlonglong(-42)},
        {QStringLiteral("Real"), 1.5},
        {QStringLiteral("Text"), QStringLiteral("a<b & c>\r\n\"d\"")},
    };
    const QByteArray expected = header
        + "<dict>\n"
          "\t<key>Array</key>\n\t<array>\n\t\t<true/>\n\t\t<false/>\n\t</array>\n"
          "\t<key>Data</key>\n\t<data>QUJD</data>\n"
          "\t<key>Date</key>\n\t<date>2026-03-04T17:05:09Z</date>\n"
          "\t<key>Dict</key>\n\t<dict>\n\t\t<key>inner</key>\n\t\t<array>\n\t\t\t<integer>1</integer>\n"
          "\t\t\t<string>x</string>\n\t\t</array>\n\t</dict>\n"
          "\t<key>Empty</key>\n\t<dict/>\n"
          "\t<key>Integer</key>\n\t<integer>-42</integer>\n"
          "\t<key>Real</key>\n\t<real>1.5</real>\n"
          "\t<key>Text</key>\n\t<string>a&lt;b &amp; c&gt;&#13;\n\"d\"</string>\n"
          "</dict>\n</plist>\n";
    EXPECT_EQ(plist::toXML(value), expected);
    EXPECT_EQ(plist::toXML(QVariantMap()), header + "<dict/>\n</plist>\n");
}

TEST(VossikPropertyList, EveryKindSurvivesTheRoundTripWithItsType)
{
    const QVariantList values{
        QString::fromUtf8("text with \r carriage return, tab\t and \xE2\x82\xAC"),
        QString(),
        true,
        false,
        qlonglong(std::numeric_limits<qint64>::min()),
        qulonglong(std::numeric_limits<quint64>::max()),
        0.1,
        -1e300,
        std::numeric_limits<double>::infinity(),
        utc(1, 1, 1, 0, 0, 0),
        utc(9999, 12, 31, 23, 59, 59),
        QByteArray("\x00\xFF binary", 9),
        QByteArray(),
        QVariantList{},
        QVariantMap{{QString(), 1}, {QStringLiteral("k"), QVariantMap{{QStringLiteral("deep"), QVariantList{2.5}}}}},
    };
    for (const QVariant& value : values) {
        const QVariant back = plist::fromXML(plist::toXML(value), 1 << 20);
        EXPECT_TRUE(plist::equal(back, value)) << plist::toXML(value).toStdString();
        const bool sameKind = back.typeId() == value.typeId()
            || (value.typeId() == QMetaType::Int && back.typeId() == QMetaType::LongLong);
        EXPECT_TRUE(sameKind) << value.typeName() << " came back as " << back.typeName();
    }
    const QVariant nan = plist::fromXML(plist::toXML(std::nan("")), 1024);
    EXPECT_TRUE(std::isnan(nan.toDouble()));
}

TEST(VossikPropertyList, EqualityFollowsTheNumberModel)
{
    struct Case {
        QVariant a;
        QVariant b;
        bool equal;
    };
    const Case cases[] = {
        {QVariant(), QVariant(), true},
        {QVariant(), QString(), false},
        {true, 1, true},
        {false, 0.0, true},
        {2, 2.0, true},
        {qlonglong(9007199254740993LL), 9007199254740992.0, false},
        {qulonglong(5), qlonglong(5), true},
        {QStringLiteral("1"), 1, false},
        {QStringLiteral("a"), QByteArray("a"), false},
        {QStringList{QStringLiteral("a")}, QVariantList{QStringLiteral("a")}, true},
        {QVariantList{1, 2}, QVariantList{2, 1}, false},
        {QVariantMap{{QStringLiteral("a"), 1}}, QVariantHash{{QStringLiteral("a"), true}}, true},
        {QVariantMap{{QStringLiteral("a"), 1}}, QVariantMap{{QStringLiteral("b"), 1}}, false},
        {utc(2020, 1, 1, 0, 0, 0), QDateTime(QDate(2020, 1, 1), QTime(1, 0), QTimeZone(3600)), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plist::equal(c.a, c.b), c.equal) << c.a.typeName() << " vs " << c.b.typeName();
        EXPECT_EQ(plist::equal(c.b, c.a), c.equal) << c.b.typeName() << " vs " << c.a.typeName();
    }
}

TEST(VossikPropertyList, OnlyValuesTheFileKeepsExactlyAreStorable)
{
    QVariant deep = 1; // the number sits at the deepest level allowed
    for (int i = 1; i < plist::maximumDepth; ++i)
        deep = QVariantList{deep};
    struct Case {
        QVariant value;
        bool storable;
    };
    const Case cases[] = {
        {QStringLiteral("tab\tline\nreturn\r"), true},
        {QStringLiteral("bell\a"), false},
        {QString(QChar(0xFFFE)), false},
        {QString(QChar(0xD800)), false},
        {QString::fromUtf8("\xF0\x9F\x98\x80"), true},
        {QVariantMap{{QStringLiteral("bad\x01key"), 1}}, false},
        {QVariantList{QVariant()}, false},
        {QVariant::fromValue(QPoint(1, 2)), false},
        {QDateTime(), false},
        {QDateTime(QDate(10000, 1, 1), QTime(0, 0), QTimeZone::utc()), false},
        {QVariantList{deep}, false},
        {deep, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plist::isStorable(c.value), c.storable) << c.value.typeName() << " " << c.value.toString().toStdString();
    EXPECT_THROW(plist::toXML(QVariant::fromValue(QPoint(1, 2))), PropertyListError);
}

TEST(VossikPropertyList, ReadingRefusesWhatIsNotAPlainPropertyList)
{
    const QByteArray refused[] = {
        "",
        "<plist version=\"1.0\"><string>a</string><string>b</string></plist>",
        "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
        "<plist version=\"1.0\"><dict><string>a</string></dict></plist>",
        "<plist version=\"1.0\"><integer>1.5</integer></plist>",
        "<plist version=\"1.0\"><integer>18446744073709551616</integer></plist>",
        "<plist version=\"1.0\"><date>2026-03-04 17:05:09</date></plist>",
        "<plist version=\"1.0\"><date>2026-02-30T00:00:00Z</date></plist>",
        "<plist version=\"1.0\"><data>not*base64</data></plist>",
        "<plist version=\"1.0\"><true>x</true></plist>",
        "<plist version=\"1.0\"><string>a<b/></string></plist>",
        "<plist version=\"1.0\"><font/></plist>",
        "<dict/>",
        "<plist version=\"1.0\"><string>&custom;</string></plist>",
        "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">]><plist version=\"1.0\"><string>&a;</string></plist>",
        "<plist version=\"1.0\"><dict/></plist>trailing",
        "<plist version=\"1.0\"><dict/></plist><plist/>",
    };
    for (const QByteArray& data : refused)
        EXPECT_THROW(plist::fromXML(data, 1 << 20), PropertyListError) << data.toStdString();

    QByteArray deep = "<plist version=\"1.0\">";
    for (int i = 0; i <= plist::maximumDepth; ++i)
        deep += "<array>";
    for (int i = 0; i <= plist::maximumDepth; ++i)
        deep += "</array>";
    deep += "</plist>";
    EXPECT_THROW(plist::fromXML(deep, 1 << 20), PropertyListError);

    const QByteArray fine = header + "<string>x</string>\n</plist>\n";
    EXPECT_EQ(plist::fromXML(fine, fine.size()).toString(), QStringLiteral("x"));
    EXPECT_THROW(plist::fromXML(fine, fine.size() - 1), PropertyListError);
}

TEST(VossikPropertyList, ReadsWhatOtherWritersProduce)
{
    // Line-wrapped base64, comments, hex-free integers with a sign, character references.
    const QByteArray document = header
        + "<!-- written elsewhere -->\n<dict>\n\t<key>d</key>\n\t<data>\n\tQUJD\n\tREVG\n\t</data>\n"
          "\t<key>i</key><integer> +7 </integer>\n\t<key>r</key><real>-infinity</real>\n"
          "\t<key>s</key><string>&#x20AC;&amp;&lt;<![CDATA[<raw>]]></string>\n</dict>\n</plist>\n";
    const QVariantMap map = plist::fromXML(document, 1 << 20).toMap();
    EXPECT_EQ(map.value(QStringLiteral("d")).toByteArray(), QByteArray("ABCDEF"));
    EXPECT_EQ(map.value(QStringLiteral("i")).toLongLong(), 7);
    EXPECT_EQ(map.value(QStringLiteral("r")).toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(map.value(QStringLiteral("s")).toString(), QString::fromUtf8("\xE2\x82\xAC&<<raw>"));
}

TEST(VossikPropertyList, NormalisedDatesKeepWholeSeconds)
{
    const QDateTime precise = QDateTime::fromMSecsSinceEpoch(-1500, QTimeZone::utc());
    const QVariant value = QVariantMap{{QStringLiteral("when"), QVariantList{precise}}};
    const QDateTime cut = plist::normalized(value).toMap().value(QStringLiteral("when")).toList().value(0).toDateTime();
    EXPECT_EQ(cut.toMSecsSinceEpoch(), -2000);
}
