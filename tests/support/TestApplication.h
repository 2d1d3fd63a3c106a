#pragma once

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimWeChat.h"

namespace kv::test {

// The application the tests run as. The tests' own settings file (tests/support/kvtest.conf,
// named by KV_CONFIG for every suite) carries the same values; the shipped ones appear
// only in config/. The simulated world is given these, so a client that signs with any
// other key fails.
inline kv::sim::SimCloud::Credentials testApplication()
{
    return {QStringLiteral("kvtest-app-01"),
            QStringLiteral("kvtest-key-6d2f9a41c3e8b7"),
            QStringLiteral("kvtest"),
            {{QStringLiteral("kvtest-share-test"), QStringLiteral("kvtest-share-key-3b81e5f0")},
             {QStringLiteral("kvtest-share-prod"), QStringLiteral("kvtest-share-key-9c47d2a6")}}};
}

// The WeChat applications of the tests' settings file, test servers first.
inline QList<kv::sim::SimWeChat::App> testWechatApps()
{
    return {{QStringLiteral("wxkvtest-app-test"), QStringLiteral("kvtest-wx-secret-test-41d8")},
            {QStringLiteral("wxkvtest-app-prod"), QStringLiteral("kvtest-wx-secret-prod-92c3")}};
}

} // namespace kv::test
