#pragma once

// A transport that answers every request at once with the same reply, for tests that need a
// service to hold an announcement without a network round trip.

#include "maker-framework/VossikHTTPClient.h"

namespace vossik::test {

class FixedTransport : public VossikHTTPTransport {
public:
    VossikHTTPResponse reply{200, {}};

    QCoro::Task<VossikHTTPResponse> request(QUrl, QString, std::optional<VossikForm>, qint64, std::stop_token) override
    {
        // A copy: QCoro's return_value moves from what it is given, and this reply is reused.
        VossikHTTPResponse copy = reply;
        co_return copy;
    }
};

// A feed with one notice.
inline QByteArray announcementFeed(qint64 id, const QByteArray& message = "News")
{
    return "<notices><latestnotice><UUID>" + QByteArray::number(id) + "</UUID><message>" + message
        + "</message></latestnotice></notices>";
}

} // namespace vossik::test
