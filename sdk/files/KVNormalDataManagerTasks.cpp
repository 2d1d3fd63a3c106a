// Deletes (cloud tasks polled every second, or the engine's task) and the HTTP addresses of
// files.

#include "sdk/files/KVNormalDataManager.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/Scheduler.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/device/RouteSwitch.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"

#include <QThreadPool>

#include <chrono>
#include <cstring>

namespace {

// Written into the replies of a local address build and passed to failWith and standardFailure for
// addresses, so a caller sees one command number whichever way its addresses were sought.
constexpr qint64 kAddressCommand = 121270;
// Compared with errorCount after a poll: at 1 or 2 failures another poll is scheduled, at 3 the
// task is given up.
constexpr qint64 kMaxFailedPolls = 3;
constexpr std::chrono::milliseconds kPollInterval{1000};

KVNormalDataRestApiHandle *rest()
{
    return KVNormalDataRestApiHandle::normalDataHandle();
}

KVDeviceManager *deviceManager()
{
    return KVSDKTools::singleDeviceManager();
}

// A task id the polls can carry: a text, or a number as its decimal text.
QString taskIdOf(const QVariant &data)
{
    if (!kv::objc::isDictionary(data))
        return QString();
    const QVariant value = data.toMap().value(QStringLiteral("taskId"));
    // A bool is shut out by its type id, so that a true in the reply is not taken for a numeric
    // id. The null string returned here makes dmDeleteDiskFiles end the delete at once instead of
    // polling for it.
    if (!kv::objc::isString(value) && !(kv::objc::isNumber(value) && value.typeId() != QMetaType::Bool))
        return QString();
    return kv::objc::stringValue(value);
}

// Writes *port only when the setting lies in 1 to 65535, so the caller's initial value survives a
// bad one. The fraction is cut off: 8082.9 gives "8082", while 0.5 and 70000 are turned down and
// leave *port as it was.
bool portSetting(const QString &key, double fallback, QString *port)
{
    const double value = KVConfig::instance().number(key, fallback);
    if (value < 1 || value > 65535)
        return false;
    *port = QString::number(static_cast<int>(value));
    return true;
}

// The box's own file server on the local network: the REST port, or the port of the
// DIDIZIZ boxes.
QString lanPort(const KVDeviceInfo *device)
{
    // This start value also serves as the last resort: if portSetting turns the configured number
    // down, "80" is what remains, for both kinds of box.
    QString port = QStringLiteral("80");
    if (device && device->device_type.toUpper() == QLatin1String("DIDIZIZ"))
        portSetting(QStringLiteral("box/didizizFilePort"), 8082, &port);
    else
        portSetting(QStringLiteral("box/restPort"), 80, &port);
    return port;
}

// The address through the route the switch prepared: the tunnel's local end, or the box.
QString routedAddress(KVDeviceManager *manager, const QString &path)
{
    return manager ? manager->httpsURLStringWithFilePath(path) : QString();
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool queryAllowed(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The percent sign is missing on purpose, since encodedAddress decides about it beforehand.
    // The separators ? & = pass, so the query of a complete address keeps its structure. strchr
    // also finds the terminator of the text, hence the separate test for the zero byte.
    static const char kAllowed[] = "-._~!$&'()*+,;=:@/?";
    return c != '\0' && std::strchr(kAllowed, c) != nullptr;
}

} // namespace

// ---- addresses

qint64 KVNormalDataManager::realTypeWithType(qint64 type)
{
    // Gives the number that restAddresses appends as "&type=". Several caller types share one
    // result: 1, 4 and 6 all become 1, while 0, 3, 5 and unknown values become 0.
    switch (type) {
    case 1:
    case 4:
    case 6:
        return 1;
    case 2:
        return 2;
    case 7:
        return 4;
    case 8:
        return 5;
    case 9:
        return 6;
    case 10:
        return 7;
    default:
        return 0;
    }
}

// Counterpart of realTypeWithType for addresses built here rather than by the device. Types
// without a thumbnail form, such as 0 or 7, get a null string, which leaves the address unchanged
// when appended.
QString KVNormalDataManager::thumbnailSuffixWithType(qint64 type)
{
    if (type == 1)
        return QStringLiteral("&THUMBNAIL=small");
    if (type == 2 || type == 4 || type == 6)
        return QStringLiteral("&THUMBNAIL=median");
    return QString();
}

// Works on the UTF-8 bytes, so a character outside ASCII becomes several escapes: "é" is C3 A9 and
// turns into "%C3%A9". Running it again on its own result changes nothing, because finished
// escapes are recognised.
QString KVNormalDataManager::encodedAddress(const QString &address)
{
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray bytes = address.toUtf8();
    QByteArray out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // The bound i + 2 keeps both digit reads inside the array. A percent sign without two hex
        // digits is data and gets escaped itself: "50%" becomes "50%25", while "a%20b" stays.
        if (c == '%' && i + 2 < bytes.size() && isHexDigit(bytes[i + 1]) && isHexDigit(bytes[i + 2])) {
            out.append(bytes.mid(i, 3)); // an escape already made stays as it is
            i += 2;
        } else if (queryAllowed(c)) {
            out.append(c);
        } else {
            // char may be signed, and a negative value would index outside kHex. With the cast a
            // space, 0x20, splits into 2 and 0 and gives "%20".
            const auto byte = static_cast<unsigned char>(c);
            out.append('%').append(kHex[byte >> 4]).append(kHex[byte & 0x0F]);
        }
    }
    return QString::fromLatin1(out);
}

// Chooses between three sources: an address on the local network, one through the prepared route,
// and one asked of the device over REST. A missing or empty path list fails before any of them is
// tried.
void KVNormalDataManager::acquireFileHttpPathsWithOriginPaths(const std::optional<QStringList> &paths, qint64 type,
                                                              KVResponseBlock completion)
{
    if (!paths || paths->isEmpty()) {
        failWith(kAddressCommand, completion);
        return;
    }
    KVDeviceManager *manager = deviceManager();
    if (manager && manager->isSupportNetworkApi()) {
        if (manager->isLocalAreaDevice())
            return buildAddressesLocally(*paths, type, true, std::move(completion));
        // The remaining types need no route switch, as the device makes their addresses itself.
        // Types 0, 3 and 5, which have neither a thumbnail suffix nor a REST type above 0, try the
        // route first and use REST when it is not ready.
        if (type != 0 && type != 3 && type != 5)
            return restAddresses(*paths, type, std::move(completion));
        switchRoute(-112, [this, paths = *paths, type, completion = std::move(completion)](bool ready) {
            if (ready)
                buildAddressesLocally(paths, type, false, completion);
            else
                restAddresses(paths, type, completion);
        });
        return;
    }
    // Without the REST interface there is nothing to fall back on, so a route that is not ready
    // ends in a failure. The paths are copied into the callback because the caller's reference
    // need not last until it runs.
    switchRoute(-112, [this, paths = *paths, type, completion = std::move(completion)](bool ready) {
        if (ready)
            buildAddressesLocally(paths, type, false, completion);
        else
            failWith(kAddressCommand, completion);
    });
}

// Builds the addresses on a pool thread and hands the result back through the main queue, so the
// completion runs there. lanForm picks the address with the box's own ip and port; otherwise the
// device manager supplies the routed one.
void KVNormalDataManager::buildAddressesLocally(const QStringList &paths, qint64 type, bool lanForm,
                                                KVResponseBlock completion)
{
    // Fetched before the worker starts, so the worker needs no access to this object and captures
    // no this.
    KVConnectCommandSendEngine *engine = sendEngine();
    QThreadPool::globalInstance()->start([paths, type, lanForm, engine, completion = std::move(completion)]() mutable {
        KVDeviceManager *manager = deviceManager();
        const auto device = manager ? manager->currentConnectDevice() : nullptr;
        const QString suffix = thumbnailSuffixWithType(type);
        QVariantMap addresses;
        for (const QString &path : paths) {
            QString address;
            if (lanForm) {
                const QString uri = engine ? engine->getFileURLStringWithPath(path) : QStringLiteral("");
                // Passing all three texts in one arg call replaces the markers in a single pass.
                // An escape such as "%20" inside uri is therefore not mistaken for another marker.
                address = QStringLiteral("http://%1:%2%3").arg(device ? device->ip : QString(), lanPort(device.get()), uri);
            } else {
                address = routedAddress(manager, path);
            }
            address = encodedAddress(address + suffix);
            if (!address.isNull())
                addresses.insert(path, address);
        }
        kv::MainQueue::post([addresses, completion = std::move(completion)] {
            auto reply = std::make_shared<KVResponseInfo>();
            reply->requestCommand = kAddressCommand;
            // One address is enough for success. A caller must look up each path in the map and be
            // ready for a missing one; a path given twice has one entry.
            reply->responseCode = addresses.isEmpty() ? -10001 : 0;
            if (addresses.isEmpty())
                reply->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
            reply->responseData = addresses;
            if (completion)
                completion(reply);
        });
    });
}

// Lets the device name the addresses and keys the result by the paths in its pathMap, not by the
// list that was asked for. Nothing of this object is captured, so the reply needs no check that
// the manager still exists.
void KVNormalDataManager::restAddresses(const QStringList &paths, qint64 type, KVResponseBlock completion)
{
    const qint64 restType = realTypeWithType(type);
    rest()->acquireFileHttpPathsWithOriginPaths(paths, [restType, completion = std::move(completion)](
                                                           const KVResponseInfoPtr &reply) {
        // The device's own error code is not passed on; the caller gets the standard failure for
        // the address command.
        if (reply->responseCode != 0) {
            if (completion)
                completion(standardFailure(kAddressCommand));
            return;
        }
        const QVariant data = reply->responseData;
        const QVariant pathMap = kv::objc::isDictionary(data) ? data.toMap().value(QStringLiteral("pathMap")) : QVariant();
        QVariantMap addresses;
        if (kv::objc::isDictionary(pathMap)) {
            const QVariantMap map = pathMap.toMap();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                // An address that is not a text cannot be opened: that path has none.
                if (!kv::objc::isString(it.value()))
                    continue;
                // The type is added after the encoding. For caller type 7 the address ends in
                // "&type=4".
                const QString address =
                    encodedAddress(it.value().toString()) + QStringLiteral("&type=") + QString::number(restType);
                addresses.insert(it.key(), address);
            }
        }
        auto answer = std::make_shared<KVResponseInfo>();
        if (addresses.isEmpty()) {
            // Nothing usable came back: the same answer as a local build without addresses.
            answer = standardFailure(kAddressCommand);
        }
        answer->responseData = addresses;
        if (completion)
            completion(answer);
    });
}

// ---- delete

void KVNormalDataManager::dmDeleteDiskFiles(const std::optional<QList<KVFileInfoPtr>> &files,
                                            KVProgressHandler progressHandle)
{
    KVDeviceManager *manager = deviceManager();
    if (manager && manager->isSupportNetworkApi_Three()) {
        rest()->deleteFileList(files, [this, alive = std::weak_ptr<bool>(m_alive), progressHandle](
                                          const KVResponseInfoPtr &reply) {
            // The reply may come after the manager is gone. The weak pointer does not prolong the
            // flag's life, and both an expired pointer and a false flag stop the callback before
            // it touches a member.
            const auto living = alive.lock();
            if (!living || !*living)
                return;
            const QString taskId = reply->responseCode == 0 ? taskIdOf(reply->responseData) : QString();
            if (taskId.isEmpty()) {
                // Refused, or accepted without a task to follow: either way it ends here.
                auto ended = std::make_shared<KVResponseInfo>();
                ended->responseCode = reply->responseCode != 0 ? reply->responseCode : -10001;
                if (progressHandle)
                    progressHandle(3, ended);
                return;
            }
            // The entry has to exist before the first poll, because finishPoll drops a reply whose
            // task is not in the table.
            m_networkTaskProgressHandleDic.insert(taskId, NetworkTask{0, progressHandle});
            startListionFileListTaskProgressWithTaskID(taskId);
        });
        return;
    }
    switchRoute(121212, [this, files, progressHandle](bool) {
        KVConnectCommandSendEngine *engine = sendEngine();
        if (!engine)
            return;
        keepTaskProgress(engine->dmDeleteDiskFiles(files, progressHandle), progressHandle);
    });
}

// Sends one poll. finishPoll decides whether another follows, so a task has its next request
// scheduled only after the previous reply was handled.
void KVNormalDataManager::startListionFileListTaskProgressWithTaskID(const QString &taskId)
{
    rest()->queryTaskProgressWithTaskId(taskId, [this, alive = std::weak_ptr<bool>(m_alive), taskId](
                                                    const KVResponseInfoPtr &reply) {
        const auto living = alive.lock();
        if (living && *living)
            finishPoll(taskId, reply);
    });
}

void KVNormalDataManager::finishPoll(const QString &taskId, const KVResponseInfoPtr &reply)
{
    auto entry = m_networkTaskProgressHandleDic.find(taskId);
    if (entry == m_networkTaskProgressHandleDic.end())
        return; // the task has ended meanwhile
    // Copied out of the entry, since the block may alter the table while it runs, and it is still
    // needed after the entry has been erased.
    const KVProgressHandler block = entry->progressBlock;
    bool finished = false;
    if (reply->responseCode != 0) {
        // A good poll does not reset this count, so failures add up over the task's whole life.
        // The caller is not told of the first two.
        ++entry->errorCount;
    } else {
        const QVariantMap data = kv::objc::isDictionary(reply->responseData) ? reply->responseData.toMap() : QVariantMap();
        const qint64 status = kv::objc::integerValue(data.value(QStringLiteral("status")));
        auto progress = std::make_shared<KVResponseInfo>();
        progress->taskFlagString = taskId;
        progress->responseCode = 0;
        progress->responseData = QVariantMap{
            {QStringLiteral("complateNumber"), kv::objc::integerValue(data.value(QStringLiteral("cur_progress")))},
            {QStringLiteral("totalNumber"), kv::objc::integerValue(data.value(QStringLiteral("total_progress")))}};
        if (status == 2)
            progress->isResponseFromDelete = true;
        // States 2 and 3 end the task; other values are reported and polled again. Only 2 marks
        // the progress as coming from a delete.
        finished = status == 2 || status == 3;
        if (block)
            block(status, progress);
    }
    // The block may have changed the table: look the entry up again.
    entry = m_networkTaskProgressHandleDic.find(taskId);
    if (finished) {
        if (entry != m_networkTaskProgressHandleDic.end())
            m_networkTaskProgressHandleDic.erase(entry);
        return;
    }
    if (entry == m_networkTaskProgressHandleDic.end())
        return;
    if (entry->errorCount < kMaxFailedPolls) {
        // The wait is tied to m_alive, and the table is checked once more afterwards because the
        // task may have been removed during that second.
        kv::device::afterDelayWhileAlive(kPollInterval, m_alive, [this, taskId] {
            if (m_networkTaskProgressHandleDic.contains(taskId))
                startListionFileListTaskProgressWithTaskID(taskId);
        });
        return;
    }
    // Three failed polls: the device is told to stop, and the caller hears of the failure once.
    m_networkTaskProgressHandleDic.erase(entry);
    // The caller is told only once the cancel has been answered, whatever that answer says: it
    // gets state 3 with the reply of the last failed poll.
    rest()->cancelTaskWithTaskId(taskId, [block, reply](const KVResponseInfoPtr &) {
        if (block)
            block(3, reply);
    });
}

void KVNormalDataManager::dmCancelDeleteDiskFilesWithTaskFlag(const QString &taskFlag, KVResponseBlock completion)
{
    KVDeviceManager *manager = deviceManager();
    if (manager && manager->isSupportNetworkApi_Three()) {
        // The poll of the task goes on until the device reports its end.
        rest()->cancelTaskWithTaskId(taskFlag, std::move(completion));
        return;
    }
    // The engine works with a parsed flag, not with text. A text that yields none fails here,
    // before the route is switched for nothing.
    const auto flag = engineTaskFlag(taskFlag);
    if (!flag) {
        failWith(125, completion);
        return;
    }
    switchRoute(125, [this, flag = *flag, completion = std::move(completion)](bool ready) {
        KVConnectCommandSendEngine *engine = sendEngine();
        if (!ready || !engine)
            return failWith(125, completion);
        engine->dmCancelDeleteDiskFilesWithTaskFlag(flag, completion);
        // The key is the decimal text of the parsed flag rather than the caller's string, so it
        // does not depend on how the caller wrote the number.
        m_taskProgressHandleDic.remove(QString::number(flag));
    });
}
