// The service asks the application for access to every local item it writes, as it does for
// every item it reads: a download goes only into a folder the application grants, so a
// process that reaches the service cannot have it write into the user's other folders.

#include "sim/transfer/SimTransferModule.h"

namespace kv::sim {

qint32 SimTransferModule::askForDownloadFolder(const TaskPtr &task)
{
    const QString localFolder = task->info.value(QStringLiteral("desPath")).toString();
    const LocalStreams streams = localStreams(true);
    if (localFolder.isEmpty() || !streams.openPermission)
        return kRefusedTarget;
    const QByteArray folderBytes = localFolder.toUtf8();
    return streams.openPermission(folderBytes.constData()) ? 0 : kRefusedTarget;
}

qint32 SimTransferModule::serviceDownload(const TaskPtr &task)
{
    if (const qint32 refused = askForDownloadFolder(task); refused != 0)
        return refused;
    return roadDownload(task);
}

} // namespace kv::sim
