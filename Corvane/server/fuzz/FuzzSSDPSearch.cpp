// libFuzzer target: the reader of incoming SSDP datagrams, which any device on the network
// can send. A datagram either asks for nothing or for some of our own targets, and only a
// well-formed M-SEARCH asks for anything.
#include "Corvane/common/fuzz/FuzzCheck.h"
#include "Corvane/server/SSDPDiscovery.h"

#include <cstddef>
#include <cstdint>

using namespace corvane;
using fuzzing::check;

namespace {

const QStringList& ourTargets()
{
    static const QStringList targets = [] {
        const SSDPDiscovery discovery(QStringLiteral("2fac1234-31f8-11b4-a222-08002b34c003"), QStringLiteral("Corvane"));
        return discovery.targets();
    }();
    return targets;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QStringList> matched = SSDPDiscovery::searchTargets(datagram, ourTargets());
    if (!matched)
        return 0;
    check(size < std::size_t(SSDPDiscovery::receiveBufferSize));
    check(datagram.startsWith("M-SEARCH * HTTP/1.1\r\n"));
    check(!matched->isEmpty());
    for (const QString& target : *matched)
        check(ourTargets().contains(target));
    check(matched->size() == 1 || *matched == ourTargets());
    return 0;
}
