#pragma once

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/sdk/core/HttpTestState.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/BoxRoadsFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv::test {

// The world's box as the current box on one road. The box's transfer calls take the gateway
// only with the box's third REST level, so the gateway road sets that level too.
class TransmitWorldFixture : public BoxRoadsFixture
{
protected:
    void TearDown() override
    {
        manager()->setIsSupportNetworkApi_Three(false);
        manager()->setUpdatingFW(false);
        BoxRoadsFixture::TearDown();
    }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }

    void enter(Road road)
    {
        BoxRoadsFixture::enter(road);
        manager()->setIsSupportNetworkApi_Three(road == Road::Gateway);
    }
    void leave()
    {
        BoxRoadsFixture::leave();
        manager()->setIsSupportNetworkApi_Three(false);
    }

    // Every request to the box or the cloud whose address holds the marker, in order.
    QList<kv::sim::HttpRequest> requestsTo(const QString &marker)
    {
        QList<kv::sim::HttpRequest> found;
        for (const auto &request : world().box().http().requests() + world().cloud().http().requests()) {
            if (request.target.contains(marker))
                found.append(request);
        }
        return found;
    }
    static QVariantMap bodyOf(const kv::sim::HttpRequest &request)
    {
        return QJsonDocument::fromJson(request.body).object().toVariantMap();
    }
    void put(const QString &boxPath, const QByteArray &bytes)
    {
        const QString local = world().box().storageRoot() + boxPath;
        QDir().mkpath(QFileInfo(local).path());
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
};

} // namespace kv::test
