#include "app/device/KVDeviceServer.h"

#include "app/device/KVFailedTransfers.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSWireFormat.h"
#include "app/bridge/ScriptHost.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <utility>

using namespace std::chrono_literals;

namespace {

constexpr auto kCheckDelay = 2000ms;
constexpr auto kReconnectDelay = 3000ms;
constexpr auto kEmptyEventDelay = 2000ms;
constexpr qint64 kMaxChecks = 10;
// The service's task events are small; anything far larger is not one of them.
constexpr qint64 kMaxMessageBytes = 4 * 1024 * 1024;

constexpr qint64 kErrorCodeCheck = 1202;
// Rows joined into one script at most: a script stays a size the page compiles at once.
constexpr qsizetype kMaxRowsPerScript = 500;
// How soon rows a loading page could not take yet are offered again.
constexpr auto kPageReadyRetry = 200ms;
// How long the scripts of a burst are waited for before the next burst goes anyway.
constexpr auto kPageScriptLimit = 5000ms;

QUrl socketUrl()
{
    return QUrl(KVConfig::instance().string(QStringLiteral("transfer/socketUrl")));
}

std::chrono::milliseconds openLimit()
{
    const double seconds = KVConfig::instance().number(QStringLiteral("transfer/socketOpenTimeout"), 10.0);
    return std::chrono::milliseconds(qint64(seconds * 1000));
}

// Any JSON value in its compact text, a bare text or number included.
QString compactJson(const QVariant &value)
{
    const QByteArray wrapped = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// socketTaskHandle('…') with the text as a string literal the page reads back exactly,
// whatever quotes, backslashes or line separators it holds.
QString taskHandleScript(const QString &text)
{
    return QStringLiteral("socketTaskHandle(") + KVJSWireFormat::scriptStringLiteral(text) + QStringLiteral(")");
}

void evaluateInPage(const std::shared_ptr<ScriptHost> &host, const QString &text)
{
    // Only the box's own page hears of the box's transfers.
    if (host && host->showsBoxPage())
        host->evaluate(taskHandleScript(text), {});
}

} // namespace

QString KVDeviceServer::identityMessage()
{
    QString userId = QStringLiteral("");
    if (const KVCloudAccountModelPtr account =
            KVFunctionTools::lastLoginAccountInList(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
        account && !account->userId.isNull())
        userId = account->userId;
    QString deviceId = QStringLiteral("");
    if (KVDeviceManager *manager = KVFunctionTools::singleDeviceManager()) {
        if (const KVDeviceInfoPtr device = manager->currentConnectDevice(); device && !device->device_id.isNull())
            deviceId = device->device_id;
    }
    return KVSDKTools::dicToJsonString(QVariantMap{{QStringLiteral("src"), 4},
                                                   {QStringLiteral("user_id"), userId},
                                                   {QStringLiteral("device_id"), deviceId}});
}

std::shared_ptr<ScriptHost> KVDeviceServer::pageScriptHost() const
{
    return m_delegate ? m_delegate->deviceServerMainScriptHost() : nullptr;
}

void KVDeviceServer::noticeToPage(const QString &words)
{
    const std::shared_ptr<ScriptHost> host = pageScriptHost();
    if (!host || !host->showsBoxPage())
        return;
    host->evaluate(QStringLiteral("window.dispatchEvent(new CustomEvent('kvclientnotice', {detail: ")
                       + KVJSWireFormat::scriptStringLiteral(words) + QStringLiteral("})); 0"),
                   {});
}

void KVDeviceServer::realConnectWebsocket()
{
    deconnectWebsocket();
    if (services().transmitModuleIsStart())
        initWebsocket();
}

void KVDeviceServer::initWebsocket()
{
    deconnectWebsocket();
    auto *webSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    webSocket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
    webSocket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
    m_socket = webSocket;
    connect(webSocket, &QWebSocket::connected, this, [this, webSocket] { webSocketDidOpen(webSocket); });
    connect(webSocket, &QWebSocket::textMessageReceived, this,
            [this, webSocket](const QString &message) { webSocketDidReceiveMessage(webSocket, message); });
    connect(webSocket, &QWebSocket::binaryMessageReceived, this, [this, webSocket](const QByteArray &message) {
        if (webSocket == m_socket)
            kv::SystemLog::write(QStringLiteral("WebSocket didReceiveMessage：<%1 bytes of binary>").arg(message.size()));
    });
    connect(webSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this, webSocket](QAbstractSocket::SocketError) {
        webSocketDidFailWithError(webSocket, webSocket->errorString());
    });
    connect(webSocket, &QWebSocket::disconnected, this, [this, webSocket] { webSocketDidClose(webSocket); });

    QNetworkRequest request(socketUrl());
    // QtWebSockets has no opening limit of its own: a handshake that has not finished in
    // time is cut off, which reports as a failure and reconnects.
    m_openLimit = kv::Timers::after(openLimit(), [this, webSocket] {
        if (webSocket == m_socket && webSocket->state() != QAbstractSocket::ConnectedState)
            webSocket->abort();
    });
    webSocket->open(request);
}

void KVDeviceServer::deconnectWebsocket()
{
    m_openLimit.cancel();
    // The failures counted so far are said now: the shared server lives to the process's
    // end and is never destroyed, and a sign-out or quit ends the burst.
    m_failedTransfers.endBurst();
    QWebSocket *webSocket = m_socket;
    if (!webSocket)
        return;
    // Dropped first: the close reports at once, and reports of a dropped connection are not
    // heard, so a late close can never replace the live connection.
    m_socket = nullptr;
    services().taskPushesHeard(false);
    webSocket->close();
    webSocket->deleteLater();
}

void KVDeviceServer::reConnect()
{
    m_reconnectTimer = kv::Timers::after(kReconnectDelay, [this] { realConnectWebsocket(); });
}

void KVDeviceServer::sendMsg(const QString &text)
{
    if (m_socket && m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->sendTextMessage(text);
}

void KVDeviceServer::checkSocketState()
{
    ++m_checkTimes;
    if (m_checkTimes > kMaxChecks) {
        reConnect();
        return;
    }
    if (!m_socket || m_socket->state() != QAbstractSocket::ConnectedState) {
        m_checkTimer = kv::Timers::after(kCheckDelay, [this] { checkSocketState(); });
        return;
    }
    sendMsg(identityMessage());
    services().taskPushesHeard(true);
}

void KVDeviceServer::webSocketDidOpen(QWebSocket *webSocket)
{
    if (webSocket != m_socket)
        return;
    m_openLimit.cancel();
    switch (webSocket->state()) {
    case QAbstractSocket::ConnectedState:
        sendMsg(identityMessage());
        // The service tells this client of its tasks' changes from here on.
        services().taskPushesHeard(true);
        break;
    case QAbstractSocket::ConnectingState:
    case QAbstractSocket::HostLookupState:
        kv::SystemLog::write(QStringLiteral("正在连接中，重连后其他方法会去自动同步数据"));
        m_checkTimes = 0;
        m_checkTimer = kv::Timers::after(kCheckDelay, [this] { checkSocketState(); });
        break;
    default:
        reConnect();
        break;
    }
}

bool KVDeviceServer::reportsFailure(const QVariantMap &message)
{
    const qint64 code = kv::objc::integerValue(message.value(QStringLiteral("error_code")));
    if (code != 0 && code != kErrorCodeCheck)
        return true;
    const QVariant data = message.value(QStringLiteral("data"));
    return kv::objc::isDictionary(data) && KVFailedTransfers::isFailure(data.toMap());
}

void KVDeviceServer::webSocketDidReceiveMessage(QWebSocket *webSocket, const QString &message)
{
    if (webSocket != m_socket)
        return;
    const QVariant parsed = KVFunctionTools::jsonToDictionary(message);
    const QString row = QStringLiteral("WebSocket didReceiveMessage：") + message;
    if (!kv::objc::isDictionary(parsed)) {
        kv::SystemLog::write(row);
        return;
    }
    const QVariantMap object = parsed.toMap();
    const QVariant errorCode = object.value(QStringLiteral("error_code"));
    const qint64 code = kv::objc::integerValue(errorCode);
    const QVariant data = object.value(QStringLiteral("data"));
    // The service's heartbeat, every few seconds while the client is idle: named as what it
    // is, with no number a reader of the log would have to look up.
    if (code == kErrorCodeCheck && object.size() == 1) {
        kv::SystemLog::write(QStringLiteral("WebSocket: the transfer service's heartbeat, answered \"korvi\""));
        sendMsg(QStringLiteral("korvi"));
        return;
    }
    // A failure is what a user or a supporter looks for: written in full, never summed up
    // with the rows of its shape; past the first few hundred of a mass failure, the failed
    // rows are counted by kind and code instead (and their words on the console with them).
    if (code == 0 && kv::objc::isDictionary(data)) {
        const QVariantMap task = data.toMap();
        // Taken whatever its state: a task that no longer fails may fail again and be told.
        const bool inFull = m_failedTransfers.take(task);
        if (!KVFailedTransfers::isFailure(task))
            kv::SystemLog::write(row);
        else if (inFull)
            kv::SystemLog::writeFailure(row);
    } else if (reportsFailure(object)) {
        kv::SystemLog::writeFailure(row);
    } else {
        kv::SystemLog::write(row);
    }
    if (code == kErrorCodeCheck) {
        sendMsg(QStringLiteral("korvi"));
        return;
    }
    if (code != 0)
        return;
    // A task changed, or tasks came or went: the transfer manager looks whether one runs now.
    services().taskPushed();
    const std::shared_ptr<ScriptHost> host = pageScriptHost();
    if (object.contains(QStringLiteral("data")) && host) {
        if (host->showsBoxPage()) {
            const QVariant row = object.value(QStringLiteral("data"));
            const QString task = kv::objc::isDictionary(row) ? row.toMap().value(QStringLiteral("id")).toString() : QString();
            queueForPage(compactJson(row), task);
        }
        return;
    }
    // Tasks came or went: the page reads its lists again a little later. The host holds its
    // page weakly, so a page gone by then hears nothing.
    kv::Scheduler::current().schedule(kEmptyEventDelay, 0ms, [host] {
        kv::MainQueue::post([host] { evaluateInPage(host, QStringLiteral("{\"code\":1}")); });
    });
}

QStringList KVDeviceServer::pageScripts(const QStringList &texts)
{
    QStringList scripts;
    if (texts.size() == 1) {
        scripts.append(taskHandleScript(texts.first()));
        return scripts;
    }
    // Each call on its own: one the page cannot take does not keep the next from it.
    for (qsizetype first = 0; first < texts.size(); first += kMaxRowsPerScript) {
        QString script;
        for (const QString &text : texts.mid(first, kMaxRowsPerScript))
            script += QStringLiteral("try{") + taskHandleScript(text) + QStringLiteral("}catch(e){console.error(e)}\n");
        scripts.append(script);
    }
    return scripts;
}

void KVDeviceServer::queueForPage(const QString &text, const QString &task)
{
    if (!task.isEmpty()) {
        if (const auto queued = m_pageQueued.constFind(task); queued != m_pageQueued.cend()) {
            m_pageQueue[*queued] = text;
            return;
        }
        m_pageQueued.insert(task, m_pageQueue.size());
    }
    m_pageQueue.append(text);
    m_pageQueueTasks.append(task);
    if (m_pageQueue.size() >= kMaxRowsPerScript && m_pageScriptsOut == 0) {
        flushPageQueue();
        return;
    }
    if (!m_pageFlushPosted) {
        m_pageFlushPosted = true;
        QMetaObject::invokeMethod(this, [this] { flushPageQueue(); }, Qt::QueuedConnection);
    }
}

void KVDeviceServer::flushPageQueue()
{
    m_pageFlushPosted = false;
    if (m_pageScriptsOut > 0 || m_pageQueue.isEmpty())
        return;
    const QStringList rows = std::exchange(m_pageQueue, {});
    const QStringList tasks = std::exchange(m_pageQueueTasks, {});
    m_pageQueued.clear();
    // The page shown now: a script host is made afresh for each asking, and only the box's own
    // page hears of the box's transfers.
    const std::shared_ptr<ScriptHost> host = pageScriptHost();
    if (!host || !host->showsBoxPage())
        return;
    const quint64 flight = ++m_pageFlight;
    for (qsizetype first = 0; first < rows.size(); first += kMaxRowsPerScript) {
        const QStringList texts = rows.mid(first, kMaxRowsPerScript);
        const QString calls = pageScripts(texts).constFirst();
        // The page is ready once its handler is there and its document whole, loaded and
        // begun (what it does as its document is read, such as its first reading of the tasks,
        // has begun then).
        const QString script = QStringLiteral("if (typeof window.socketTaskHandle !== 'function' || document.readyState !== 'complete') { false } else {\n")
            + calls + QStringLiteral("\n}");
        ++m_pageScriptsOut;
        QPointer<KVDeviceServer> self(this);
        host->evaluate(script, [self, flight, texts, taskIds = tasks.mid(first, kMaxRowsPerScript)](
                                   const QVariant &result, const std::optional<kv::Error> &) {
            if (!self)
                return;
            const bool held = result.typeId() == QMetaType::Bool && !result.toBool();
            self->pageScriptDone(flight, held ? texts : QStringList(), held ? taskIds : QStringList());
        });
    }
    // A page that goes away may never answer: its scripts are not waited for past a while.
    QTimer::singleShot(kPageScriptLimit, this, [this, flight] {
        if (flight != m_pageFlight || m_pageScriptsOut == 0)
            return;
        m_pageScriptsOut = 0;
        flushPageQueue();
    });
}

void KVDeviceServer::pageScriptDone(quint64 flight, const QStringList &texts, const QStringList &tasks)
{
    if (flight == m_pageFlight && m_pageScriptsOut > 0)
        --m_pageScriptsOut;
    if (!texts.isEmpty()) {
        // Held again ahead of the rows that came since, but never over a newer row of its task.
        QStringList rows;
        QStringList rowTasks;
        for (qsizetype i = 0; i < texts.size(); ++i) {
            if (!tasks.at(i).isEmpty() && m_pageQueued.contains(tasks.at(i)))
                continue;
            rows.append(texts.at(i));
            rowTasks.append(tasks.at(i));
        }
        rows += std::exchange(m_pageQueue, {});
        rowTasks += std::exchange(m_pageQueueTasks, {});
        m_pageQueue = rows;
        m_pageQueueTasks = rowTasks;
        m_pageQueued.clear();
        for (qsizetype i = 0; i < m_pageQueueTasks.size(); ++i) {
            if (!m_pageQueueTasks.at(i).isEmpty())
                m_pageQueued.insert(m_pageQueueTasks.at(i), i);
        }
        if (!m_pageRetryPosted) {
            m_pageRetryPosted = true;
            QTimer::singleShot(kPageReadyRetry, this, [this] {
                m_pageRetryPosted = false;
                flushPageQueue();
            });
        }
        return;
    }
    if (m_pageScriptsOut == 0 && !m_pageQueue.isEmpty() && !m_pageFlushPosted && !m_pageRetryPosted) {
        m_pageFlushPosted = true;
        QMetaObject::invokeMethod(this, [this] { flushPageQueue(); }, Qt::QueuedConnection);
    }
}

void KVDeviceServer::webSocketDidFailWithError(QWebSocket *webSocket, const QString &error)
{
    if (webSocket != m_socket)
        return;
    kv::SystemLog::write(QStringLiteral("WebSocket didFailWithError ") + error);
    services().taskPushesHeard(false);
    reConnect();
}

void KVDeviceServer::webSocketDidClose(QWebSocket *webSocket)
{
    if (webSocket != m_socket)
        return;
    services().taskPushesHeard(false);
    reConnect();
}
