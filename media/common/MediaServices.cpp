#include "media/common/MediaServices.h"

#include <QMutex>

namespace kv::media {

namespace {

QMutex &servicesMutex()
{
    static QMutex mutex;
    return mutex;
}

MediaServices &servicesSlot()
{
    static MediaServices services;
    return services;
}

} // namespace

void MediaServices::install(MediaServices services)
{
    QMutexLocker locker(&servicesMutex());
    servicesSlot() = std::move(services);
}

MediaServices MediaServices::installed()
{
    QMutexLocker locker(&servicesMutex());
    return servicesSlot();
}

} // namespace kv::media
