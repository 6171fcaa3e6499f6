#include "Corvane/common/LocalFileURL.h"

namespace corvane {

std::optional<QUrl> localFileURL(const QUrl& url)
{
    if (!url.isValid() || url.scheme() != u"file")
        return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host.compare(u"localhost", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    QUrl local = url;
    local.setHost(QString());
    if (!local.toLocalFile().startsWith(u'/'))
        return std::nullopt;
    return local;
}

std::optional<QString> localFilePath(const QUrl& url)
{
    const std::optional<QUrl> local = localFileURL(url);
    return local ? std::optional(local->toLocalFile()) : std::nullopt;
}

} // namespace corvane
