/*
 * Serves three kinds of request: two go to the open services for addresses, the third asks the
 * device's file data manager for a file's attributes. Each starts on the GUI thread, and its
 * outcome reaches the caller through the completion block. The services are taken once at
 * construction, while the device manager is looked up again for each attribute request.
 */
#include "app/client/KVMediaBoxFileAdapter.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVNormalDataManager.h"

#include <QCoreApplication>
#include <QThread>

namespace {

void onGuiThread(std::function<void()> work)
{
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        work();
    else
        kv::MainQueue::post(std::move(work));
}

} // namespace

KVMediaBoxFileAdapter::KVMediaBoxFileAdapter() : m_services(KVApiTools::defaultOpenServices()) {}

void KVMediaBoxFileAdapter::acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type,
                                                                KVResponseBlock completion)
{
    onGuiThread([services = m_services, paths, type, completion = std::move(completion)]() mutable {
        services->fileHttpPaths(paths, type, std::move(completion));
    });
}

void KVMediaBoxFileAdapter::getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username,
                                                                   qint64 type, bool isSupportEfsPublicConsumption,
                                                                   KVResponseBlock responseBlock)
{
    onGuiThread([services = m_services, paths, username, type, isSupportEfsPublicConsumption,
                 responseBlock = std::move(responseBlock)]() mutable {
        services->encryptSpaceHttpPaths(paths, username, type, isSupportEfsPublicConsumption, std::move(responseBlock));
    });
}

void KVMediaBoxFileAdapter::getFileAttributeWithPath(const QString &path, bool isSecretFile, KVResponseBlock completion)
{
    // Only the arguments are captured, so queued work does not need this adapter to be alive.
    onGuiThread([path, isSecretFile, completion = std::move(completion)]() mutable {
        const KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
        // Either the manager or its data manager may be missing; both cases end as null and share
        // the one failure answer below.
        KVNormalDataManager *files = manager ? manager->normalDataManager() : nullptr;
        if (!files) {
            // No box is connected: an answer all the same, on the main queue, as the kit's own.
            auto response = std::make_shared<KVResponseInfo>();
            response->responseCode = -10001;
            response->responseMessage = KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(-10001);
            // Posted and not called in place, so the block does not run inside the caller's own
            // request when that came from the GUI thread.
            kv::MainQueue::post([completion, response] { completion(response); });
            return;
        }
        // Carries just the path and the secret flag, which is all that identifies the file here.
        auto file = std::make_shared<KVFileInfo>();
        file->path = path;
        file->isDeviceSecretFile = isSecretFile;
        // The plain attributes (flag 0): size and time, none of the picture's own data, by the
        // kit's routing for the box (REST where it has it, else the engine).
        files->getFileAttributeWithPath(file, 0, false, std::move(completion));
    });
}
