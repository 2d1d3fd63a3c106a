#include "sim/common/SimWorld.h"

#include <QDir>

namespace kv::sim {

SimWorld::SimWorld(const QString &dataRoot)
    : m_box(QDir(dataRoot).filePath(QStringLiteral("box-storage")))
{
}

bool SimWorld::start()
{
    return m_box.start() && m_cloud.start();
}

void SimWorld::stop()
{
    m_cloud.stop();
    m_box.stop();
}

} // namespace kv::sim
