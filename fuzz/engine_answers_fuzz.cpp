// Feeds arbitrary peer engine answers to the adapter: the result dictionaries, lists and
// texts of the device, account, service, task, recycle-bin, share-link and recent-file
// operations, the engine's task dictionaries and its C texts. The first byte chooses the
// operation, the second the result code; the rest is the answer, as JSON (or, when it is
// not JSON, as a text). Nothing may crash, hang or read out of bounds.

#include "config/KVConfig.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sim/peer/SimPeerEngine.h"

#include <QByteArray>
#include <QDir>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using Operation = KVResponseInfoPtr (KVConnectImplementation::*)(const KVRequestInfo &);

struct Row
{
    Operation operation;
    const char *engineOperation;
};

const Row kRows[] = {
    {&KVConnectImplementation::aquireLocalAreaNetworkDeviceList, "ppcAcquireLocalAreaDeviceList"},
    {&KVConnectImplementation::getDeviceNetworkStatus, "ppcAcquireDeviceNetworkStatusWithDeviceIp"},
    {&KVConnectImplementation::acquireAdminPasswordStatus, "ppcAcquireAdminPasswordStatusWithDeviceIp"},
    {&KVConnectImplementation::adminGetDeviceAllLoginAccountHistory, "ppcAcquireLoginDeviceAcccountHistoryWithStartIndex"},
    {&KVConnectImplementation::currentLoginDeviceAccountInfo, "ppcAcquireCurrentLoginDeviceAccountInfo"},
    {&KVConnectImplementation::getMySpacePath, "ppcAcquireMySpacePath"},
    {&KVConnectImplementation::getUserHeaderIconPath, "ppcAcquireUserHeaerIconPath"},
    {&KVConnectImplementation::adminGetDeviceInfo, "ppcAcquireCurrentConnectDeviceInfo"},
    {&KVConnectImplementation::getFwVersion, "ppcAcquireFwVersion"},
    {&KVConnectImplementation::getDeviceNickname, "ppcAcquireDeviceNickname"},
    {&KVConnectImplementation::getDeviceStatus, "ppcAcquireDeviceStatusWithDeviceIp"},
    {&KVConnectImplementation::getDeviceLastFWVersion, "ppcAcquireLastFwVersion"},
    {&KVConnectImplementation::updateDeviceFW, "ppcUpdateDeviceFWWithDeviceIp"},
    {&KVConnectImplementation::getDeviceSpaceList, "ppcAcquireDeviceSpaceList"},
    {&KVConnectImplementation::getDeviceStorageList, "ppcAcquireDeviceStorageList"},
    {&KVConnectImplementation::listenAndStartTaskWithDeviceStatus, "ppcListenAndStartDeviceTaskWithDeviceStatus"},
    {&KVConnectImplementation::renameDeviceDiskNickName, "ppcRenameDeviceDiskNicknameWithDeviceIp"},
    {&KVConnectImplementation::getTaskList, "ppcAcquireTaskListWithStartIndex"},
    {&KVConnectImplementation::getTaskList, "ppcCopyMoveAcquireTaskListWithStartIndex"},
    {&KVConnectImplementation::acquireSingleBackupTask, "ppcAcquireSingleBackupTaskWithType"},
    {&KVConnectImplementation::getRecycleFileList, "ppcAcquireRecycleFileListWithOffset"},
    {&KVConnectImplementation::getRecycleFileSurviveTime, "ppcAcquireRecycleFileSurviveTime"},
    {&KVConnectImplementation::getFileAttribute, "ppcAcquireFileAttributeWithPath"},
    {&KVConnectImplementation::dmFAcquirePicDateWithYearMonth, "ppcAcquirePicDateWithYear"},
    {&KVConnectImplementation::dmNasGetShareLinkList, "ppcAcquireShareLinkListWithUserId"},
    {&KVConnectImplementation::dmCreateShareLink, "ppcCreateShareLinkWithFiles"},
    {&KVConnectImplementation::getRecentFileRecords, "ppcAcquireRecentFileRecordsWithStartIndex"},
};
constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

// Parameters that let every operation reach its engine call.
KVRequestInfo requestFor(qint64 command)
{
    KVRequestInfo request;
    request.requestCommand = command;
    request.taskFlagString = QStringLiteral("7");
    request.parameterDic = {
        {QStringLiteral("ip"), QStringLiteral("127.0.0.2")},
        {QStringLiteral("deviceIp"), QStringLiteral("127.0.0.2")},
        {QStringLiteral("userName"), QStringLiteral("anna")},
        {QStringLiteral("userId"), QStringLiteral("anna")},
        {QStringLiteral("deviceId"), QStringLiteral("box")},
        {QStringLiteral("path"), QStringLiteral("/photos")},
        {QStringLiteral("bucketId"), 1},
        {QStringLiteral("startIndex"), 0},
        {QStringLiteral("count"), 20},
        {QStringLiteral("offset"), 0},
        {QStringLiteral("len"), 20},
        {QStringLiteral("type"), 1},
        {QStringLiteral("year"), 2024},
        {QStringLiteral("month"), 5},
        {QStringLiteral("name"), QStringLiteral("disk")},
        {QStringLiteral("status"), 1},
    };
    return request;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Kept for the life of the process and never destroyed: its service threads cannot be
    // stopped from the exit handlers, once Qt's own statics are gone.
    static const std::shared_ptr<kv::sim::SimPeerEngine> &engine = *new std::shared_ptr<kv::sim::SimPeerEngine>([] {
        kv::SystemLog::setSink([](const QString &) {});
        kv::Folders::setRoot(QDir::tempPath() + QStringLiteral("/kv-engine-answers-fuzz"));
        // A full disk: log lines are made but not written.
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(0); });
        // Operations that ask whether the internet answers ask a closed local port.
        KVConfig &config = KVConfig::instance();
        config.setValue(QStringLiteral("network/checkUrl"), QStringLiteral("http://127.0.0.1:9/"));
        config.setValue(QStringLiteral("network/ipv6ProbeHost"), QStringLiteral("localhost"));
        config.setValue(QStringLiteral("network/ipv6ProbePicture"), QStringLiteral("http://127.0.0.1:9/"));
        config.setValue(QStringLiteral("network/checkTimeout"), QStringLiteral("0.05"));
        auto sim = std::make_shared<kv::sim::SimPeerEngine>();
        KVPPCEngine::install(sim);
        return sim;
    }());
    static const std::shared_ptr<KVConnectImplementation> adapter = KVConnectImplementation::create();
    if (size < 2)
        return 0;

    const QByteArray answer(reinterpret_cast<const char *>(data + 2), static_cast<qsizetype>(size - 2));
    // The engine's C texts: whatever bytes, a string or nil.
    (void)KVSDKTools::dmFormatChar(answer.constData());

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(answer, &error);
    const QVariant value = error.error == QJsonParseError::NoError ? document.toVariant()
                                                                   : QVariant(QString::fromUtf8(answer));
    const Row &row = kRows[data[0] % kRowCount];
    static const qint32 codes[] = {0, 0, 0, -1, 7, 15000, 10100, -10001};
    const qint32 code = codes[data[1] % 8];
    engine->scriptResult(QString::fromLatin1(row.engineOperation), code, value);
    // The other list of the task list answers nothing, so the one scripted is what counts.
    engine->scriptResult(QStringLiteral("ppcAcquireTaskListWithStartIndex"), code,
                         QString::fromLatin1(row.engineOperation) == QLatin1String("ppcAcquireTaskListWithStartIndex") ? value : QVariant());
    if (QString::fromLatin1(row.engineOperation) != QLatin1String("ppcCopyMoveAcquireTaskListWithStartIndex"))
        engine->scriptResult(QStringLiteral("ppcCopyMoveAcquireTaskListWithStartIndex"), 0, QVariant());
    const KVResponseInfoPtr response = ((*adapter).*row.operation)(requestFor(100 + data[0]));
    if (!response)
        std::abort();
    (void)response->description();

    // The engine's task dictionaries, as events and list entries carry them.
    const auto task = KVConnectImplementation::transmitDicToTaskModel(value.toMap());
    (void)task->description();
    for (const QVariant &entry : value.toList())
        (void)KVConnectImplementation::transmitDicToTaskModel(entry.toMap());
    // A good page is cached on the device manager's queue: let it finish within this run,
    // so no write is still under way when the process ends and its statics go.
    if (KVDeviceManager *manager = KVSDKTools::singleDeviceManager())
        manager->safeSaveCacheFileQueue().sync([] {});
    // Nothing of one run stays for the next: the engine's record of calls would look like
    // a leak and make every run a leak search.
    engine->clearCalls();
    return 0;
}
