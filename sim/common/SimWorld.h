#pragma once

#include "sim/box/SimBox.h"
#include "sim/cloud/SimCloud.h"

#include <QString>

namespace kv::sim {

// The whole simulated world in one object: one box and the cloud, each on a free port of
// 127.0.0.1, the box's storage in a folder of its own.
class SimWorld
{
public:
    explicit SimWorld(const QString &dataRoot);

    bool start();
    void stop();

    SimBox &box() { return m_box; }
    // The box's state, for a simulated peer engine that answers for the same box.
    const std::shared_ptr<SimBoxState> &boxState() const { return m_box.state(); }
    SimCloud &cloud() { return m_cloud; }

private:
    SimBox m_box;
    SimCloud m_cloud;
};

} // namespace kv::sim
