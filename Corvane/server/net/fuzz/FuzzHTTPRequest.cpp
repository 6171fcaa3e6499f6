// libFuzzer target: the request-head parser on arbitrary bytes. A head that parses must keep
// the promises the server relies on; the date parser runs over every field value too.
#include "Corvane/common/Error.h"
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/server/net/HTTPFormatting.h"
#include "Corvane/server/net/HTTPRequest.h"
#include "Corvane/server/net/StreamingError.h"

#include <QStringList>

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView head(reinterpret_cast<const char*>(data), qsizetype(size));
    HTTPRequest request;
    try {
        request = HTTPRequest(head);
    } catch (const Failure<StreamingError>& failure) {
        check(failure.code() == StreamingError::invalidRequest);
        return 0;
    }
    check(size <= 32768);
    check(!request.method.isEmpty());
    check(request.target.startsWith(u'/') && request.target.toUtf8().size() <= 8192);
    check(request.path.startsWith(u'/') && !request.path.contains(QChar(0)));
    check(!request.path.split(u'/').contains(QStringLiteral("..")));
    check(request.contentLength >= 0 && request.contentLength <= 262144);
    check(!request.headers.contains(QStringLiteral("transfer-encoding")));
    check(request.body.isEmpty());
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        check(!it.key().isEmpty() && it.key() == it.key().toLower());
        check(!it.value().contains(u'\r') && !it.value().contains(u'\n'));
        if (const std::optional<HTTPFormatting::Time> date = HTTPFormatting::parseDate(it.value()))
            check(HTTPFormatting::parseDate(HTTPFormatting::date(*date)) == date);
    }
    return 0;
}
