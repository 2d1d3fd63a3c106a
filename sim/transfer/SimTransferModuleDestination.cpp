// The service asks the application for access to every local item it writes, as it does for
// every item it reads: a download goes only into a folder the application grants, so a
// process that reaches the service cannot have it write into the user's other folders. The
// folder is given back as a source is: paused while the task may still write into it again,
// closed once it has finished or is deleted.

#include "sim/transfer/SimTransferModule.h"

namespace kv::sim {

qint32 SimTransferModule::serviceDownload(const TaskPtr &task)
{
    const QString localFolder = task->info.value(QStringLiteral("desPath")).toString();
    const LocalStreams streams = localStreams(true);
    if (localFolder.isEmpty() || !streams.openPermission)
        return kRefusedTarget;
    const QByteArray folderBytes = localFolder.toUtf8();
    if (!m_localSources.openItem(*task, streams, folderBytes))
        return kRefusedTarget;
    const qint32 code = m_downloadRoad.roadDownload(task);
    m_localSources.releaseItem(*task, streams, folderBytes, code == 0);
    return code;
}

} // namespace kv::sim
