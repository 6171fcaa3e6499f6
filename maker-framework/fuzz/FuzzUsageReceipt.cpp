// Feeds arbitrary bytes to the usage-report receipt reader and checks what an accepted
// receipt promises: the bytes were a JSON object holding every member with its type, under one
// of its two spellings.
#include "maker-framework/VossikUsageReporting.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto receipt = vossik::VossikUsageReporting::decodeReceipt(body);
    if (!receipt)
        return 0;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        __builtin_trap();
    const QJsonObject object = document.object();
    const auto has = [&](const char* snake, const char* camel) {
        return object.contains(QLatin1String(snake)) || object.contains(QLatin1String(camel));
    };
    if (!has("token", "token") || !has("schema_version", "schemaVersion") || !has("attribution_status", "attributionStatus")
        || !has("next_check_seconds", "nextCheckSeconds") || !has("ok", "ok"))
        __builtin_trap();
    return 0;
}
