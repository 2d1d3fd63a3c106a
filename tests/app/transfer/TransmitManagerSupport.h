#pragma once

#include "app/utilities/KVFunctionTools.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "platform/core/MainQueue.h"
#include "platform/core/SecretStore.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/common/SimHttpServer.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace kv::test {

// One ordered record of what the manager asked: the service's operations ("get_list", …)
// and the device side's calls ("module start", "route", "destroy", …), from any thread.
class EventLog
{
public:
    void add(const QString &event)
    {
        QMutexLocker locker(&m_mutex);
        m_events.append(event);
    }
    QStringList events() const
    {
        QMutexLocker locker(&m_mutex);
        return m_events;
    }
    int count(const QString &event) const { return static_cast<int>(events().count(event)); }
    void clear()
    {
        QMutexLocker locker(&m_mutex);
        m_events.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_events;
};

// A local transfer service that records each operation and its body and answers each
// with the code set for it (0 when none) after the delay set for it; get_list answers the
// rows set in `rows`. It checks what the real service checks of the envelope: a POST to
// the task path with a JSON object body.
class StandInTransferService
{
public:
    explicit StandInTransferService(EventLog &log) : m_log(log)
    {
        server.route("", QStringLiteral("/*"), [this](const kv::sim::HttpRequest &request) {
            const QString opt = request.query().queryItemValue(QStringLiteral("opt"));
            QJsonParseError error;
            const QJsonDocument body = QJsonDocument::fromJson(request.body, &error);
            if (request.method != "POST" || request.path != QLatin1String("/middleware/transfer/v1/task")
                || error.error != QJsonParseError::NoError || !body.isObject())
                return kv::sim::HttpResponse::json(R"({"error_code":10003})", 400);
            QMutexLocker locker(&m_mutex);
            m_bodies.append({opt, body.object().toVariantMap()});
            m_log.add(opt);
            QJsonObject answer{{QStringLiteral("error_code"), codes.value(opt, 0)}};
            if (opt == QLatin1String("get_list"))
                answer.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("task_list"), rows}});
            kv::sim::HttpResponse response = kv::sim::HttpResponse::json(QJsonDocument(answer).toJson());
            response.delivery.delayMs = delays.value(opt, 0);
            return response;
        });
        EXPECT_TRUE(server.start());
    }
    // The server's thread stops before the state its handler reads goes.
    ~StandInTransferService() { server.stop(); }
    QString port() const { return QString::number(server.port()); }

    // The bodies of one operation, in order.
    QList<QVariantMap> bodies(const QString &opt) const
    {
        QMutexLocker locker(&m_mutex);
        QList<QVariantMap> found;
        for (const auto &[name, body] : m_bodies) {
            if (name == opt)
                found.append(body);
        }
        return found;
    }
    void set(const QString &opt, int code, int delayMs = 0)
    {
        QMutexLocker locker(&m_mutex);
        codes.insert(opt, code);
        delays.insert(opt, delayMs);
    }
    void setRows(const QJsonArray &list)
    {
        QMutexLocker locker(&m_mutex);
        rows = list;
    }

    kv::sim::SimHttpServer server;

private:
    EventLog &m_log;
    mutable QMutex m_mutex;
    QList<std::pair<QString, QVariantMap>> m_bodies;
    QHash<QString, int> codes;
    QHash<QString, int> delays;
    QJsonArray rows;
};

// The box connection as the test sets it: a module start that answers the stand-in
// service's port (or a failure), a route switch whose answers the test gives (or that
// answers at once), and recorded tunnel stops and module destroys.
class FakeDeviceSide : public KVNetWorkTransmitManager::DeviceSide
{
public:
    using Block = KVNetWorkTransmitManager::FilePermissionBlock;
    explicit FakeDeviceSide(EventLog &log) : m_log(log) {}

    KVDataTranmitManager *dataTransmitManager() override { return &facade; }
    KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &dbPath, const QString &username) override
    {
        m_log.add(QStringLiteral("module start"));
        auto response = std::make_shared<KVResponseInfo>();
        QMutexLocker locker(&mutex);
        startArguments = {dbPath, username};
        response->responseCode = startCode;
        response->responseData = startPort;
        startedOnMain = startedOnMain || kv::MainQueue::isMainThread();
        return response;
    }
    void destoryTransmitModuleIsQuitApp(bool isQuitApp) override
    {
        m_log.add(isQuitApp ? QStringLiteral("destroy quit") : QStringLiteral("destroy"));
    }
    void setFilePermissionWithOpen(Block o, Block p, Block c) override
    {
        QMutexLocker locker(&mutex);
        open = std::move(o);
        pause = std::move(p);
        close = std::move(c);
    }
    void changeTutkModelWithRequstCommand(qint64 command, std::function<void()> willStop,
                                          std::function<void(bool)> done) override
    {
        m_log.add(QStringLiteral("route"));
        commands.append(command);
        if (autoRoute) {
            kv::MainQueue::post([done = std::move(done), ready = routeReady] { done(ready); });
            return;
        }
        pending.push_back({std::move(willStop), std::move(done)});
    }
    QString getDeviceIp() override { return ip; }
    bool isOpenNormalTutk() override { return normalOpen; }
    quint16 tcpNormalPort() override { return normalPort; }
    quint16 tcpFastPort() override { return fastPort; }
    QString getSrcToken() override { return srcToken; }
    QString userName() override { return user; }
    QString deviceId() override { return device; }
    void dmKalayStopNormalTunnel() override { m_log.add(QStringLiteral("stop normal tunnel")); }
    void dmKalayStopFastTunnel() override { m_log.add(QStringLiteral("stop fast tunnel")); }

    // Answers the oldest route request.
    void answerRoute(bool ready)
    {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front().second);
        pending.pop_front();
        done(ready);
    }
    // Calls the will-stop block of the oldest route request, as the switch does before it
    // stops the tunnel in use.
    void willStop()
    {
        ASSERT_FALSE(pending.empty());
        pending.front().first();
    }

    KVDataTranmitManager facade;
    QMutex mutex;
    qint64 startCode = 0;
    QVariant startPort;
    QStringList startArguments;
    bool startedOnMain = false;
    Block open, pause, close;
    QList<qint64> commands;
    std::deque<std::pair<std::function<void()>, std::function<void(bool)>>> pending;
    bool autoRoute = false;
    bool routeReady = true;
    QString ip = QStringLiteral("127.0.0.2");
    bool normalOpen = true;
    quint16 normalPort = 40001;
    quint16 fastPort = 40002;
    QString srcToken = QStringLiteral("4711");
    QString user = QStringLiteral("anna");
    QString device = QStringLiteral("box-1");

private:
    EventLog &m_log;
};

// The lines of the transfer log, without their time stamps.
inline QStringList transmitLogLines()
{
    QFile file(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudTransmit.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts))
        lines.append(line.mid(line.indexOf(QStringLiteral("  ")) + 2));
    return lines;
}

// A fresh manager on a fake clock, the stand-in service and the fake device side; the
// stored account list starts empty.
class TransmitManagerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kv::SecretStore::setCurrent(&secrets);
        kv::UserDefaults::standard().remove(KVFunctionTools::kCloudAccountListKey);
        KVSDKTools::deleteTransmitFileToDownloadDir();
        side = std::make_shared<FakeDeviceSide>(log);
        side->startPort = service.port();
        manager = std::make_unique<KVNetWorkTransmitManager>();
        manager->setDeviceSide(side);
    }
    void TearDown() override
    {
        manager.reset();
        // Work the manager handed to workers and the main queue finishes before the
        // service and the side go.
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
        KVFunctionTools::shareFunctionTools()->safeStorageQueue().waitForWrites();
        kv::UserDefaults::standard().remove(KVFunctionTools::kCloudAccountListKey);
        kv::SecretStore::setCurrent(nullptr);
    }

    // Starts the module and waits for the port; the start's pipe check stays pending.
    QString start()
    {
        auto port = std::make_shared<std::optional<QString>>();
        manager->startTransmitModuleWithComplateBlock([port](const QString &text) { *port = text; });
        EXPECT_TRUE(waitUntil([&] { return port->has_value(); }, 10000));
        return port->value_or(QString());
    }
    // Started and connected over the local network; the next check is 6 s away.
    void startConnected()
    {
        start();
        side->answerRoute(true);
        EXPECT_TRUE(waitUntil([&] { return manager->hasStartUploadDownloadTasks(); }, 10000));
        EXPECT_TRUE(heard(QStringLiteral("get_list"), 1));
        drainEvents();
    }
    // Waits until the service has heard `count` requests of the operation.
    bool heard(const QString &opt, int count) const
    {
        return waitUntil([&] { return service.bodies(opt).size() >= count; }, 10000);
    }
    void storeAccount(bool needReStopTask)
    {
        auto account = std::make_shared<KVCloudAccountModel>();
        account->accountName = QStringLiteral("13800000000");
        account->userId = QStringLiteral("uid-1");
        account->needReStopTask = needReStopTask;
        KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
    }
    bool storedNeedReStopTask() const
    {
        const auto account = KVFunctionTools::lastLoginAccountInList(
            KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
        return account && account->needReStopTask;
    }

    kv::InMemorySecretStore secrets;
    FakeClock clock;
    EventLog log;
    StandInTransferService service{log};
    std::shared_ptr<FakeDeviceSide> side;
    std::unique_ptr<KVNetWorkTransmitManager> manager;
};

} // namespace kv::test
