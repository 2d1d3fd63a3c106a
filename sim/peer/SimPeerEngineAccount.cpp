// The simulated engine's device account operations.

#include "sim/peer/SimPeerEngine.h"

#include "sim/box/SimBoxPasswordChecks.h"
#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

// Answers the account calls of the simulated engine: sign-in and sign-out, password changes, login
// history, portrait and session token. The methods run their work as a lambda given to answer,
// with accounts and records kept in the box behind m_box and the session kept in m_loggedInUserId
// and m_srcToken under m_mutex. Sign-in sets that pair, and the calls about the current user start
// from the id, so they give kUnauthorized until a sign-in has succeeded. Changes to stored
// accounts first ask keepsChanges, so a refusal leaves the box as it was.
static_assert(SimPeerEngine::kSignInSlowed == SimBoxPasswordChecks::kErrorSlowed);
static_assert(SimPeerEngine::kSignInBusy == SimBoxPasswordChecks::kErrorBusy);

namespace {

// The shift clears the top bit, so the cast cannot turn negative, and the final OR makes the
// result odd. A generated 8 becomes 4 and then 5; a generated 0 becomes 1.
qint64 newToken()
{
    // A positive 63-bit number, never 0 (0 means "no token").
    return static_cast<qint64>(QRandomGenerator::global()->generate64() >> 1) | 1;
}

// Hashes the prefix followed by the UTF-8 password. The same input gives the same text on every
// call, and two prefixes give unrelated results for one password. An empty password still yields a
// digest, that of the prefix alone.
QString transformedPassword(const char *salt, const QString &password)
{
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing. The 32 digest bytes become
    // 44 characters.
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(QByteArray(salt) + password.toUtf8()), QCryptographicHash::Sha256).toBase64());
}


} // namespace

// ---------------------------------------------------------------- accounts

KVPPCResult SimPeerEngine::ppcAcquireAdminPasswordStatusWithDeviceIp(const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&] {
        return KVPPCResult{0, QVariantMap{{QStringLiteral("isSet"), m_box->adminPasswordIsSet()}}};
    });
}

qint32 SimPeerEngine::ppcSetDeviceAccountPasswrodWithDeviceIp(const QString &deviceIp, const QString &password)
{
    // op(__func__) has to stay outside the lambda, because inside it __func__ would name the
    // lambda's call operator and not this method.
    return answer<qint32>(op(__func__), {deviceIp, password}, [&] {
        if (password.isEmpty())
            return kBadArgument;
        // Asked before the change, so kErrorNotKept means the old password still stands. The text
        // in why is not passed on; the caller gets only the code.
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        m_box->setAdminPassword(password);
        return 0;
    });
}

qint32 SimPeerEngine::ppcLoginDeviceAccountWithDeviceIp(const QString &deviceIp, const QString &userName,
                                                        const QString &password, const QString &clientIp,
                                                        const QString &clientModel, const QString &clientOS,
                                                        const QString &clientUUID)
{
    return answer<qint32>(
        op(__func__), {deviceIp, userName, password, clientIp, clientModel, clientOS, clientUUID}, [&] {
            // The password is tried on the box's password workers, in the book of wrong attempts
            // every road shares; this thread only waits, so guesses cost the caller time and
            // the box at most its few workers.
            using Outcome = SimBoxPasswordChecks::Outcome;
            // The check captures a plain pointer, which does not keep the box alive, so the box
            // has to outlive a running check.
            SimBoxState *accounts = m_box.get();
            // The result slot is shared between this call and the check, and the strings are
            // captured as copies, so the closure never refers to this stack frame.
            auto found = std::make_shared<std::optional<SimBoxState::Account>>();
            const bool known = m_box->account(userName).has_value();
            const Outcome outcome = m_box->passwordChecks().await(userName, known, [accounts, userName, password, found] {
                *found = accounts->authenticate(userName, password);
                // Tells the password checks whether the guess was right, while the account itself
                // travels back through found.
                return found->has_value();
            });
            switch (outcome.kind) {
            case Outcome::Kind::Slowed:
                return kSignInSlowed;
            case Outcome::Kind::Busy:
                return kSignInBusy;
            case Outcome::Kind::Wrong:
                return kUnauthorized;
            case Outcome::Kind::Right:
                break;
            }
            // Read only after Right, since the other outcomes have returned and may have left the
            // slot empty.
            const std::optional<SimBoxState::Account> account = *found;
            if (!account)
                return kUnauthorized;
            // Nickname and portrait are copied as they are at this moment. loginType is not set
            // here and keeps the record's default.
            SimBoxState::LoginRecord record;
            record.userId = account->userId;
            record.userName = account->userName;
            record.userNickname = account->nickname;
            record.clientModel = clientModel;
            record.clientIp = clientIp;
            record.loginTime = static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
            record.headerPath = account->image;
            m_box->addLoginRecord(record);
            // Locked only now, so the wait for the password check does not hold up other users of
            // m_mutex. The id and the token then change together under one lock.
            QMutexLocker locker(&m_mutex);
            m_loggedInUserId = account->userId;
            m_srcToken = newToken();
            return 0;
        });
}

// Does not ask whether anyone is signed in, so a second sign-out also returns 0.
qint32 SimPeerEngine::ppcLogoutDevice()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        m_loggedInUserId.reset();
        m_srcToken = 0;
        return 0;
    });
}

qint32 SimPeerEngine::ppcDeleteDeviceAccountWithUserName(const QString &userName)
{
    return answer<qint32>(op(__func__), {userName}, [&] {
        // An unknown name is reported first, so it gives kBadArgument even when the box could not
        // keep the change.
        if (!m_box->account(userName))
            return kBadArgument;
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        return m_box->removeAccount(userName) ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcResetDeviceUserAccountPasswordWithUserName(const QString &userName, const QString &password)
{
    return answer<qint32>(op(__func__), {userName, password}, [&] {
        if (!m_box->account(userName))
            return kBadArgument;
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        // A refusal by setPassword itself, after both checks have passed, also comes back as
        // kBadArgument.
        return m_box->setPassword(userName, password) ? 0 : kBadArgument;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(qint32 startIndex, qint32 count)
{
    return answer<KVPPCResult>(op(__func__), {startIndex, count}, [&] {
        const QList<SimBoxState::LoginRecord> history = m_box->loginHistory();
        QVariantList page;
        // Negative arguments count as 0. With five records, start 3 and count 10 give records 3
        // and 4, while start 5 or count 0 gives an empty page with code 0.
        for (qsizetype i = qMax(0, startIndex); i < history.size() && page.size() < qMax(0, count); ++i) {
            const SimBoxState::LoginRecord &record = history[i];
            page.append(QVariantMap{
                {QStringLiteral("userName"), record.userName},
                {QStringLiteral("userNickname"), record.userNickname},
                {QStringLiteral("clientModel"), record.clientModel},
                {QStringLiteral("clientIp"), record.clientIp},
                {QStringLiteral("loginType"), record.loginType},
                {QStringLiteral("userId"), record.userId},
                {QStringLiteral("loginTime"), record.loginTime},
                {QStringLiteral("headerPath"), record.headerPath},
            });
        }
        return KVPPCResult{0, page};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireCurrentLoginDeviceAccountInfo()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        // The account is looked up afresh on each call. No sign-in and an id without an account
        // both end as an empty optional, hence one kUnauthorized for the two.
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        return {0, QVariantMap{
                       {QStringLiteral("userName"), account->userName},
                       {QStringLiteral("userNickname"), account->nickname},
                       {QStringLiteral("userImage"), account->image},
                       {QStringLiteral("userId"), account->userId},
                   }};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireMySpacePath()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        // The payload is the bare path, not a map as in the account info.
        return {0, account->homePath};
    });
}

KVPPCResult SimPeerEngine::ppcAcquireUserHeaerIconPath()
{
    return answer<KVPPCResult>(op(__func__), {}, [&]() -> KVPPCResult {
        const auto userId = loggedInUserId();
        const auto account = userId ? m_box->accountById(*userId) : std::nullopt;
        if (!account)
            return {kUnauthorized, {}};
        return {0, account->image};
    });
}

// Returns once the upload is planned. The source file is only measured here, and the account's
// image path changes in the closure given to plan.
qint32 SimPeerEngine::ppcSetUserHeadPortraitWithCache(const QString &path, qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {path, taskFlag, bool(eventBlock)}, [&] {
        const auto userId = loggedInUserId();
        if (!userId)
            return kUnauthorized;
        const QFileInfo file(path);
        if (!file.isFile())
            return kNoSuchFile;
        if (QString why; !m_box->keepsChanges(&why))
            return SimBoxState::kErrorNotKept;
        const qint64 size = file.size();
        // Built from the user id alone, so a later portrait of the same user gets the same path.
        // An id of 7 gives /.portraits/7.png whatever the source file is called.
        const QString image = QStringLiteral("/.portraits/%1.png").arg(*userId);
        // Both events are computed up front from the size read above. A file of 1001 bytes reports
        // 500 and then 1001. The closure holds its own copy of m_box, as it may run after this
        // method has returned.
        plan(eventBlock, taskFlag,
             {{{QStringLiteral("status"), 1}, {QStringLiteral("total_progress"), size},
               {QStringLiteral("cur_progress"), size / 2}},
              {{QStringLiteral("status"), 2}, {QStringLiteral("total_progress"), size},
               {QStringLiteral("cur_progress"), size}}},
             [box = m_box, id = *userId, image] { box->setAccountImage(id, image); });
        return 0;
    });
}

qint32 SimPeerEngine::ppcRefreshDeviceToken()
{
    return answer<qint32>(op(__func__), {}, [&] {
        // The check and the new token share one lock, so a sign-out cannot slip in between and be
        // left with a fresh token.
        QMutexLocker locker(&m_mutex);
        if (!m_loggedInUserId)
            return kUnauthorized;
        m_srcToken = newToken();
        return 0;
    });
}

QString SimPeerEngine::ppcEncryptPassword(const QString &password)
{
    return answer<QString>(op(__func__), {password}, [&] { return transformedPassword("sim-pwd:", password); });
}

// Differs from ppcEncryptPassword only in the prefix, so the two results for one password are not
// interchangeable.
QString SimPeerEngine::ppcEncryptEfsPassword(const QString &password)
{
    return answer<QString>(op(__func__), {password}, [&] { return transformedPassword("sim-efs:", password); });
}

} // namespace kv::sim
