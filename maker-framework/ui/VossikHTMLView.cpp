/*
 * Renders an HTML fragment in a text browser that fetches nothing from disk or network. The
 * constructor wraps the fragment in a fixed page and hands it to the document, whose resource
 * requests come back through loadResource, where inline data images alone are decoded. Clicks
 * arrive as anchorClicked and pass a URL check before the system browser is asked to open them.
 */
#include "maker-framework/ui/VossikHTMLView.h"

#include "maker-framework/ui/VossikForm.h"

#include <QImage>
#include <QTextDocument>

namespace vossik {
namespace {

// The image of a data URL ("data:[<type>][;base64],<payload>"); none when it is not one or
// does not decode.
QImage dataImage(const QUrl& url)
{
    if (url.scheme().compare(QLatin1String("data"), Qt::CaseInsensitive) != 0)
        return {};
    // The URL stays percent-encoded until it is split, so an encoded comma in the header cannot be
    // taken for the separator, and a payload containing '?' or '#' is kept whole.
    const QByteArray encoded = url.toEncoded(QUrl::RemoveScheme);
    const qsizetype comma = encoded.indexOf(',');
    if (comma < 0)
        return {};
    const QByteArray header = QByteArray::fromPercentEncoding(encoded.left(comma)).trimmed().toLower();
    const QByteArray payload = QByteArray::fromPercentEncoding(encoded.mid(comma + 1));
    QByteArray bytes = payload;
    // The header was lowercased, so ";BASE64" matches as well. The payload "aGk%3D" was first
    // unescaped to "aGk=" and decodes to "hi"; a stray character yields no image instead of a
    // partial one.
    if (header.endsWith(";base64")) {
        const auto decoded = QByteArray::fromBase64Encoding(payload.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded)
            return {};
        bytes = *decoded;
    }
    // The declared type is not consulted: the format is detected from the bytes, and undecodable
    // data leaves the image null.
    QImage image;
    image.loadFromData(bytes);
    return image;
}

} // namespace

const QString VossikHTMLView::pageHead = QStringLiteral(
    "<html><head><meta charset=\"utf-8\">\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
    "form-action 'none'; base-uri 'none'\">\n"
    "<style>:root{color-scheme:light dark}body{font:13px -apple-system;padding:12px;overflow-wrap:anywhere}"
    "img{max-width:100%}</style>\n"
    "</head><body>");

VossikHTMLView::VossikHTMLView(const QString& html, QWidget* parent) : QTextBrowser(parent)
{
    // Links are judged here, never followed by the browser itself.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setFrameShape(QFrame::NoFrame);
    document()->setDefaultFont(vossikFont(13));
    document()->setDocumentMargin(12);
    connect(this, &QTextBrowser::anchorClicked, this, &VossikHTMLView::linkActivated);
    // Comes after font and margin are set. Requests made during parsing already reach this class's
    // loadResource, because its own constructor body is running.
    setHtml(page(html));
}

QString VossikHTMLView::page(const QString& fragment)
{
    return pageHead + fragment + QStringLiteral("</body></html>");
}

bool VossikHTMLView::opensInBrowser(const QUrl& url)
{
    // A user name in front of the host can make a link read as if it led elsewhere, hence the
    // check on both credentials.
    return url.isValid() && url.scheme().toLower() == QLatin1String("https") && !url.host().isEmpty()
        && url.userName().isEmpty() && url.password().isEmpty();
}

QVariant VossikHTMLView::loadResource(int type, const QUrl& name)
{
    // Every answer is a value, never an empty QVariant: for an empty one the document would
    // read a local file of that name itself.
    if (type == QTextDocument::ImageResource) {
        // A file or network address is no data URL, so it comes back null and one transparent
        // pixel stands in.
        QImage image = dataImage(name);
        if (image.isNull()) {
            image = QImage(1, 1, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
        }
        return image;
    }
    if (type == QTextDocument::StyleSheetResource)
        return QString();
    return QByteArray();
}

void VossikHTMLView::linkActivated(const QUrl& url)
{
    if (!opensInBrowser(url))
        return;
    // False means that nothing could start; a browser failure after that is reported by
    // vossikOpenURL itself.
    if (!vossikOpenURL(url))
        vossikAlert(window(), QStringLiteral("Link Could Not Be Opened"), QStringLiteral("Check that a web browser is available."));
}

} // namespace vossik
