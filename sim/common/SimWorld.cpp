#include "sim/common/SimWorld.h"

#include <QDir>

namespace kv::sim {

SimWorld::SimWorld(const QString &dataRoot)
    : m_box(QDir(dataRoot).filePath(QStringLiteral("box-storage")))
{
}

bool SimWorld::start()
{
    if (!m_box.start() || !m_cloud.start())
        return false;
    // The gateway reaches the box by its device id.
    SimCloud::GatewayBox gateway;
    gateway.rest = [this](const QString &operation, const HttpRequest &request) {
        return m_box.handleRest(operation, request);
    };
    gateway.functionList = [this] { return m_box.functionList(); };
    m_cloud.attachBox(m_box.deviceId(), std::move(gateway));
    return true;
}

void SimWorld::stop()
{
    m_cloud.stop();
    m_box.stop();
}

} // namespace kv::sim
