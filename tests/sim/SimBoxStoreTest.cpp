// The box keeps what the user put on it from one start to the next, as a real box does: a file
// uploaded through the transfer service is listed after a quit and a start and downloads
// whole; its recycle bin, share links, tags and favourites, encrypted space, accounts and
// names are there again, with no password on its disk. Its state file is read defensively:
// a damaged part, or a damaged file, is said and loses nothing else.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxStore.h"
#include "sim/box/SimBoxUserFiles.h"
#include "tests/support/FileMode.h"

#include <sys/stat.h>

namespace {

using kv::test::modeOf;

using kv::sim::SimBox;
using kv::sim::SimBoxStore;

// One start of the kept box: the box on its storage folder, its state taken up from the file.
struct BoxLife
{
    explicit BoxLife(const QString &folder)
        : box(folder + QStringLiteral("/box-storage"))
        , store(folder + QStringLiteral("/box-state.json"))
    {
        loaded = store.load(box);
        started = box.start(QHostAddress::LocalHost);
    }
    ~BoxLife()
    {
        box.stop();
        store.save(box);
    }
    QJsonObject initBody() const
    {
        return {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), box.deviceId()},
                {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("port"), box.privateProtocolPort()}, {QStringLiteral("kid"), box.sourceToken()},
                {QStringLiteral("strategy"), 2}};
    }
    QStringList namesAt(const QString &boxPath) const
    {
        QStringList names;
        for (const auto &entry : box.state()->files().list(boxPath, 0).value_or(QList<kv::sim::SimBoxFiles::Entry>()))
            names << entry.name;
        return names;
    }

    SimBox box;
    SimBoxStore store;
    SimBoxStore::Loaded loaded;
    bool started = false;
};

class SimBoxStoreTest : public TransferServiceTest
{
protected:
    QString keptFolder() const { return folder.filePath(QStringLiteral("kept")); }
    QString stateFile() const { return keptFolder() + QStringLiteral("/box-state.json"); }

    // Digests made here are not what these tests are about.
    kv::sim::SimBoxState::FewerRoundsForTests fewerRounds{1000};
};

TEST_F(SimBoxStoreTest, AnUploadAQuitAndAStartTheFileIsListedAndDownloadsWhole)
{
    ASSERT_TRUE(QDir().mkpath(keptFolder()));
    const QByteArray film = pattern(3 * 1024 * 1024 + 11, 7);
    write(home() + QStringLiteral("/film.mkv"), film);
    write(home() + QStringLiteral("/old.txt"), "recycled, to be restored");
    QString shareUrl;
    {
        BoxLife life(keptFolder());
        ASSERT_TRUE(life.started);
        EXPECT_FALSE(life.loaded.found);
        ASSERT_TRUE(QDir().mkpath(life.box.storageRoot() + QStringLiteral("/Videos")));
        ServiceLife service(life.box.state(), life.box.storageRoot(), data());
        ASSERT_TRUE(service.started);
        service.call("init", life.initBody());
        for (const QString &name : {QStringLiteral("film.mkv"), QStringLiteral("old.txt")}) {
            const int id = service.add(1, home() + u'/' + name, QStringLiteral("/Videos"));
            ASSERT_GT(id, 0);
            const auto done = service.module.waitForTask(id, 30000);
            ASSERT_TRUE(done);
            ASSERT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
        }
        // What else a user leaves on a box: a file in the bin, a share, a tag, a favourite, an
        // encrypted space, a changed password, the box's and a disk's names, the LED off.
        auto &files = life.box.state()->files();
        ASSERT_EQ(files.remove(QStringLiteral("/Videos/old.txt"), 1), kv::sim::SimBoxFiles::Result::Ok);
        shareUrl = files.addShareLink({QStringLiteral("/Videos/film.mkv")}, QStringLiteral("film"), 1, true, 0)->shareUrl;
        life.box.userFiles().setFavorite(QStringLiteral("/Videos/film.mkv"), 1765000000);
        life.box.encryptSpace().openWithPassword(QStringLiteral("space secret"));
        ASSERT_TRUE(life.box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("new admin secret")));
        life.box.state()->setNickname(QStringLiteral("Ann's box"));
        life.box.state()->renameDisk(QStringLiteral("SIMDISK1"), QStringLiteral("Big disk"));
    } // the quit: the service and the box stop, the state is written

    ASSERT_TRUE(QFileInfo::exists(stateFile()));
    EXPECT_EQ(modeOf(stateFile()), 0600);
    {
        QFile state(stateFile());
        ASSERT_TRUE(state.open(QIODevice::ReadOnly));
        const QByteArray text = state.readAll();
        for (const QString &secret : {QStringLiteral("new admin secret"), QStringLiteral("space secret"),
                                      kv::sim::SimBoxEncryptSpace::encryptedPassword(QStringLiteral("space secret"))})
            EXPECT_FALSE(text.contains(secret.toUtf8())) << secret.toStdString();
    }

    BoxLife life(keptFolder());
    ASSERT_TRUE(life.started);
    EXPECT_TRUE(life.loaded.found);
    EXPECT_TRUE(life.loaded.problems.isEmpty()) << life.loaded.problems.join(u'\n').toStdString();
    EXPECT_EQ(life.namesAt(QStringLiteral("/Videos")), QStringList{QStringLiteral("film.mkv")});
    const QString again = home() + QStringLiteral("/again");
    ASSERT_TRUE(QDir().mkpath(again));
    {
        ServiceLife service(life.box.state(), life.box.storageRoot(), data());
        ASSERT_TRUE(service.started);
        service.call("init", life.initBody());
        const int id = service.add(0, QStringLiteral("/Videos/film.mkv"), again);
        ASSERT_GT(id, 0);
        const auto done = service.module.waitForTask(id, 30000);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->value(QStringLiteral("taskStatus")).toInt(), 3) << done->value(QStringLiteral("errorCode")).toInt();
    }
    EXPECT_EQ(read(again + QStringLiteral("/film.mkv")), film);

    auto &files = life.box.state()->files();
    const auto bin = files.recycleEntries();
    ASSERT_EQ(bin.size(), 1);
    EXPECT_EQ(bin.at(0).originalPath, QStringLiteral("/Videos/old.txt"));
    EXPECT_EQ(files.restore(bin.at(0).path, 1), kv::sim::SimBoxFiles::Result::Ok);
    EXPECT_EQ(read(life.box.storageRoot() + QStringLiteral("/Videos/old.txt")), QByteArray("recycled, to be restored"));
    ASSERT_EQ(files.shareLinks().size(), 1);
    EXPECT_EQ(files.shareLinks().at(0).shareUrl, shareUrl);
    // A new share link takes an id of its own, not the kept one's.
    EXPECT_NE(files.addShareLink({QStringLiteral("/Videos")}, QStringLiteral("more"), 1, false, 0)->shareUrl, shareUrl);
    EXPECT_EQ(life.box.userFiles().favorites(), QStringList{QStringLiteral("/Videos/film.mkv")});
    EXPECT_TRUE(life.box.encryptSpace().isOpen());
    EXPECT_FALSE(life.box.encryptSpace().isLoggedIn());
    EXPECT_TRUE(life.box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("new admin secret")));
    EXPECT_FALSE(life.box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("simadmin")));
    EXPECT_EQ(life.box.state()->identity().nickname, QStringLiteral("Ann's box"));
    EXPECT_EQ(life.box.state()->disks().at(0).nickname, QStringLiteral("Big disk"));
}

// A state file damaged in part, or whole: what can be read is taken up, what cannot is said in
// words, and nothing else is lost: the box's files stay, a whole damaged file is kept aside,
// and no hostile entry reaches a path outside the bin.
TEST_F(SimBoxStoreTest, ADamagedStateIsSaidAndLosesNothingElse)
{
    ASSERT_TRUE(QDir().mkpath(keptFolder() + QStringLiteral("/box-storage/Documents")));
    write(keptFolder() + QStringLiteral("/box-storage/Documents/keep.txt"), "the user's own");
    // An item in the bin no entry names (the entry's write was cut short).
    ASSERT_TRUE(QDir().mkpath(keptFolder() + QStringLiteral("/box-storage/.recycle/7")));
    write(keptFolder() + QStringLiteral("/box-storage/.recycle/7/lost.txt"), "still restorable");
    struct Case
    {
        const char *name;
        QByteArray text;
        bool setAside;        // the whole file is damaged: moved aside
        QStringList said;     // words each problem line holds, in any order
        QString favourite;    // a part that is sound and taken up; empty: none
    };
    const QByteArray goodFavourites = R"("userFiles": {"tags": ["a"], "favorites": [{"path": "/Documents/keep.txt", "addTime": 5}]})";
    const Case cases[] = {
        {"not JSON", "{\"format\": 1, \"accounts\": [", true, {QStringLiteral("not JSON")}, {}},
        {"an array", "[1, 2]", true, {QStringLiteral("no JSON object")}, {}},
        {"empty", "", true, {QStringLiteral("not JSON")}, {}},
        {"a part of the wrong type", R"({"format": 1, "files": 7, )" + goodFavourites + "}", false,
         {QStringLiteral("recycle bin")}, QStringLiteral("/Documents/keep.txt")},
        {"hostile entries", R"({"format": 1, "files": {"recycle": [
            {"id": 3, "name": "..", "path": "/.recycle/3/..", "originalPath": "/x"},
            {"id": 4, "name": "passwd", "path": "/.recycle/4/passwd", "originalPath": "/../../etc/passwd"},
            "not an entry"],
           "shares": [{"shareId": 9, "paths": ["/../outside"]}]},
          "accounts": [{"userId": 1, "userName": "admin", "isAdmin": false}], )" + goodFavourites + "}",
         false,
         {QStringLiteral("recycle bin"), QStringLiteral("share link"), QStringLiteral("administrator"),
          QStringLiteral("found in the recycle bin")},
         QStringLiteral("/Documents/keep.txt")},
        {"another format", R"({"format": 99, )" + goodFavourites + "}", false, {QStringLiteral("format is 99")},
         QStringLiteral("/Documents/keep.txt")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &aside : QDir(keptFolder()).entryList({QStringLiteral("box-state.json.damaged-*")}, QDir::Files))
            QFile::remove(keptFolder() + u'/' + aside);
        write(stateFile(), c.text);
        BoxLife life(keptFolder());
        ASSERT_TRUE(life.started);
        EXPECT_TRUE(life.loaded.found);
        const QString said = life.loaded.problems.join(u'\n');
        EXPECT_FALSE(said.isEmpty());
        for (const QString &words : c.said)
            EXPECT_TRUE(said.contains(words)) << said.toStdString();
        const QStringList aside = QDir(keptFolder()).entryList({QStringLiteral("box-state.json.damaged-*")}, QDir::Files);
        EXPECT_EQ(aside.size(), c.setAside ? 1 : 0) << said.toStdString();
        EXPECT_EQ(life.loaded.outcome, c.setAside ? SimBoxStore::Outcome::SetAside : SimBoxStore::Outcome::InPart);
        EXPECT_EQ(life.loaded.aside.isEmpty(), !c.setAside);
        if (c.setAside && !aside.isEmpty()) {
            EXPECT_EQ(read(keptFolder() + u'/' + aside.first()), c.text);
            EXPECT_TRUE(said.contains(aside.first())) << said.toStdString();
        }
        // The box's files and its administrator stand whatever the file said.
        EXPECT_EQ(read(life.box.storageRoot() + QStringLiteral("/Documents/keep.txt")), QByteArray("the user's own"));
        EXPECT_TRUE(life.box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("simadmin")));
        EXPECT_EQ(life.box.userFiles().favorites(), c.favourite.isEmpty() ? QStringList() : QStringList{c.favourite});
        // The item the bin holds is listed, restorable to the root; no hostile entry is.
        const auto bin = life.box.state()->files().recycleEntries();
        ASSERT_EQ(bin.size(), 1);
        EXPECT_EQ(bin.at(0).name, QStringLiteral("lost.txt"));
        EXPECT_EQ(bin.at(0).originalPath, QStringLiteral("/lost.txt"));
        EXPECT_TRUE(life.box.state()->files().shareLinks().isEmpty());
    }
}

} // namespace
