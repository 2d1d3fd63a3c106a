/*
 * Forwards address requests, for plain paths and for paths in the encrypted space, to the open
 * services, starting each call on the GUI thread whichever thread asks.
 */
#include "app/client/KVMediaAddressAdapter.h"

#include "platform/core/MainQueue.h"

#include <QCoreApplication>
#include <QThread>

namespace {

void onGuiThread(std::function<void()> work)
{
    // On the application's own thread the work runs at once, before the caller goes on. From
    // another thread, or before the application object exists, it is queued.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        work();
    else
        kv::MainQueue::post(std::move(work));
}

} // namespace

KVMediaAddressAdapter::KVMediaAddressAdapter() : m_services(KVApiTools::defaultOpenServices()) {}

void KVMediaAddressAdapter::acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type,
                                                                KVResponseBlock completion)
{
    // Holds copies and not `this`, since it may run after the caller has returned or the adapter
    // is gone.
    onGuiThread([services = m_services, paths, type, completion = std::move(completion)]() mutable {
        services->fileHttpPaths(paths, type, std::move(completion));
    });
}

void KVMediaAddressAdapter::getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username,
                                                                   qint64 type, bool isSupportEfsPublicConsumption,
                                                                   KVResponseBlock responseBlock)
{
    onGuiThread([services = m_services, paths, username, type, isSupportEfsPublicConsumption,
                 responseBlock = std::move(responseBlock)]() mutable {
        services->encryptSpaceHttpPaths(paths, username, type, isSupportEfsPublicConsumption, std::move(responseBlock));
    });
}
