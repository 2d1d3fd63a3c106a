/*
 * Plays the cloud's device services for one box: online and disk state, disk tasks, firmware
 * update, automatic update, remote assistance and problem reports. The constructor registers a
 * handler for each route, and all of them work on one shared block that also holds the record
 * tests can read. The routes ask for no signature; instead a handler checks the access token in
 * the address, the box's own token in the body, or both. Nothing runs in the background: tasks and
 * updates move on only when their progress is asked for. Disk tasks are merely recorded, while a
 * finished update and a problem report are passed to the box's state.
 */
#include "sim/cloud/SimCloudDevice.h"

#include "sim/cloud/SimCloudRequests.h"

#include <QHash>

namespace kv::sim {

using namespace cloudrequest;

// The state behind the handlers. Each handler holds it by shared pointer, so it lives as long as a
// route still refers to it, even after the SimCloudDevice is gone.
struct SimCloudDevice::Shared
{
    // Not owned. The cloud keeps the handlers and the handlers keep this block, so an owning
    // pointer here would form a cycle. The cloud must outlive the block's use.
    SimCloud *cloud = nullptr;
    std::shared_ptr<SimBoxState> box;
    // Asked anew for each call that carries a kid, so a changed token counts from the next request
    // on.
    std::function<QString()> sourceToken;
    // Guards the record, the task table, the firmware progress and the task counter. The box's
    // state is reached through its own methods.
    mutable QMutex mutex;
    Record record;
    // Entries are not removed, so a finished task can still be asked about and keeps answering
    // 100.
    QHash<QString, int> taskProgress; // task id -> percent
    int firmwareProgress = -1;        // -1: no update running
    int nextTask = 1;
};

namespace {

HttpResponse success(const QVariant &data = QVariantMap())
{
    return SimCloud::answer(0, QStringLiteral("success"), data);
}

// The token is taken from the address, not from the body as in the binding service's account
// calls.
bool tokenAccepted(const SimCloud &cloud, const HttpRequest &request)
{
    return cloud.isAccessToken(queryValue(request, QStringLiteral("accessToken")));
}

HttpResponse refused()
{
    return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
}

} // namespace

// Returns a copy taken under the lock, so the caller sees one consistent moment and later requests
// don't change it.
SimCloudDevice::Record SimCloudDevice::record() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->record;
}

// Changes only what "devOnlineStatus" answers; the other routes serve the box whether it is marked
// online or not.
void SimCloudDevice::setOnline(bool online)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->record.online = online;
}

// Registers the routes at once, so this must be constructed before a SimCloudBoundBox starts: that
// one wraps the "devOnlineStatus" and "devStatus" handlers it finds and skips a path without one.
SimCloudDevice::SimCloudDevice(SimCloud &cloud, std::shared_ptr<SimBoxState> box, std::function<QString()> sourceToken)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->cloud = &cloud;
    m_shared->box = std::move(box);
    m_shared->sourceToken = std::move(sourceToken);
    const std::shared_ptr<Shared> s = m_shared;
    // The id is read from the box at each call, so a changed identity is followed without
    // registering the routes again.
    const auto isThisBox = [s](const QString &deviceId) { return deviceId == s->box->identity().deviceId; };

    // ---- online state and status ("?accessToken=" in the address, the box in the body) ----
    cloud.route("POST", QStringLiteral("/app/api/korvi/v3/devOnlineStatus"), SimCloud::Signing::None,
                [s, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    const auto body = jsonObject(request);
                    if (!body || !isText(*body, QStringLiteral("deviceId")))
                        return badParameter(QStringLiteral("deviceId"));
                    QMutexLocker locker(&s->mutex);
                    // An unknown box is answered as offline with code 0, not with an error.
                    // SimCloudBoundBox relies on this to recognise a request it may answer for its
                    // own box.
                    const bool online = isThisBox(text(*body, QStringLiteral("deviceId"))) && s->record.online;
                    return success(QVariantMap{{QStringLiteral("online"), online ? 1 : 0}});
                });
    cloud.route("POST", QStringLiteral("/app/api/korvi/v3/devStatus"), SimCloud::Signing::None,
                [s, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    const auto body = jsonObject(request);
                    if (!body || !isText(*body, QStringLiteral("deviceId")))
                        return badParameter(QStringLiteral("deviceId"));
                    // Unlike the online state, an unknown box is an error here, and
                    // SimCloudBoundBox replaces exactly this code for its own box.
                    if (!isThisBox(text(*body, QStringLiteral("deviceId"))))
                        return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
                    // The disk state, and the firmware on offer while the box says so.
                    const qint32 status = s->box->status();
                    const SimBoxState::Firmware firmware = s->box->firmware();
                    QVariantMap disk{{QStringLiteral("status"), status}};
                    // "init_mode" is sent with status 3001 only, and "ota_status" with status 1000
                    // only. A status of 3001 thus gives a "disk_status" with both fields and no
                    // "ota_status", and any value besides these two gives the bare status.
                    if (status == 3001)
                        disk.insert(QStringLiteral("init_mode"), s->box->diskMode());
                    QVariantMap data{{QStringLiteral("disk_status"), disk}};
                    if (status == 1000) {
                        const QVariantMap info{{QStringLiteral("version"), firmware.latestVersion},
                                               {QStringLiteral("size"), firmware.latestSize},
                                               {QStringLiteral("description"), firmware.description}};
                        data.insert(QStringLiteral("ota_status"), QVariantMap{{QStringLiteral("info"), info}});
                    }
                    return success(data);
                });

    // ---- disk tasks: the box's own token in the body, as the box would want it ----
    const auto boxCall = [s](const HttpRequest &request, std::optional<QJsonObject> *body) -> std::optional<HttpResponse> {
        *body = jsonObject(request);
        // The caller gets either a refusal to return or nothing, and in the second case the body
        // is known to hold an object. That is why the handlers read the body without a check of
        // their own after this call.
        if (!*body)
            return badParameter(QStringLiteral("body"));
        const QString token = s->sourceToken();
        // While the box has no source token, every call is refused, even one whose "kid" is empty
        // too and would compare equal.
        if (token.isEmpty() || text(**body, QStringLiteral("kid")) != token)
            return SimCloud::answer(kErrorSourceToken, QStringLiteral("invalid kid"));
        return std::nullopt;
    };
    // Repair, eject and format share one counter, so the first task of any kind is "T1" and the
    // next "T2". A repair of "sda" is noted in the record as "repair:sda". The number, the
    // progress entry and the note are made under one lock, so that two requests can't get the same
    // id.
    const auto startTask = [s](const QString &what) {
        QMutexLocker locker(&s->mutex);
        const QString id = QStringLiteral("T%1").arg(s->nextTask++);
        s->taskProgress.insert(id, 0);
        s->record.diskTasks.append(what);
        return success(QVariantMap{{QStringLiteral("taskId"), id}});
    };
    cloud.route("POST", QStringLiteral("/ota/v1/device/repairDisk"), SimCloud::Signing::None,
                [boxCall, startTask](const HttpRequest &request) {
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    // "isSystem" must be present as an integer, but its value is not used or
                    // recorded.
                    if (!isText(*body, QStringLiteral("dev")) || !isInteger(*body, QStringLiteral("isSystem")))
                        return badParameter(QStringLiteral("dev or isSystem"));
                    return startTask(QStringLiteral("repair:") + text(*body, QStringLiteral("dev")));
                });
    cloud.route("POST", QStringLiteral("/ota/v1/device/ejectDisk"), SimCloud::Signing::None,
                [boxCall, startTask](const HttpRequest &request) {
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    if (!isText(*body, QStringLiteral("dev")))
                        return badParameter(QStringLiteral("dev"));
                    return startTask(QStringLiteral("eject:") + text(*body, QStringLiteral("dev")));
                });
    cloud.route("POST", QStringLiteral("/ota/v1/device/formatDisk"), SimCloud::Signing::None,
                [boxCall, startTask](const HttpRequest &request) {
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    // Formatting names no disk, so the box's token is all this call needs.
                    return startTask(QStringLiteral("format"));
                });
    cloud.route("POST", QStringLiteral("/ota/v1/device/queryTaskProgress"), SimCloud::Signing::None,
                [s, boxCall](const HttpRequest &request) {
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    QMutexLocker locker(&s->mutex);
                    const QString id = text(*body, QStringLiteral("taskId"));
                    // Checked first because operator[] on a QHash adds a missing key; an unknown
                    // id would otherwise become a task with progress 0.
                    if (!s->taskProgress.contains(id))
                        return SimCloud::answer(kErrorNoTask, QStringLiteral("no such task"));
                    int &progress = s->taskProgress[id];
                    // Each question adds 50 up to the cap: a new task answers 50, then 100, and
                    // stays at 100. The reference points into the table, so the lock has to be
                    // held until the value has been read.
                    progress = qMin(100, progress + 50);
                    return success(QVariantMap{{QStringLiteral("progress"), progress}});
                });
    cloud.route("POST", QStringLiteral("/ota/v1/device/queryDiskSysProgress"), SimCloud::Signing::None,
                [boxCall](const HttpRequest &request) {
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    if (!isInteger(*body, QStringLiteral("diskTaskType")))
                        return badParameter(QStringLiteral("diskTaskType"));
                    // This progress belongs to no stored task and is complete from the first
                    // question.
                    return success(QVariantMap{{QStringLiteral("progress"), 100}});
                });

    // ---- firmware update: progress advances with each question, the box updates at 100 ----
    cloud.route("POST", QStringLiteral("/ota/v1/device/updateFW"), SimCloud::Signing::None,
                [s, boxCall, isThisBox](const HttpRequest &request) {
                    // Firmware calls need both tokens, the access token in the address and the kid
                    // in the body; the access token is checked first, so its error wins when both
                    // are wrong.
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    if (!isText(*body, QStringLiteral("deviceType")) || !isThisBox(text(*body, QStringLiteral("deviceId"))))
                        return badParameter(QStringLiteral("deviceId or deviceType"));
                    QMutexLocker locker(&s->mutex);
                    // Moves the progress from -1 to 0, which lets "queryProgress" answer. Asking
                    // for an update again starts from 0 once more and is counted again.
                    s->firmwareProgress = 0;
                    ++s->record.firmwareUpdates;
                    return success();
                });
    cloud.route("POST", QStringLiteral("/ota/v1/device/queryProgress"), SimCloud::Signing::None,
                [s, boxCall](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    int progress = 0;
                    {
                        // The lock covers only the progress step. The value is copied out so that
                        // the box is called below without the lock held.
                        QMutexLocker locker(&s->mutex);
                        // Before the first "updateFW" the progress is -1, and the question is
                        // answered as for a missing task.
                        if (s->firmwareProgress < 0)
                            return SimCloud::answer(kErrorNoTask, QStringLiteral("no update running"));
                        s->firmwareProgress = qMin(100, s->firmwareProgress + 50);
                        progress = s->firmwareProgress;
                    }
                    // The first question after "updateFW" gives 50, and the second gives 100 and
                    // installs the firmware before the answer goes out. A client that never asks
                    // leaves the box on its old firmware.
                    if (progress == 100)
                        s->box->installLatestFirmware();
                    // "status": an update is running or has run.
                    return success(QVariantMap{{QStringLiteral("status"), true}, {QStringLiteral("progress"), progress}});
                });

    // ---- automatic update and remote assistance ----
    cloud.route("GET", QStringLiteral("/user/v1/getAutoUpSetting"), SimCloud::Signing::None,
                [s](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    QMutexLocker locker(&s->mutex);
                    return success(QVariantMap{{QStringLiteral("status"), s->record.autoUpdate ? 1 : 0}});
                });
    cloud.route("POST", QStringLiteral("/user/v1/updateAutoUp"), SimCloud::Signing::None,
                [s, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    const auto body = jsonObject(request);
                    if (!body || !isInteger(*body, QStringLiteral("status")) || !isThisBox(text(*body, QStringLiteral("deviceId"))))
                        return badParameter(QStringLiteral("status or deviceId"));
                    QMutexLocker locker(&s->mutex);
                    // Only 1 switches the automatic update on; any other integer, such as 0 or 2,
                    // is accepted and switches it off.
                    s->record.autoUpdate = integer(*body, QStringLiteral("status")) == 1;
                    return success();
                });
    cloud.route("GET", QStringLiteral("/user/v1/deviceAssistStatus"), SimCloud::Signing::None,
                [s, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    // As a GET request has its parameters in the address, the device id is read
                    // there, while the matching POST route takes it from the body.
                    if (!isThisBox(queryValue(request, QStringLiteral("deviceId"))))
                        return badParameter(QStringLiteral("deviceId"));
                    QMutexLocker locker(&s->mutex);
                    // "open" is a JSON boolean here, unlike the 1 or 0 that the automatic update's
                    // "status" uses.
                    return success(QVariantMap{{QStringLiteral("open"), s->record.assistOpen}});
                });
    cloud.route("POST", QStringLiteral("/user/v1/deviceAssit"), SimCloud::Signing::None,
                [s, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    const auto body = jsonObject(request);
                    // A missing "open" is an undefined value and fails isBool(), as do 1 and
                    // "true", so only a real boolean changes the setting.
                    if (!body || !body->value(QStringLiteral("open")).isBool()
                        || !isThisBox(text(*body, QStringLiteral("deviceId"))))
                        return badParameter(QStringLiteral("open or deviceId"));
                    QMutexLocker locker(&s->mutex);
                    s->record.assistOpen = body->value(QStringLiteral("open")).toBool();
                    return success();
                });

    // ---- the problem report: its own route, ahead of the gateway's forward ----
    cloud.route("POST", QStringLiteral("/gateway/api/fixer/v1/setLogReport"), SimCloud::Signing::None,
                [s, boxCall, isThisBox](const HttpRequest &request) {
                    if (!tokenAccepted(*s->cloud, request))
                        return refused();
                    // The device id comes from the address and the kid from the body. A wrong
                    // device is answered here as unknown, where the settings routes call it a bad
                    // parameter.
                    if (!isThisBox(queryValue(request, QStringLiteral("deviceId"))))
                        return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("no such device"));
                    std::optional<QJsonObject> body;
                    if (auto refusal = boxCall(request, &body))
                        return *refusal;
                    if (!isText(*body, QStringLiteral("description")) || !isText(*body, QStringLiteral("contact")))
                        return badParameter(QStringLiteral("description or contact"));
                    SimBoxState::LogReport report;
                    report.description = text(*body, QStringLiteral("description"));
                    report.contact = text(*body, QStringLiteral("contact"));
                    // The report goes to the box's state and not into the record, so a test finds
                    // it at the box.
                    s->box->addLogReport(report);
                    return success();
                });
}

} // namespace kv::sim
