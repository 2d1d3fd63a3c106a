#pragma once

// A simulated world with a box holding a few files, the kit pointed at it on the local
// network, a page store open and a signed-in cloud user.

#include "platform/peer/KVPPCEngine.h"
#include "tests/support/BoxWorldFixture.h"
#include "tests/support/Completions.h"

namespace kv::test {

inline const QString kFilesAccessToken = QStringLiteral("tok+files&1");
inline const QString kFilesUser = QStringLiteral("user-1");

class FilesWorld : public BoxWorldFixture
{
protected:
    void SetUp() override
    {
        BoxWorldFixture::SetUp();
        manager()->setCloudAccountUserId(kFilesUser);
        manager()->setPrivateServiceIsStart(true);
        KVPPCEngine::createCacheModuleWithPath(scratchPath() + QStringLiteral("/pages"));

        put(QStringLiteral("/Photos/a.jpg"), QByteArray(3000, 'a'));
        put(QStringLiteral("/Photos/.hidden.jpg"), "h");
        put(QStringLiteral("/notes.txt"), "0123456789");
        put(QStringLiteral("/50% off.jpg"), "fifty");
        put(QStringLiteral("/a b#c.jpg"), "blank and hash");
    }
    void TearDown() override
    {
        waitForCache();
        for (KVDeviceManager *m : {manager()}) {
            m->setIsResetApi(false);
            m->setIsSupportNetworkApi_Three(false);
            m->setIsLocalAreaDevice(false);
            m->setCloudAccountUserId(QString());
            m->setPrivateServiceIsStart(false);
        }
        leaveTunnel();
        KVPPCEngine::destroyCacheModule();
        BoxWorldFixture::TearDown();
    }

    QString accessToken() const override { return kFilesAccessToken; }
    // Every page write asked for so far has happened.
    static void waitForCache() { manager()->safeSaveCacheFileQueue().sync([] {}); }
};

} // namespace kv::test
