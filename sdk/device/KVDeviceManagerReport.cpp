// Head portrait upload and the device log report with their progress handles.

#include "sdk/device/KVDeviceManager.h"

#include "sdk/command/KVConnectCommandSendEngine.h"

#include <limits>

KVRequestInfoPtr KVDeviceManager::setUserHeadPortraitProgressHandle(KVProgressHandler progressHandle)
{
    if (!guardHolds(Guard::ServiceAndDevice)) {
        if (progressHandle)
            progressHandle(2, connectEngine()->unknowErrorWithCommand(849));
        return nullptr;
    }
    KVRequestInfoPtr request = connectEngine()->setUserHeadPortraitProgressHandle(progressHandle);
    if (request && progressHandle)
        setTaskProgressHandler(request->taskFlagString, std::move(progressHandle));
    return request;
}

void KVDeviceManager::sendDeviceLog(const QString &description, const QString &contact, bool deviceIp,
                                    TaskIdBlock taskIdBlock, KVProgressHandler complation)
{
    changeTutkModelWithRequstCommand(
        861, [] {},
        [this, description, contact, deviceIp, taskIdBlock = std::move(taskIdBlock),
         complation = std::move(complation)](bool ready) {
            if (!ready) {
                // Status 0: no task was started, so there is no last call (2) to give; the
                // failure reply says why.
                if (complation)
                    complation(0, connectEngine()->unknowErrorWithCommand(861));
                return;
            }
            const QString address = deviceIp ? getDeviceIp() : QStringLiteral("");
            const KVRequestInfoPtr request = connectEngine()->sendDeviceLog(description, contact, address, complation);
            if (!request)
                return;
            // The flag goes out first, so a caller may cancel from inside the block.
            if (taskIdBlock)
                taskIdBlock(request->taskFlagString);
            if (complation)
                setTaskProgressHandler(request->taskFlagString, complation);
        });
}

void KVDeviceManager::cancelSendDeviceLogWithTaskId(const QString &taskId, KVResponseBlock complation)
{
    // Only a flag the task-id block handed out names a task: anything else would cancel
    // task 0.
    bool isNumber = false;
    const qlonglong flag = taskId.toLongLong(&isNumber, 10);
    if (!isNumber || flag < std::numeric_limits<qint32>::min() || flag > std::numeric_limits<qint32>::max()) {
        failOperation(129384, complation);
        return;
    }
    changeTutkModelWithRequstCommand(129384, [] {}, [this, flag, complation = std::move(complation)](bool ready) {
        if (!ready) {
            failOperation(129384, complation);
            return;
        }
        connectEngine()->cancelSendDeviceLogWithTaskId(qint32(flag), complation);
    });
}
