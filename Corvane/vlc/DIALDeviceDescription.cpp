/*
 * Reads a device description as a stream of XML tokens and decides from three of its fields
 * whether the device is a Fire TV. read() keeps the names of the open elements in m_path, gathers
 * text at depth three in m_value and stores it in m_fields when the element closes; isFireTV()
 * then judges those fields.
 */
#include "Corvane/vlc/DIALDeviceDescription.h"

#include <QXmlStreamReader>

#include <array>

namespace corvane {

using namespace Qt::Literals::StringLiterals;

namespace {

const std::array<QString, 3> wanted = {u"friendlyName"_s, u"modelName"_s, u"manufacturer"_s};

bool isWanted(QStringView name)
{
    for (const QString& each : wanted) {
        if (each == name)
            return true;
    }
    return false;
}

bool namesFireTV(const QString& lowerCased)
{
    // Expects lower-case text, since contains() compares with case here.
    return lowerCased.contains(u"fire tv"_s) || lowerCased.contains(u"firetv"_s);
}

} // namespace

bool DIALDeviceDescription::read(const QByteArray& document)
{
    QXmlStreamReader reader(document);
    // With namespaces processed, name() is the local name, so a prefixed element still matches.
    reader.setNamespaceProcessing(true);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // The raised error makes atEnd() true, which ends the loop and has read() return
            // false; fields stored before it remain.
            if (!startElement(reader.name()))
                reader.raiseError(u"The description nests too deeply."_s);
            break;
        case QXmlStreamReader::EndElement:
            endElement(reader.name());
            break;
        case QXmlStreamReader::Characters:
            if (reader.isCDATA())
                cdata(reader.text().toUtf8());
            else
                characters(reader.text());
            break;
        default:
            break;
        }
    }
    return !reader.hasError();
}

bool DIALDeviceDescription::startElement(QStringView name)
{
    m_path.append(name.toString());
    if (m_path.size() == 3) {
        m_value.clear();
        m_valueLength = 0;
    }
    return m_path.size() <= maximumDepth;
}

void DIALDeviceDescription::characters(QStringView text)
{
    // The count runs on across calls, as one element's text can arrive in several pieces.
    if (m_path.size() != 3 || m_valueLength >= maximumValueLength)
        return;
    // Whole code points only, so a surrogate pair is never cut in half.
    qsizetype end = 0;
    // The limit counts code points: a letter and a surrogate pair take three UTF-16 units but
    // count as two.
    while (end < text.size() && m_valueLength < maximumValueLength) {
        end += (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate()) ? 2 : 1;
        ++m_valueLength;
    }
    m_value += text.first(end);
}

void DIALDeviceDescription::cdata(const QByteArray& block)
{
    characters(QString::fromUtf8(block));
}

void DIALDeviceDescription::endElement(QStringView name)
{
    // Tested before the path shrinks, while the closing element is still its last entry. An
    // embedded device's name sits deeper, at root/device/deviceList/device/friendlyName, and is
    // ignored.
    if (m_path.size() == 3 && m_path[0] == u"root"_s && m_path[1] == u"device"_s && isWanted(name)) {
        const QString value = m_value.simplified();
        if (!value.isEmpty())
            m_fields.insert(name.toString(), value);
    }
    if (!m_path.isEmpty())
        m_path.removeLast();
}

bool DIALDeviceDescription::isFireTV() const
{
    const auto manufacturer = m_fields.constFind(u"manufacturer"_s);
    if (manufacturer != m_fields.cend() && manufacturer->toLower().startsWith(u"amazon"_s))
        return true;
    // One match is enough: a model "AFTX" passes by its prefix, whatever the friendly name says.
    const QString model = field(u"modelName"_s).toLower();
    if (model.startsWith(u"aft"_s) || namesFireTV(model))
        return true;
    return namesFireTV(field(u"friendlyName"_s).toLower());
}

} // namespace corvane
