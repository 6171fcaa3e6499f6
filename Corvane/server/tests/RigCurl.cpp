#include "Corvane/server/tests/RigCurl.h"

namespace corvane::test {

using namespace Qt::Literals::StringLiterals;

CurlResult curlFrom(const NetRig& rig, NetHost from, const QStringList& arguments, int maxSeconds)
{
    const ProcessResult run = rig.run(from, u"curl"_s,
                                      QStringList{u"-s"_s, u"-g"_s, u"-i"_s, u"--max-time"_s, QString::number(maxSeconds)}
                                          + arguments,
                                      (maxSeconds + 10) * 1000);
    CurlResult result;
    result.exitCode = run.exitCode;
    const qsizetype end = run.standardOutput.indexOf("\r\n\r\n");
    result.head = QString::fromUtf8(end < 0 ? run.standardOutput : run.standardOutput.first(end + 2));
    result.bytes = end < 0 ? QByteArray() : run.standardOutput.mid(end + 4);
    result.body = QString::fromUtf8(result.bytes);
    result.status = result.head.section(u' ', 1, 1).toInt();
    return result;
}

} // namespace corvane::test
