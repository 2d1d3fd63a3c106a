// The simulated engine's device, disk, firmware and log operations.

#include "sim/peer/SimPeerEngine.h"

#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

namespace {

// Answers the simulated engine's device calls: identity, disks and spaces, firmware, and log
// reports. Queries copy state out of the box behind m_box and turn it into QVariant maps whose key
// spellings are what callers look up, so they must stay as written. Longer tasks first remember
// the caller's event block, then hand plan a prepared list of progress events, mostly with a
// closure that makes the change, and return before relying on its effect. A task flag ties those
// events to the call, and cancelling a log report uses it to find what is still pending.
QVariantMap spaceDictionary(const SimBoxState::Space &space)
{
    return {
        {QStringLiteral("path"), space.path},
        {QStringLiteral("name"), space.name},
        {QStringLiteral("size"), space.size},
        {QStringLiteral("availableSize"), space.availableSize},
        {QStringLiteral("isDir"), space.isDir},
        {QStringLiteral("buckedId"), space.bucketId},
        {QStringLiteral("total_size"), space.totalSize},
        {QStringLiteral("free_size"), space.freeSize},
        {QStringLiteral("rw"), space.rw},
        {QStringLiteral("diskType"), space.diskType},
        {QStringLiteral("isExtDisk"), space.isExtDisk},
        {QStringLiteral("isSysDisk"), space.isSysDisk},
        {QStringLiteral("auth"), space.auth},
        {QStringLiteral("disk_name"), space.diskName},
        {QStringLiteral("disk_path"), space.diskPath},
        {QStringLiteral("fsType"), space.fsType},
        {QStringLiteral("dev"), space.dev},
        {QStringLiteral("nickname"), space.nickname},
        {QStringLiteral("diskId"), space.diskId},
    };
}

// Shares many keys with the space rows but adds is_format and is_mounted, and has no path or
// bucket id. A key that both kinds carry has to be changed in both functions.
QVariantMap diskDictionary(const SimBoxState::Disk &disk)
{
    return {
        {QStringLiteral("total_size"), disk.totalSize},
        {QStringLiteral("free_size"), disk.freeSize},
        {QStringLiteral("rw"), disk.rw},
        {QStringLiteral("diskType"), disk.diskType},
        {QStringLiteral("isExtDisk"), disk.isExtDisk},
        {QStringLiteral("isSysDisk"), disk.isSysDisk},
        {QStringLiteral("is_format"), disk.isFormat},
        {QStringLiteral("is_mounted"), disk.isMounted},
        {QStringLiteral("auth"), disk.auth},
        {QStringLiteral("disk_name"), disk.diskName},
        {QStringLiteral("disk_path"), disk.diskPath},
        {QStringLiteral("fsType"), disk.fsType},
        {QStringLiteral("dev"), disk.dev},
        {QStringLiteral("nickname"), disk.nickname},
        {QStringLiteral("diskId"), disk.diskId},
    };
}

// Reports faulty disks by their place in the list, not by diskId, so the numbers depend on the
// order of the list passed in. With four disks of which the second and fourth are faulty, diskNum
// is 4, illCout is 2 and errorDiskNumbers holds 2 and 4. An empty list gives two zeros and an
// empty list.
QVariantMap diskErrorSummary(const QList<SimBoxState::Disk> &disks)
{
    QVariantList faulty;
    for (qsizetype i = 0; i < disks.size(); ++i) {
        // The loop counts from 0 while the reported disk numbers start at 1.
        if (disks[i].faulty)
            faulty.append(static_cast<qint32>(i + 1));
    }
    return {
        {QStringLiteral("diskNum"), static_cast<qint32>(disks.size())},
        {QStringLiteral("illCout"), static_cast<qint32>(faulty.size())},
        {QStringLiteral("errorDiskNumbers"), faulty},
    };
}


} // namespace

// ---------------------------------------------------------------- device, disks, firmware, logs

KVPPCResult SimPeerEngine::ppcAcquireCurrentConnectDeviceInfo()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        const SimBoxState::Identity identity = m_box->identity();
        // Capacity is the sum over the box's disks, so two disks of 4000 and 2000 with 1000 and
        // 500 free give 6000 and 1500. Without disks both stay 0. The sums are signed 64-bit,
        // matching the casts in the loop.
        qint64 total = 0;
        qint64 available = 0;
        for (const SimBoxState::Disk &disk : m_box->disks()) {
            total += static_cast<qint64>(disk.totalSize);
            available += static_cast<qint64>(disk.freeSize);
        }
        // The firmware version comes from the firmware state and not from the identity. The keys
        // dms1 and dms2 carry the identity's dns1 and dns2.
        return KVPPCResult{0, QVariantMap{
                                  {QStringLiteral("deviceName"), identity.deviceName},
                                  {QStringLiteral("modelName"), identity.modelName},
                                  {QStringLiteral("deviceModel"), identity.deviceModel},
                                  {QStringLiteral("deviceId"), identity.deviceId},
                                  {QStringLiteral("customCode"), identity.customCode},
                                  {QStringLiteral("versionCode"), identity.versionCode},
                                  {QStringLiteral("mac"), identity.mac},
                                  {QStringLiteral("wanWiredIp"), identity.wanWiredIp},
                                  {QStringLiteral("wanWiredMask"), identity.wanWiredMask},
                                  {QStringLiteral("versionFlag"), identity.versionFlag},
                                  {QStringLiteral("stmVer"), identity.stmVer},
                                  {QStringLiteral("fwVersion"), m_box->firmware().version},
                                  {QStringLiteral("dms1"), identity.dns1},
                                  {QStringLiteral("dms2"), identity.dns2},
                                  {QStringLiteral("gateway"), identity.gateway},
                                  {QStringLiteral("totalCapacity"), total},
                                  {QStringLiteral("availableCapacity"), available},
                                  {QStringLiteral("deviceNickname"), identity.nickname},
                              }};
    });
}

qint32 SimPeerEngine::ppcModifyDeviceNickname(const QString &nickname)
{
    return answer<qint32>(op(__func__), {nickname}, [&] {
        // The emptiness test comes first so that an empty name skips the keepsChanges question and
        // is reported as kBadArgument below, not as kErrorNotKept.
        if (QString why; !nickname.isEmpty() && !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        // The rename happens inside this condition: setNickname runs only for a name that is not
        // empty, and its own refusal gives the same code as an empty one.
        if (nickname.isEmpty() || !m_box->setNickname(nickname))
            return kBadArgument;
        return 0;
    });
}

// Only reports success. The lambda captures nothing, so the box, the session and planned events
// stay as they are.
qint32 SimPeerEngine::ppcRestartDevice()
{
    return answer<qint32>(op(__func__), {}, [] { return 0; });
}

// Succeeds without any change of state, just as the restart does.
qint32 SimPeerEngine::ppcShutdownDevice()
{
    return answer<qint32>(op(__func__), {}, [] { return 0; });
}

// Gives the installed version as a bare string. The version on offer comes from
// ppcAcquireLastFwVersion.
KVPPCResult SimPeerEngine::ppcAcquireFwVersion()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->firmware().version}; });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceNickname()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] { return KVPPCResult{0, m_box->identity().nickname}; });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceStatusWithDeviceIp(const QString &deviceIp)
{
    // The return type is spelled out because a lambda cannot deduce one from the braced lists it
    // returns.
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&]() -> KVPPCResult {
        // An empty address is the only one refused. Any other gets the state of this engine's one
        // box, since the address selects nothing.
        if (deviceIp.isEmpty())
            return {kBadArgument, {}};
        // One copy serves the three firmware fields below, so they describe the same release. Its
        // version key holds the latest version, not the installed one.
        const SimBoxState::Firmware firmware = m_box->firmware();
        return {0, QVariantMap{
                       {QStringLiteral("status"), m_box->status()},
                       {QStringLiteral("diskMode"), m_box->diskMode()},
                       {QStringLiteral("version"), firmware.latestVersion},
                       {QStringLiteral("fileSize"), firmware.latestSize},
                       {QStringLiteral("otaDescription"), firmware.description},
                   }};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLastFwVersion(const QString &language, const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {language, deviceIp}, [&] {
        const SimBoxState::Firmware firmware = m_box->firmware();
        // A new version means a different one, not a higher one: with 1.2.0 installed and 1.1.0 as
        // the latest, isHaveNewVersion is true. The language does not influence the description.
        return KVPPCResult{0, QVariantMap{
                                  {QStringLiteral("isHaveNewVersion"), firmware.latestVersion != firmware.version},
                                  {QStringLiteral("isNeedForceUpdate"), firmware.forceUpdate},
                                  {QStringLiteral("product"), firmware.product},
                                  {QStringLiteral("otaDescription"), firmware.description},
                                  {QStringLiteral("version"), firmware.latestVersion},
                                  {QStringLiteral("fileSize"), firmware.latestSize},
                              }};
    });
}

KVPPCResult SimPeerEngine::ppcUpdateDeviceFWWithDeviceIp(const QString &deviceIp, qint32 taskFlag,
                                                         KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(op(__func__), {deviceIp, taskFlag, bool(eventBlock)}, [&]() -> KVPPCResult {
        const SimBoxState::Firmware firmware = m_box->firmware();
        // With nothing newer to install the call fails before any event is planned, so the
        // caller's block gets no progress from it.
        if (firmware.latestVersion == firmware.version)
            return {kBadArgument, {}};
        QList<QVariantMap> events;
        // Yields three events: 0 and 50 with taskStatus 1, then 100 with taskStatus 2, which marks
        // the end.
        for (int done : {0, 50, 100}) {
            events.append({{QStringLiteral("alreadNumber"), done},
                           {QStringLiteral("totalNumber"), 100},
                           {QStringLiteral("taskStatus"), done == 100 ? 2 : 1}});
        }
        // The installed version changes only when this closure runs. The reply below names the
        // target version, so until then ppcAcquireFwVersion may still give the old one.
        plan(eventBlock, taskFlag, events, [box = m_box] { box->installLatestFirmware(); });
        return {0, QVariantMap{{QStringLiteral("version"), firmware.latestVersion}}};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceSpaceList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        // Rows keep the order in which the box lists its spaces, and a box without spaces gives an
        // empty list with code 0.
        for (const SimBoxState::Space &space : m_box->spaces())
            list.append(spaceDictionary(space));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceStorageList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        // The order matters to callers, because the disk numbers in the fault summary are places
        // in the box's disk list.
        for (const SimBoxState::Disk &disk : m_box->disks())
            list.append(diskDictionary(disk));
        return KVPPCResult{0, list};
    });
}

KVPPCResult SimPeerEngine::ppcListenAndStartDeviceTaskWithDeviceStatus(qint32 deviceStatus, const QString &deviceIp,
                                                                       const QString &diskDev, const QString &diskId,
                                                                       qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(
        op(__func__), {deviceStatus, deviceIp, diskDev, diskId, taskFlag, bool(eventBlock)}, [&] {
            // The events echo the status the caller passed in. The closure resets the box only if
            // that status was 3001 and the box is still at 3001 when it runs, so a status that has
            // changed meanwhile is not overwritten. It captures deviceStatus by value because the
            // parameter is gone once this method returns.
            plan(eventBlock, taskFlag,
                 {{{QStringLiteral("taskStatus"), 1}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 50}},
                  {{QStringLiteral("taskStatus"), 2}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 100}}},
                 [box = m_box, deviceStatus] {
                     // A finished initialisation leaves the box in its normal state.
                     if (deviceStatus == 3001 && box->status() == 3001)
                         box->setStatus(0);
                 });
            // Describes the disks as they are during the call, not as the planned task may leave
            // them. The disk arguments are not checked against the list.
            return KVPPCResult{0, diskErrorSummary(m_box->disks())};
        });
}

KVPPCResult SimPeerEngine::ppcRenameDeviceDiskNicknameWithDeviceIp(const QString &deviceIp, qint32 deviceStatus,
                                                                   const QString &diskDev, const QString &diskId,
                                                                   const QString &diskNewName, qint32 taskFlag,
                                                                   KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<KVPPCResult>(
        op(__func__), {deviceIp, deviceStatus, diskDev, diskId, diskNewName, taskFlag, bool(eventBlock)},
        [&]() -> KVPPCResult {
            // The same copy serves the lookup here and the summary in the reply.
            const QList<SimBoxState::Disk> disks = m_box->disks();
            // A disk is recognised by diskId alone; diskDev takes no part in the match.
            const bool known = std::any_of(disks.cbegin(), disks.cend(),
                                           [&](const SimBoxState::Disk &disk) { return disk.diskId == diskId; });
            // A name of exactly kMostNameChars still passes. QString counts UTF-16 units, so a
            // character outside the basic plane, such as an emoji, uses up two.
            if (!known || diskNewName.isEmpty() || diskNewName.size() > SimBoxState::kMostNameChars)
                return {kBadArgument, {}};
            // Checked before planning, because the rename runs later in a closure whose result no
            // longer reaches the caller through the return value.
            if (QString why; !m_box->keepsChanges(&why))
                return {SimBoxState::kErrorNotKept, {}};
            // A rename has a single event that already reports the end, taskStatus 2 at 100. The
            // id and name are copied into the closure, as the references may not outlive the call.
            plan(eventBlock, taskFlag,
                 {{{QStringLiteral("taskStatus"), 2}, {QStringLiteral("deviceStatus"), deviceStatus},
                   {QStringLiteral("progress"), 100}}},
                 [box = m_box, diskId, diskNewName] { box->renameDisk(diskId, diskNewName); });
            // The summary holds only counts and places, so it makes no difference that the new
            // name is not in this copy yet.
            return {0, diskErrorSummary(disks)};
        });
}

qint32 SimPeerEngine::ppcSendDeviceLogWithDescri(const QString &descri, const QString &contact,
                                                 const QString &deviceIp, qint32 taskFlag,
                                                 KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {descri, contact, deviceIp, taskFlag, bool(eventBlock)}, [&] {
        // The report is assembled now from copies of the three texts but is added to the box only
        // by the closure. The return value 0 therefore means the sending is planned, not that a
        // report is stored.
        plan(eventBlock, taskFlag,
             {{{QStringLiteral("taskStatus"), 1}, {QStringLiteral("reportStatus"), 1},
               {QStringLiteral("progress"), 50}},
              {{QStringLiteral("taskStatus"), 2}, {QStringLiteral("reportStatus"), 2},
               {QStringLiteral("progress"), 100}}},
             [box = m_box, report = SimBoxState::LogReport{descri, contact, deviceIp}] { box->addLogReport(report); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcCancelSendDeviceLogWithTaskFlag(qint32 taskFlag)
{
    return answer<qint32>(op(__func__), {taskFlag}, [&] {
        // Only a report whose events have not all gone out yet can still be cancelled.
        const KVPPCEventBlock block = dropPlannedEvents(taskFlag);
        // An empty block means nothing was left to cancel under this flag, and then no cancel
        // event is planned either.
        if (!block)
            return kBadArgument;
        // Reuses the block taken back from the dropped events, so the caller hears of the cancel
        // where it was hearing of the progress. Status 3 with progress 0 sets it apart from a
        // finished report, which has status 2 and 100. No closure is passed, so this event stores
        // no report.
        plan(block, taskFlag,
             {{{QStringLiteral("taskStatus"), 3}, {QStringLiteral("reportStatus"), 3},
               {QStringLiteral("progress"), 0}}});
        return 0;
    });
}

} // namespace kv::sim
