#pragma once

// The transfer service in several lives over one data folder, against the simulated box's
// private port, reading local files from the disk through the client's callbacks as the
// client does. Reads can be held at a byte, so a transfer is caught half done.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/QtMessageCapture.h"
#include "tests/support/SettledFile.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <functional>
#include <memory>

namespace {

using kv::sim::SimTransferModule;
using kv::sim::SimTransferParts;

// The client's side of local files: each stream read whole from the disk as it is opened, or,
// while `live` is set, read from the disk as it goes (each read at its position of the open
// file), as the client's own callbacks do: a file written while it is read reaches the
// service as it is written.
struct DiskStreams
{
    QMutex mutex;
    QHash<QByteArray, std::pair<QByteArray, qint64>> open; // key -> content, position
    bool live = false;
    QHash<QByteArray, int> descriptors; // key -> the open file, for the streams opened live
    qint64 holdAt = -1;    // a read at or past this position waits while it is set
    qint64 failAfter = -1; // a read past this position fails: the process is gone
    // The same for the streams of one path alone.
    struct Hold
    {
        qint64 at = -1;
        qint64 failAfter = -1;
    };
    QHash<QByteArray, Hold> paths;
    int opened = 0;
    // Called with the stream's position before each read, outside the lock: a disk that is slow.
    std::function<void(qint64 position)> beforeRead;
};

DiskStreams &disk()
{
    static DiskStreams streams;
    return streams;
}

const char *diskOpen(const char *path)
{
    QMutexLocker locker(&disk().mutex);
    static QByteArray key;
    key = QByteArray(path) + '#' + QByteArray::number(disk().opened + 1);
    if (disk().live) {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        disk().descriptors.insert(key, fd);
        disk().open.insert(key, {QByteArray(), 0});
    } else {
        QFile file(QString::fromUtf8(path));
        if (!file.open(QIODevice::ReadOnly))
            return nullptr;
        disk().open.insert(key, {file.readAll(), 0});
    }
    ++disk().opened;
    return key.constData();
}

int64_t diskRead(const char *key, char *buffer, uint64_t length)
{
    std::function<void(qint64)> beforeRead;
    qint64 position = -1;
    {
        QMutexLocker locker(&disk().mutex);
        beforeRead = disk().beforeRead;
        if (const auto it = disk().open.constFind(QByteArray(key)); it != disk().open.cend())
            position = it->second;
    }
    if (beforeRead && position >= 0)
        beforeRead(position);
    for (;;) {
        QMutexLocker locker(&disk().mutex);
        const auto it = disk().open.find(QByteArray(key));
        if (it == disk().open.end())
            return -1;
        const DiskStreams::Hold own = disk().paths.value(QByteArray(key).left(QByteArray(key).lastIndexOf('#')));
        if ((disk().holdAt >= 0 && it->second >= disk().holdAt) || (own.at >= 0 && it->second >= own.at)) {
            locker.unlock();
            QThread::msleep(5);
            continue;
        }
        const int fd = disk().descriptors.value(QByteArray(key), -1);
        qint64 count = 0;
        if (fd >= 0) {
            // What the file holds at the stream's position now.
            const ssize_t got = ::pread(fd, buffer, static_cast<size_t>(length), static_cast<off_t>(it->second));
            if (got < 0)
                return -1;
            count = got;
        } else {
            count = std::min<qint64>(it->first.size() - it->second, static_cast<qint64>(length));
        }
        if (disk().failAfter >= 0 && it->second + count > disk().failAfter)
            return -1;
        if (own.failAfter >= 0 && it->second + count > own.failAfter)
            return -1;
        if (fd < 0)
            std::memcpy(buffer, it->first.constData() + it->second, static_cast<size_t>(count));
        it->second += count;
        return count;
    }
}

void diskClose(const char *key)
{
    QMutexLocker locker(&disk().mutex);
    disk().open.remove(QByteArray(key));
    if (const int fd = disk().descriptors.take(QByteArray(key)); fd > 0)
        ::close(fd);
}

uint64_t diskChildInfo(const char *path)
{
    const QFileInfo info(QString::fromUtf8(path));
    if (!info.exists())
        return 0;
    return ppc_pro_task_child_info_transform(info.fileName().toUtf8().constData(),
                                             info.lastModified().toSecsSinceEpoch(),
                                             info.isDir() ? 0 : static_cast<uint64_t>(info.size()));
}

bool grant(const char *)
{
    return true;
}

void noticed(bool, const char *) {}

// What the service logs while it lives.
using SourceLog = kv::test::QtMessageCapture;

// One life of the client's process: the service, its journal in `data`.
struct ServiceLife
{
    ServiceLife(std::shared_ptr<kv::sim::SimBoxState> box, const QString &boxFolder, const QString &data)
        : module(std::move(box))
    {
        module.setBoxFolder(boxFolder);
        port = kv::test::freePortRun(1);
        started = port != 0 && module.initHttpServer(port, data) == 0;
    }

    QJsonObject call(const QByteArray &opt, const QJsonObject &body = {}) { return kv::test::taskCall(port, opt, body); }
    // Adds one transfer (type 0 download, 1 upload) of the file, or with `isDir` the folder,
    // `src` into `des`; its task id, -1 when refused.
    int addItem(int type, const QString &src, const QString &des, bool isDir)
    {
        return call("add", {{QStringLiteral("task_type"), type},
                            {QStringLiteral("des_path"), des},
                            {QStringLiteral("task_list"),
                             QJsonArray{QJsonObject{{QStringLiteral("path"), src}, {QStringLiteral("is_dir"), isDir ? 1 : 0}}}}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
    }
    int add(int type, const QString &src, const QString &des) { return addItem(type, src, des, false); }
    int addFolder(int type, const QString &src, const QString &des) { return addItem(type, src, des, true); }
    QJsonObject row(int id)
    {
        const QJsonArray rows = call("get_list").value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        for (const QJsonValue &value : rows)
            if (value.toObject().value(QStringLiteral("id")).toInt() == id)
                return value.toObject();
        return {};
    }
    // The only row there is (a life that brought back one task); empty when not one.
    QJsonObject onlyRow()
    {
        const QJsonArray rows = call("get_list").value(QStringLiteral("data")).toObject()
                                    .value(QStringLiteral("task_list")).toArray();
        return rows.size() == 1 ? rows.at(0).toObject() : QJsonObject();
    }
    void stop(int id) { call("stop", {{QStringLiteral("task_list"), QJsonArray{id}}}); }
    void start(int id) { call("start", {{QStringLiteral("task_list"), QJsonArray{id}}}); }
    // The journal as a kill would leave it now.
    QByteArray journalNow()
    {
        module.flushJournal();
        QFile file(module.partJournalPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    SimTransferModule module;
    quint16 port = 0;
    bool started = false;
};

class TransferServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        {
            QMutexLocker locker(&disk().mutex);
            disk().open.clear();
            disk().holdAt = -1;
            disk().failAfter = -1;
            disk().paths.clear();
            disk().beforeRead = nullptr;
            disk().live = false;
        }
        ppc_set_permission_callback(grant, grant, grant);
        ppc_transfer_set_stream_callback(diskOpen, diskRead, diskClose, diskChildInfo);
        ppc_transfer_set_notify_callback(noticed);
        ASSERT_TRUE(QDir().mkpath(boxFolder()));
        ASSERT_TRUE(QDir().mkpath(home()));
        ASSERT_TRUE(QDir().mkpath(data()));
        boxState->files().setStorageRoot(boxFolder());
        privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
    }

    void TearDown() override
    {
        QMutexLocker locker(&disk().mutex);
        disk().holdAt = -1;
        disk().failAfter = -1;
        disk().paths.clear();
        disk().beforeRead = nullptr;
        disk().live = false;
    }

    QJsonObject initBody() const
    {
        return {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), privatePort.port()}, {QStringLiteral("kid"), QStringLiteral("box-token")},
                {QStringLiteral("strategy"), 2}};
    }

    QString boxFolder() const { return folder.filePath(QStringLiteral("box")); }
    QString boxFile(const QString &name) const { return boxFolder() + u'/' + name; }
    QString home() const { return folder.filePath(QStringLiteral("home")); }
    QString data() const { return folder.filePath(QStringLiteral("data")); }

    // The init of a service that reaches the box through `port` (a road in between).
    QJsonObject initThrough(quint16 port) const
    {
        QJsonObject body = initBody();
        body.insert(QStringLiteral("port"), port);
        return body;
    }

    // The box's unfinished uploads: the files of the folder it keeps them in.
    QStringList boxPartials() const
    {
        QStringList found;
        QDirIterator it(QDir::cleanPath(boxFolder()) + QStringLiteral(".partial"), QDir::Files | QDir::Hidden);
        while (it.hasNext())
            found.append(it.next());
        return found;
    }

    std::unique_ptr<ServiceLife> life()
    {
        auto made = std::make_unique<ServiceLife>(boxState, boxFolder(), data());
        EXPECT_TRUE(made->started);
        return made;
    }

    // Puts the journal back as a kill left it.
    void restoreJournal(const QByteArray &text) const
    {
        QFile file(data() + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    static QByteArray pattern(qsizetype size, int seed)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char(i * seed + (i >> 11) + seed);
        return bytes;
    }

    // Written, and waited for until its times are a clock step old: a transfer of it is taken
    // up later only from a stamp that tells its versions apart (SimFileStamp).
    static void write(const QString &path, const QByteArray &content)
    {
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(content), content.size());
        }
        ASSERT_TRUE(kv::test::waitSettled(path));
    }

    static bool settled(const QString &path) { return kv::test::isSettled(path); }

    static QByteArray read(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The hidden part file of a download of `name` into `folder`; empty when there is none (or
    // more than one).
    static QString partIn(const QString &folder, const QString &name)
    {
        const QStringList found = QDir(folder).entryList({u'.' + name + QStringLiteral(".*.kvpart")},
                                                         QDir::Files | QDir::Hidden | QDir::System);
        return found.size() == 1 ? folder + u'/' + found.first() : QString();
    }
    // The same in the home folder.
    QString partOf(const QString &name) const { return partIn(home(), name); }

    // ---- steps many runs take

    // Every read at or past `at` waits until this is set again (negative: none waits).
    static void holdReadsAt(qint64 at)
    {
        QMutexLocker locker(&disk().mutex);
        disk().holdAt = at;
    }

    // The reads held are let go and every read past `at` fails: the process reading is gone.
    static void failHeldReadsPast(qint64 at)
    {
        QMutexLocker locker(&disk().mutex);
        disk().failAfter = at;
        disk().holdAt = -1;
    }

    // Reads fail no more.
    static void readsFailNoMore()
    {
        QMutexLocker locker(&disk().mutex);
        disk().failAfter = -1;
    }

    // Whether every stream the service opened is closed.
    static bool streamsClosed()
    {
        QMutexLocker locker(&disk().mutex);
        return disk().open.isEmpty();
    }

    static qint64 completed(ServiceLife &service, int id)
    {
        return service.row(id).value(QStringLiteral("completed_size")).toInteger();
    }

    // Adds an upload of `src` into `des` whose reads are held at `heldAt`, and waits until the
    // box holds that much of it; its task id in `id`.
    static void uploadHeldAt(ServiceLife &service, const QString &src, const QString &des, qint64 heldAt, int &id)
    {
        holdReadsAt(heldAt);
        id = service.add(1, src, des);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return completed(service, id) >= heldAt; }));
    }

    // Stops the upload held at `heldAt`: the read held at the stop fails, so the run ends there
    // and sends no more; waits until its stream is closed. Reads still fail past `heldAt`.
    static void stopHeldUpload(ServiceLife &service, int id, qint64 heldAt)
    {
        service.stop(id);
        failHeldReadsPast(heldAt);
        ASSERT_TRUE(kv::test::waitUntil(streamsClosed));
    }

    // Cuts the only task off as its first bytes come: stopped as the user does when `stop`, and
    // with `boxGoes` the box goes away meanwhile, so that nothing more arrives.
    void cutAsFirstBytesCome(ServiceLife &service, bool stop, bool boxGoes)
    {
        auto cut = std::make_shared<std::atomic<bool>>(false);
        service.module.setFreeSpaceProbe([this, &service, cut, stop, boxGoes](const QString &) {
            if ((stop || boxGoes) && !cut->exchange(true)) {
                if (stop)
                    service.stop(service.onlyRow().value(QStringLiteral("id")).toInt());
                if (boxGoes)
                    privatePort.stop();
            }
            return qint64(-1);
        });
    }

    // Waits until the download of `name`, cut off as its first bytes came, has wound down:
    // ended as its road broke (`ended`), or stopped; its part holds what arrived.
    void waitCutOff(ServiceLife &service, int id, const QString &name, bool ended) const
    {
        if (ended)
            ASSERT_TRUE(service.module.waitForTask(id, 30000));
        else
            ASSERT_TRUE(kv::test::waitUntil([&] { return service.row(id).value(QStringLiteral("status")).toInt() == 2; }));
        ASSERT_TRUE(kv::test::waitUntil([&] { return QFileInfo(partOf(name)).size() > 0; }));
    }

    // Keeps in `goesOnFrom` (while it is -1) how much the only task holds as the first bytes of
    // its next run come: where that run goes on from.
    static void watchWhereItGoesOn(ServiceLife &service, std::atomic<qint64> &goesOnFrom)
    {
        service.module.setFreeSpaceProbe([&service, &goesOnFrom](const QString &) {
            qint64 unset = -1;
            goesOnFrom.compare_exchange_strong(unset, service.onlyRow().value(QStringLiteral("completed_size")).toInteger());
            return qint64(-1);
        });
    }

    // Starts a stopped task again: "start" is taken once the stopped run has wound down.
    static void startAgain(ServiceLife &service, int id)
    {
        ASSERT_TRUE(kv::test::waitUntil([&] {
            service.start(id);
            return service.row(id).value(QStringLiteral("status")).toInt() != 2;
        }));
    }

    // Takes a task up again: after a kill, the client's init in the new life does; after a
    // stop, a start.
    static void takeUpAgain(ServiceLife &service, int id, bool killed, const QJsonObject &init)
    {
        if (killed)
            service.call("init", init);
        else
            ASSERT_NO_FATAL_FAILURE(startAgain(service, id));
    }

    // Waits (up to `ms`) for the task to end, which it must; expects it done.
    static void endsDone(ServiceLife &service, int id, int ms = 30000)
    {
        const auto done = service.module.waitForTask(id, ms);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
    }

    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
};

} // namespace
