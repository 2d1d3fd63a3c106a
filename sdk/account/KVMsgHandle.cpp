/*
 * Turns each message operation into one request: it takes the address from the current KVMsgURL,
 * adds the token through withToken(), and passes the result to requestURL() with the parameters
 * and the caller's block. The two reading calls put their values in the query and pass an empty
 * map, while the others pass a map. The URL table is the only state held here and is guarded by a
 * mutex, so it can be replaced while calls are being made.
 */
#include "sdk/account/KVMsgHandle.h"

#include "platform/core/ObjCValue.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/account/LoginCallSupport.h"

using kv::login::failLocally;
using kv::login::orEmpty;
using kv::login::queryValue;

namespace {

// Saving and deleting a registration send this same map, so both name it by the same keys. A null
// text becomes "" and platform is fixed at 2.
QVariantMap pushRegistration(const QString &regId, const QString &alias)
{
    return {{QStringLiteral("regId"), orEmpty(regId)},
            {QStringLiteral("alias"), orEmpty(alias)},
            {QStringLiteral("platform"), 2}};
}

} // namespace

KVMsgHandle::KVMsgHandle()
    : m_msgURL(std::make_shared<KVMsgURL>())
{
}

KVMsgHandle *KVMsgHandle::msgHandle()
{
    static KVMsgHandle *handle = new KVMsgHandle; // lives for the whole process
    return handle;
}

std::shared_ptr<KVMsgURL> KVMsgHandle::msgURL() const
{
    // The lock covers only the copy of the pointer. The caller's copy keeps the table alive even
    // if setMsgURL() replaces it before the address is built.
    QMutexLocker locker(&m_mutex);
    return m_msgURL;
}

// The calls use the table without checking it, so it must not be null. Requests already built keep
// their old address.
void KVMsgHandle::setMsgURL(std::shared_ptr<KVMsgURL> msgURL)
{
    QMutexLocker locker(&m_mutex);
    m_msgURL = std::move(msgURL);
}

QString KVMsgHandle::withToken(const QString &address) const
{
    // Adds the "?" itself, so the address must not have a query yet, and later parameters start
    // with "&". The token is percent-encoded: "a+b/c" goes out as "a%2Bb%2Fc" and cannot break up
    // the query.
    return address + QStringLiteral("?accessToken=") + queryValue(KVLoginHandle::loginHandle()->accessToken());
}

void KVMsgHandle::getMessageListWithPage(qint32 page, qint32 limit, const QString &deviceId,
                                         KVResponseBlock responseBlock)
{
    // Page 1 with limit 20 and a null box id ends in "&page=1&limit=20&deviceId=". The numbers are
    // sent unchecked.
    const QString address = withToken(msgURL()->messageList()) + QStringLiteral("&page=") + QString::number(page)
        + QStringLiteral("&limit=") + QString::number(limit) + QStringLiteral("&deviceId=") + queryValue(deviceId);
    requestURL(QUrl(address, QUrl::StrictMode), 1, QVariantMap(), std::move(responseBlock));
}

void KVMsgHandle::getMessageUnReadCountResponseBlock(KVResponseBlock responseBlock)
{
    requestURL(QUrl(withToken(msgURL()->unReadCount()), QUrl::StrictMode), 1, QVariantMap(), std::move(responseBlock));
}

void KVMsgHandle::readMessage(const QVariant &msgIds, KVResponseBlock responseBlock)
{
    requestURL(QUrl(withToken(msgURL()->readMessage()), QUrl::StrictMode), 0,
               {{QStringLiteral("msgId"), kv::objc::isArray(msgIds) ? msgIds : QVariantList()}},
               std::move(responseBlock));
}

void KVMsgHandle::deleteMessage(const QVariant &msgIds, KVResponseBlock responseBlock)
{
    // Unlike readMessage(), which turns a missing list into an empty one, this stops before any
    // address or token is read.
    if (!kv::objc::isArray(msgIds))
        return failLocally(responseBlock);
    requestURL(QUrl(withToken(msgURL()->delMessage()), QUrl::StrictMode), 0, {{QStringLiteral("msgId"), msgIds}},
               std::move(responseBlock));
}

void KVMsgHandle::savePushOptRedId(const QString &regId, const QString &alias, KVResponseBlock responseBlock)
{
    requestURL(QUrl(withToken(msgURL()->savePushOpt()), QUrl::StrictMode), 0, pushRegistration(regId, alias),
               std::move(responseBlock));
}

void KVMsgHandle::delPushOptRedId(const QString &regId, const QString &alias, KVResponseBlock responseBlock)
{
    requestURL(QUrl(withToken(msgURL()->delPushOpt()), QUrl::StrictMode), 0, pushRegistration(regId, alias),
               std::move(responseBlock));
}

void KVMsgHandle::ignoreMsg(const QVariant &msgId, const QString &deviceId, KVResponseBlock responseBlock)
{
    // The id is always wrapped: 7 is sent as [7], and a list passed as the id would become a list
    // inside a list. checkIgnoreMsg() sends the bare 7 instead.
    requestURL(QUrl(withToken(msgURL()->ignoreMsg()), QUrl::StrictMode), 0,
               {{QStringLiteral("msgId"), kv::objc::isNil(msgId) ? QVariantList() : QVariantList{msgId}},
                {QStringLiteral("deviceId"), orEmpty(deviceId)}},
               std::move(responseBlock));
}

void KVMsgHandle::checkIgnoreMsg(const QVariant &msgId, const QString &deviceId, KVResponseBlock responseBlock)
{
    if (kv::objc::isNil(msgId))
        return failLocally(responseBlock);
    requestURL(QUrl(withToken(msgURL()->checkIgnoreMsg()), QUrl::StrictMode), 0,
               {{QStringLiteral("msgId"), msgId}, {QStringLiteral("deviceId"), orEmpty(deviceId)}},
               std::move(responseBlock));
}
