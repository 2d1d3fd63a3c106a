// Device state, disk, firmware and log commands: the box's status, space and storage
// lists (the space list also from the page cache), the disk tasks, firmware version and
// update, and the upload of the box's log.

#include "sdk/command/KVConnectCommandSendEngine.h"

#include "sdk/engine/KVConnectImplementation.h"

namespace {

// Shared by the three disk methods: listening, renaming and starting a task. The number alone does
// not tell them apart; the implementation method handed to runQueued decides which work is done.
constexpr qint64 kDiskTaskCommand = 173;

// Replaces null text with empty text that is not null. It is local to this file, and the account
// commands have their own function of the same name, so a change here does not reach them.
QString orEmpty(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

} // namespace

KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceStatusWithDeviceIp(const QString &deviceIp,
                                                                         KVResponseBlock completion)
{
    // The address must not be null, but an empty one passes and is sent as "". No loopback address
    // is put in its place, as the login does.
    if (!requireArguments(20, {!deviceIp.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(20, {{QStringLiteral("ip"), deviceIp}}), &KVConnectImplementation::getDeviceStatus,
                     std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceSpaceListComplation(KVResponseBlock completion)
{
    if (!requireArguments(100, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(100), &KVConnectImplementation::getDeviceSpaceList, std::move(completion));
}

// Makes the same request as getDeviceSpaceListComplation, with the same number 100, but runs it
// through runOnCacheQueue and a different implementation method. Code that looks at the command
// number sees no difference between the two.
KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceSpaceListFromCacheComplation(KVResponseBlock completion)
{
    if (!requireArguments(100, {bool(completion)}))
        return nullptr;
    return runOnCacheQueue(makeRequest(100), &KVConnectImplementation::getDeviceSpaceListFromCache,
                           std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getDeviceStorageListComplation(KVResponseBlock completion)
{
    if (!requireArguments(286, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(286), &KVConnectImplementation::getDeviceStorageList, std::move(completion));
}

// The status goes into the request unchecked, whatever its value. The address travels under the
// key "ip" here, while the other two disk methods use "deviceIp", so the parameter maps are not
// interchangeable.
KVRequestInfoPtr KVConnectCommandSendEngine::listenAndStartTaskWithDeviceStatus(qint64 deviceStatus,
                                                                                const QString &deviceIp,
                                                                                KVResponseBlock completion)
{
    if (!requireArguments(kDiskTaskCommand, {!deviceIp.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(kDiskTaskCommand,
                                 {{QStringLiteral("ip"), deviceIp}, {QStringLiteral("deviceStatus"), deviceStatus}},
                                 nextTaskFlag()),
                     &KVConnectImplementation::listenAndStartTaskWithDeviceStatus, std::move(completion));
}

// All four texts are required, but only against null: an empty new name is queued as "". The
// argument diskNev is sent under the key "diskDev".
KVRequestInfoPtr KVConnectCommandSendEngine::renameDeviceDiskNickName(const QString &newName, const QString &deviceIp,
                                                                      const QString &diskNev, const QString &diskId,
                                                                      KVResponseBlock completion)
{
    if (!requireArguments(kDiskTaskCommand, {!newName.isNull(), !deviceIp.isNull(), !diskNev.isNull(),
                                             !diskId.isNull(), bool(completion)}))
        return nullptr;
    // The rename takes a fresh task flag like the other disk methods, yet it ends with an ordinary
    // completion and not with a progress handler.
    return runQueued(makeRequest(kDiskTaskCommand,
                                 {{QStringLiteral("newName"), newName},
                                  {QStringLiteral("deviceIp"), deviceIp},
                                  {QStringLiteral("diskDev"), diskNev},
                                  {QStringLiteral("diskId"), diskId}},
                                 nextTaskFlag()),
                     &KVConnectImplementation::renameDeviceDiskNickName, std::move(completion));
}

// Starts a disk task, with the status deciding which arguments are needed. For 3001 and 1000 the
// address and completion are enough; for other values, such as 5, the disk's device and id must
// also be non-null, or the call returns null.
KVRequestInfoPtr KVConnectCommandSendEngine::startDiskTaskWithDeviceStatus(qint64 deviceStatus,
                                                                           const QString &deviceIp,
                                                                           const QString &diskNev,
                                                                           const QString &diskId,
                                                                           KVResponseBlock completion)
{
    // Initialising (3001) and updating (1000) concern the whole box: no disk is named.
    const bool wholeBox = deviceStatus == 3001 || deviceStatus == 1000;
    if (!requireArguments(kDiskTaskCommand, {!deviceIp.isNull(), bool(completion)}))
        return nullptr;
    // A second check, made only for a task on one disk, so that a whole-box task is not refused
    // for lacking a disk. It comes before nextTaskFlag(), so a refused call takes no flag.
    if (!wholeBox && !requireArguments(kDiskTaskCommand, {!diskNev.isNull(), !diskId.isNull()}))
        return nullptr;
    // Separate from wholeBox because the two statuses treat a given disk differently. With 3001
    // the disk fields are sent as "" even if the caller filled them. With 1000 a given device or
    // id is passed on and only a null one becomes "". For other statuses the check above has
    // already ruled out null.
    const bool initialising = deviceStatus == 3001;
    return runQueued(makeRequest(kDiskTaskCommand,
                                 {{QStringLiteral("deviceIp"), deviceIp},
                                  {QStringLiteral("diskDev"), initialising ? QStringLiteral("") : orEmpty(diskNev)},
                                  {QStringLiteral("diskId"), initialising ? QStringLiteral("") : orEmpty(diskId)},
                                  {QStringLiteral("deviceStatus"), deviceStatus}},
                                 nextTaskFlag()),
                     &KVConnectImplementation::startDiskTaskWithDeviceStatus, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::getFwVersionComplation(KVResponseBlock completion)
{
    if (!requireArguments(18, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(18), &KVConnectImplementation::getFwVersion, std::move(completion));
}

// Needs both an address and a language. Unlike getFwVersionComplation, which sends no parameters,
// this request names the box it asks about.
KVRequestInfoPtr KVConnectCommandSendEngine::getLastDeviceFW_versionWithIp(const QString &deviceIp,
                                                                           const QString &language,
                                                                           KVResponseBlock completion)
{
    if (!requireArguments(153, {!deviceIp.isNull(), !language.isNull(), bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(153, {{QStringLiteral("ip"), deviceIp}, {QStringLiteral("language"), language}}),
                     &KVConnectImplementation::getDeviceLastFWVersion, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::updateDeviceFWWithIp(const QString &deviceIp, KVResponseBlock completion)
{
    if (!requireArguments(154, {!deviceIp.isNull(), bool(completion)}))
        return nullptr;
    // The update gets its own task flag, but its result comes through a single completion, so no
    // progress handler is involved.
    return runQueued(makeRequest(154, {{QStringLiteral("ip"), deviceIp}}, nextTaskFlag()),
                     &KVConnectImplementation::updateDeviceFW, std::move(completion));
}

KVRequestInfoPtr KVConnectCommandSendEngine::sendDeviceLog(const QString &descri, const QString &contact,
                                                           const QString &deviceIp, KVProgressHandler complation)
{
    // The address and the handler are not required: a report runs without a handler, and
    // a missing address is sent as the empty text.
    if (!requireArguments(861, {!descri.isNull(), !contact.isNull()}))
        return nullptr;
    // The handler may be empty at this point and is passed on as it is. Whoever calls it must test
    // it first.
    return runQueuedWithProgressEnd(makeRequest(861,
                                                {{QStringLiteral("descri"), descri},
                                                 {QStringLiteral("contact"), contact},
                                                 {QStringLiteral("deviceIp"), orEmpty(deviceIp)}},
                                                nextTaskFlag()),
                                    &KVConnectImplementation::sendDeviceLog, std::move(complation));
}

// The argument taskId is sent under the key "taskFlag". It should be the flag of the log upload to
// stop; the value is not checked here, so 0 is queued too.
KVRequestInfoPtr KVConnectCommandSendEngine::cancelSendDeviceLogWithTaskId(qint32 taskId, KVResponseBlock completion)
{
    if (!requireArguments(129384, {bool(completion)}))
        return nullptr;
    return runQueued(makeRequest(129384, {{QStringLiteral("taskFlag"), taskId}}),
                     &KVConnectImplementation::cancelSendDeviceLogTask, std::move(completion));
}
