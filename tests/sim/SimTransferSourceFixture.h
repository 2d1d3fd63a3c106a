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
#include "tests/support/Wait.h"

#include <QDir>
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
#include <functional>
#include <memory>

namespace {

using kv::sim::SimTransferModule;

// The client's side of local files: each stream read whole from the disk as it is opened.
struct DiskStreams
{
    QMutex mutex;
    QHash<QByteArray, std::pair<QByteArray, qint64>> open; // key -> content, position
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
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QMutexLocker locker(&disk().mutex);
    static QByteArray key;
    key = QByteArray(path) + '#' + QByteArray::number(++disk().opened);
    disk().open.insert(key, {file.readAll(), 0});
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
        const qint64 count = std::min<qint64>(it->first.size() - it->second, static_cast<qint64>(length));
        if (disk().failAfter >= 0 && it->second + count > disk().failAfter)
            return -1;
        if (own.failAfter >= 0 && it->second + count > own.failAfter)
            return -1;
        std::memcpy(buffer, it->first.constData() + it->second, static_cast<size_t>(count));
        it->second += count;
        return count;
    }
}

void diskClose(const char *key)
{
    QMutexLocker locker(&disk().mutex);
    disk().open.remove(QByteArray(key));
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

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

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

    QJsonObject call(const QByteArray &opt, const QJsonObject &body = {})
    {
        return QJsonDocument::fromJson(kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=" + opt,
                                                         "127.0.0.1:" + QByteArray::number(port), compact(body))
                                           .body)
            .object();
    }
    // Adds one transfer (type 0 download, 1 upload); its task id.
    int add(int type, const QString &src, const QString &des)
    {
        return call("add", {{QStringLiteral("task_type"), type},
                            {QStringLiteral("des_path"), des},
                            {QStringLiteral("task_list"),
                             QJsonArray{QJsonObject{{QStringLiteral("path"), src}, {QStringLiteral("is_dir"), 0}}}}})
            .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
    }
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

    // The hidden part file of a download of `name` into the home folder; empty when none.
    QString partOf(const QString &name) const
    {
        const QStringList found = QDir(home()).entryList({u'.' + name + QStringLiteral(".*.kvpart")},
                                                         QDir::Files | QDir::Hidden | QDir::System);
        return found.size() == 1 ? home() + u'/' + found.first() : QString();
    }

    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
};

} // namespace
