/*
 * Registers POST routes on the simulated cloud that answer as a box behind its gateway, and keeps
 * what those calls leave behind. A request first passes the shared wrapper built in the
 * constructor, which checks the access token, device id, body and source token in that order, and
 * then reaches a small handler for its path. Handlers and the public accessors meet in one Shared
 * state: a setter changes what later requests are answered, a getter shows what earlier requests
 * recorded. That state has one mutex, and the public accessors return copies taken under it.
 */
#include "sim/cloud/SimCloudPlugins.h"

#include "sim/box/SimBox.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QJsonDocument>
#include <QMutex>

namespace kv::sim {

using namespace cloudrequest;

// The route closures hold this state through their own shared_ptr copies, so it outlives the
// SimCloudPlugins object for as long as the cloud keeps the routes. The three members above the
// mutex are set before the first route is registered and are not written afterwards, so they are
// read without locking.
struct SimCloudPlugins::Shared
{
    SimCloud *cloud = nullptr;
    // Asked anew on every request that gets that far, so a changed device id or source token
    // counts from the next call on. Both functions run without the mutex held.
    std::function<QString()> deviceId;
    std::function<QString()> sourceToken;
    // Guards the five lists below. It is taken after the wrapper's checks, inside the handlers
    // that touch a list.
    mutable QMutex mutex;
    QVariantList plugins;
    QVariantList baiduTasks;
    QStringList installed;
    QStringList opened;
    QList<HdmiCall> hdmiCalls;
};

namespace {

const QString kGateway = QStringLiteral("/gateway/api");

// Builds the box's own answer, which differs from the cloud's SimCloud::answer. Data goes out with
// code 0 and is dropped for any other code, so error callers pass an empty value. boxAnswer(0)
// gives "error_code" 0 with an empty "data" object and no "msg".
HttpResponse boxAnswer(int code, const QVariant &data = QVariantMap(), const QString &message = {})
{
    QVariantMap answer;
    answer.insert(QStringLiteral("error_code"), code);
    if (!message.isEmpty())
        answer.insert(QStringLiteral("msg"), message);
    if (code == 0)
        answer.insert(QStringLiteral("data"), data);
    return HttpResponse::json(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact));
}

HttpResponse refuse(const QString &why)
{
    return boxAnswer(SimCloudPlugins::kErrorParameter, {}, why);
}

// Builds one list row. The installed number fills both "install_flag" and "running_flag", so a
// default row is either installed and running or neither.
QVariantMap plugin(const QString &id, const QString &name, qint64 installed)
{
    QVariantMap row;
    row.insert(QStringLiteral("name"), name);
    row.insert(QStringLiteral("display_name"), name.toUpper());
    row.insert(QStringLiteral("plugin_id"), id);
    // The outer QString forces the concatenation into a real string before it becomes a QVariant;
    // with Qt's string builder enabled, the bare sum would have another type.
    row.insert(QStringLiteral("download_url"), QString(QStringLiteral("https://plugins.simbox.invalid/") + name + u".tar"));
    row.insert(QStringLiteral("pc_homepage"), QString(QStringLiteral("/plugin/") + name + u"/pc"));
    row.insert(QStringLiteral("phone_homepage"), QString(QStringLiteral("/plugin/") + name + u"/phone"));
    row.insert(QStringLiteral("team"), QStringLiteral("sim"));
    row.insert(QStringLiteral("install_flag"), installed);
    row.insert(QStringLiteral("master_only"), 1);
    row.insert(QStringLiteral("running_flag"), installed);
    row.insert(QStringLiteral("upgrade_flag"), 0);
    row.insert(QStringLiteral("upgrade_ver"), QStringLiteral("1.0.1"));
    row.insert(QStringLiteral("version"), QStringLiteral("1.0.0"));
    row.insert(QStringLiteral("version_code"), 100);
    return row;
}

// The order matters, because the list call pages through it by offset and length. The offered ids
// stand at indexes 1, 5 and 8, so a reader taking pages of five finds one on the first page and
// two on the second.
QVariantList defaultPlugins()
{
    const QStringList &offered = SimCloudPlugins::offeredPluginIds();
    QVariantList rows;
    rows.append(plugin(QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0"), QStringLiteral("photos"), 1));
    rows.append(plugin(offered[0], QStringLiteral("xunlei"), 0));
    rows.append(plugin(QStringLiteral("11111111111111111111111111111111"), QStringLiteral("docker"), 0));
    // Same id as index 1 but in upper case. Ids are compared case-sensitively here, so install and
    // open treat the two as different plug-ins.
    rows.append(plugin(offered[0].toUpper(), QStringLiteral("xunlei-old"), 0));
    rows.append(plugin(QStringLiteral("22222222222222222222222222222222"), QStringLiteral("aria"), 0));
    rows.append(plugin(offered[1], QStringLiteral("baidulinker"), 1));
    rows.append(plugin(QStringLiteral("33333333333333333333333333333333"), QStringLiteral("transmission"), 0));
    rows.append(plugin(QStringLiteral("44444444444444444444444444444444"), QStringLiteral("jellyfin"), 0));
    rows.append(plugin(offered[2], QStringLiteral("aliyun"), 0));
    rows.append(plugin(QStringLiteral("55555555555555555555555555555555"), QStringLiteral("syncthing"), 0));
    return rows;
}

// One task stopped halfway: 524288 of 1048576 completed, so a progress display has something other
// than 0 or 100 percent to show.
QVariantList defaultTasks()
{
    QVariantMap task;
    task.insert(QStringLiteral("taskType"), 1);
    task.insert(QStringLiteral("taskId"), QStringLiteral("bt-1"));
    task.insert(QStringLiteral("name"), QStringLiteral("holiday.mp4"));
    task.insert(QStringLiteral("path"), QStringLiteral("/baidu/holiday.mp4"));
    task.insert(QStringLiteral("isDir"), false);
    task.insert(QStringLiteral("fileType"), 1);
    task.insert(QStringLiteral("status"), 2);
    task.insert(QStringLiteral("errMsg"), QStringLiteral(""));
    task.insert(QStringLiteral("size"), 1048576);
    task.insert(QStringLiteral("completedSize"), 524288);
    task.insert(QStringLiteral("speed"), 4096);
    task.insert(QStringLiteral("completeDate"), QStringLiteral("2026-12-01 10:00:00"));
    task.insert(QStringLiteral("icon"), QStringLiteral("video"));
    return {task};
}

} // namespace

// defaultPlugins() picks its names by position in this list, so the order must stay: 0 goes with
// xunlei, 1 with baidulinker, 2 with aliyun. The first id is in lower case and the others in upper
// case, and they are handed out exactly so. The local static is built on first use, and the
// returned reference stays valid until the program ends.
const QStringList &SimCloudPlugins::offeredPluginIds()
{
    static const QStringList ids = {QStringLiteral("b58a10e8c3414d79ba77cdca4ad3a6a2"),
                                    QStringLiteral("244E204B7F03517AB5AB68BF952D38E9"),
                                    QStringLiteral("7DB228551936F49A61C6B965886AD840")};
    return ids;
}

SimCloudPlugins::SimCloudPlugins(SimCloud &cloud, std::function<QString()> deviceId,
                                 std::function<QString()> sourceToken)
    : m_shared(std::make_shared<Shared>())
{
    // Shared is filled completely before any route exists, so a request arriving during
    // construction cannot meet a null cloud or an empty callback.
    m_shared->cloud = &cloud;
    m_shared->deviceId = std::move(deviceId);
    m_shared->sourceToken = std::move(sourceToken);
    m_shared->plugins = defaultPlugins();
    m_shared->baiduTasks = defaultTasks();
    const std::shared_ptr<Shared> s = m_shared;

    // A gateway call as the gateway and the box check it: the account's token and the box's
    // id in the query, then the box's own token in a JSON object body. The handler gets the
    // body without "kid" and "ssig".
    using Handler = std::function<HttpResponse(const HttpRequest &, const QJsonObject &)>;
    // The reference to the cloud is used while registering; the stored closure reaches it through
    // s->cloud instead. The first two refusals are in the cloud's format, since they stand for the
    // gateway, and everything from the body check on is in the box's format.
    const auto gateway = [&cloud, s](const QString &path, Handler handler) {
        cloud.route("POST", kGateway + path, SimCloud::Signing::None, [s, handler](const HttpRequest &request) {
            if (!s->cloud->isAccessToken(queryValue(request, QStringLiteral("accessToken"))))
                return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
            const QString device = queryValue(request, QStringLiteral("deviceId"));
            // The empty test is separate so that a missing "deviceId" does not match when the
            // callback itself returns an empty id.
            if (device.isEmpty() || device != s->deviceId())
                return SimCloud::answer(SimCloud::kErrorNoSuchDevice, QStringLiteral("device offline"));
            auto body = jsonObject(request);
            if (!body)
                return refuse(QStringLiteral("the body is not a JSON object"));
            const QString token = s->sourceToken();
            const QJsonValue kid = body->value(QStringLiteral("kid"));
            // "kid" may come as text or as a number: 12345 and "12345" both match the token
            // "12345". Any other JSON type turns into "0" here, which is why the type is tested
            // again below before the comparison counts.
            const QString kidText = kid.isString() ? kid.toString() : QString::number(kid.toInteger());
            // With an empty source token every call is refused, even one that sends an empty
            // "kid".
            if (token.isEmpty() || !(kid.isString() || kid.isDouble()) || kidText != token)
                return boxAnswer(kErrorSourceToken, {}, QStringLiteral("invalid kid"));
            // A body without "ssig" passes; one that carries it must hold exactly the placeholder
            // text.
            if (body->contains(QStringLiteral("ssig"))
                && body->value(QStringLiteral("ssig")).toString() != SimBox::kSignaturePlaceholder)
                return boxAnswer(SimBox::kErrorPlaceholder, {}, QStringLiteral("invalid ssig"));
            // Removed so that handlers and the recorded HDMI bodies see the call's own members
            // alone.
            body->remove(QStringLiteral("kid"));
            body->remove(QStringLiteral("ssig"));
            return handler(request, *body);
        });
    };

    // ---- plug-ins ----
    gateway(QStringLiteral("/v1/basic/plugin/get_plugin_list"), [s](const HttpRequest &, const QJsonObject &body) {
        // A missing member, a text and a fraction such as 1.5 all fail here, before the values are
        // converted.
        if (!isInteger(body, QStringLiteral("offset")) || !isInteger(body, QStringLiteral("len")))
            return refuse(QStringLiteral("offset or len"));
        const qint64 offset = integer(body, QStringLiteral("offset"));
        const qint64 len = integer(body, QStringLiteral("len"));
        if (offset < 0 || len <= 0)
            return refuse(QStringLiteral("offset or len"));
        QMutexLocker locker(&s->mutex);
        // mid() clips at the end of the list while "total" stays the full count. With the ten
        // default rows, offset 8 and len 5 give two rows and a total of 10; offset 20 gives an
        // empty list, not an error.
        return boxAnswer(0, QVariantMap{{QStringLiteral("plugin_list"), s->plugins.mid(offset, len)},
                                        {QStringLiteral("total"), s->plugins.size()}});
    });
    // Install and open name a plug-in the box lists; the box remembers which.
    const auto pluginCall = [s](QStringList Shared::*done, QVariantMap answer) {
        // The member pointer chooses which list records the id, so install and open share one
        // handler and differ in that list and the answer. Each accepted call appends, so a
        // repeated install is recorded twice, and the flags in the plug-in's row stay as they
        // were.
        return [s, done, answer](const HttpRequest &, const QJsonObject &body) {
            if (!isText(body, QStringLiteral("plugin_id")))
                return refuse(QStringLiteral("plugin_id"));
            const QString id = text(body, QStringLiteral("plugin_id"));
            QMutexLocker locker(&s->mutex);
            // The lock is held from this search to the append, so setPlugins() cannot swap the
            // rows between the check and the record.
            const bool known = std::any_of(s->plugins.cbegin(), s->plugins.cend(), [&](const QVariant &row) {
                return row.toMap().value(QStringLiteral("plugin_id")).toString() == id;
            });
            if (!known)
                return boxAnswer(kErrorNoSuchPlugin, {}, QStringLiteral("no such plugin"));
            ((*s).*done).append(id);
            return boxAnswer(0, answer);
        };
    };
    gateway(QStringLiteral("/v1/basic/plugin/install"), pluginCall(&Shared::installed, {}));
    gateway(QStringLiteral("/v1/basic/plugin/open"),
            pluginCall(&Shared::opened, {{QStringLiteral("url"), QStringLiteral("/plugin/open")}}));

    // ---- the Xunlei plug-in ----
    gateway(QStringLiteral("/v1/plugin/xunlei/get_status"), [](const HttpRequest &, const QJsonObject &) {
        return boxAnswer(0, QVariantMap{{QStringLiteral("status"), 1}, {QStringLiteral("bind"), false}});
    });
    // The value must be exactly "1"; a missing parameter reads as empty and is refused. The
    // wrapper has already run, so a bad token or device is reported before this.
    const auto justOne = [](const HttpRequest &request) {
        return queryValue(request, QStringLiteral("justOne")) == QLatin1String("1");
    };
    gateway(QStringLiteral("/v1/plugin/xunlei/bind"), [justOne](const HttpRequest &request, const QJsonObject &) {
        if (!justOne(request))
            return refuse(QStringLiteral("justOne"));
        return boxAnswer(0, QVariantMap{{QStringLiteral("bind_url"), QStringLiteral("https://xunlei.invalid/bind")}});
    });
    gateway(QStringLiteral("/v1/plugin/xunlei/control"), [justOne](const HttpRequest &request, const QJsonObject &) {
        if (!justOne(request))
            return refuse(QStringLiteral("justOne"));
        return boxAnswer(0, QVariantMap{{QStringLiteral("control_url"), QStringLiteral("/plugin/xunlei/control")}});
    });

    // ---- the Baidu link plug-in ----
    gateway(QStringLiteral("/plugins/baidulinker/v1/checkBind"), [](const HttpRequest &, const QJsonObject &) {
        return boxAnswer(0, QVariantMap{{QStringLiteral("isBind"), true}});
    });
    gateway(QStringLiteral("/plugins/baidulinker/v1/appTaskList"), [s](const HttpRequest &, const QJsonObject &) {
        QMutexLocker locker(&s->mutex);
        return boxAnswer(0, QVariantMap{{QStringLiteral("taskList"), s->baiduTasks}});
    });

    // ---- HDMI ----
    struct HdmiRoute
    {
        // Points to a string literal, so copies of the route kept in the closures stay valid after
        // the loop.
        const char *operation;
        bool path;
        const char *number; // a number member besides the path, or nullptr
    };
    // Each entry says what its body must hold. For "video" that is a text "path" and a whole
    // number "seek", so a body with just a path is refused with "seek"; "quit" needs nothing.
    for (const HdmiRoute route : {HdmiRoute{"image", true, nullptr}, HdmiRoute{"video", true, "seek"},
                                  HdmiRoute{"rotate", true, "rotate"}, HdmiRoute{"quit", false, nullptr},
                                  HdmiRoute{"status", false, nullptr}, HdmiRoute{"switch", false, nullptr},
                                  HdmiRoute{"video_info", true, nullptr}, HdmiRoute{"stop_video", true, nullptr},
                                  HdmiRoute{"resume_video", true, nullptr}}) {
        const QString operation = QString::fromLatin1(route.operation);
        gateway(QStringLiteral("/v1/basic/hdmi/") + operation,
                [s, route, operation](const HttpRequest &, const QJsonObject &body) {
                    {
                        // Recorded before the parameters are checked, so calls refused below still
                        // appear in hdmiCalls(), while those stopped by the wrapper do not. The
                        // inner scope releases the mutex before the answer is built.
                        QMutexLocker locker(&s->mutex);
                        s->hdmiCalls.append({operation, body.toVariantMap()});
                    }
                    if (route.path && !isText(body, QStringLiteral("path")))
                        return refuse(QStringLiteral("path"));
                    if (route.number && !isInteger(body, QString::fromLatin1(route.number)))
                        return refuse(QString::fromLatin1(route.number));
                    // Tested apart because the table can describe a path and a number but no
                    // boolean. JSON true or false is wanted; 1 and "true" are refused.
                    if (operation == QLatin1String("switch") && !body.value(QStringLiteral("status")).isBool())
                        return refuse(QStringLiteral("status"));
                    // A fixed answer that does not follow earlier "switch" calls.
                    if (operation == QLatin1String("status"))
                        return boxAnswer(0, QVariantMap{{QStringLiteral("status"), true}});
                    return boxAnswer(0);
                });
    }
}

// Replaces the whole list, and later install and open calls are checked against the new rows. Ids
// already recorded stay, even if their plug-in is no longer listed.
void SimCloudPlugins::setPlugins(const QVariantList &rows)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->plugins = rows;
}

QVariantList SimCloudPlugins::plugins() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->plugins;
}

// In call order, with repeats.
QStringList SimCloudPlugins::installed() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->installed;
}

QStringList SimCloudPlugins::opened() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->opened;
}

void SimCloudPlugins::setBaiduTasks(const QVariantList &rows)
{
    QMutexLocker locker(&m_shared->mutex);
    m_shared->baiduTasks = rows;
}

// In order of arrival, including calls that were refused for a bad parameter.
QList<SimCloudPlugins::HdmiCall> SimCloudPlugins::hdmiCalls() const
{
    QMutexLocker locker(&m_shared->mutex);
    return m_shared->hdmiCalls;
}

} // namespace kv::sim
