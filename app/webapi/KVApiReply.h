#pragma once

#include "platform/core/Error.h"
#include "sdk/core/KVResponseInfo.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

// The one reply form of every facade operation that has a completion.
class KVApiReply
{
public:
    // The facade reply: an error (or none) and the JSON data (or none). Success is the compact
    // {"error_code":0}, with "data" when values are returned; failure is an error of
    // "KVForwardErrorDomain" whose user info holds only "FullErrorMeg".
    using ReplyBlock = std::function<void(const std::optional<kv::Error> &error, const QByteArray &data)>;
    // The message-only completion: null on success.
    using MessageBlock = std::function<void(const QString &message)>;

    static inline const QString kErrorDomain = QStringLiteral("KVForwardErrorDomain");
    static inline const QString kErrorMessageKey = QStringLiteral("FullErrorMeg");
    // The failure's code when the user closed a panel without a choice: the user's own
    // answer, told by its code, not by its text (which follows the language). The page is
    // answered -1 all the same.
    static constexpr qint64 kUserCancelledCode = 3072;

    // {"error_code":0}, or {"error_code":0,"data":<data>} when data is valid.
    static QByteArray successData(const QVariant &data = QVariant());
    static kv::Error failure(const QString &message, qint64 code = -1);
    // Calls the block (when there is one) with the success form or the failure.
    static void replySuccess(const ReplyBlock &block, const QVariant &data = QVariant());
    static void replyFailure(const ReplyBlock &block, const QString &message, qint64 code = -1);
    // The text of a kit answer: its message, else the kit's text of its code, else "".
    static QString messageOfResponse(const KVResponseInfoPtr &response);
};
