// The embedded world's box keeps what the user put on it: in the user's data folder, closed to
// every other account, named on the console, taken up at the next start; an empty box only
// when asked, which leaves the kept one alone; one client at a time. Its name on the account
// follows the user's language when it is first named, and stays the kept box's.

#include "app/client/KVEmbeddedWorld.h"
#include "config/KVConfig.h"
#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sim/box/SimBoxUserFiles.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FileMode.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kv::test::modeOf;

QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class EmbeddedBoxKept : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QDir(KVEmbeddedWorld::keptBoxFolder()).removeRecursively();
        keepBox(true);
    }
    void TearDown() override
    {
        keepBox(false);
        kv::UserDefaults::standard().remove(QStringLiteral("AppleLanguages"));
        QDir(KVEmbeddedWorld::keptBoxFolder()).removeRecursively();
    }
    static void keepBox(bool keep)
    {
        KVConfig::instance().setValue(QStringLiteral("world/emptyBox"), keep ? QStringLiteral("false") : QStringLiteral("true"));
    }
    static std::unique_ptr<KVEmbeddedWorld> start()
    {
        QString why;
        auto world = KVEmbeddedWorld::start(&why);
        EXPECT_TRUE(world) << why.toStdString();
        return world;
    }
    static QString keptLine(const KVEmbeddedWorld &world)
    {
        for (const QString &line : world.listeningLines())
            if (line.startsWith(QLatin1String("kept")))
                return line;
        return {};
    }
};

TEST_F(EmbeddedBoxKept, WhatTheUserPutOnTheBoxIsThereAtTheNextStart)
{
    const QString folder = KVEmbeddedWorld::keptBoxFolder();
    EXPECT_TRUE(folder.startsWith(kv::Folders::applicationSupport() + QStringLiteral("/kvclient/"))) << folder.toStdString();
    {
        const auto world = start();
        ASSERT_TRUE(world);
        EXPECT_TRUE(world->keepsBox());
        EXPECT_TRUE(keptLine(*world).contains(folder)) << keptLine(*world).toStdString();
        const QString storage = world->world().box().storageRoot();
        EXPECT_TRUE(storage.startsWith(folder + u'/')) << storage.toStdString();
        // A new box gets its first folders.
        EXPECT_TRUE(QFileInfo(storage + QStringLiteral("/Documents/welcome.txt")).isFile());
        QFile upload(storage + QStringLiteral("/Documents/report.pdf"));
        ASSERT_TRUE(upload.open(QIODevice::WriteOnly));
        upload.write(QByteArray(100000, 'r'));
        upload.close();
        auto &files = world->world().boxState()->files();
        ASSERT_EQ(files.remove(QStringLiteral("/Documents/welcome.txt"), 1), kv::sim::SimBoxFiles::Result::Ok);
        files.addShareLink({QStringLiteral("/Documents/report.pdf")}, QStringLiteral("report"), 1, false, 0);
        // A second client finds the box in use: an empty box of its own, the kept one untouched.
        const auto second = start();
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->keepsBox());
        EXPECT_TRUE(second->boxNotices().join(u'\n').contains(QStringLiteral("another client"))) << second->boxNotices().join(u'\n').toStdString();
        EXPECT_FALSE(second->world().box().storageRoot().startsWith(folder));
    } // the quit
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder + QStringLiteral("/box-state.json")), 0600);

    // Asked for an empty box: the kept one is left as it is.
    keepBox(false);
    {
        const auto empty = start();
        ASSERT_TRUE(empty);
        EXPECT_FALSE(empty->keepsBox());
        EXPECT_TRUE(keptLine(*empty).contains(QStringLiteral("empty box"))) << keptLine(*empty).toStdString();
        EXPECT_FALSE(QFileInfo::exists(empty->world().box().storageRoot() + QStringLiteral("/Documents/report.pdf")));
        EXPECT_TRUE(empty->world().boxState()->files().recycleEntries().isEmpty());
    }
    keepBox(true);

    // Opened to others meanwhile: closed again at the start.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    const auto world = start();
    ASSERT_TRUE(world);
    EXPECT_TRUE(world->keepsBox());
    EXPECT_TRUE(world->boxNotices().isEmpty()) << world->boxNotices().join(u'\n').toStdString();
    EXPECT_EQ(modeOf(folder), 0700);
    const QString storage = world->world().box().storageRoot();
    EXPECT_EQ(read(storage + QStringLiteral("/Documents/report.pdf")), QByteArray(100000, 'r'));
    // A box that was used is not given its first folders again: the file in the bin stays there.
    EXPECT_FALSE(QFileInfo::exists(storage + QStringLiteral("/Documents/welcome.txt")));
    const auto bin = world->world().boxState()->files().recycleEntries();
    ASSERT_EQ(bin.size(), 1);
    EXPECT_EQ(bin.at(0).originalPath, QStringLiteral("/Documents/welcome.txt"));
    EXPECT_EQ(world->world().boxState()->files().shareLinks().size(), 1);
}

// The main thread's timer events while the event loop runs for `ms` with nothing to do, each
// named by the object it woke (its class, name and parent's class), so a failure says whose it was.
// The web engine's message pump is left out: a case before this one in the same process may have
// started the engine, whose own delayed tasks then wake the thread whatever the box does.
QStringList timerEventsWhileIdle(int ms)
{
    struct Counter : QObject
    {
        const QObject *own = nullptr;
        QStringList woken;
        bool eventFilter(QObject *receiver, QEvent *event) override
        {
            if (event->type() == QEvent::Timer && receiver != own
                && qstrcmp(receiver->metaObject()->className(), "QWebEngineMessagePumpScheduler") != 0) {
                const QObject *parent = receiver->parent();
                woken.append(QStringLiteral("%1 \"%2\" (in %3)")
                                 .arg(QLatin1String(receiver->metaObject()->className()), receiver->objectName(),
                                      parent ? QLatin1String(parent->metaObject()->className()) : QLatin1String("no parent")));
            }
            return false;
        }
    } counter;
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    counter.own = &end;
    QCoreApplication::instance()->installEventFilter(&counter);
    end.start(ms);
    loop.exec();
    QCoreApplication::instance()->removeEventFilter(&counter);
    return counter.woken;
}

// The kept box is written when it changes, each kind of change it keeps, a few moments after
// (the changes of those moments together), and while it stays as it is nothing looks at it: an
// idle client's window thread is not woken every two seconds to find the box unchanged.
TEST_F(EmbeddedBoxKept, TheBoxIsSavedWhenItChangesAndNotLookedAtWhileIdle)
{
    {
        // Real time: the window thread's event loop, left alone after the start.
        const auto world = start();
        ASSERT_TRUE(world);
        // Once the administrator's password of the new box is written (its digest is made a
        // moment after the start).
        ASSERT_TRUE(kv::test::waitUntil([&] {
            return !world->saveIsPending()
                   && read(KVEmbeddedWorld::keptBoxFolder() + QStringLiteral("/box-state.json")).contains("pbkdf2-sha256$");
        }));
        kv::test::drainEvents();
        const QStringList woken = timerEventsWhileIdle(2 * int(KVEmbeddedWorld::kSaveDelay.count()) + 500);
        EXPECT_TRUE(woken.isEmpty()) << "the window thread woke with the box unchanged: "
                                     << woken.join(QStringLiteral("; ")).toStdString();
    }
    kv::test::FakeClock clock;
    const auto world = start();
    ASSERT_TRUE(world);
    const QString file = KVEmbeddedWorld::keptBoxFolder() + QStringLiteral("/box-state.json");
    kv::sim::SimBox &box = world->world().box();
    // The administrator's password of a new box is written once its digest is made.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        clock.advance(KVEmbeddedWorld::kSaveDelay);
        return !world->saveIsPending() && read(file).contains("pbkdf2-sha256$");
    }));
    const QByteArray before = read(file);
    for (int second = 0; second < 3600; ++second) {
        clock.advance(std::chrono::seconds(1));
        ASSERT_FALSE(world->saveIsPending()) << "at second " << second << " of an idle hour";
    }
    EXPECT_EQ(read(file), before);

    struct Change
    {
        const char *what;
        std::function<void()> make;
        QByteArray written;
    };
    const QList<Change> changes{
        {"the box's name", [&] { EXPECT_TRUE(box.state()->setNickname(QStringLiteral("Den box"))); }, "Den box"},
        {"a share link",
         [&] {
             box.state()->files().addShareLink({QStringLiteral("/Documents/welcome.txt")}, QStringLiteral("share-of-welcome"), 1,
                                                false, 0);
         },
         "share-of-welcome"},
        {"a tag",
         [&] {
             kv::sim::SimBoxUserFiles::Kept kept;
             kept.tags = QStringList{QStringLiteral("tag-of-the-den")};
             box.userFiles().restoreKept(kept);
         },
         "tag-of-the-den"},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.what);
        change.make();
        EXPECT_TRUE(world->saveIsPending());
        clock.advance(KVEmbeddedWorld::kSaveDelay - std::chrono::milliseconds(1));
        EXPECT_FALSE(read(file).contains(change.written)) << "written before its moments were over";
        clock.advance(std::chrono::milliseconds(1));
        EXPECT_TRUE(read(file).contains(change.written));
        EXPECT_FALSE(world->saveIsPending());
    }

    // Many changes at once: one save writes them all.
    for (int i = 0; i < 50; ++i)
        box.state()->files().addShareLink({QStringLiteral("/Documents")}, QStringLiteral("many-%1").arg(i), 1, false, 0);
    EXPECT_TRUE(world->saveIsPending());
    clock.advance(KVEmbeddedWorld::kSaveDelay);
    EXPECT_TRUE(read(file).contains("many-0") && read(file).contains("many-49"));
    EXPECT_FALSE(world->saveIsPending());

    // A password set: written once its digest is made, on the store's worker.
    const QByteArray withOldDigest = read(file);
    ASSERT_TRUE(box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("a new password")));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        clock.advance(KVEmbeddedWorld::kSaveDelay);
        return !world->saveIsPending() && read(file) != withOldDigest;
    }));
    EXPECT_FALSE(read(file).contains("a new password"));
}

// An empty box asked for says of the kept box only what is true: on a first run (a first
// demo) there is none yet, and the folder is not made; once a run has kept one, it is left as
// it is.
TEST_F(EmbeddedBoxKept, AnEmptyBoxAskedForSaysOfTheKeptOneOnlyWhatIsTrue)
{
    const QString folder = KVEmbeddedWorld::keptBoxFolder();
    keepBox(false);
    {
        const auto first = start();
        ASSERT_TRUE(first);
        const QString notices = first->boxNotices().join(u'\n');
        EXPECT_TRUE(notices.contains(QStringLiteral("no box is kept yet"))) << notices.toStdString();
        EXPECT_FALSE(notices.contains(QStringLiteral("left as it is"))) << notices.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(folder));
    keepBox(true);
    {
        const auto kept = start();
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->keepsBox());
    }
    keepBox(false);
    const auto again = start();
    ASSERT_TRUE(again);
    const QString notices = again->boxNotices().join(u'\n');
    EXPECT_TRUE(notices.contains(QStringLiteral("the kept box in %1 is left as it is").arg(folder))) << notices.toStdString();
    EXPECT_FALSE(notices.contains(QStringLiteral("no box is kept yet"))) << notices.toStdString();
}

// A damaged state file is said at the start, kept aside, and the box's files are there.
TEST_F(EmbeddedBoxKept, ADamagedStateIsSaidAndTheFilesStay)
{
    const QString folder = KVEmbeddedWorld::keptBoxFolder();
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/box-storage/Music")));
    {
        QFile song(folder + QStringLiteral("/box-storage/Music/song.mp3"));
        ASSERT_TRUE(song.open(QIODevice::WriteOnly));
        song.write("a song");
        QFile state(folder + QStringLiteral("/box-state.json"));
        ASSERT_TRUE(state.open(QIODevice::WriteOnly));
        state.write("{\"format\": 1, \"files\": {\"recycle\": [");
    }
    const auto world = start();
    ASSERT_TRUE(world);
    const QString said = world->boxNotices().join(u'\n');
    EXPECT_TRUE(said.contains(QStringLiteral("is damaged"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("box-state.json.damaged-"))) << said.toStdString();
    EXPECT_EQ(read(world->world().box().storageRoot() + QStringLiteral("/Music/song.mp3")), QByteArray("a song"));
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("box-state.json.damaged-*")}, QDir::Files).size(), 1);
}

TEST_F(EmbeddedBoxKept, TheBoxsNameFollowsTheLanguage)
{
    keepBox(false);
    const struct
    {
        const char *language;
        QString name;
    } cases[] = {{"en", QStringLiteral("Home storage")}, {"en-GB", QStringLiteral("Home storage")},
                 {"zh-Hans", QStringLiteral("家庭存储")}, {"zh-CN", QStringLiteral("家庭存储")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(c.language)});
        const auto world = start();
        ASSERT_TRUE(world);
        EXPECT_EQ(world->world().cloud().account().box().deviceNickName, c.name);
        // The name the box reports, which the settings of its page show, is the same.
        EXPECT_EQ(world->world().cloud().account().box().deviceName, c.name);
    }
}

TEST_F(EmbeddedBoxKept, TheKeptBoxKeepsTheNameItWasFirstGiven)
{
    // A client stores the record of a box it signed in to and does not ask for it again, so a
    // name that changed with the language would read one way in the main window's list and
    // another in the box's page.
    const QString nameFile = QDir(KVEmbeddedWorld::keptBoxFolder()).filePath(QStringLiteral("box-name"));
    const struct
    {
        const char *first;
        const char *then;
        QByteArray kept; // what the folder holds before the first start: nothing, or a damaged name
        QString name;
    } cases[] = {{"en", "zh-Hans", {}, QStringLiteral("Home storage")},
                 {"zh-CN", "en", {}, QStringLiteral("家庭存储")},
                 {"en", "zh-Hans", QByteArray("\xff\xfe name"), QStringLiteral("Home storage")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.then);
        QDir(KVEmbeddedWorld::keptBoxFolder()).removeRecursively();
        if (!c.kept.isNull()) {
            ASSERT_TRUE(QDir().mkpath(KVEmbeddedWorld::keptBoxFolder()));
            QFile damaged(nameFile);
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly) && damaged.write(c.kept) == c.kept.size());
        }
        for (const char *language : {c.first, c.then}) {
            kv::UserDefaults::standard().setValue(QStringLiteral("AppleLanguages"), QStringList{QString::fromLatin1(language)});
            const auto world = start();
            ASSERT_TRUE(world);
            EXPECT_EQ(world->world().cloud().account().box().deviceNickName, c.name) << language;
            EXPECT_EQ(world->world().cloud().account().box().deviceName, c.name) << language;
        }
        EXPECT_EQ(read(nameFile), c.name.toUtf8());
    }
}

} // namespace
