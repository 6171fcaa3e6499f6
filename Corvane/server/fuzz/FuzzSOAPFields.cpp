// libFuzzer target: the reader of incoming SOAP bodies, which any device on the network can
// send. A body is either refused with invalidRequest or gives only collected names, each
// value trimmed and within the text limit.
#include "Corvane/common/Error.h"
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/server/SOAPFields.h"
#include "Corvane/server/net/StreamingError.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView body(reinterpret_cast<const char*>(data), qsizetype(size));
    SOAPFields::Values values;
    try {
        values = SOAPFields::parse(body);
    } catch (const Failure<StreamingError>& failure) {
        check(failure.code() == StreamingError::invalidRequest);
        return 0;
    }
    check(size <= std::size_t(SOAPFields::maximumBodyBytes));
    check(QString::fromUtf8(body).toUtf8() == body); // only UTF-8 is read
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        check(SOAPFields::collectedNames().contains(it.key()));
        check(it.value() == it.value().trimmed());
        check(it.value().toUtf8().size() <= SOAPFields::maximumTextBytes);
    }
    return 0;
}
