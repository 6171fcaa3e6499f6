#include "Corvane/server/net/SSDPHeaders.h"

namespace corvane {

std::optional<QHash<QString, QString>> ssdpHeaderFields(const QStringList& lines, bool endAtEmptyLine)
{
    QHash<QString, QString> fields;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.isEmpty()) {
            if (endAtEmptyLine)
                break;
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        if (colon < 0)
            return std::nullopt;
        const QString name = line.first(colon).toLower();
        if (fields.contains(name))
            return std::nullopt;
        QStringView value = QStringView(line).sliced(colon + 1);
        while (!value.isEmpty() && (value.front() == u' ' || value.front() == u'\t'))
            value = value.sliced(1);
        while (!value.isEmpty() && (value.back() == u' ' || value.back() == u'\t'))
            value.chop(1);
        fields.insert(name, value.toString());
    }
    return fields;
}

} // namespace corvane
