#pragma once

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/Completions.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kv::test {

using LoginOutcome = Outcome;

// A request's JSON body, as an object (empty when it is none).
inline QJsonObject jsonOf(const kv::sim::HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

inline QVariantMap bodyOf(const kv::sim::HttpRequest &request)
{
    return jsonOf(request).toVariantMap();
}

// Starts one call, waits for its completion and checks that it ran once, on the main thread.
inline LoginOutcome runLogin(const std::function<void(KVResponseBlock)> &start, int timeoutMs = 15000)
{
    return runOnce(start, timeoutMs);
}

// The login handle pointed at a simulated cloud, with the simulated peer engine signing and
// the picture codec installed; everything is put back at the end.
class LoginFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KVSDKTools::setSdkVersion(0);
        KVSDKTools::setEnvironment(0);
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
        KVPPCEngine::install(std::make_shared<kv::sim::SimPeerEngine>());
        kv::PictureCodec::install(codec);
        cloud.setCredentials(testApplication()); // the tests' own application, as the client's settings
        ASSERT_TRUE(cloud.start());
        KVConfig::instance().setValue(QStringLiteral("servers/operator.stream.test"), cloud.http().baseUrl());
        manager()->setNetworkStatus(3);
        resetHandle();
    }

    void TearDown() override
    {
        cloud.stop();
        resetHandle();
        manager()->setNetworkStatus(0);
        kv::PictureCodec::install(nullptr);
        KVPPCEngine::install(nullptr);
        KVSDKTools::setFreeDiskSpaceProvider({});
        KVConfig::instance().reset();
    }

    static void resetHandle()
    {
        KVLoginHandle *handle = KVLoginHandle::loginHandle();
        handle->setAccessToken({});
        handle->setRefreshToken({});
        handle->setCookie({});
    }

    // The last request the cloud got on a path; an empty one when none came.
    kv::sim::HttpRequest lastRequest(const QString &path)
    {
        const auto requests = cloud.http().requests(path);
        return requests.isEmpty() ? kv::sim::HttpRequest() : requests.constLast();
    }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }
    static KVLoginHandle *handle() { return KVLoginHandle::loginHandle(); }
    kv::sim::SimCloudAccount &account() { return cloud.account(); }

    // Signs in as the simulated account: a known service token exchanged for tokens that
    // the handle then holds.
    void signIn()
    {
        account().addServiceToken(QStringLiteral("service-1"));
        const auto outcome = runLogin([](KVResponseBlock done) {
            handle()->exchangeTokenByTARNToken(QStringLiteral("service-1"), std::move(done));
        });
        ASSERT_EQ(outcome.response->responseCode, 0);
        const QVariantMap data = outcome.response->responseData.toMap();
        handle()->setAccessToken(data.value(QStringLiteral("token")).toString());
        handle()->setRefreshToken(data.value(QStringLiteral("refreshToken")).toString());
    }

    std::shared_ptr<kv::QImagePictureCodec> codec = std::make_shared<kv::QImagePictureCodec>();
    kv::sim::SimCloud cloud;
};

} // namespace kv::test
