#pragma once

#include "sim/box/SimBoxState.h"
#include "sim/cloud/SimCloud.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

namespace kv::sim {

// The cloud's services for one box: online state and status, the disk tasks and the
// firmware update run through the cloud, the automatic update setting, remote assistance
// and the problem report. The box's state and source token are the world's box's.
class SimCloudDevice
{
public:
    SimCloudDevice(SimCloud &cloud, std::shared_ptr<SimBoxState> box, std::function<QString()> sourceToken);

    struct Record
    {
        bool online = true;
        bool autoUpdate = false;
        bool assistOpen = false;
        QStringList diskTasks; // "repair:dev", "eject:dev", "format"
        int firmwareUpdates = 0;
    };
    Record record() const;
    void setOnline(bool online);

    // Answer codes ("code").
    static constexpr int kErrorSourceToken = 28030; // a box task without the box's source token
    static constexpr int kErrorNoTask = 28031;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
