#include "media/common/MediaWindowFactory.h"

#include <QMutex>

namespace kv::media {

namespace {

QMutex &factoryMutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<MediaWindowFactory> &factorySlot()
{
    static std::shared_ptr<MediaWindowFactory> factory;
    return factory;
}

} // namespace

void MediaWindowFactory::install(std::shared_ptr<MediaWindowFactory> factory)
{
    QMutexLocker locker(&factoryMutex());
    factorySlot() = std::move(factory);
}

std::shared_ptr<MediaWindowFactory> MediaWindowFactory::installed()
{
    QMutexLocker locker(&factoryMutex());
    return factorySlot();
}

} // namespace kv::media
