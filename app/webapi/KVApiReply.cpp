/*
 * Builds the answers that facade operations hand to their completion blocks. Success passes no
 * error and a JSON object, while failure passes an error and empty data, so the two never mix. Kit
 * responses are reduced to a message text that is never null.
 */
#include "app/webapi/KVApiReply.h"

#include "sdk/core/KVEnumFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

QByteArray KVApiReply::successData(const QVariant &data)
{
    QJsonObject object;
    object.insert(QStringLiteral("error_code"), 0);
    if (data.isValid())
        object.insert(QStringLiteral("data"), QJsonValue::fromVariant(data));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

kv::Error KVApiReply::failure(const QString &message, qint64 code)
{
    kv::Error error;
    error.domain = kErrorDomain;
    error.code = code;
    // A nil message still gives the key, so the page always finds a text.
    error.userInfo.insert(kErrorMessageKey, message.isNull() ? QStringLiteral("") : message);
    return error;
}

void KVApiReply::replySuccess(const ReplyBlock &block, const QVariant &data)
{
    if (block)
        block(std::nullopt, successData(data));
}

void KVApiReply::replyFailure(const ReplyBlock &block, const QString &message, qint64 code)
{
    if (block)
        block(failure(message, code), QByteArray());
}

QString KVApiReply::messageOfResponse(const KVResponseInfoPtr &response)
{
    if (!response)
        return QStringLiteral("");
    // An empty but non-null message is returned as it is; only a null one falls back to the text
    // of the code.
    if (!response->responseMessage.isNull())
        return response->responseMessage;
    const QString text = KVEnumFile::kv_errMsgFromErrCode(response->responseCode);
    return text.isNull() ? QStringLiteral("") : text;
}
