/*
 * Answers the message calls of the cloud from per-user tables held in memory. A shared wrapper
 * around the routes turns the access token into a user id, parses the body of a POST and takes the
 * mutex, then runs the handler for that call. The handlers therefore work on the tables without
 * locking, while the public methods, which set up or read the same tables, lock for themselves.
 * The handlers capture this object, so it has to live as long as the cloud may call them.
 */
#include "sim/cloud/SimCloudMessages.h"

#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudRequests.h"

#include <QJsonArray>

#include <algorithm>

namespace kv::sim {

namespace {

using Signing = SimCloud::Signing;
using namespace cloudrequest;

// The read flag goes out as the number 1 or 0, not as a JSON boolean.
QVariantMap record(const SimCloudMessages::Message &message)
{
    return {{QStringLiteral("msgId"), message.msgId},
            {QStringLiteral("deviceId"), message.deviceId},
            {QStringLiteral("title"), message.title},
            {QStringLiteral("isRead"), message.read ? 1 : 0}};
}

// A list of message ids: texts or whole numbers, as the service hands them out.
std::optional<QStringList> idList(const QJsonValue &value)
{
    // Numbers become text so they compare with the stored ids: 42 and "42" both give "42". One
    // entry of another type refuses the whole list, while an empty array passes and is left to the
    // caller to judge.
    if (!value.isArray())
        return std::nullopt;
    QStringList ids;
    for (const QJsonValue &id : value.toArray()) {
        if (id.isString())
            ids.append(id.toString());
        else if (id.isDouble())
            ids.append(QString::number(static_cast<qint64>(id.toDouble())));
        else
            return std::nullopt;
    }
    return ids;
}

bool isPositive(const QString &text, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok);
    // Comparing with the number written back accepts just the plain form: "7" passes, while "07",
    // "+7", "0" and an empty text are refused.
    return ok && *value > 0 && text == QString::number(*value);
}

} // namespace

SimCloudMessages::SimCloudMessages(SimCloud &cloud)
    : m_cloud(cloud)
{
    // Every call names its account in the query; POST bodies are JSON objects.
    const auto route = [this](const QByteArray &method, const QString &path, auto handler) {
        m_cloud.route(method, QStringLiteral("/msg/api/v1/") + path, Signing::None,
                      [this, method, handler](const HttpRequest &request) -> HttpResponse {
                          // Has to come before the lock below, since userOf() takes the same
                          // non-recursive mutex itself. An empty result ends the call before the
                          // body is looked at.
                          const QString user = userOf(request);
                          if (user.isEmpty())
                              return SimCloud::answer(SimCloud::kErrorAccessToken, QStringLiteral("access token invalid"));
                          QJsonObject body;
                          if (method == "POST") {
                              const auto object = jsonObject(request);
                              if (!object)
                                  return badParameter(QStringLiteral("the body is not a JSON object"));
                              body = *object;
                          }
                          // Held until the handler has returned, so a handler must not call a
                          // method of this class that locks, such as inbox().
                          QMutexLocker locker(&m_mutex);
                          return handler(request, body, user);
                      });
    };

    route("GET", QStringLiteral("list"), [this](const HttpRequest &request, const QJsonObject &, const QString &user) {
        int page = 0;
        int limit = 0;
        // deviceId must be present in the query but may be empty, which means the messages of
        // every box.
        if (!isPositive(queryValue(request, QStringLiteral("page")), &page)
            || !isPositive(queryValue(request, QStringLiteral("limit")), &limit)
            || !request.query().hasQueryItem(QStringLiteral("deviceId")))
            return badParameter(QStringLiteral("page, limit or deviceId"));
        const QString deviceId = queryValue(request, QStringLiteral("deviceId"));
        QVariantList matching;
        for (const Message &message : m_inboxes.value(user)) {
            if (deviceId.isEmpty() || message.deviceId == deviceId)
                matching.append(record(message));
        }
        // Widened before multiplying, so a large page and limit do not overflow an int. With 45
        // matches and a limit of 20, page 3 starts at 40 and holds 5 messages; page 4 starts at 60
        // and is empty. The total is 45 in both cases.
        const qsizetype first = qsizetype(page - 1) * limit;
        const QVariantList slice = first < matching.size() ? matching.mid(first, limit) : QVariantList();
        return SimCloud::answer(0, QStringLiteral("success"),
                                QVariantMap{{QStringLiteral("list"), slice},
                                            {QStringLiteral("total"), matching.size()}});
    });
    route("GET", QStringLiteral("unReadCount"), [this](const HttpRequest &, const QJsonObject &, const QString &user) {
        const QList<Message> messages = m_inboxes.value(user);
        const auto count = std::count_if(messages.begin(), messages.end(), [](const Message &m) { return !m.read; });
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("count"), qint64(count)}});
    });
    route("POST", QStringLiteral("read"), [this](const HttpRequest &, const QJsonObject &body, const QString &user) {
        const auto ids = idList(body.value(QStringLiteral("msgId")));
        if (!ids)
            return badParameter(QStringLiteral("msgId"));
        // Ids that are not in the inbox are passed over, and the call still succeeds. An empty
        // list is accepted here and marks nothing, whereas the delete call refuses one.
        for (Message &message : m_inboxes[user]) {
            if (ids->contains(message.msgId))
                message.read = true;
        }
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
    });
    route("POST", QStringLiteral("delete"), [this](const HttpRequest &, const QJsonObject &body, const QString &user) {
        const auto ids = idList(body.value(QStringLiteral("msgId")));
        if (!ids || ids->isEmpty())
            return badParameter(QStringLiteral("msgId"));
        m_inboxes[user].removeIf([&](const Message &message) { return ids->contains(message.msgId); });
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
    });
    // Builds the handler for both push calls, with save choosing between adding and removing.
    // Either can be repeated without harm: saving a known entry adds no duplicate, and removing an
    // unknown one succeeds.
    const auto push = [this](bool save) {
        return [this, save](const HttpRequest &, const QJsonObject &body, const QString &user) {
            if (!hasTexts(body, {"regId", "alias"}) || !isInteger(body, QStringLiteral("platform"))
                || integer(body, QStringLiteral("platform")) != 2)
                return badParameter(QStringLiteral("regId, alias or platform"));
            const QString entry = text(body, QStringLiteral("regId")) + u'/' + text(body, QStringLiteral("alias"));
            if (save && !m_push[user].contains(entry))
                m_push[user].append(entry);
            else if (!save)
                m_push[user].removeAll(entry);
            return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
        };
    };
    route("POST", QStringLiteral("savePushOpt"), push(true));
    route("POST", QStringLiteral("delPushOpt"), push(false));
    route("POST", QStringLiteral("ignore"), [this](const HttpRequest &, const QJsonObject &body, const QString &user) {
        const auto ids = idList(body.value(QStringLiteral("msgId")));
        if (!ids || !isText(body, QStringLiteral("deviceId")))
            return badParameter(QStringLiteral("msgId or deviceId"));
        // Kept as "id@deviceId", so ignoring a message for one box says nothing about another. The
        // inbox is not touched: an ignored message is still listed and counted as unread.
        for (const QString &id : *ids)
            m_ignored[user].insert(id + u'@' + text(body, QStringLiteral("deviceId")));
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap());
    });
    route("POST", QStringLiteral("checkMsgIngore"), [this](const HttpRequest &, const QJsonObject &body, const QString &user) {
        // One id, never a list.
        const QJsonValue id = body.value(QStringLiteral("msgId"));
        if (!(id.isString() || id.isDouble()) || !isText(body, QStringLiteral("deviceId")))
            return badParameter(QStringLiteral("msgId or deviceId"));
        // Builds the same key as the ignore call, with a number turned into text first. The two
        // must stay in step, or an ignored message would be reported as not ignored.
        const QString msgId = id.isString() ? id.toString() : QString::number(static_cast<qint64>(id.toDouble()));
        const bool ignoredNow = m_ignored.value(user).contains(msgId + u'@' + text(body, QStringLiteral("deviceId")));
        return SimCloud::answer(0, QStringLiteral("success"), QVariantMap{{QStringLiteral("ignore"), ignoredNow}});
    });
}

QString SimCloudMessages::userOf(const HttpRequest &request) const
{
    const QString token = queryValue(request, QStringLiteral("accessToken"));
    if (!m_cloud.isAccessToken(token))
        return {};
    QMutexLocker locker(&m_mutex);
    // A token tied by addAccount() gives its own user; any other token the cloud accepts falls
    // back to the simulated account.
    const auto it = m_accounts.constFind(token);
    return it != m_accounts.constEnd() ? *it : m_cloud.account().account().userId;
}

void SimCloudMessages::setInbox(const QString &userId, const QList<Message> &messages)
{
    QMutexLocker locker(&m_mutex);
    // Replaces the user's whole inbox, including read marks and deletions made by earlier calls.
    m_inboxes.insert(userId, messages);
}

QList<SimCloudMessages::Message> SimCloudMessages::inbox(const QString &userId) const
{
    QMutexLocker locker(&m_mutex);
    return m_inboxes.value(userId);
}

void SimCloudMessages::addAccount(const QString &accessToken, const QString &userId)
{
    // The cloud must know the token as well, because userOf() asks it first and refuses an unknown
    // token before looking at the table. Tying the same token again replaces its user.
    m_cloud.addAccessToken(accessToken);
    QMutexLocker locker(&m_mutex);
    m_accounts.insert(accessToken, userId);
}

QStringList SimCloudMessages::pushRegistrations(const QString &userId) const
{
    QMutexLocker locker(&m_mutex);
    // Returns a copy taken under the lock, which later calls do not change; an unknown user gives
    // an empty list.
    return m_push.value(userId);
}

QSet<QString> SimCloudMessages::ignored(const QString &userId) const
{
    QMutexLocker locker(&m_mutex);
    return m_ignored.value(userId);
}

} // namespace kv::sim
