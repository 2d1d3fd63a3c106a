// The simulated engine's scan-code login and small questions.

#include "sim/peer/SimPeerEngine.h"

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

// ---------------------------------------------------------------- scan-code login and small questions

qint32 SimPeerEngine::ppcStartMacScanQRCodeModuleWith(const QString &cachePath, const QString &uniqueString,
                                                      bool networkEnable)
{
    // The name is built here rather than in the lambda because __func__ inside a lambda names its
    // operator(), not the member. Keep op(__func__) in the outer body of each operation.
    return answer<qint32>(op(__func__), {cachePath, uniqueString, networkEnable}, [&] {
        // An empty string stands for no scan under way, the state ppcDistoryMacScanQRcodeModule
        // leaves, so it cannot start one. A refused start leaves the earlier string in force.
        if (uniqueString.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        // One string is held at a time. After a start with "a" and then one with "b", a listen for
        // "a" answers kBadArgument.
        m_qrUniqueString = uniqueString;
        return 0;
    });
}

// Sets the client ID that ppcScanCodeSendStatusWithClientIP and ppcScanCodeLoginWithClientModel
// compare with theirs, so it has to succeed before either can answer 0.
qint32 SimPeerEngine::ppcScanCodeInitWithClientID(const QString &clientID, const QString &deviceType,
                                                  const QString &appId, const QString &appKey)
{
    return answer<qint32>(op(__func__), {clientID, deviceType, appId, appKey}, [&] {
        // Checked before anything is stored: a refused init keeps the client ID of the last good
        // one.
        if (clientID.isEmpty() || appId.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_scanClientId = clientID;
        return 0;
    });
}

qint32 SimPeerEngine::ppcListenListenMacScanQRcodeStatusWithUniqueString(const QString &uniqueString,
                                                                         KVPPCEventBlock eventBlock)
{
    // The block is remembered before the string is checked, so a listen answered with kBadArgument
    // has still handed its block over.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {uniqueString, bool(eventBlock)}, [&] {
        QMutexLocker locker(&m_mutex);
        // Without the empty test, an empty string would match the cleared m_qrUniqueString after
        // ppcDistoryMacScanQRcodeModule and pass as a running scan.
        return uniqueString == m_qrUniqueString && !uniqueString.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcListenMacScanQRcodeLoginStateWithUniqueString(const QString &uniqueString,
                                                                      KVPPCEventBlock eventBlock)
{
    // Remembered under this operation's own name, apart from the name the other listen uses, and
    // again whatever the answer turns out to be.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {uniqueString, bool(eventBlock)}, [&] {
        QMutexLocker locker(&m_mutex);
        return uniqueString == m_qrUniqueString && !uniqueString.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcScanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID,
                                                        qint32 status)
{
    return answer<qint32>(op(__func__), {clientIP, clientID, status}, [&] {
        QMutexLocker locker(&m_mutex);
        // The status value does not affect the answer; what counts is that the client ID is the
        // one from the last good init.
        return clientID == m_scanClientId && !clientID.isEmpty() ? 0 : kBadArgument;
    });
}

qint32 SimPeerEngine::ppcScanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType,
                                                      const QString &clientIP, const QString &clientID,
                                                      const QString &deviceIP, const QString &mac, const QString &os)
{
    return answer<qint32>(op(__func__), {clientModel, clientType, clientIP, clientID, deviceIP, mac, os}, [&] {
        QMutexLocker locker(&m_mutex);
        // The same test as for sending a status: the login succeeds for the initialised client ID,
        // and the model, addresses and system name are not compared with anything.
        return clientID == m_scanClientId && !clientID.isEmpty() ? 0 : kBadArgument;
    });
}

void SimPeerEngine::ppcDistoryMacScanQRcodeModule()
{
    answer<void>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        // From here both listens answer kBadArgument until the next start. The client ID stays, so
        // the two client calls still match it. Clearing twice does no harm.
        m_qrUniqueString.clear();
    });
}

bool SimPeerEngine::ppcDeviceIsSupportModuleWithType(qint64 type)
{
    // The simulated box has every module.
    return answer<bool>(op(__func__), {type}, [] { return true; });
}

QString SimPeerEngine::ppcGetFileUriByPath(const QString &path)
{
    // The path is encoded whole, slashes included: with a source token of 7, "/a b&c" gives
    // "/file?path=%2Fa%20b%26c&kid=7". The stated return type turns the joined pieces into a
    // QString before the lambda's temporaries go.
    return answer<QString>(op(__func__), {path}, [&]() -> QString {
        // The box's file server takes the path and the session's source token as query items,
        // so what a client appends after "&" lands as further items.
        return QStringLiteral("/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(path))
            + QStringLiteral("&kid=") + QString::number(srcToken());
    });
}

QString SimPeerEngine::ppcAcquireTransferIdentifyWithRemotepath(const QString &remotePath)
{
    return answer<QString>(op(__func__), {remotePath}, [&] {
        // The identifier is the MD5 of the path's UTF-8 bytes as 32 lowercase hex digits. It
        // depends on the exact spelling, so "/a" and "/a/" differ, and the path need not exist.
        return QString::fromLatin1(QCryptographicHash::hash(remotePath.toUtf8(), QCryptographicHash::Md5).toHex());
    });
}

} // namespace kv::sim
