#pragma once

#include "sdk/account/KVMsgURL.h"
#include "sdk/core/KVHttpHandle.h"

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

// The message centre of the signed-in cloud account: the inbox page by page, the unread
// count, marking read, deleting, the push registration and ignoring messages per box. Each
// call is one request of the shared REST send with the account's access token (read from
// KVLoginHandle at the call) in the query; the answers are handed over as they come.
// A missing token or box id is sent as an empty value, keeping every key in its place.
class KVMsgHandle : public KVHttpHandle
{
public:
    static KVMsgHandle *msgHandle();

    std::shared_ptr<KVMsgURL> msgURL() const;
    void setMsgURL(std::shared_ptr<KVMsgURL> msgURL);

    void getMessageListWithPage(qint32 page, qint32 limit, const QString &deviceId, KVResponseBlock responseBlock);
    void getMessageUnReadCountResponseBlock(KVResponseBlock responseBlock);
    // An absent list marks nothing: {"msgId": []}.
    void readMessage(const QVariant &msgIds, KVResponseBlock responseBlock);
    // The list must be given; without one the call answers -10001 at once.
    void deleteMessage(const QVariant &msgIds, KVResponseBlock responseBlock);
    void savePushOptRedId(const QString &regId, const QString &alias, KVResponseBlock responseBlock);
    void delPushOptRedId(const QString &regId, const QString &alias, KVResponseBlock responseBlock);
    // The one id goes as a one-element list (an empty list without one).
    void ignoreMsg(const QVariant &msgId, const QString &deviceId, KVResponseBlock responseBlock);
    // The id goes as it is; without one the call answers -10001 at once.
    void checkIgnoreMsg(const QVariant &msgId, const QString &deviceId, KVResponseBlock responseBlock);

private:
    KVMsgHandle();

    // The address followed by "?accessToken=" and the current access token.
    QString withToken(const QString &address) const;

    mutable QMutex m_mutex;
    std::shared_ptr<KVMsgURL> m_msgURL;
};
