// The transfer side of the adapter: starting and stopping the engine's transfer machinery
// (its local HTTP transfer server, or its cloud task and copy-move modules), the C
// callbacks through which the engine reads local files, learns about them, reports
// finished files and asks for permissions, the engine's task dictionaries as task records,
// and the transfer tasks driven through the engine.

#include "sdk/engine/KVConnectImplementation.h"

#include "config/KVConfig.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

// The default range holds twelve ports, 22355 to 22366 with both ends included.
constexpr qint32 kDefaultFirstPort = 22355;
constexpr qint32 kDefaultLastPort = 22366;

// Numbers every stream open; never reset, so no two opens share a key.
std::atomic<qint32> g_streamOpenSerial{0};

// Chooses between the two transfer paths: true means the local HTTP server, false the cloud task
// module. A missing device manager counts as false.
bool supportsUploadDownloadNetworkApi()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportUploadDownload_networkApi();
}

// When this is false, copy and move tasks have a module of their own, which must be started,
// listed and destroyed beside the cloud tasks. A missing device manager counts as false here too.
bool supportsNetworkApiThree()
{
    const KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    return manager && manager->isSupportNetworkApi_Three();
}

// The ports the transfer server may take, first to last. A setting, so tests and parallel
// runs can use ranges of their own; a range that makes no sense falls back to the default.
std::pair<qint32, qint32> transferPortRange()
{
    const KVConfig &config = KVConfig::instance();
    const double first = config.number(QStringLiteral("transfer/firstPort"), kDefaultFirstPort);
    const double last = config.number(QStringLiteral("transfer/lastPort"), kDefaultLastPort);
    // The condition is written as "not in order" so that a NaN, which fails every comparison, also
    // lands on the default. One bad end drops both: a first port of 30000 with a last port of
    // 20000 gives 22355 to 22366, not a mix of the two.
    if (!(first >= 1 && last <= 65535 && first <= last))
        return {kDefaultFirstPort, kDefaultLastPort};
    // The check above leaves both numbers between 1 and 65535, so the casts fit; a fraction is cut
    // off, 22400.7 becoming 22400.
    return {static_cast<qint32>(first), static_cast<qint32>(last)};
}

// A C text from the engine as a local path: nil when it is missing, empty or not valid
// UTF-8 as a whole (a path cut short at a bad byte would name another file).
QString checkedLocalPath(const char *path)
{
    if (!path)
        return {};
    const QString text = KVSDKTools::dmFormatChar(path);
    // The decoded text is encoded again and compared with the bytes that came in. If decoding
    // replaced or dropped a byte the two differ, and the path is refused. Callers test the result
    // with isNull.
    if (text.isEmpty() || text.toUtf8() != QByteArray(path))
        return {};
    return text;
}

void refuseStreamOpen(const QString &reason, const QString &path)
{
    kv::SystemLog::write(QStringLiteral("transmit stream open refused - %1 - %2").arg(reason, path));
}

// Opens a local item the engine names, if the user chose it: the source of an accepted
// upload task (the file, or an item inside the folder), or a path the application's open
// permission grants. Answers an open descriptor, or -1 after logging why.
KVTransmitSources::Opened openChosen(const std::shared_ptr<KVConnectImplementation> &adapter, const QString &path,
                                     KVTransmitSources::Kind kind)
{
    const KVTransmitSources &sources = adapter->transmitSources();
    // A source chosen through a link is opened where the link pointed when it was chosen.
    const QString target = sources.chosenTarget(path);
    // The item is opened first and judged afterwards, because the checks below are made on the
    // real path reported by the open, not on the text the engine sent. From here until the return
    // each refusal has to close the descriptor.
    KVTransmitSources::Opened opened = KVTransmitSources::openLocal(target.isEmpty() ? path : target, kind);
    if (opened.fd < 0)
        return opened;
    // The real path is one of the chosen sources, so the application's permission block need not
    // be asked.
    if (sources.contains(opened.realPath))
        return opened;
    // A path the application granted is served only as exactly that item.
    const auto permission = adapter->openFilePermission();
    // The block is called last, and only if the path in its canonical form is the very item that
    // was opened. It is given the path as the engine wrote it. An item that no longer exists has
    // an empty canonical path and so does not match.
    if (permission && QFileInfo(path).canonicalFilePath() == opened.realPath && permission(path))
        return opened;
    ::close(opened.fd);
    // Callers judge success by fd alone, so the closed number must not stay in the answer: the
    // system may soon give it to another file. On success the caller owns the descriptor and must
    // close it or pass it on.
    opened.fd = -1;
    opened.refusal = QStringLiteral("not chosen for a transfer");
    return opened;
}

// Answers the key under which the engine later reads and closes the stream, or nullptr when the
// open is refused. The steps run from the path check through the choice check to the handle stored
// in the adapter's map, and each refusal is logged with its reason.
const char *transmitStreamOpenCallback(const char *path)
{
    const QString pathText = KVSDKTools::dmFormatChar(path);
    // fetch_add answers the old number, so the first open gets 1. Opening /a/b.mov first and again
    // later as the third open gives the keys "/a/b.mov&flag=1" and "/a/b.mov&flag=3": two streams
    // on one file, each with its own handle.
    const qint32 serial = g_streamOpenSerial.fetch_add(1) + 1;
    const QString key = QStringLiteral("%1&flag=%2").arg(pathText).arg(serial);
    KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("task_stream_open - identifyString - %1\n").arg(pathText));

    const QString localPath = checkedLocalPath(path);
    // The log takes the loosely decoded pathText here, since localPath is null at this point.
    if (localPath.isNull()) {
        refuseStreamOpen(QStringLiteral("not a valid path"), pathText);
        return nullptr;
    }
    const auto adapter = KVConnectImplementation::currentImplementation();
    if (!adapter) {
        refuseStreamOpen(QStringLiteral("no adapter"), localPath);
        return nullptr;
    }
    const KVTransmitSources::Opened opened = openChosen(adapter, localPath, KVTransmitSources::Kind::File);
    if (opened.fd < 0) {
        refuseStreamOpen(opened.refusal, localPath);
        return nullptr;
    }
    auto file = std::make_unique<QFile>();
    // With AutoCloseHandle the QFile owns the descriptor once the open succeeds and closes it when
    // it is destroyed. If the open fails the descriptor still belongs to this function, hence the
    // explicit close.
    if (!file->open(opened.fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(opened.fd);
        refuseStreamOpen(QStringLiteral("cannot be read"), localPath);
        return nullptr;
    }
    // The handle takes over the file and the UTF-8 bytes of the key. The map's reference keeps it
    // alive after this function returns, until the close callback or closeAllTransmitStreams
    // removes it.
    auto handle = std::make_shared<KVTransmitStreamHandle>(std::move(file), key.toUtf8());
    // The map is touched inside this queue because opens, reads and closes share it. The sync call
    // returns after the block has run, so capturing locals by reference is sound.
    adapter->safeOperateDicQueue().sync([&] { adapter->allNormalHandleDic().insert(key, handle); });
    // The key text lives in the handle, so it stays readable until the stream is closed.
    return handle->key();
}

// The stream each engine thread read last. An engine thread reads one stream in many
// small pieces; remembering its handle spares every piece a trip to the handle queue. The
// cache holds no reference: a closed stream is gone from the map and marked closed, so a
// read through the cache answers -1 just as a lookup would.
struct LastStream
{
    // Remembered so that a cached stream is not used after another adapter has become the current
    // one.
    std::weak_ptr<KVConnectImplementation> adapter;
    QByteArray key;
    std::weak_ptr<KVTransmitStreamHandle> handle;
};
// One per thread, so the cache needs no lock. It holds a single stream: a thread that alternates
// between two streams goes through the map at each switch.
thread_local LastStream t_lastStream;

// Compares which object the two pointers share ownership of, without locking the weak one. The
// weak pointer keeps its control block alive, so an adapter created later cannot be mistaken for a
// dead one. The empty pointer of a thread's first read matches no live adapter.
bool sameAdapter(const std::weak_ptr<KVConnectImplementation> &a, const std::shared_ptr<KVConnectImplementation> &b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// Answers what the handle's read returns, or -1 when the key, the buffer, the adapter or the
// stream is missing.
int64_t transmitStreamReadCallback(const char *key, char *buffer, uint64_t length)
{
    if (!key || !buffer)
        return -1;
    const auto adapter = KVConnectImplementation::currentImplementation();
    if (!adapter)
        return -1;
    // The fast path needs the same adapter, the same key text and a handle that still exists. If
    // the handle is gone, control falls through to the map lookup, which decides the answer.
    if (sameAdapter(t_lastStream.adapter, adapter) && t_lastStream.key == key) {
        if (const KVTransmitStreamHandlePtr handle = t_lastStream.handle.lock())
            return handle->read(buffer, length);
    }
    const QString keyText = KVSDKTools::dmFormatChar(key);
    KVTransmitStreamHandlePtr handle;
    // value() gives a null pointer for an unknown key. The copy taken here holds a reference, so a
    // close on another thread cannot destroy the handle during the read below.
    adapter->safeOperateDicQueue().sync([&] { handle = adapter->allNormalHandleDic().value(keyText); });
    if (!handle)
        return -1;
    // Only a stream that was found is remembered; a failed lookup leaves the former entry in
    // place.
    t_lastStream = {adapter, QByteArray(key), handle};
    return handle->read(buffer, length);
}

void transmitStreamCloseCallback(const char *key)
{
    if (!key)
        return;
    // Read the key before the handle that may hold its text goes.
    const QString keyText = KVSDKTools::dmFormatChar(key);
    // The serial is cut off for the log, so the close line names the same path as the open line:
    // "/a/b.mov&flag=3" is logged as "/a/b.mov". The map lookup below uses the whole key.
    const qsizetype flagAt = keyText.indexOf(QLatin1String("&flag="));
    KVSDKTools::writeTransmitFileToDownloadDir(
        QStringLiteral("task_stream_close - identifyString - %1\n").arg(flagAt < 0 ? keyText : keyText.left(flagAt)));
    const auto adapter = KVConnectImplementation::currentImplementation();
    if (!adapter)
        return;
    KVTransmitStreamHandlePtr handle;
    // Removing and fetching in one step inside the queue means that of two closes for the same key
    // one gets the handle, and the other gets null and does nothing.
    adapter->safeOperateDicQueue().sync([&] { handle = adapter->allNormalHandleDic().take(keyText); });
    // A thread that fetched the handle before it left the map may still hold it; the mark tells
    // that thread's later reads that the stream is closed.
    if (handle)
        handle->markClosed();
    // The file closes as `handle` goes, or after the last read still using it.
}

// Shared by the two child info callbacks, which differ only in the engine function that packs
// name, time and size into the result. Each refusal answers 0.
uint64_t childInfo(const char *path, uint64_t (*transform)(const char *, int64_t, uint64_t))
{
    const QString localPath = checkedLocalPath(path);
    if (localPath.isNull())
        return 0;
    const auto adapter = KVConnectImplementation::currentImplementation();
    if (!adapter)
        return 0;
    // The same checks as an open, on the descriptor: a pipe, device or socket answers at
    // once, and only what the user chose is described.
    const KVTransmitSources::Opened opened = openChosen(adapter, localPath, KVTransmitSources::Kind::FileOrFolder);
    if (opened.fd < 0) {
        kv::SystemLog::write(QStringLiteral("transmit child info refused - %1 - %2").arg(opened.refusal, localPath));
        return 0;
    }
    ::close(opened.fd);
    // Whole seconds, the fraction dropped towards zero (also before 1970).
    int64_t time = static_cast<int64_t>(opened.status.st_mtim.tv_sec);
    // A timespec counts its nanoseconds forward from the second, so 1.5 seconds before 1970 is
    // stored as -2 s and 500000000 ns. Adding one gives -1, which is -1.5 cut towards zero. Times
    // after 1970 need no correction.
    if (time < 0 && opened.status.st_mtim.tv_nsec > 0)
        ++time;
    // The name comes from the path the engine asked about, not from the real path, so an item
    // chosen through a link is described under the link's name.
    const QByteArray name = QFileInfo(localPath).fileName().toUtf8();
    // Clamped before the cast, since a negative size would turn into a huge unsigned number.
    const uint64_t size = static_cast<uint64_t>(std::max<off_t>(opened.status.st_size, 0));
    // The name's bytes belong to a local, so the pointer is good for the length of this call.
    return transform(name.constData(), time, size);
}

// Registered with the local transfer server by startTransmitModule.
uint64_t transmitChildInfoCallback(const char *path)
{
    return childInfo(path, ppc_pro_task_child_info_transform);
}

// Registered with the cloud task module by startTransmitModule.
uint64_t taskChildInfoCallback(const char *path)
{
    return childInfo(path, ppc_task_child_info_transform);
}

// Turns the engine's report into a notification carrying isUpload and filePath. The path is
// decoded without the strict check of an open, as nothing is opened from it here.
void transmitNotifyCallback(bool upload, const char *path)
{
    kv::NotificationCenter::defaultCenter().post(
        QStringLiteral("KVFramework_TransmitFileDidComplateNotifi"),
        QVariantMap{{QStringLiteral("isUpload"), upload},
                    {QStringLiteral("filePath"), KVSDKTools::dmFormatChar(path)}});
}

// The engine's own question whether a file may be opened. Without an adapter or a block the answer
// is no. This is separate from openChosen, which asks the same block when a stream is opened on a
// path that is not a chosen source.
bool openFilePermissionCallback(const char *path)
{
    const QString pathText = KVSDKTools::dmFormatChar(path);
    KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("openFilePermission start：%1").arg(pathText));
    const auto adapter = KVConnectImplementation::currentImplementation();
    // The block is copied into a local, so replacing it through setFilePermissionWithOpen does not
    // disturb a call already under way.
    const auto permission = adapter ? adapter->openFilePermission() : nullptr;
    if (!permission) {
        // The logged word tells two causes apart: the adapter is there but has no block, or there
        // is no adapter.
        KVSDKTools::writeTransmitFileToDownloadDir(QStringLiteral("openFilePermission block not exist：%1")
                                                       .arg(adapter ? QStringLiteral("存在") : QStringLiteral("不存在")));
        return false;
    }
    return permission(pathText);
}

// Answers false when there is no adapter or no pause block, without logging it.
bool pauseFilePermissionCallback(const char *path)
{
    const auto adapter = KVConnectImplementation::currentImplementation();
    const auto permission = adapter ? adapter->pauseFilePermission() : nullptr;
    return permission ? permission(KVSDKTools::dmFormatChar(path)) : false;
}

// Follows the same rule as the pause callback, with the close block.
bool closeFilePermissionCallback(const char *path)
{
    const auto adapter = KVConnectImplementation::currentImplementation();
    const auto permission = adapter ? adapter->closeFilePermission() : nullptr;
    return permission ? permission(KVSDKTools::dmFormatChar(path)) : false;
}

// A cloud task event is itself one task dictionary, so it becomes one record, which is the
// notification's object.
void postTaskChanged(const QVariantMap &event)
{
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_TransmitTaskDidChangedNotifi"),
                                                 QVariant::fromValue(KVConnectImplementation::transmitDicToTaskModel(event)));
}

// A copy-move event wraps its tasks in a taskList entry, so the notification carries a list of
// records. If that entry is missing the list posted is empty.
void postCopyMoveTasksChanged(const QVariantMap &event)
{
    QList<KVTransmitTaskModelPtr> tasks;
    for (const QVariant &entry : event.value(QStringLiteral("taskList")).toList())
        tasks.append(KVConnectImplementation::transmitDicToTaskModel(entry.toMap()));
    kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_TransmitBTaskDidChangedNotifi"),
                                                 QVariant::fromValue(tasks));
}

// Built once on first use and handed out by reference, so starting the module, starting a task and
// clearing a task give the engine the same block.
const KVPPCEventBlock &cloudTaskEventBlock()
{
    static const KVPPCEventBlock block = postTaskChanged;
    return block;
}

const KVPPCEventBlock &copyMoveTaskEventBlock()
{
    static const KVPPCEventBlock block = postCopyMoveTasksChanged;
    return block;
}

void removeExportFolders()
{
    const QString ipod = KVSDKTools::cacheDirPathForOurIpodFile();
    if (QFileInfo::exists(ipod))
        QDir(ipod).removeRecursively();
    // Only the upLoad folder inside the live photo cache is removed, while the folder checked
    // above goes as a whole.
    const QString upload = KVSDKTools::cacheDirPathForOurLivePhotoFile() + QStringLiteral("/upLoad");
    if (QFileInfo::exists(upload))
        QDir(upload).removeRecursively();
}

// ---- task dictionaries handed to the engine

// A task record of a request; nullptr when the parameter holds anything else.
KVTransmitTaskModelPtr taskParameter(const QVariant &value)
{
    // The type is compared exactly, so no conversion is tried. A parameter of the right type may
    // still hold a null record, which comes back as nullptr too, so one test in the caller covers
    // both.
    return value.metaType() == QMetaType::fromType<KVTransmitTaskModelPtr>() ? value.value<KVTransmitTaskModelPtr>()
                                                                            : nullptr;
}

// A list of task records; nullopt when the list is missing or holds anything else.
std::optional<QList<KVTransmitTaskModelPtr>> taskListParameter(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QList<KVTransmitTaskModelPtr>>()) {
        const auto list = value.value<QList<KVTransmitTaskModelPtr>>();
        // Callers dereference each record without testing it, so a single null entry rejects the
        // whole list.
        if (std::all_of(list.begin(), list.end(), [](const KVTransmitTaskModelPtr &task) { return bool(task); }))
            return list;
        return std::nullopt;
    }
    // A generic list is accepted as well, if each entry holds a task record. An empty list is
    // valid in both forms and gives an empty result, not nullopt.
    if (value.typeId() == QMetaType::QVariantList) {
        QList<KVTransmitTaskModelPtr> list;
        for (const QVariant &entry : value.toList()) {
            KVTransmitTaskModelPtr task = taskParameter(entry);
            if (!task)
                return std::nullopt;
            list.append(std::move(task));
        }
        return list;
    }
    return std::nullopt;
}

void putIfSet(QVariantMap &dictionary, const QString &key, const QString &value)
{
    // Null and empty differ here: a null text leaves the key out, while an empty text is written.
    if (!value.isNull())
        dictionary.insert(key, value);
}

// Both flags are worked out from the source path each time, not read from the record. The start
// and add dictionaries carry them; the stop and wait ones do not.
void putStreamTypes(QVariantMap &dictionary, const KVTransmitTaskModel &task)
{
    dictionary.insert(QStringLiteral("isAssetStreamType"), KVSDKTools::srcPathIsNormalTaskAssetSource(task.srcPath));
    dictionary.insert(QStringLiteral("isMediaStreamType"), KVSDKTools::srcPathIsNormalTaskMediaSource(task.srcPath));
}

// An absent path or id is written as the empty text, so the keys are always there.
QString orEmpty(const QString &text)
{
    // QStringLiteral("") is empty but not null, which is the distinction putIfSet relies on.
    return text.isNull() ? QStringLiteral("") : text;
}

QVariantMap startDictionary(const KVTransmitTaskModel &task)
{
    // The explicit quint64 and qint32 fix the number type stored in each variant, so the type the
    // engine receives does not follow a change to the record's field.
    QVariantMap dictionary{
        {QStringLiteral("taskType"), QVariant::fromValue<quint64>(task.taskType)},
        {QStringLiteral("taskId"), QVariant::fromValue<qint32>(task.taskId)},
        {QStringLiteral("handleType"), QVariant::fromValue<quint64>(task.handleType)},
        {QStringLiteral("sourceFileIsDir"), task.sourceFileIsDir},
        {QStringLiteral("srcPath"), orEmpty(task.srcPath)},
    };
    putIfSet(dictionary, QStringLiteral("deviceId"), task.deviceId);
    putIfSet(dictionary, QStringLiteral("userId"), task.userId);
    putStreamTypes(dictionary, task);
    return dictionary;
}

QVariantMap stopDictionary(const KVTransmitTaskModel &task)
{
    // Unlike the start dictionary, this one also names the destination and both bucket ids.
    QVariantMap dictionary{
        {QStringLiteral("taskType"), QVariant::fromValue<quint64>(task.taskType)},
        {QStringLiteral("taskId"), QVariant::fromValue<qint32>(task.taskId)},
        {QStringLiteral("handleType"), QVariant::fromValue<quint64>(task.handleType)},
        {QStringLiteral("sourceFileIsDir"), task.sourceFileIsDir},
        {QStringLiteral("srcPath"), orEmpty(task.srcPath)},
        {QStringLiteral("srcBuckedId"), QVariant::fromValue<qint32>(task.srcBuckedId)},
        {QStringLiteral("desPath"), orEmpty(task.desPath)},
        {QStringLiteral("desBuckedId"), QVariant::fromValue<qint32>(task.desBuckedId)},
    };
    putIfSet(dictionary, QStringLiteral("deviceId"), task.deviceId);
    putIfSet(dictionary, QStringLiteral("userId"), task.userId);
    return dictionary;
}

// The wait and the clean dictionaries are the same.
QVariantMap waitDictionary(const KVTransmitTaskModel &task)
{
    // Carries just what identifies a task: its type and id, with the device and user when they are
    // set.
    QVariantMap dictionary{
        {QStringLiteral("taskType"), QVariant::fromValue<quint64>(task.taskType)},
        {QStringLiteral("taskId"), QVariant::fromValue<qint32>(task.taskId)},
    };
    putIfSet(dictionary, QStringLiteral("deviceId"), task.deviceId);
    putIfSet(dictionary, QStringLiteral("userId"), task.userId);
    return dictionary;
}

QVariantMap addDictionary(const KVTransmitTaskModel &task)
{
    // There is no taskId among these keys, unlike in the other task dictionaries. The device and
    // user ids are also written here when null, as empty texts, where the others leave the keys
    // out.
    QVariantMap dictionary{
        {QStringLiteral("taskType"), QVariant::fromValue<quint64>(task.taskType)},
        {QStringLiteral("handleType"), QVariant::fromValue<quint64>(task.handleType)},
        {QStringLiteral("sourceFileIsDir"), task.sourceFileIsDir},
        {QStringLiteral("srcPath"), orEmpty(task.srcPath)},
        {QStringLiteral("srcBuckedId"), QVariant::fromValue<qint32>(task.srcBuckedId)},
        {QStringLiteral("desPath"), orEmpty(task.desPath)},
        {QStringLiteral("desBuckedId"), QVariant::fromValue<qint32>(task.desBuckedId)},
        {QStringLiteral("deviceId"), orEmpty(task.deviceId)},
        {QStringLiteral("userId"), orEmpty(task.userId)},
    };
    putIfSet(dictionary, QStringLiteral("title"), task.title);
    putStreamTypes(dictionary, task);
    return dictionary;
}

} // namespace

// ---------------------------------------------------------------- module

KVResponseInfoPtr KVConnectImplementation::startTransmitModule(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // This runs on each start request, also when the server or the cloud task module is already
    // up, and before the engine is asked to start anything.
    removeExportFolders();
    const QString dbPath = textParameter(request, QStringLiteral("dbPath"));
    const QString userName = textParameter(request, QStringLiteral("username"));

    // From here the two transfer paths part. The server path answers with the port it listens on,
    // the cloud task path with a combined result code.
    if (supportsUploadDownloadNetworkApi()) {
        qint32 result = 0;
        // Port 0 stands for "no server running". A repeated start therefore leaves a running
        // server alone and answers success with the port it already has.
        if (ppcServerPort() == 0) {
            const auto [firstPort, lastPort] = transferPortRange();
            qint32 port = firstPort;
            result = engine->ppcInitHttpServerWithPort(port, dbPath);
            // Tries the ports in turn until one is accepted. If 22355 and 22356 are refused and
            // 22357 is taken, port ends as 22357 with result 0. The last port is tried too, and a
            // range of one port makes a single attempt. When every port is refused, result keeps
            // the code of the last attempt.
            while (result != 0 && port < lastPort) {
                ++port;
                result = engine->ppcInitHttpServerWithPort(port, dbPath);
            }
            engine->ppcOpenTransmitLogWithPath(dbPath);
            if (result != 0) {
                // Leaving the port at 0 lets the next start request go through the range again.
                setPpcServerPort(0);
            } else {
                setPpcServerPort(port);
                // The callbacks are registered only once a server has started, and not again on a
                // repeated start, which skips this whole block.
                ppc_transfer_set_stream_callback(transmitStreamOpenCallback, transmitStreamReadCallback,
                                                 transmitStreamCloseCallback, transmitChildInfoCallback);
                ppc_transfer_set_notify_callback(transmitNotifyCallback);
                ppc_transfer_set_query_dir_check_cancel_callback();
                ppc_set_permission_callback(openFilePermissionCallback, pauseFilePermissionCallback,
                                            closeFilePermissionCallback);
            }
        }
        auto response = makeResponse(request);
        response->responseCode = result;
        response->responseMessage = QStringLiteral("");
        // The port is given as text, and only on success; a failed start leaves the data unset.
        if (result == 0)
            response->responseData = QString::number(ppcServerPort());
        return response;
    }

    // The stored result doubles as the module's state: 0 means it is running and is not
    // initialised again. A failed start leaves another value, so the next request tries again.
    if (ppcTaskStartRes() != 0) {
        setPpcTaskStartRes(engine->ppcCloudTaskInitWithDbPath(dbPath, 1, cloudTaskEventBlock()));
        if (ppcTaskStartRes() == 0) {
            ppc_task_set_open_stream_callback(transmitStreamOpenCallback);
            ppc_task_set_read_stream_callback(transmitStreamReadCallback);
            ppc_task_set_close_stream_callback(transmitStreamCloseCallback);
            ppc_task_set_read_child_info_callback(taskChildInfoCallback);
            ppc_task_set_notify_callback(transmitNotifyCallback);
        }
    }
    qint32 copyMoveResult = 0;
    // Where the third network API is supported no separate module is needed, and the result stays
    // 0 so that it does not count as an error. Unlike the cloud task part, this start is made on
    // each request.
    if (!supportsNetworkApiThree())
        copyMoveResult = engine->ppcCopyMoveTaskInitWithUserName(userName, copyMoveTaskEventBlock());
    const qint32 taskStartRes = ppcTaskStartRes();
    auto response = makeResponse(request);
    // Either failure gives the same code, while the message tells which one it was, the cloud
    // task's error coming first. With a cloud task result of 0 and a copy-move result of 5, the
    // code is -10001 and the message is the one for 5.
    response->responseCode = (taskStartRes == 0 && copyMoveResult == 0) ? 0 : -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(taskStartRes != 0 ? taskStartRes : copyMoveResult);
    return response;
}

void KVConnectImplementation::destoryTransmitModule(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return;
    const QVariant quit = parameter(request, QStringLiteral("isQuitApp"));
    // A request that does not say counts as quitting, which is the full teardown.
    const bool isQuitApp = quit.isValid() ? kv::objc::boolValue(quit) : true;
    if (supportsUploadDownloadNetworkApi()) {
        // Without quitting, the server keeps running, and so do its port number and open streams.
        if (isQuitApp) {
            engine->ppcDestoryHttpServer();
            setPpcServerPort(0);
        }
    } else {
        if (isQuitApp) {
            engine->ppcCloudTaskDestroy();
            // A value other than 0 makes the next startTransmitModule initialise the module again.
            setPpcTaskStartRes(-1);
        }
        // The copy-move module goes down whether or not the application quits, matching a start
        // that sets it up on each request.
        if (!supportsNetworkApiThree())
            engine->ppcCopyMoveTaskDestroy();
    }
    // With the machinery gone nothing will close the streams it left open, and no task is
    // left whose sources the engine may read.
    if (isQuitApp) {
        closeAllTransmitStreams();
        m_transmitSources.clear();
    }
}

void KVConnectImplementation::closeAllTransmitStreams()
{
    QHash<QString, KVTransmitStreamHandlePtr> open;
    // Swapping empties the shared map in one step inside the queue. A close callback arriving at
    // the same moment has either taken its handle already or finds nothing, and the marking below
    // can be done outside the queue.
    safeOperateDicQueue().sync([&] { open.swap(allNormalHandleDic()); });
    for (const KVTransmitStreamHandlePtr &handle : std::as_const(open))
        handle->markClosed();
    // Each file closes as its handle goes here, or after a read still running on it.
}

KVResponseInfoPtr KVConnectImplementation::startHttpServer()
{
    // There is no request to answer here, so the response is built directly. Without an engine it
    // carries -10001.
    auto response = std::make_shared<KVResponseInfo>();
    const auto engine = ppcEngine();
    setResponseCode(*response, engine ? engine->ppcStartHttpHerver() : -10001, Message::Always);
    return response;
}

void KVConnectImplementation::stopHttpServer()
{
    if (const auto engine = ppcEngine())
        engine->ppcStopHttpServer();
}

void KVConnectImplementation::setTcpSendBufferSize(quint64 size)
{
    // Only stores the number; this call by itself does not reach the engine.
    m_tcpSendBufferSize.store(size);
}

void KVConnectImplementation::setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause,
                                                        FilePermissionBlock close)
{
    // An empty block withdraws that permission, since the matching callback then answers false.
    // Without an open block, openChosen serves only the chosen sources.
    setOpenFilePermission(std::move(open));
    setPauseFilePermission(std::move(pause));
    setCloseFilePermission(std::move(close));
}

namespace {

// The fields of a task record that an engine task dictionary fills, by key.
enum class TaskField {
    // A new field needs an entry here, a row in kTaskFieldNames and a case in
    // transmitDicToTaskModel. Without the row its key is skipped as unknown.
    taskType, taskStatus, title, startTime, consume_time, add_time, completed_time, sourceFileIsDir, taskId,
    is_efs_task, userId, deviceId, desPath, desBuckedId, srcPath, srcBuckedId, completed_bytes, total_bytes,
    completed_fileCount, total_fileCount, completed_dirs, same_partition_move, speed, handleType, errorCode, errList
};

struct TaskFieldName
{
    // UTF-16 like a QString, so a key can be compared without converting it, and usable while
    // compiling.
    std::u16string_view name;
    TaskField field;
};

constexpr TaskFieldName kTaskFieldNames[] = {
    {u"taskType", TaskField::taskType},
    {u"taskStatus", TaskField::taskStatus},
    {u"title", TaskField::title},
    {u"startTime", TaskField::startTime},
    {u"consume_time", TaskField::consume_time},
    {u"add_time", TaskField::add_time},
    {u"completed_time", TaskField::completed_time},
    {u"sourceFileIsDir", TaskField::sourceFileIsDir},
    {u"taskId", TaskField::taskId},
    {u"is_efs_task", TaskField::is_efs_task},
    {u"userId", TaskField::userId},
    {u"deviceId", TaskField::deviceId},
    {u"desPath", TaskField::desPath},
    {u"desBuckedId", TaskField::desBuckedId},
    {u"srcPath", TaskField::srcPath},
    {u"srcBuckedId", TaskField::srcBuckedId},
    {u"completed_bytes", TaskField::completed_bytes},
    {u"total_bytes", TaskField::total_bytes},
    {u"completed_fileCount", TaskField::completed_fileCount},
    {u"total_fileCount", TaskField::total_fileCount},
    {u"completed_dirs", TaskField::completed_dirs},
    {u"same_partition_move", TaskField::same_partition_move},
    {u"speed", TaskField::speed},
    {u"handleType", TaskField::handleType},
    {u"errorCode", TaskField::errorCode},
    {u"errList", TaskField::errList},
};

// A key is found by its length and its first and last letters, which tell every field
// apart (checked as this compiles), and then one comparison of the whole key: a task list
// holds thousands of dictionaries, and hashing every key of each cost more than reading
// their values.
constexpr std::size_t kTaskFieldSlots = 64;

// For "taskId" the length is 6, 't' is 116 and 'd' is 100: 6 + 1160 + 300 = 1466, and 1466 % 64
// gives slot 58. For "title" it is 5 + 1160 + 303 = 1468, slot 60.
constexpr std::size_t taskFieldSlot(std::size_t length, char16_t first, char16_t last)
{
    return (length + 10 * std::size_t(first) + 3 * std::size_t(last)) % kTaskFieldSlots;
}

constexpr std::array<int, kTaskFieldSlots> kTaskFieldBySlot = [] {
    std::array<int, kTaskFieldSlots> table{};
    // Marks unused slots with -1, because 0 is a real index, that of taskType.
    table.fill(-1);
    for (std::size_t i = 0; i < std::size(kTaskFieldNames); ++i) {
        const std::u16string_view name = kTaskFieldNames[i].name;
        // If two names met in one slot the later would overwrite the earlier here; the check below
        // looks for exactly that.
        table[taskFieldSlot(name.size(), name.front(), name.back())] = int(i);
    }
    return table;
}();

constexpr bool everyTaskFieldHasItsOwnSlot()
{
    for (std::size_t i = 0; i < std::size(kTaskFieldNames); ++i) {
        const std::u16string_view name = kTaskFieldNames[i].name;
        // An overwritten name finds another row's index in its slot, so comparing each row with
        // its own index reveals every collision.
        if (kTaskFieldBySlot[taskFieldSlot(name.size(), name.front(), name.back())] != int(i))
            return false;
    }
    return true;
}
// Adding or renaming a field can cause a collision, and then the build stops here instead of a
// field going missing at run time.
static_assert(everyTaskFieldHasItsOwnSlot(), "two task fields share a slot: change taskFieldSlot's factors");

std::optional<TaskField> taskField(QStringView key)
{
    // The slot needs a first and a last letter, which an empty key does not have.
    if (key.isEmpty())
        return std::nullopt;
    const int index = kTaskFieldBySlot[taskFieldSlot(std::size_t(key.size()), key.front().unicode(), key.back().unicode())];
    if (index < 0)
        return std::nullopt;
    const TaskFieldName &known = kTaskFieldNames[index];
    // Sharing a slot does not prove a match. The unknown key "tagged" has the length and the end
    // letters of "taskId" and lands in slot 58 as well; the full comparison turns it away.
    if (key != QStringView(known.name.data(), qsizetype(known.name.size())))
        return std::nullopt;
    return known.field;
}

QList<KVErrorTaksModelPtr> errorList(const QVariant &value)
{
    QList<KVErrorTaksModelPtr> errors;
    // A value that is not a list gives an empty list here. The texts of a string list are not
    // dictionaries, so such a list gives no errors either.
    for (const QVariant &entry : value.toList()) {
        if (entry.typeId() != QMetaType::QVariantMap)
            continue; // an entry that is not a dictionary is skipped
        const QVariantMap fields = entry.toMap();
        auto error = std::make_shared<KVErrorTaksModel>();
        error->errCode = kv::objc::intValue(fields.value(QStringLiteral("errCode")));
        error->isDir = kv::objc::intValue(fields.value(QStringLiteral("isDir")));
        error->path = kv::objc::stringValue(fields.value(QStringLiteral("path")));
        errors.append(std::move(error));
    }
    return errors;
}

} // namespace

// Used for single events, for copy-move event lists and for the lists the engine returns. Unknown
// keys are ignored, and a field whose key is missing keeps the default of a new record.
KVTransmitTaskModelPtr KVConnectImplementation::transmitDicToTaskModel(const QVariantMap &dictionary)
{
    using namespace kv::objc;
    auto task = std::make_shared<KVTransmitTaskModel>();
    // One pass over the dictionary: every key is a field of its own, so the order in which
    // they are filled does not matter; only the error list comes last, as it overrides the
    // state.
    bool hasErrList = false;
    // Kept until the loop is over. A QVariantMap is walked in key order, so "errList" comes before
    // "taskStatus", and a state set while reading the errors would be overwritten by the
    // dictionary's own.
    QVariant errList;
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) {
        const auto field = taskField(it.key());
        if (!field)
            continue;
        const QVariant &value = it.value();
        switch (*field) {
        case TaskField::taskType: task->taskType = static_cast<quint64>(integerValue(value)); break;
        case TaskField::taskStatus: task->taskStatus = static_cast<quint64>(integerValue(value)); break;
        case TaskField::title: task->title = stringValue(value); break;
        case TaskField::startTime: task->startTime = longLongValue(value); break;
        case TaskField::consume_time: task->consume_time = longLongValue(value); break;
        case TaskField::add_time: task->add_time = longLongValue(value); break;
        case TaskField::completed_time: task->completed_time = longLongValue(value); break;
        case TaskField::sourceFileIsDir: task->sourceFileIsDir = boolValue(value); break;
        case TaskField::taskId: task->taskId = intValue(value); break;
        case TaskField::is_efs_task: task->is_efs_task = intValue(value); break;
        case TaskField::userId: task->userId = stringValue(value); break;
        case TaskField::deviceId: task->deviceId = stringValue(value); break;
        case TaskField::desPath: task->desPath = stringValue(value); break;
        case TaskField::desBuckedId: task->desBuckedId = intValue(value); break;
        case TaskField::srcPath: task->srcPath = stringValue(value); break;
        case TaskField::srcBuckedId: task->srcBuckedId = intValue(value); break;
        case TaskField::completed_bytes: task->completed_bytes = unsignedLongLongValue(value); break;
        case TaskField::total_bytes: task->total_bytes = unsignedLongLongValue(value); break;
        case TaskField::completed_fileCount: task->completed_fileCount = intValue(value); break;
        case TaskField::total_fileCount: task->total_fileCount = intValue(value); break;
        case TaskField::completed_dirs: task->completed_dirs = intValue(value); break;
        case TaskField::same_partition_move: task->same_partition_move = intValue(value); break;
        case TaskField::speed: task->speed = unsignedIntValue(value); break;
        case TaskField::handleType: task->handleType = static_cast<quint64>(integerValue(value)); break;
        case TaskField::errorCode: task->errorCode = intValue(value); break;
        case TaskField::errList:
            // Only a list is an error list.
            hasErrList = value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
            errList = value;
            break;
        }
    }
    // An error list sets the state to 4 whatever taskStatus said, and an empty list does so as
    // well; what counts is that a list was there, not how many errors it held.
    if (hasErrList) {
        task->errList = errorList(errList);
        task->taskStatus = 4;
    }
    return task;
}

namespace {

// Only an upload reads a local file; its source is the local side. Download, copy and
// move tasks name box paths, whatever text they hold.
constexpr quint64 kUploadTaskType = 1;

// Decides for adding, starting, deleting and clearing whether the task's source path is entered in
// or taken out of the chosen sources.
bool isUpload(const KVTransmitTaskModel &task)
{
    return task.taskType == kUploadTaskType;
}

} // namespace

// ---------------------------------------------------------------- tasks

KVResponseInfoPtr KVConnectImplementation::getTaskList(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Left empty until some answer arrives, which keeps "the engine gave no list" apart from "the
    // list has no tasks".
    std::optional<QList<KVTransmitTaskModelPtr>> tasks;
    const auto append = [&tasks](const QVariant &value) {
        if (!value.isValid())
            return;
        // The first valid answer creates the list, even if it holds no entries; a second answer is
        // added to the same list.
        if (!tasks)
            tasks.emplace();
        for (const QVariant &entry : value.toList())
            tasks->append(transmitDicToTaskModel(entry.toMap()));
    };
    append(engine
               ->ppcAcquireTaskListWithStartIndex(intParameter(request, QStringLiteral("startIndex")),
                                                  intParameter(request, QStringLiteral("count")),
                                                  textParameter(request, QStringLiteral("userId")),
                                                  textParameter(request, QStringLiteral("deviceId")))
               .value);
    // The copy-move tasks follow the cloud tasks in the result. They are asked for with 0 and 0,
    // not with the request's startIndex and count, which apply to the cloud tasks.
    if (!supportsNetworkApiThree())
        append(engine->ppcCopyMoveAcquireTaskListWithStartIndex(0, 0).value);
    auto response = makeResponse(request);
    // One valid answer is enough for code 0, with an empty list if it held nothing. If neither
    // call gave a value the code is -1 and no data is set.
    if (tasks) {
        response->responseCode = 0;
        response->responseData = QVariant::fromValue(*tasks);
    } else {
        response->responseCode = -1;
    }
    return response;
}

KVResponseInfoPtr KVConnectImplementation::addTasks(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto tasks = taskListParameter(parameter(request, QStringLiteral("list")));
    if (!engine || !tasks)
        return failureResponse(request);
    QVariantList dictionaries;
    // The sources are chosen before the engine hears of them (it may open them at once)
    // and given back when it refuses the tasks.
    QStringList chosen;
    for (const KVTransmitTaskModelPtr &task : *tasks) {
        // Only paths that choose accepted are noted, so a refusal further down gives back what
        // this call took and nothing else.
        if (isUpload(*task) && m_transmitSources.choose(task->srcPath))
            chosen.append(task->srcPath);
        dictionaries.append(addDictionary(*task));
    }
    const qint32 code = engine->ppcAddTasksWithTaskInfoArray(dictionaries, supportsNetworkApiThree());
    // The engine answers with one code for the whole batch, so a refusal gives back the sources of
    // all its uploads together.
    if (code != 0) {
        for (const QString &path : std::as_const(chosen))
            m_transmitSources.release(path);
    }
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::startTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = taskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    // A task added here already holds its source; a task of the engine's own list gets
    // its source only when the engine accepts to start it.
    const bool chosen = isUpload(*task) && m_transmitSources.chooseOnce(task->srcPath);
    // The source is entered before this call, because the engine may open the file as soon as it
    // starts the task.
    const qint32 code = engine->ppcStartTaskWithTaskInfo(startDictionary(*task), cloudTaskEventBlock());
    // Given back only if this request entered it. When an upload added earlier fails to start, its
    // source stays chosen.
    if (code != 0 && chosen)
        m_transmitSources.release(task->srcPath);
    return codeResponse(request, code, Message::None);
}

KVResponseInfoPtr KVConnectImplementation::stopTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = taskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    // Stopping leaves the source of an upload chosen, in contrast to deleting and clearing, which
    // release it.
    return codeResponse(request, engine->ppcStopTaskWithTaskInfo(stopDictionary(*task), supportsNetworkApiThree()),
                        Message::None);
}

KVResponseInfoPtr KVConnectImplementation::stopAllTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Tasks are picked by user, device and type instead of by record, and the chosen sources are
    // left as they are.
    return codeResponse(request,
                        engine->ppcStopAllTaskWithUserId(textParameter(request, QStringLiteral("userId")),
                                                         textParameter(request, QStringLiteral("deviceId")),
                                                         intParameter(request, QStringLiteral("taskType"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::deleteTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = taskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    // The source is released before the engine is asked, and its result code does not bring the
    // source back.
    if (isUpload(*task))
        m_transmitSources.release(task->srcPath);
    // The engine takes the type as a 32-bit number here, whereas the task dictionaries carry it as
    // 64 bits.
    return codeResponse(request,
                        engine->ppcDeleteTaskWithTaskType(static_cast<qint32>(task->taskType), task->taskId,
                                                          task->deviceId, task->userId),
                        Message::None);
}

KVResponseInfoPtr KVConnectImplementation::deleteCopyMoveTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto tasks = taskListParameter(parameter(request, QStringLiteral("taskList")));
    if (!engine || !tasks)
        return failureResponse(request);
    // The engine needs just the ids. No sources are released, since copy and move tasks do not
    // enter any.
    QVariantList ids;
    for (const KVTransmitTaskModelPtr &task : *tasks)
        ids.append(QVariant::fromValue<qint32>(task->taskId));
    return codeResponse(request, engine->ppcDeleteCopyMoveTaskWithTaskIds(ids), Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::waitTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = taskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    // Waiting keeps the source of an upload chosen, as stopping does.
    return codeResponse(request,
                        engine->ppcWaitTaskWithTaskInfoDic(waitDictionary(*task), supportsNetworkApiThree()),
                        Message::None);
}

KVResponseInfoPtr KVConnectImplementation::waitAllTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // Selects the tasks by user, device and type, in the same way as stopAllTask.
    return codeResponse(request,
                        engine->ppcWaitAllTaskWithUserId(textParameter(request, QStringLiteral("userId")),
                                                         textParameter(request, QStringLiteral("deviceId")),
                                                         intParameter(request, QStringLiteral("taskType"))),
                        Message::Always);
}

KVResponseInfoPtr KVConnectImplementation::clearTask(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const auto task = taskParameter(parameter(request, QStringLiteral("taskModel")));
    if (!engine || !task)
        return failureResponse(request);
    // Clearing ends the task's claim on its local file just as deleting does, again before the
    // engine is called.
    if (isUpload(*task))
        m_transmitSources.release(task->srcPath);
    // The clean call takes the dictionary used for waiting, along with the event block through
    // which cloud task changes are posted.
    return codeResponse(request,
                        engine->ppcCleanTaskWithTaskInfo(waitDictionary(*task), supportsNetworkApiThree(),
                                                         cloudTaskEventBlock()),
                        Message::None);
}

KVResponseInfoPtr KVConnectImplementation::downloadFile(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    const QVariant fileValue = parameter(request, QStringLiteral("file"));
    // A parameter of another type counts as no file and leads to the failure below.
    const KVFileInfoPtr file =
        fileValue.metaType() == QMetaType::fromType<KVFileInfoPtr>() ? fileValue.value<KVFileInfoPtr>() : nullptr;
    if (!engine || !file) {
        // The failure carries the request's flag text as well, so the caller can tell which
        // download it belongs to.
        auto response = failureResponse(request);
        response->taskFlagString = request.taskFlagString;
        return response;
    }
    // The code tells how the engine took the request; progress is posted separately under the
    // notification named here. The bucket id is narrowed to 32 bits for the engine.
    const qint32 code =
        engine->ppcDownloadFileWithPath(file->path, static_cast<qint32>(file->bucketId),
                                        textParameter(request, QStringLiteral("path")), taskFlag(request),
                                        notifyingEventBlock(QStringLiteral("KVFramework_DownloadFileProgressNotifi")));
    auto response = codeResponse(request, code, Message::None);
    response->taskFlagString = request.taskFlagString;
    return response;
}

KVResponseInfoPtr KVConnectImplementation::cancelDownloadFile(const KVRequestInfo &request)
{
    const auto engine = ppcEngine();
    if (!engine)
        return failureResponse(request);
    // The download to cancel is named by its numeric flag alone; no file record is needed.
    return codeResponse(request,
                        engine->ppcCancelDownloadFileWithTaskFlag(intParameter(request, QStringLiteral("taskFlag"))),
                        Message::None);
}
