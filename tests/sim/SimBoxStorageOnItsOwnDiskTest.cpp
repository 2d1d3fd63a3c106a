// The box's storage on a disk of its own (a mount at the storage's name, or a link at its name
// leading to another disk): an upload's partial waits on the storage's own file system, so the
// finished upload is renamed into place like any other, and partials an earlier box left beside
// such a storage, which no rename could ever put in place, do not stay.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxTransferConnection.h"
#include "sim/common/SimFileDigest.h"
#include "tests/support/ScratchMounts.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using kv::sim::SimBoxFiles;
using kv::sim::SimBoxTransferConnection;
using kv::test::MemoryDisk;
using kv::test::OwnMountNamespace;

struct DiskAnswer
{
    int status = 0;
    QByteArray body;
};

DiskAnswer askBox(quint16 port, const QByteArray &method, const QByteArray &route, const QString &path,
               const QByteArray &extra = {}, const QByteArray &body = {}, const QByteArray &headers = {})
{
    QByteArray head = method + ' ' + route + "?path=" + QUrl::toPercentEncoding(path) + extra
                      + " HTTP/1.1\r\nHost: 127.0.0.1\r\nkid: tok-1\r\n" + headers;
    if (method == "PUT")
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    socket.write(head + "\r\n" + body);
    QByteArray answer;
    while (socket.waitForReadyRead(10000))
        answer += socket.readAll();
    const qsizetype end = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || end < 0)
        return {};
    return {answer.mid(9, 3).toInt(), answer.mid(end + 4)};
}

QStringList partialsIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

TEST(SimBoxStorageOnItsOwnDiskTest, UploadsLandAndNoPartialStaysBesideTheDisk)
{
    if (!OwnMountNamespace::inside()) {
        if (!OwnMountNamespace::impossible().isEmpty() && qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "CI mounts the storage's own disk: " << OwnMountNamespace::impossible().toStdString();
        return OwnMountNamespace::runCurrentTest();
    }
    enum class Disk { MountedAtItsName, BehindALinkAtItsName };
    for (const Disk disk : {Disk::MountedAtItsName, Disk::BehindALinkAtItsName}) {
        SCOPED_TRACE(disk == Disk::MountedAtItsName ? "a disk mounted at the storage's name"
                                                    : "a link at the storage's name leading to another disk");
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        const QString root = folder.filePath(QStringLiteral("storage"));
        const MemoryDisk mounted(disk == Disk::MountedAtItsName ? root : folder.filePath(QStringLiteral("disk")),
                                 "tmpfs");
        ASSERT_TRUE(mounted.ready()) << mounted.problem().toStdString();
        if (disk == Disk::BehindALinkAtItsName) {
            ASSERT_TRUE(QDir().mkpath(mounted.path() + QStringLiteral("/storage")));
            ASSERT_TRUE(QFile::link(mounted.path() + QStringLiteral("/storage"), root));
        }
        // What a box that kept its partials beside this storage left: a whole-size partial of a
        // try whose rename crossed disks, touched a moment ago.
        const QString beside = root + QStringLiteral(".partial");
        ASSERT_TRUE(QDir().mkpath(beside));
        {
            QFile left(beside + QStringLiteral("/0123456789abcdef0123456789abcdef01234567"));
            ASSERT_TRUE(left.open(QIODevice::WriteOnly));
            ASSERT_EQ(left.write(QByteArray(1024 * 1024, 'l')), 1024 * 1024);
        }

        kv::sim::SimBox box(root);
        ASSERT_TRUE(box.start());
        box.setSourceToken(QStringLiteral("tok-1"));
        const quint16 port = box.privateProtocolPort();
        EXPECT_EQ(partialsIn(beside), QStringList()) << "left beside a storage on a disk of its own";
        const QString partials = SimBoxTransferConnection::partialFolder(root);
        EXPECT_EQ(partials, root + u'/' + QLatin1String(SimBoxFiles::kPartialsInside));

        // An upload in two pieces, the first of which leaves a partial on the storage's disk.
        QByteArray bytes(3 * 1024 * 1024, Qt::Uninitialized);
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 131) >> 7);
        const DiskAnswer token = askBox(port, "POST", "/transfer/token", QStringLiteral("/in/big.bin"));
        ASSERT_EQ(token.status, 200);
        const QByteArray named = "&token=" + token.body + "&total=" + QByteArray::number(bytes.size());
        const qsizetype half = 1024 * 1024;
        const DiskAnswer first = askBox(port, "PUT", "/transfer/file", QStringLiteral("/in/big.bin"), named + "&offset=0",
                                     bytes.left(half));
        ASSERT_EQ(first.status, 200) << first.body.constData();
        ASSERT_EQ(partialsIn(partials).size(), 1);
        EXPECT_EQ(partialsIn(beside), QStringList());
        // The box's own folder is nobody's file: not listed, not walked, not reached.
        const QString inside = u'/' + QLatin1String(SimBoxFiles::kPartialsInside);
        SimBoxFiles &files = box.state()->files();
        for (const SimBoxFiles::Entry &entry : files.walk(QStringLiteral("/")))
            EXPECT_FALSE(entry.path.startsWith(inside)) << entry.path.toStdString();
        for (const SimBoxFiles::Entry &entry : files.list(QStringLiteral("/"), 0).value_or(QList<SimBoxFiles::Entry>()))
            EXPECT_NE(entry.path, inside);
        EXPECT_FALSE(files.place(inside + u'/' + partialsIn(partials).value(0)).local);
        EXPECT_NE(askBox(port, "GET", "/transfer/file", inside + u'/' + partialsIn(partials).value(0)).status, 200);
        EXPECT_NE(files.createFolder(inside), SimBoxFiles::Result::Ok);

        const QByteArray proof = "Repr-Digest: " + kv::sim::SimFileDigest::field(kv::sim::SimFileDigest::of(bytes)) + "\r\n";
        const DiskAnswer last = askBox(port, "PUT", "/transfer/file", QStringLiteral("/in/big.bin"),
                                    named + "&offset=" + QByteArray::number(half), bytes.mid(half), proof);
        EXPECT_EQ(last.status, 200) << last.body.constData();
        QFile landed(root + QStringLiteral("/in/big.bin"));
        ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
        EXPECT_TRUE(landed.readAll() == bytes);
        EXPECT_EQ(partialsIn(partials), QStringList());
        EXPECT_EQ(partialsIn(beside), QStringList());
        box.stop();
    }
}

TEST(SimBoxStorageOnItsOwnDiskTest, PartialsStayBesideAStorageOnTheDiskAroundIt)
{
    // No disk of its own: the partials wait beside the storage, as they always did, and only
    // the stale ones of them go at a start.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString root = folder.filePath(QStringLiteral("storage"));
    ASSERT_TRUE(QDir().mkpath(root));
    EXPECT_EQ(SimBoxTransferConnection::partialFolder(root), root + QStringLiteral(".partial"));
    EXPECT_EQ(SimBoxTransferConnection::partialFolder(root + u'/'), root + QStringLiteral(".partial"));
    const QString beside = root + QStringLiteral(".partial");
    ASSERT_TRUE(QDir().mkpath(beside));
    for (const char *name : {"fresh", "stale"}) {
        QFile file(beside + u'/' + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("held");
    }
    {
        QFile stale(beside + QStringLiteral("/stale"));
        ASSERT_TRUE(stale.open(QIODevice::ReadWrite));
        ASSERT_TRUE(stale.setFileTime(QDateTime::currentDateTimeUtc().addDays(-8), QFileDevice::FileModificationTime));
    }
    SimBoxTransferConnection::dropStalePartials(root);
    EXPECT_EQ(partialsIn(beside), QStringList{QStringLiteral("fresh")});
}

} // namespace
