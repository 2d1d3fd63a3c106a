// The simulated box's file store: which client paths reach the disk, and the round trip of
// a file through the recycle bin.

#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/SimWorld.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimBoxFiles;

class SimBoxFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(outside.isValid() && storage.isValid());
        files.setStorageRoot(storage.path());
        QDir(storage.path()).mkpath(QStringLiteral("docs"));
        QFile file(storage.path() + QStringLiteral("/docs/a.txt"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("abc");
        file.close();
        // A link inside the box that leads out of it.
        ASSERT_TRUE(QFile::link(outside.path(), storage.path() + QStringLiteral("/out")));
    }

    QTemporaryDir outside;
    QTemporaryDir storage;
    SimBoxFiles files;
};

TEST_F(SimBoxFilesTest, ClientPathsStayInsideTheStorageRoot)
{
    struct Case
    {
        QString path;
        bool allowed;
    };
    const Case cases[] = {
        {QStringLiteral("/"), true},
        {QString(), true},
        {QStringLiteral("/docs/a.txt"), true},
        {QStringLiteral("docs//a.txt"), true},
        {QStringLiteral("/docs/new/deeper"), true},
        {QStringLiteral("/.."), false},
        {QStringLiteral("/docs/../../etc"), false},
        {QStringLiteral("/docs/./a.txt"), false},
        {QString(QStringLiteral("/docs/a.txt") + QChar(0) + QStringLiteral(".jpg")), false},
        {QStringLiteral("/.recycle"), false},
        {QStringLiteral("/.recycle/1/a.txt"), false},
        {QStringLiteral("/out"), false},
        {QStringLiteral("/out/new"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto local = files.localPath(c.path);
        EXPECT_EQ(local.has_value(), c.allowed);
        if (local) {
            EXPECT_TRUE(local->startsWith(storage.path()));
        }
    }
    // Nothing is made or renamed outside, whatever the name.
    EXPECT_EQ(files.createFolder(QStringLiteral("/out/x")), SimBoxFiles::Result::BadPath);
    EXPECT_EQ(files.rename(QStringLiteral("/docs/a.txt"), QStringLiteral("../b.txt")), SimBoxFiles::Result::BadPath);
    EXPECT_EQ(files.rename(QStringLiteral("/docs/a.txt"), QStringLiteral("b/c")), SimBoxFiles::Result::BadPath);
    EXPECT_EQ(files.rename(QStringLiteral("/docs"), QStringLiteral(".recycle")), SimBoxFiles::Result::BadPath);
    EXPECT_EQ(files.remove(QStringLiteral("/")), SimBoxFiles::Result::BadPath);
    EXPECT_TRUE(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// A box given no storage root keeps its files in a temporary folder of its own, and what it
// keeps beside its storage (its upload tokens' key, its partial uploads) goes with that folder
// when the box goes: nothing of it stays in the temporary folder of the machine. A box given a
// root keeps them beside the root, for its next start.
TEST(SimBoxOwnStorageTest, WhatABoxKeepsBesideItsStorageGoesWithItsOwnFolder)
{
    QTemporaryDir given;
    ASSERT_TRUE(given.isValid());
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "a box of its own storage" : "a box given a storage root");
        QString root;
        {
            auto state = std::make_shared<kv::sim::SimBoxState>();
            if (!own)
                state->files().setStorageRoot(given.filePath(QStringLiteral("storage")));
            kv::sim::SimBoxPrivatePort port;
            port.setStorage({state, [] { return QStringLiteral("tok-1"); }});
            ASSERT_TRUE(port.start(QHostAddress::LocalHost));
            root = QDir::cleanPath(state->files().storageRoot());
            ASSERT_FALSE(root.isEmpty());
            ASSERT_TRUE(QFileInfo(root + QStringLiteral(".upload-tokens")).isFile());
        }
        EXPECT_EQ(QFileInfo::exists(root), !own) << root.toStdString();
        EXPECT_EQ(QFileInfo::exists(root + QStringLiteral(".upload-tokens")), !own) << root.toStdString();
        if (own) {
            // Nothing the box made is left beside the folder it had.
            const QFileInfo folder(QFileInfo(root).path());
            EXPECT_TRUE(folder.dir().entryList({folder.fileName() + u'*'}, QDir::AllEntries | QDir::Hidden | QDir::System)
                            .isEmpty())
                << folder.filePath().toStdString();
        }
    }
}

TEST_F(SimBoxFilesTest, RecycleRoundTripKeepsTheFile)
{
    ASSERT_EQ(files.remove(QStringLiteral("/docs/a.txt")), SimBoxFiles::Result::Ok);
    EXPECT_FALSE(QFile::exists(storage.path() + QStringLiteral("/docs/a.txt")));
    const auto entries = files.recycleEntries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].originalPath, QStringLiteral("/docs/a.txt"));
    EXPECT_EQ(entries[0].size, 3u);
    // The bin's folder does not show in listings.
    const auto root = files.list(QStringLiteral("/"), 0);
    ASSERT_TRUE(root);
    for (const auto &entry : *root)
        EXPECT_NE(entry.name, QStringLiteral(".recycle"));

    EXPECT_EQ(files.restore(QStringLiteral("/etc/passwd")), SimBoxFiles::Result::NotFound);
    ASSERT_EQ(files.restore(entries[0].path), SimBoxFiles::Result::Ok);
    QFile restored(storage.path() + QStringLiteral("/docs/a.txt"));
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), QByteArray("abc"));
    EXPECT_TRUE(files.recycleEntries().isEmpty());
    // Removing, restoring and the rest are logged as recent activity, newest first.
    const auto recent = files.recentRecords();
    ASSERT_EQ(recent.size(), 2);
    EXPECT_EQ(recent[0].recordType, 4);
    EXPECT_EQ(recent[1].recordType, 3);
}

// What a start takes up of a kept state it must mend is said with its count, in the words
// that count takes: one item, or several.
TEST_F(SimBoxFilesTest, WhatAStartMendsIsSaidWithItsCountInWords)
{
    struct Case
    {
        int count;
        QStringList said;
    };
    const Case cases[] = {
        {1,
         {QStringLiteral("1 recycle bin entry whose item is gone was dropped"),
          QStringLiteral("1 item found in the recycle bin without its entry was listed in it again"),
          QStringLiteral("1 share link naming no path of the box was dropped")}},
        {3,
         {QStringLiteral("3 recycle bin entries whose items are gone were dropped"),
          QStringLiteral("3 items found in the recycle bin without their entry were listed in it again"),
          QStringLiteral("3 share links naming no path of the box were dropped")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        SimBoxFiles kept;
        kept.setStorageRoot(root.path());
        SimBoxFiles::Kept state;
        for (int i = 0; i < c.count; ++i) {
            // An item in the bin that no entry names (its entry's write was cut short).
            const QString holder = root.path() + QStringLiteral("/.recycle/%1").arg(100 + i);
            ASSERT_TRUE(QDir().mkpath(holder));
            QFile item(holder + QStringLiteral("/found%1.txt").arg(i));
            ASSERT_TRUE(item.open(QIODevice::WriteOnly));
            // An entry whose item is gone from the bin.
            SimBoxFiles::RecycleEntry gone;
            gone.id = 200 + i;
            gone.name = QStringLiteral("gone%1.txt").arg(i);
            gone.path = QStringLiteral("/.recycle/%1/%2").arg(gone.id).arg(gone.name);
            gone.originalPath = u'/' + gone.name;
            state.recycle.append(gone);
            // A share link naming what is no path of the box.
            SimBoxFiles::ShareLink link;
            link.shareId = quint64(300 + i);
            link.paths = {QStringLiteral("/../outside%1").arg(i)};
            state.shares.append(link);
        }
        EXPECT_EQ(kept.restoreKept(state), c.said);
    }
}

} // namespace

namespace {

using SimWorldFiles = kv::test::WorldFixture;

TEST_F(SimWorldFiles, TheEngineServesTheBoxStorageFolder)
{
    EXPECT_EQ(world().boxState()->files().storageRoot(), world().box().storageRoot());
    EXPECT_EQ(&sim->box(), world().boxState().get());
}

} // namespace
