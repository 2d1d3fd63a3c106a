#pragma once

#include "app/utilities/KVFunctionTools.h"
#include "sim/common/SimHttpServer.h"

#include <QByteArray>
#include <QString>

namespace kv::test {

// A JSON answer the simulated cloud gives in place of its own, for the next `times` requests.
inline kv::sim::RouteScript scriptedAnswer(const QByteArray &body, int times = 1)
{
    kv::sim::RouteScript script;
    script.response = kv::sim::HttpResponse::json(body);
    script.times = times;
    return script;
}

inline QString localizedText(const char *key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QLatin1String(key));
}

} // namespace kv::test
