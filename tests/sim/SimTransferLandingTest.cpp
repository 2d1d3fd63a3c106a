// Where a download lands on the computer and what it leaves there: a name at the folder's limit
// still has free names beside it (its extension kept), a file whose path fits downloads though
// its part's name is longer, a disk that cannot move without replacing leaves no empty file as
// its folder turns read-only, a name is taken only by the file that reaches it, a folder
// removed or moved away under a download is said as the folder's failure and its part is found
// again or removed, as is one whose folder is away when the service starts again, a part that
// could not be removed is removed by a later try, a part removed as its folder is swapped goes
// and leaves the user's file at its path, a folder swapped as a download lands keeps the user's
// files as they are and the part its task's, a folder's download lands each of its files
// once, however often it runs, single downloads wait for the journal together, and a part killed
// as it grows is one the next life takes up.

#include "tests/sim/SimTransferRoadFixture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include "tests/support/ScratchMounts.h"

#include "sim/transfer/SimTransferDownloadRoad.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SimTransferLandingTest : public TransferServiceTest
{
protected:
    void TearDown() override
    {
        SimTransferParts::setLandingProbe(nullptr);
        SimTransferParts::setLandingStepProbe(nullptr);
        SimTransferParts::setPartLookProbe(nullptr);
        kv::sim::SimTransferJournal::setWriteProbe(nullptr);
        TransferServiceTest::TearDown();
    }

    static int failureOf(ServiceLife &service, int id)
    {
        const auto ended = service.module.waitForTask(id, 30000);
        if (!ended)
            return -1;
        return ended->value(QStringLiteral("taskStatus")).toInt() == 4 ? ended->value(QStringLiteral("errorCode")).toInt() : 0;
    }

    static void retry(ServiceLife &service, int id)
    {
        service.call("retry", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }

    // Every name in the folder, hidden ones too.
    static QStringList namesIn(const QString &folder)
    {
        QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        names.sort();
        return names;
    }

    // What a kill at a moment of a download's landing would leave: the journal as the disk holds
    // it, and the files of the folder it lands in, taken at the first time that moment comes.
    struct KillMoment
    {
        std::atomic<bool> reached{false};
        QByteArray journal;
        QStringList names;

        void take(const QString &journalPath, const QString &folder)
        {
            QFile file(journalPath);
            if (file.open(QIODevice::ReadOnly))
                journal = file.readAll();
            names = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        }
        // The part file then in `folder`, which the journal then named; empty (and the test
        // failed) otherwise.
        QString part(const QString &folder) const
        {
            QString found;
            for (const QString &name : names) {
                if (name.endsWith(SimTransferParts::kPartSuffix))
                    found = folder + u'/' + name;
            }
            EXPECT_FALSE(found.isEmpty()) << names.join(u' ').toStdString();
            if (!found.isEmpty() && !journal.contains(QFileInfo(found).fileName().toUtf8())) {
                ADD_FAILURE() << "the journal did not name the part: " << journal.toStdString();
                found.clear();
            }
            return found;
        }
    };

    // The next life over the journal the kill left: its task comes back and ends done, `name`
    // alone in `folder`, holding `bytes`; then deleted, so a next case begins clean.
    void nextLifeEndsWithOnly(const KillMoment &moment, const QString &folder, const QString &name, const QByteArray &bytes)
    {
        restoreJournal(moment.journal);
        auto service = life();
        service->call("init", initBody());
        const int again = service->onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_GT(again, 0) << moment.journal.toStdString();
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        EXPECT_EQ(namesIn(folder).join(u' ').toStdString(), name.toStdString()) << moment.journal.toStdString();
        EXPECT_TRUE(read(folder + u'/' + name) == bytes);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
        service->module.flushJournal();
    }

    // Holds each download that is about to be put in place until `act` has run on the test's
    // thread, as a user who acts at that moment.
    void actAsItLands(const std::function<void(const QString &folder)> &act)
    {
        auto reached = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto folder = std::make_shared<QString>();
        SimTransferParts::setLandingProbe([reached, done, folder](const QString &where) {
            *folder = where;
            reached->store(true);
            while (!done->load())
                QThread::msleep(2);
        });
        m_landing = [reached, done, folder, act] {
            if (!kv::test::waitUntil([&] { return reached->load(); }))
                return false;
            SimTransferParts::setLandingProbe(nullptr);
            act(*folder);
            done->store(true);
            return true;
        };
    }
    // Waits for the download held by actAsItLands() and acts.
    bool landingReached() { return m_landing && m_landing(); }

private:
    std::function<bool()> m_landing;
};

// A second download of a file whose name is already as long as the folder takes lands under a
// shortened "name(1).ext", never failing at every try: a character of four bytes is given up
// whole.
TEST_F(SimTransferLandingTest, ANameAtTheFoldersLimitStillHasFreeNamesBesideIt)
{
    struct Case
    {
        const char *what;
        QString name; // 255 bytes
    };
    const Case cases[] = {
        {"plain letters", QString(251, u'a') + QStringLiteral(".bin")},
        {"characters of four bytes", QString::fromUtf8("\xF0\x9F\x98\x80").repeated(63) + QStringLiteral(".bi")},
    };
    const QByteArray content = pattern(70 * 1024 + 3, 5);
    auto service = life();
    service->call("init", initBody());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QFile::encodeName(c.name).size(), 255);
        write(boxFile(c.name), content);
        for (int copy = 0; copy < 2; ++copy) {
            const int id = service->add(0, u'/' + c.name, home());
            ASSERT_GT(id, 0);
            ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        }
        const QStringList landed = namesIn(home());
        ASSERT_EQ(landed.size(), 2) << landed.join(u'\n').toStdString();
        for (const QString &name : landed) {
            EXPECT_LE(QFile::encodeName(name).size(), 255);
            EXPECT_FALSE(name.contains(QChar::ReplacementCharacter)) << "a character was cut in half";
            EXPECT_TRUE(read(home() + u'/' + name) == content);
        }
        EXPECT_TRUE(landed.contains(c.name));
        // The second gives up the end of its stem, never its extension: "(1)" stands just
        // before it, and the stem it keeps is the start of the name's.
        const QString extension = c.name.mid(c.name.lastIndexOf(u'.'));
        const QString stem = c.name.left(c.name.lastIndexOf(u'.'));
        for (const QString &name : landed) {
            if (name == c.name)
                continue;
            EXPECT_TRUE(name.endsWith(QStringLiteral("(1)") + extension)) << name.toStdString();
            const QString kept = name.left(name.size() - extension.size() - 3);
            EXPECT_FALSE(kept.isEmpty());
            EXPECT_TRUE(stem.startsWith(kept)) << name.toStdString();
        }
        for (const QString &name : landed)
            ASSERT_TRUE(QFile::remove(home() + u'/' + name));
        service->call("clear");
    }
}

// A file whose own path fits the limit on a path (4,095 bytes) downloads, though its hidden
// part's name is 17 bytes longer than its own: the part is made and moved by its name in its
// folder, so only its name is held to a limit (the limit on a name), never its whole path.
TEST_F(SimTransferLandingTest, AFileWhosePathFitsDownloadsThoughItsPartsNameIsLonger)
{
    auto service = life();
    service->call("init", initBody());
    const QByteArray content = pattern(3000, 11);
    int round = 0;
    for (const int length : {4079, 4091, 4092, 4093, 4095}) {
        SCOPED_TRACE(length);
        // Folders of 150 bytes down to where a name of 60 to 210 bytes makes the path `length`.
        QString folder = home() + QStringLiteral("/r%1").arg(round++);
        while (length - folder.size() - 1 - 151 >= 60)
            folder += u'/' + QString(150, u'd');
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString name = QString(length - folder.size() - 1 - 4, u'n') + QStringLiteral(".bin");
        ASSERT_EQ(QFile::encodeName(folder + u'/' + name).size(), length);
        ASSERT_LE(name.size(), 255);
        write(boxFile(name), content);
        const int id = service->add(0, u'/' + name, folder);
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_EQ(namesIn(folder), QStringList{name}) << "no part is left beside it";
        EXPECT_TRUE(read(folder + u'/' + name) == content);
        ASSERT_TRUE(QFile::remove(boxFile(name)));
    }
}

// A file of a short name downloads in a folder whose own path leaves less than its part's 17
// bytes more under the limit on a path (4,095 bytes): its part is made, written, found again
// and moved in place by its name in the folder, so only the name is held to a limit. It lands
// twice (the second as "name(1)"), is taken up from its part after a kill, and a deletion
// removes its part; nothing but what landed is left in the folder.
TEST_F(SimTransferLandingTest, AFileOfAShortNameLandsInAFolderNearTheLimitOnAPath)
{
    enum class Then { Again, TakenUpAfterAKill, Deleted };
    struct Case
    {
        int folderBytes; // the folder's own path
        QString name;
        Then then;
    };
    const Case cases[] = {
        {4077, QStringLiteral("f.bin"), Then::Again}, // the last folder where the part's path fitted
        {4078, QStringLiteral("f.bin"), Then::Again},
        {4084, QStringLiteral("f.bin"), Then::TakenUpAfterAKill},
        {4089, QStringLiteral("f.bin"), Then::Deleted}, // the file's own path at the limit
        {4090, QStringLiteral("f"), Then::Again},        // and "f(1)" at it too
        {4093, QStringLiteral("f"), Then::TakenUpAfterAKill},
        {4093, QStringLiteral("g"), Then::Deleted},
    };
    const QByteArray content = pattern(2 * 1024 * 1024 + 5, 17);
    // The parts in a folder, and the bytes of each, looked at in the folder as opened: a part's
    // whole path is longer than a path may be.
    const auto partsIn = [](const QString &folder) {
        QList<qint64> sizes;
        const int opened = ::open(QFile::encodeName(folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0)
            return sizes;
        for (const QString &name : QDir(folder).entryList({QStringLiteral(".*.kvpart")}, QDir::Files | QDir::Hidden | QDir::System)) {
            struct stat status {};
            sizes.append(::fstatat(opened, QFile::encodeName(name).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_size : -1);
        }
        ::close(opened);
        return sizes;
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("a folder of %1 bytes, %2").arg(c.folderBytes).arg(c.name).toStdString());
        QString folder = home() + QStringLiteral("/near%1").arg(round++);
        while (c.folderBytes - folder.size() > 1 + 200 + 1 + 50)
            folder += u'/' + QString(200, u'd');
        folder += u'/' + QString(c.folderBytes - folder.size() - 1, u'e');
        ASSERT_EQ(QFile::encodeName(folder).size(), c.folderBytes);
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_LE(QFile::encodeName(folder + u'/' + c.name).size(), 4095);
        write(boxFile(c.name), content);
        auto service = life();
        service->call("init", initBody());
        if (c.then == Then::Again) {
            for (int copy = 0; copy < 2; ++copy) {
                const int id = service->add(0, u'/' + c.name, folder);
                ASSERT_GT(id, 0);
                ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
            }
            const qsizetype dot = c.name.indexOf(u'.');
            const QString second = dot < 0 ? QString(c.name + QStringLiteral("(1)"))
                                           : QString(c.name.left(dot) + QStringLiteral("(1)") + c.name.mid(dot));
            QStringList both{second, c.name};
            both.sort();
            EXPECT_EQ(namesIn(folder), both) << "no part is left beside them";
            EXPECT_TRUE(read(folder + u'/' + c.name) == content);
            EXPECT_TRUE(read(folder + u'/' + second) == content);
        } else {
            // Stopped as its first bytes come, its part holding them.
            cutAsFirstBytesCome(*service, true, false);
            int id = service->add(0, u'/' + c.name, folder);
            ASSERT_GT(id, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] {
                const QList<qint64> parts = partsIn(folder);
                return service->row(id).value(QStringLiteral("status")).toInt() == 2 && parts.size() == 1 && parts.first() > 0;
            })) << namesIn(folder).join(u' ').toStdString();
            if (c.then == Then::TakenUpAfterAKill) {
                const QByteArray journal = service->journalNow();
                service.reset();
                restoreJournal(journal);
                service = life();
                service->call("init", initBody());
                id = service->onlyRow().value(QStringLiteral("id")).toInt();
                ASSERT_GT(id, 0);
                EXPECT_GT(service->onlyRow().value(QStringLiteral("completed_size")).toInteger(), 0)
                    << "the part was not found again";
                service->start(id);
                ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
                EXPECT_EQ(namesIn(folder), QStringList{c.name}) << "no part is left beside it";
                EXPECT_TRUE(read(folder + u'/' + c.name) == content);
            } else {
                service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
                EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(folder).isEmpty(); }))
                    << namesIn(folder).join(u' ').toStdString();
            }
        }
        service->call("clear"); // the next case's download is the only row
        service.reset();
        ASSERT_TRUE(QFile::remove(boxFile(c.name)));
    }
}

// A part is made in its folder as opened from the folder the user chose, one folder at a time
// through no link: a folder on the way that is a link (swapped in since the target was looked
// at) is refused and nothing is made where it leads, while the chosen folder may itself be a
// link, its parts then under the name chosen.
TEST(SimTransferPartsBelowTheChosenFolder, APartIsMadeThroughNoLinkBelowTheChosenFolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString real = scratch.filePath(QStringLiteral("real"));
    const QString outside = scratch.filePath(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(real + QStringLiteral("/sub")));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(real, scratch.filePath(QStringLiteral("chosen-link"))));
    ASSERT_TRUE(QFile::link(outside, real + QStringLiteral("/away")));
    QMutex mutex;
    SimTransferParts::Ties ties;
    ties.mutex = &mutex;
    ties.journalChanged = [](const kv::sim::SimTransferTaskPtr &) {};
    const SimTransferParts parts(ties);
    struct Case
    {
        const char *what;
        QString within; // the folder chosen
        QString target;
        bool made;
    };
    const Case cases[] = {
        {"in the chosen folder", real, real + QStringLiteral("/f.bin"), true},
        {"in a folder below it", real, real + QStringLiteral("/sub/f.bin"), true},
        {"in the chosen folder that is a link", scratch.filePath(QStringLiteral("chosen-link")),
         scratch.filePath(QStringLiteral("chosen-link/sub/f.bin")), true},
        {"through a link below it", real, real + QStringLiteral("/away/f.bin"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QString part;
        QString record;
        const int fd = parts.makePart(c.target, c.within, part, record);
        EXPECT_EQ(fd >= 0, c.made) << std::strerror(errno);
        EXPECT_TRUE(QDir(outside).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            << "a part made where a link below the chosen folder leads";
        if (fd >= 0) {
            EXPECT_EQ(QFileInfo(part).path(), QFileInfo(c.target).path()) << "its path as the folder was chosen";
            EXPECT_TRUE(QFileInfo::exists(part));
            EXPECT_TRUE(QFile::remove(part));
            ::close(fd);
        }
    }
}

// Where the disk cannot move a file without replacing what stands at its name (NFS, some FUSE
// homes: the move that refuses to replace fails with EINVAL), a folder that turns read-only as
// the download is moved in place, between the name taken and the part's own name gone, leaves
// no empty file: the row says the folder's failure, the file is whole wherever it stands, and
// Retry, the folder writable again, lands it whole, replacing nothing of the user's.
TEST_F(SimTransferLandingTest, WhereAMoveCannotRefuseToReplaceAFolderTurningReadOnlyLeavesNoEmptyFile)
{
    SimTransferParts::setNoReplaceMoveMissing(true);
    const auto replaceable = qScopeGuard([] { SimTransferParts::setNoReplaceMoveMissing(false); });
    const QString folder = home() + QStringLiteral("/nfs");
    ASSERT_TRUE(QDir().mkpath(folder));
    // As root (whom permissions do not stop) the folder is made immutable, which refuses every
    // change in it (a read-only remount would wait on the part open for writing); otherwise
    // its write permission is taken away.
    const bool root = ::geteuid() == 0;
    const auto writable = [&](bool yes) {
        if (root)
            return QProcess::execute(QStringLiteral("chattr"), {yes ? QStringLiteral("-i") : QStringLiteral("+i"), folder}) == 0;
        return QFile::setPermissions(folder, yes ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                 : QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    };
    const auto restore = qScopeGuard([&] { writable(true); });
    const QByteArray mine = pattern(1000, 3);
    const QByteArray theirs = pattern(200 * 1024 + 7, 9);
    write(folder + QStringLiteral("/x.bin"), mine);
    write(boxFile(QStringLiteral("x.bin")), theirs);
    auto service = life();
    service->call("init", initBody());
    // The landing is held there while the test's thread turns the folder read-only.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto turned = std::make_shared<std::atomic<bool>>(false);
    SimTransferParts::setLandingStepProbe([reached, turned](const QString &, SimTransferParts::LandingStep step) {
        if (step != SimTransferParts::LandingStep::NameTaken || reached->exchange(true))
            return;
        while (!turned->load())
            QThread::msleep(2);
    });
    const auto release = qScopeGuard([turned] { turned->store(true); });
    const int id = service->add(0, QStringLiteral("/x.bin"), folder);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(kv::test::waitUntil([&] { return reached->load(); }))
        << "the landing never took the road of a disk that cannot refuse to replace";
    ASSERT_TRUE(writable(false));
    turned->store(true);
    EXPECT_EQ(failureOf(*service, id), SimTransferModule::kFolderNotWritable);
    SimTransferParts::setLandingStepProbe(nullptr);
    ASSERT_TRUE(writable(true));
    for (const QString &name : namesIn(folder)) {
        EXPECT_GT(QFileInfo(folder + u'/' + name).size(), 0) << name.toStdString() << " is an empty file left behind";
        if (!name.endsWith(SimTransferParts::kPartSuffix) && name != QStringLiteral("x.bin")) {
            EXPECT_TRUE(read(folder + u'/' + name) == theirs) << name.toStdString() << " is not the whole download";
        }
    }
    EXPECT_TRUE(read(folder + QStringLiteral("/x.bin")) == mine);

    retry(*service, id);
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_TRUE(read(folder + QStringLiteral("/x.bin")) == mine);
    for (const QString &name : namesIn(folder)) {
        EXPECT_FALSE(name.endsWith(SimTransferParts::kPartSuffix)) << name.toStdString();
        if (name != QStringLiteral("x.bin")) {
            EXPECT_TRUE(read(folder + u'/' + name) == theirs) << name.toStdString() << " is not the whole download";
        }
    }
}

// A folder that turns read-only as the download is put in place fails it with the folder's
// words and leaves no empty file at a name it took: Retry lands it under the name it would
// have had.
TEST_F(SimTransferLandingTest, ANameIsTakenOnlyByTheFileThatReachesIt)
{
    const QByteArray mine = pattern(1000, 3);
    const QByteArray theirs = pattern(300 * 1024 + 7, 9);
    write(home() + QStringLiteral("/x.bin"), mine);
    write(boxFile(QStringLiteral("x.bin")), theirs);
    auto service = life();
    service->call("init", initBody());
    std::optional<kv::test::ReadOnlyFolder> readOnly;
    actAsItLands([&](const QString &folder) { readOnly.emplace(folder); });
    const int id = service->add(0, QStringLiteral("/x.bin"), home());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(landingReached());
    ASSERT_TRUE(readOnly->ready());
    EXPECT_EQ(failureOf(*service, id), SimTransferModule::kFolderNotWritable);
    readOnly.reset();
    QStringList left = namesIn(home());
    left.removeIf([](const QString &name) { return name.endsWith(SimTransferParts::kPartSuffix); });
    EXPECT_EQ(left, QStringList{QStringLiteral("x.bin")}) << "nothing is made at a name the file did not reach";

    retry(*service, id);
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_EQ(namesIn(home()), (QStringList{QStringLiteral("x(1).bin"), QStringLiteral("x.bin")}));
    EXPECT_TRUE(read(home() + QStringLiteral("/x(1).bin")) == theirs);
    EXPECT_TRUE(read(home() + QStringLiteral("/x.bin")) == mine);
}

// A download folder removed under a download fails it with the folder's words; one moved away
// and back leaves no part behind: Retry finds it again, and a deletion removes it. Either may
// come while the bytes come, or as the file is put in place. A download that fails for another
// cause (no room left) while its folder is away or read-only cannot remove its part: the part
// stays the task's all the same, found again by Retry, removed by a deletion once the folder is
// back or writable, or owed by one made before that.
TEST_F(SimTransferLandingTest, AFolderRemovedOrMovedUnderADownloadIsSaidAndItsPartFoundOrRemoved)
{
    enum class Then { Nothing, Retry, Delete, DeleteWhileAway };
    // Away and ReadOnly are undone once the download failed; RemovedAndMade leaves a new empty
    // folder of its name at once.
    enum class Harm { Removed, RemovedAndMade, Away, ReadOnly };
    struct Case
    {
        const char *what;
        bool asItLands; // else as its first bytes come
        Harm harm;
        Then then;
        bool noRoom = false; // the disk found full as the folder was harmed: the download fails for that
    };
    const Case cases[] = {
        {"removed as the first bytes come", false, Harm::Removed, Then::Nothing},
        {"removed as it lands", true, Harm::Removed, Then::Nothing},
        {"removed as it lands and made again at once", true, Harm::RemovedAndMade, Then::Nothing},
        {"moved away as the first bytes come and back, then retried", false, Harm::Away, Then::Retry},
        {"moved away as the first bytes come and back, then deleted", false, Harm::Away, Then::Delete},
        {"moved away as it lands and back, then retried", true, Harm::Away, Then::Retry},
        {"moved away as it lands and back, then deleted", true, Harm::Away, Then::Delete},
        {"moved away as the disk is full and back, then retried", false, Harm::Away, Then::Retry, true},
        {"moved away as the disk is full and back, then deleted", false, Harm::Away, Then::Delete, true},
        {"moved away as the disk is full, deleted while away, then back", false, Harm::Away, Then::DeleteWhileAway, true},
        {"read-only as the disk is full, writable again, then retried", false, Harm::ReadOnly, Then::Retry, true},
        {"read-only as the disk is full, deleted while read-only, then writable", false, Harm::ReadOnly,
         Then::DeleteWhileAway, true},
    };
    const QByteArray content = pattern(200 * 1024 + 1, 7);
    write(boxFile(QStringLiteral("moved.bin")), content);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own: the tasks of the cases before come back from the journal.
        const QString folder = home() + QStringLiteral("/dl%1").arg(++number);
        const QString away = folder + QStringLiteral("-away");
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        std::optional<kv::test::ReadOnlyFolder> readOnly;
        const auto act = [&] {
            if (c.harm == Harm::Removed || c.harm == Harm::RemovedAndMade) {
                EXPECT_TRUE(QDir(folder).removeRecursively());
                if (c.harm == Harm::RemovedAndMade) {
                    EXPECT_TRUE(QDir().mkpath(folder));
                }
            } else if (c.harm == Harm::Away) {
                EXPECT_TRUE(QDir().rename(folder, away));
            } else {
                EXPECT_TRUE(readOnly.emplace(folder).ready());
            }
        };
        const auto undo = [&] {
            if (c.harm == Harm::Away)
                return QDir().rename(away, folder);
            readOnly.reset();
            return true;
        };
        if (c.asItLands) {
            actAsItLands([&](const QString &) { act(); });
        } else {
            auto once = std::make_shared<std::atomic<bool>>(false);
            const bool noRoom = c.noRoom;
            service->module.setFreeSpaceProbe([once, act, noRoom](const QString &) {
                if (once->exchange(true))
                    return qint64(-1);
                act();
                return noRoom ? qint64(0) : qint64(-1);
            });
        }
        const int id = service->add(0, QStringLiteral("/moved.bin"), folder);
        ASSERT_GT(id, 0);
        if (c.asItLands) {
            ASSERT_TRUE(landingReached());
        }
        EXPECT_EQ(failureOf(*service, id), c.noRoom ? SimTransferModule::kDiskFull : SimTransferModule::kFolderNotWritable);
        if (c.harm == Harm::Removed || c.harm == Harm::RemovedAndMade) {
            EXPECT_EQ(QFileInfo::exists(folder), c.harm == Harm::RemovedAndMade);
            if (c.harm == Harm::RemovedAndMade) {
                EXPECT_TRUE(namesIn(folder).isEmpty()) << namesIn(folder).join(u' ').toStdString();
            }
            EXPECT_FALSE(QFileInfo::exists(away));
            continue;
        }
        if (c.then == Then::DeleteWhileAway) {
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
            EXPECT_TRUE(kv::test::waitUntil([&] { return service->journalNow().contains("\"owed\""); }))
                << "a part its deletion could not remove is owed";
            ASSERT_TRUE(undo());
            service->call("init", initBody());
            EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(folder).isEmpty(); }))
                << namesIn(folder).join(u' ').toStdString();
            continue;
        }
        ASSERT_TRUE(undo());
        if (c.then == Then::Retry) {
            retry(*service, id);
            ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
            EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("moved.bin")});
            EXPECT_TRUE(read(folder + QStringLiteral("/moved.bin")) == content);
        } else {
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
            EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(folder).isEmpty(); }))
                << namesIn(folder).join(u' ').toStdString();
        }
    }
}

// A download whose folder is away (renamed) when the service starts again, after a quit or a
// kill, still names its part: started while the folder is away it fails with the folder's
// words, and once the folder is back "start" takes the part up and lands the file whole with
// nothing beside it; deleted while the folder is away, its part is owed and goes at the next
// "init" once the folder is back.
TEST_F(SimTransferLandingTest, APartInAFolderAwayAtARestartStaysItsTasks)
{
    struct Case
    {
        const char *what;
        bool killed; // else quit
        bool deletedWhileAway; // else started again
    };
    const Case cases[] = {
        {"after a quit, started again", false, false},
        {"after a quit, deleted while away", false, true},
        {"after a kill, started again", true, false},
        {"after a kill, deleted while away", true, true},
    };
    const QByteArray content = pattern(2 * 1024 * 1024 + 5, 11);
    write(boxFile(QStringLiteral("away.bin")), content);
    const auto partsIn = [](const QString &where) {
        return QDir(where).entryList({QStringLiteral(".away.bin.*.kvpart")}, QDir::Files | QDir::Hidden | QDir::System);
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own; each case takes its task off the list as it ends.
        const QString folder = home() + QStringLiteral("/held%1").arg(++number);
        const QString away = folder + QStringLiteral("-away");
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->add(0, QStringLiteral("/away.bin"), folder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QStringList parts = partsIn(folder);
            return service->row(id).value(QStringLiteral("status")).toInt() == 2 && parts.size() == 1
                   && QFileInfo(folder + u'/' + parts.first()).size() > 0;
        }));
        const QByteArray partName = partsIn(folder).first().toUtf8();
        const QByteArray journal = service->journalNow();
        service.reset();
        if (c.killed)
            restoreJournal(journal);
        ASSERT_TRUE(QDir().rename(folder, away));
        service = life();
        service->call("init", initBody());
        const int again = service->onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_GT(again, 0);
        EXPECT_TRUE(service->journalNow().contains(partName)) << "the task no longer names its part";
        if (c.deletedWhileAway) {
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
            EXPECT_TRUE(kv::test::waitUntil([&] { return service->journalNow().contains("\"owed\""); }));
            ASSERT_TRUE(QDir().rename(away, folder));
            service->call("init", initBody());
            EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(folder).isEmpty(); }))
                << namesIn(folder).join(u' ').toStdString();
            EXPECT_FALSE(service->journalNow().contains(partName));
            continue;
        }
        service->start(again);
        EXPECT_EQ(failureOf(*service, again), SimTransferModule::kFolderNotWritable);
        EXPECT_TRUE(service->journalNow().contains(partName)) << "a failure for the folder forgot the part";
        ASSERT_TRUE(QDir().rename(away, folder));
        service->start(again);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        EXPECT_EQ(namesIn(folder), QStringList{QStringLiteral("away.bin")});
        EXPECT_TRUE(read(folder + QStringLiteral("/away.bin")) == content);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
    }
}

// A download folder that is a link to where the real folder was moved (a "~/Downloads" moved
// to another disk and linked back) keeps its parts at the name the user chose: once the link
// is gone and the real folder put back at that name, "start" (of a stopped download) and
// "retry" (of one started while nothing was at the name, which failed for the folder) take the
// part up and land the file whole with nothing beside it, in this life or after a quit or a
// kill, and a deletion removes the part.
TEST_F(SimTransferLandingTest, APartOfAFolderBehindALinkIsFoundOnceTheRealFolderIsBack)
{
    enum class Then { Start, Retry, Delete };
    enum class Life { Same, Quit, Kill };
    struct Case
    {
        const char *what;
        Then then;
        Life life;
    };
    const Case cases[] = {
        {"started again", Then::Start, Life::Same},
        {"retried", Then::Retry, Life::Same},
        {"deleted", Then::Delete, Life::Same},
        {"started again after a quit", Then::Start, Life::Quit},
        {"started again after a kill", Then::Start, Life::Kill},
        {"deleted after a kill", Then::Delete, Life::Kill},
    };
    const QByteArray content = pattern(2 * 1024 * 1024 + 3, 17);
    write(boxFile(QStringLiteral("linked.bin")), content);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The folder the user names ("Downloads"), a link to the real one moved elsewhere.
        const QString chosen = home() + QStringLiteral("/Downloads%1").arg(++number);
        const QString real = home() + QStringLiteral("/other-disk/Downloads%1").arg(number);
        ASSERT_TRUE(QDir().mkpath(real));
        ASSERT_TRUE(QFile::link(real, chosen));
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->add(0, QStringLiteral("/linked.bin"), chosen);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] {
            return service->row(id).value(QStringLiteral("status")).toInt() == 2
                   && QFileInfo(partIn(real, QStringLiteral("linked.bin"))).size() > 0;
        }));
        service->module.setFreeSpaceProbe(nullptr);
        int again = id;
        if (c.life != Life::Same) {
            const QByteArray journal = service->journalNow();
            service.reset();
            if (c.life == Life::Kill)
                restoreJournal(journal);
        }
        // The link goes, and the real folder comes back at its name: to be retried, the download
        // is started in between, while nothing is at the name, and fails for the folder.
        ASSERT_TRUE(QFile::remove(chosen));
        if (c.then == Then::Retry) {
            service->start(again);
            EXPECT_EQ(failureOf(*service, again), SimTransferModule::kFolderNotWritable);
        }
        ASSERT_TRUE(QDir().rename(real, chosen));
        if (c.life != Life::Same) {
            service = life();
            service->call("init", initBody());
            again = service->onlyRow().value(QStringLiteral("id")).toInt();
            ASSERT_GT(again, 0);
        }
        if (c.then == Then::Delete) {
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
            EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(chosen).isEmpty(); }))
                << namesIn(chosen).join(u' ').toStdString();
            EXPECT_TRUE(kv::test::waitUntil([&] { return !service->journalNow().contains("\"owed\""); }))
                << "a part removed is owed no more";
            continue;
        }
        if (c.then == Then::Retry)
            retry(*service, again);
        else
            service->start(again);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        EXPECT_EQ(namesIn(chosen), QStringList{QStringLiteral("linked.bin")});
        EXPECT_TRUE(read(chosen + QStringLiteral("/linked.bin")) == content);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
    }
}

// A stopped download whose folder is renamed away just as its next run opens the part it
// recorded (after the run found the folder there) fails with the folder's words and still names
// its part: once the folder is back, "start" takes the part up and lands the file whole with
// nothing beside it.
TEST_F(SimTransferLandingTest, APartWhoseFolderGoesAwayAsItsRunOpensItStaysItsTasks)
{
    const QByteArray content = pattern(2 * 1024 * 1024 + 7, 17);
    write(boxFile(QStringLiteral("opened.bin")), content);
    const QString folder = home() + QStringLiteral("/opened");
    const QString away = folder + QStringLiteral("-away");
    ASSERT_TRUE(QDir().mkpath(folder));
    auto probeOff = qScopeGuard([] { kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr); });
    auto service = life();
    service->call("init", initBody());
    cutAsFirstBytesCome(*service, true, false);
    const int id = service->add(0, QStringLiteral("/opened.bin"), folder);
    ASSERT_GT(id, 0);
    const auto partsIn = [&] {
        return QDir(folder).entryList({QStringLiteral(".opened.bin.*.kvpart")}, QDir::Files | QDir::Hidden | QDir::System);
    };
    ASSERT_TRUE(kv::test::waitUntil([&] {
        const QStringList parts = partsIn();
        return service->row(id).value(QStringLiteral("status")).toInt() == 2 && parts.size() == 1
               && QFileInfo(folder + u'/' + parts.first()).size() > 0;
    }));
    const QByteArray partName = partsIn().first().toUtf8();
    auto renamed = std::make_shared<std::atomic<bool>>(false);
    kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe([renamed, folder, away](const QString &) {
        if (!renamed->exchange(true)) {
            EXPECT_TRUE(QDir().rename(folder, away));
        }
    });
    service->start(id);
    EXPECT_EQ(failureOf(*service, id), SimTransferModule::kFolderNotWritable);
    ASSERT_TRUE(renamed->load());
    EXPECT_TRUE(service->journalNow().contains(partName)) << "the task forgot its part";
    kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr);
    ASSERT_TRUE(QDir().rename(away, folder));
    service->start(id);
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    EXPECT_EQ(namesIn(folder).join(u' ').toStdString(), "opened.bin");
    EXPECT_TRUE(read(folder + QStringLiteral("/opened.bin")) == content);
}

// A folder download whose folder is removed or moved away under it says the folder's failure for
// each of its files, the ones that had not begun as well as the one under way, and for the task.
TEST_F(SimTransferLandingTest, EveryFileOfAFolderDownloadWhoseFolderWentAwaySaysTheFolder)
{
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("w/sub"))));
    write(boxFile(QStringLiteral("w/w1.bin")), pattern(60 * 1024 + 3, 1));
    write(boxFile(QStringLiteral("w/sub/w2.bin")), pattern(40 * 1024 + 9, 2));
    int number = 0;
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "moved away");
        const QString folder = home() + QStringLiteral("/went%1").arg(++number);
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        // As the first file's first bytes come.
        auto once = std::make_shared<std::atomic<bool>>(false);
        service->module.setFreeSpaceProbe([once, folder, removed](const QString &) {
            if (!once->exchange(true)) {
                EXPECT_TRUE(removed ? QDir(folder).removeRecursively() : QDir().rename(folder, folder + QStringLiteral("-away")));
            }
            return qint64(-1);
        });
        const int id = service->addFolder(0, QStringLiteral("/w"), folder);
        ASSERT_GT(id, 0);
        const auto ended = service->module.waitForTask(id, 30000);
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kFolderNotWritable);
        const QVariantList items = ended->value(QStringLiteral("errList")).toList();
        EXPECT_EQ(items.size(), 2);
        for (const QVariant &item : items)
            EXPECT_EQ(item.toMap().value(QStringLiteral("errCode")).toInt(), SimTransferModule::kFolderNotWritable)
                << item.toMap().value(QStringLiteral("path")).toString().toStdString();
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

// A deleted download's part is owed from its deletion on, in the same journal write that drops
// the task, until it is removed: one that could not be removed then (its folder read-only) is
// removed by the next "init", in this life or a later one, a kill coming before the removal was
// even tried included; but only while it is still the part the task left, never a file of the
// user's put at its name since. A part removed at once is owed no longer.
TEST_F(SimTransferLandingTest, ADeletedDownloadsPartIsOwedUntilItIsRemoved)
{
    struct Case
    {
        const char *what;
        bool readOnly;      // the folder takes no change as the task is deleted
        bool killed;        // the service is killed right after the deletion, before any removal
        bool nextLife;      // the next "init" is a later life's
        bool usersFileThen; // after the kill the user's own file has the part's name
    };
    const Case cases[] = {
        {"removed at once", false, false, false, false},
        {"read-only, in the same life", true, false, false, false},
        {"read-only, in the next life", true, false, true, false},
        {"read-only, killed right after the deletion", true, true, true, false},
        {"read-only, killed, the user's file at the part's name", true, true, true, true},
    };
    SimTransferParts::setPartRemovalProbe(nullptr);
    auto removalProbeOff = qScopeGuard([] { SimTransferParts::setPartRemovalProbe(nullptr); });
    write(boxFile(QStringLiteral("owed.bin")), pattern(2 * 1024 * 1024, 13));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->add(0, QStringLiteral("/owed.bin"), home());
        ASSERT_GT(id, 0);
        ASSERT_NO_FATAL_FAILURE(waitCutOff(*service, id, QStringLiteral("owed.bin"), false));
        const QString part = partOf(QStringLiteral("owed.bin"));
        QByteArray atTheKill;
        {
            std::optional<kv::test::ReadOnlyFolder> readOnly;
            if (c.readOnly) {
                readOnly.emplace(home());
                ASSERT_TRUE(readOnly->ready());
            }
            // A kill right after the deletion: no worker has looked at the part yet.
            auto held = std::make_shared<std::atomic<bool>>(c.killed);
            SimTransferParts::setPartRemovalProbe([held](const QString &) {
                while (held->load())
                    QThread::msleep(2);
            });
            service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
            if (c.killed) {
                atTheKill = service->journalNow();
                held->store(false);
                service.reset();
            }
            if (c.readOnly && !c.killed) { // owed still once the removal was tried
                EXPECT_TRUE(kv::test::waitUntil([&] { return service->journalNow().contains("\"owed\""); }));
            }
            if (!c.readOnly) {
                EXPECT_TRUE(kv::test::waitUntil([&] { return !QFileInfo::exists(part); }));
                EXPECT_TRUE(kv::test::waitUntil([&] { return !service->journalNow().contains("\"owed\""); }))
                    << "a part removed at once stays owed";
                continue;
            }
        }
        EXPECT_TRUE(QFileInfo::exists(part));
        if (c.killed) {
            ASSERT_NO_FATAL_FAILURE(restoreJournal(atTheKill));
        }
        const QByteArray users = pattern(1000, 3);
        if (c.usersFileThen) {
            ASSERT_TRUE(QFile::remove(part));
            write(part, users);
        }
        if (c.nextLife) {
            service.reset();
            service = life();
        }
        service->call("init", initBody());
        if (c.usersFileThen) {
            EXPECT_TRUE(kv::test::waitUntil([&] { return !service->journalNow().contains("\"owed\""); }));
            EXPECT_TRUE(read(part) == users) << "the user's file was taken for the part";
            ASSERT_TRUE(QFile::remove(part));
            continue;
        }
        EXPECT_TRUE(kv::test::waitUntil([&] { return !QFileInfo::exists(part); })) << atTheKill.toStdString();
        EXPECT_FALSE(service->journalNow().contains("\"owed\""));
        EXPECT_TRUE(namesIn(home()).isEmpty()) << namesIn(home()).join(u' ').toStdString();
    }
}

// A deleted download's part whose folder is renamed away as the service looks at it to remove
// it, and back later, is removed all the same: at once, in the folder the service found it in,
// or, where that folder takes no change (read-only until it was moved), by the next "init",
// in a later life too. It is never taken for a file of someone else's, or for one removed
// already, and left in the folder named by nothing. The folder may go as a file is found at the
// part's name, or once that file is proved the part.
TEST_F(SimTransferLandingTest, APartWhoseFolderMovesAsItsRemovalLooksAtItIsStillRemoved)
{
    struct Case
    {
        const char *what;
        bool proved;   // moved once the file is proved the part, else once it is found
        bool readOnly; // read-only as the task is deleted, writable again as it is moved
    };
    const Case cases[] = {
        {"moved away once found", false, false},
        {"moved away once proved", true, false},
        {"read-only, then moved away once found", false, true},
    };
    write(boxFile(QStringLiteral("look.bin")), pattern(2 * 1024 * 1024, 17));
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own: the tasks of the cases before come back from the journal.
        const QString folder = home() + QStringLiteral("/look%1").arg(++number);
        const QString away = folder + QStringLiteral("-away");
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->add(0, QStringLiteral("/look.bin"), folder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
        QString part;
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QStringList names = namesIn(folder);
            part = names.size() == 1 && names.first().endsWith(SimTransferParts::kPartSuffix) ? folder + u'/' + names.first() : QString();
            return QFileInfo(part).size() > 0;
        })) << namesIn(folder).join(u' ').toStdString();

        std::optional<kv::test::ReadOnlyFolder> readOnly;
        if (c.readOnly) {
            ASSERT_TRUE(readOnly.emplace(folder).ready());
        }
        auto moved = std::make_shared<std::atomic<bool>>(false);
        const bool atProof = c.proved;
        SimTransferParts::setPartLookProbe([&readOnly, moved, atProof, folder, away](const QString &, bool proved) {
            if (proved != atProof || moved->load())
                return;
            readOnly.reset();
            EXPECT_TRUE(QDir().rename(folder, away));
            moved->store(true);
        });
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(kv::test::waitUntil([&] { return moved->load(); }));
        // Its removal done (the service waits for it as it closes), the folder comes back.
        service.reset();
        SimTransferParts::setPartLookProbe(nullptr);
        ASSERT_TRUE(QDir().rename(away, folder));
        service = life();
        service->call("init", initBody());
        EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(folder).isEmpty(); }))
            << namesIn(folder).join(u' ').toStdString() << " (the part was " << part.toStdString() << ")";
        EXPECT_TRUE(kv::test::waitUntil([&] { return !service->journalNow().contains("\"owed\""); }));
    }
}

// A part the service removes of itself, whose folder the user swaps for another as the removal
// looks at it (renamed away, and a folder of the user's that holds a file of the part's name
// moved to its place), goes from the folder it was found in, and the user's file at its old path
// stays as it was: as a client that ran without the journal (another client holds it) quits
// and removes its stopped download's part, which no later run would take up; and as a run drops
// the part of a download the box's answer did not prove. The swap may come as a file is found at
// the part's name, or once that file is proved the part.
TEST_F(SimTransferLandingTest, APartRemovedAsItsFolderIsSwappedGoesAndTheUsersFileStays)
{
    struct Case
    {
        const char *what;
        bool quitting; // removed as a client without the journal quits, else as its run drops it
        bool proved;   // swapped once the file is proved the part, else once it is found
    };
    const Case cases[] = {
        {"quit without the journal, swapped once found", true, false},
        {"quit without the journal, swapped once proved", true, true},
        {"dropped by its run, swapped once found", false, false},
        {"dropped by its run, swapped once proved", false, true},
    };
    write(boxFile(QStringLiteral("swap.bin")), pattern(2 * 1024 * 1024, 19));
    // The box's answers lose their digest on this road: nothing the run wrote is proved.
    MeddlingRoad road;
    const quint16 roadPort = road.start(privatePort.port(), Filter(),
                                        [](const QByteArray &head) { return without(head, "Repr-Digest"); });
    ASSERT_NE(roadPort, 0);
    const QByteArray users = pattern(1000, 5);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = home() + QStringLiteral("/swap%1").arg(++number);
        const QString away = folder + QStringLiteral("-away");
        const QString mine = folder + QStringLiteral("-mine");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir().mkpath(mine));
        // The client that holds the journal, while the one that quits runs without it.
        std::unique_ptr<ServiceLife> holder;
        if (c.quitting)
            holder = life();
        auto service = life();
        ASSERT_EQ(service->module.partJournalPath().isEmpty(), c.quitting);
        auto swapped = std::make_shared<std::atomic<bool>>(false);
        auto seen = std::make_shared<QString>(); // the part, as the removal named it
        const auto swapAt = [&, swapped, seen, atProof = c.proved](const QString &part, bool proved) {
            if (proved != atProof || swapped->load())
                return;
            *seen = part;
            // The user's folder holds a file of the part's name, the part itself elsewhere.
            QFile file(mine + u'/' + QFileInfo(part).fileName());
            EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(users) == users.size());
            file.close();
            EXPECT_TRUE(QDir().rename(folder, away));
            EXPECT_TRUE(QDir().rename(mine, folder));
            swapped->store(true);
        };
        if (c.quitting) {
            service->call("init", initBody());
            cutAsFirstBytesCome(*service, true, false);
            const int id = service->add(0, QStringLiteral("/swap.bin"), folder);
            ASSERT_GT(id, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
            ASSERT_TRUE(kv::test::waitUntil([&] {
                const QStringList names = namesIn(folder);
                return names.size() == 1 && names.first().endsWith(SimTransferParts::kPartSuffix)
                       && QFileInfo(folder + u'/' + names.first()).size() > 0;
            })) << namesIn(folder).join(u' ').toStdString();
            SimTransferParts::setPartLookProbe(swapAt);
            service.reset();
        } else {
            service->call("init", initThrough(roadPort));
            SimTransferParts::setPartLookProbe(swapAt);
            const int id = service->add(0, QStringLiteral("/swap.bin"), folder);
            ASSERT_GT(id, 0);
            ASSERT_TRUE(service->module.waitForTask(id, 30000));
            EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kBoxUnproved);
        }
        SimTransferParts::setPartLookProbe(nullptr);
        ASSERT_TRUE(swapped->load()) << "no part was removed";
        const QString name = QFileInfo(*seen).fileName();
        EXPECT_TRUE(read(folder + u'/' + name) == users) << "the user's file at the part's path was removed";
        EXPECT_EQ(namesIn(folder), QStringList{name});
        EXPECT_TRUE(namesIn(away).isEmpty()) << "left behind: " << namesIn(away).join(u' ').toStdString();
        service.reset();
        holder.reset();
    }
}

// A download whose folder the user swaps for another of theirs as it lands (renamed away, and a
// folder holding files of the part's and of the download's names moved to its place) neither
// moves nor renames a file of the user's: the swap may come once the folder is opened to land
// the part, once the part is proved there, or once it is moved in place, just as its run is let
// go. The download fails for its folder, or stops, its part whole in the folder moved away and
// still the task's: once the folders are swapped back, it lands from there.
TEST_F(SimTransferLandingTest, AFolderSwappedAsADownloadLandsKeepsTheUsersFiles)
{
    using Step = SimTransferParts::LandingStep;
    enum class Moment { Opened, Proved, MovedAndLetGo };
    struct Case
    {
        const char *what;
        Moment moment;
    };
    const Case cases[] = {
        {"swapped before the part is proved in it", Moment::Opened},
        {"swapped between the part's proof and its move", Moment::Proved},
        {"swapped once the file is moved in place, as its run is let go", Moment::MovedAndLetGo},
    };
    const QByteArray content = pattern(300 * 1024 + 7, 23);
    write(boxFile(QStringLiteral("turn.bin")), content);
    const QByteArray usersAtPart = pattern(1000, 5);
    const QByteArray usersAtName = pattern(1200, 6);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = home() + QStringLiteral("/turn%1").arg(++number);
        const QString away = folder + QStringLiteral("-away");
        const QString mine = folder + QStringLiteral("-mine");
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QDir().mkpath(mine));
        auto service = life();
        service->call("init", initBody());

        // The landing is held at the case's moment until the user acted; the part's name is
        // taken as its folder is opened, while it is still there under it.
        struct Held
        {
            std::atomic<bool> reached{false};
            std::atomic<bool> done{false};
            QString partName;
        };
        auto held = std::make_shared<Held>();
        const auto hold = [held] {
            held->reached.store(true);
            while (!held->done.load())
                QThread::msleep(2);
        };
        const Moment moment = c.moment;
        SimTransferParts::setLandingStepProbe([held, hold, moment, folder](const QString &, Step step) {
            if (step == Step::Opened) {
                const QStringList parts = QDir(folder).entryList({QStringLiteral("*.kvpart")},
                                                                 QDir::Files | QDir::Hidden | QDir::System);
                held->partName = parts.size() == 1 ? parts.first() : QString();
            }
            if ((step == Step::Opened && moment == Moment::Opened) || (step == Step::Moved && moment == Moment::MovedAndLetGo))
                hold();
        });
        if (c.moment == Moment::Proved)
            SimTransferParts::setLandingProbe([hold](const QString &) { hold(); });
        const int id = service->add(0, QStringLiteral("/turn.bin"), folder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return held->reached.load(); }));
        SimTransferParts::setLandingStepProbe(nullptr);
        SimTransferParts::setLandingProbe(nullptr);
        const QString partName = held->partName;
        ASSERT_FALSE(partName.isEmpty()) << "no part was seen as its folder was opened";
        write(mine + u'/' + partName, usersAtPart);
        write(mine + u'/' + QStringLiteral("turn.bin"), usersAtName);
        ASSERT_TRUE(QDir().rename(folder, away));
        ASSERT_TRUE(QDir().rename(mine, folder));
        if (c.moment == Moment::MovedAndLetGo)
            service->stop(id);
        held->done.store(true);

        const std::string usersNames = QString(partName + QStringLiteral(" turn.bin")).toStdString();
        if (c.moment == Moment::MovedAndLetGo) {
            EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(away) == QStringList{partName}; }))
                << "the file it landed as did not go back to being its part: " << namesIn(away).join(u' ').toStdString();
            EXPECT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
        } else {
            EXPECT_EQ(failureOf(*service, id), SimTransferModule::kWriteFailed);
        }
        EXPECT_EQ(namesIn(folder).join(u' ').toStdString(), usersNames);
        EXPECT_TRUE(read(folder + u'/' + partName) == usersAtPart) << "the user's file at the part's name was moved or replaced";
        EXPECT_TRUE(read(folder + QStringLiteral("/turn.bin")) == usersAtName) << "the user's file at the download's name was moved or replaced";
        EXPECT_EQ(namesIn(away).join(u' ').toStdString(), partName.toStdString());
        EXPECT_EQ(QFileInfo(away + u'/' + partName).size(), content.size());
        EXPECT_TRUE(service->journalNow().contains(partName.toUtf8())) << "the task forgot its part";

        // The folders swapped back, the download lands from its part, and the user's stay.
        ASSERT_TRUE(QDir().rename(folder, mine));
        ASSERT_TRUE(QDir().rename(away, folder));
        if (c.moment == Moment::MovedAndLetGo)
            service->start(id);
        else
            retry(*service, id);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_EQ(namesIn(folder).join(u' ').toStdString(), "turn.bin");
        EXPECT_TRUE(read(folder + QStringLiteral("/turn.bin")) == content);
        EXPECT_EQ(namesIn(mine).join(u' ').toStdString(), usersNames);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

// A folder download retried after one of its files failed, or taken up after a kill that came
// as a file had just landed, before the journal said so, lands the rest and no second copy of
// any file it already put in place.
TEST_F(SimTransferLandingTest, AFolderDownloadLandsEachOfItsFilesOnce)
{
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("q/a"))));
    const QByteArray one = pattern(90 * 1024 + 1, 3);
    const QByteArray two = pattern(70 * 1024 + 5, 5);
    write(boxFile(QStringLiteral("q/a/q1.bin")), one);
    write(boxFile(QStringLiteral("q/q2.bin")), two);
    const QStringList expected{QStringLiteral("a"), QStringLiteral("a/q1.bin"), QStringLiteral("q2.bin")};
    const auto landedIn = [](const QString &root) {
        QStringList found;
        QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            found.append(QDir(root).relativeFilePath(it.next()));
        found.sort();
        return found;
    };

    {
        SCOPED_TRACE("retried after one of its files failed");
        const QString folder = home() + QStringLiteral("/retried");
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        // Stopped as its first bytes come, the download has made its own folder: a folder made
        // before it was added would be the user's, beside which it lands.
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->addFolder(0, QStringLiteral("/q"), folder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return service->row(id).value(QStringLiteral("status")).toInt() == 2; }));
        service->module.setFreeSpaceProbe({});
        {
            kv::test::ReadOnlyFolder readOnly(folder + QStringLiteral("/q/a"));
            ASSERT_TRUE(readOnly.ready());
            ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
            EXPECT_EQ(failureOf(*service, id), SimTransferModule::kFolderNotWritable);
        }
        EXPECT_TRUE(read(folder + QStringLiteral("/q/q2.bin")) == two);
        retry(*service, id);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        EXPECT_EQ(landedIn(folder + QStringLiteral("/q")), expected);
        EXPECT_TRUE(read(folder + QStringLiteral("/q/a/q1.bin")) == one);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
    {
        SCOPED_TRACE("taken up after a kill as a file landed");
        // A folder of one file: the kill comes as it lands, and nothing of the folder follows.
        ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("k"))));
        write(boxFile(QStringLiteral("k/k1.bin")), one);
        const QString folder = home() + QStringLiteral("/killed");
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        // The journal as a kill leaves it as the first file lands: its part written down, not
        // yet that it landed.
        QByteArray journal;
        actAsItLands([&](const QString &) { journal = service->journalNow(); });
        const int id = service->addFolder(0, QStringLiteral("/k"), folder);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(landingReached());
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        ASSERT_TRUE(journal.contains(".kvpart")) << journal.toStdString();
        service.reset();
        restoreJournal(journal);
        service = life();
        service->call("init", initBody());
        const int again = service->onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_GT(again, 0);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        EXPECT_EQ(landedIn(folder + QStringLiteral("/k")), QStringList{QStringLiteral("k1.bin")});
        EXPECT_TRUE(read(folder + QStringLiteral("/k/k1.bin")) == one);
    }
}

// A download of small files comes whole within the journal's moment: a kill just after one of
// them landed, before the journal's next write, must leave the next run able to tell each file
// it had landed, and it lands none of them again. Here the journal's first write naming a part
// is held (as a loaded machine holds it) for a second or until the last file lands, and the
// kill comes as that last file lands. The user may then put a file of their own at the last
// one's name: it is neither taken for the download's file nor replaced.
TEST_F(SimTransferLandingTest, AKillAsAFileLandsAheadOfTheJournalLandsNoSecondCopy)
{
    struct Case
    {
        const char *what;
        QString source; // on the box
        bool isDir;
        QStringList names; // of its files, as they land
        bool userTakesLast; // the user's own file at the last one's name after the kill
        bool takenAsItLands = false; // the user's own file at its name just before it lands there
    };
    const Case cases[] = {
        {"a folder of three files", QStringLiteral("/s"), true,
         {QStringLiteral("s1.bin"), QStringLiteral("s2.bin"), QStringLiteral("s3.bin")}, true},
        {"a single file", QStringLiteral("/one.bin"), false, {QStringLiteral("one.bin")}, false},
        {"a single file whose name the user took as it landed", QStringLiteral("/one.bin"), false,
         {QStringLiteral("one.bin")}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Where the files are on the box, and where they land.
        const QString boxRoot = c.isDir ? boxFile(c.source.mid(1)) : boxFolder();
        const QString folder = home() + QStringLiteral("/quick");
        const QString landedIn = c.isDir ? folder + c.source : folder;
        ASSERT_TRUE(QDir().mkpath(boxRoot));
        ASSERT_TRUE(QDir().mkpath(folder));
        QHash<QString, QByteArray> bytes;
        for (int i = 0; i < c.names.size(); ++i) {
            bytes.insert(c.names.at(i), pattern(100 + i, 11 + i));
            write(boxRoot + u'/' + c.names.at(i), bytes.value(c.names.at(i)));
        }

        struct Moment
        {
            std::atomic<int> landings{0};
            std::atomic<bool> lastLanding{false};
            std::atomic<bool> heldOnce{false};
            QString journalPath;
            QByteArray journal; // what the journal's file held as the last file landed
        };
        auto moment = std::make_shared<Moment>();
        auto service = life();
        moment->journalPath = service->module.partJournalPath();
        ASSERT_FALSE(moment->journalPath.isEmpty());
        // Added before the road is named, so it waits, and the journal holds it: the kill must
        // find the task written down, as it is after any add but the last few of a batch.
        const int id = service->addItem(0, c.source, folder, c.isDir);
        ASSERT_GT(id, 0);
        service->module.flushJournal();
        const int count = int(c.names.size());
        kv::sim::SimTransferJournal::setWriteProbe([moment](const std::vector<kv::sim::SimTransferJournal::Entry> &entries) {
            const bool namesAPart =
                std::any_of(entries.cbegin(), entries.cend(), [](const auto &entry) { return !entry.part.isEmpty(); });
            if (!namesAPart || moment->heldOnce.exchange(true))
                return;
            const QDeadlineTimer hold(1000);
            while (!moment->lastLanding.load() && !hold.hasExpired())
                QThread::msleep(2);
        });
        const QString takenName = c.takenAsItLands ? landedIn + u'/' + c.names.last() : QString();
        SimTransferParts::setLandingProbe([moment, count, takenName](const QString &) {
            if (++moment->landings != count)
                return;
            // Taken after the row chose it: the file lands beside it, as "name(1).ext".
            if (!takenName.isEmpty()) {
                QFile users(takenName);
                if (users.open(QIODevice::WriteOnly | QIODevice::NewOnly))
                    users.write("the user's");
            }
            // Read as it is on the disk, not flushed: all a kill would leave.
            QFile file(moment->journalPath);
            if (file.open(QIODevice::ReadOnly))
                moment->journal = file.readAll();
            moment->lastLanding.store(true);
        });
        service->call("init", initBody());
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        ASSERT_TRUE(moment->lastLanding.load());
        service.reset();
        kv::sim::SimTransferJournal::setWriteProbe(nullptr);
        SimTransferParts::setLandingProbe(nullptr);
        // Where each file is, the user's beside the download's where they took its name.
        QStringList landedNames = c.names;
        if (c.takenAsItLands)
            landedNames << QFileInfo(c.names.last()).completeBaseName() + QStringLiteral("(1).bin");
        landedNames.sort();
        EXPECT_EQ(namesIn(landedIn).join(u' ').toStdString(), landedNames.join(u' ').toStdString());
        const QByteArray atTheKill = moment->journal;
        ASSERT_FALSE(atTheKill.isEmpty());

        // The user's own file where the last one landed: another file, of other bytes.
        const QString last = landedIn + u'/' + c.names.last();
        const QByteArray users = pattern(300, 7);
        if (c.userTakesLast) {
            ASSERT_TRUE(QFile::remove(last));
            write(last, users);
        }
        restoreJournal(atTheKill);
        service = life();
        service->call("init", initBody());
        const int again = service->onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_GT(again, 0) << atTheKill.toStdString();
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        const QString lastAgain = QFileInfo(c.names.last()).completeBaseName() + QStringLiteral("(1).bin");
        QStringList expected = landedNames;
        if (c.userTakesLast)
            expected << lastAgain;
        expected.sort();
        EXPECT_EQ(namesIn(landedIn).join(u' ').toStdString(), expected.join(u' ').toStdString())
            << atTheKill.toStdString();
        for (const QString &name : c.names.mid(0, c.names.size() - (c.userTakesLast || c.takenAsItLands ? 1 : 0)))
            EXPECT_TRUE(read(landedIn + u'/' + name) == bytes.value(name)) << name.toStdString();
        if (c.takenAsItLands) {
            EXPECT_TRUE(read(last) == "the user's");
            EXPECT_TRUE(read(landedIn + u'/' + lastAgain) == bytes.value(c.names.last()));
            EXPECT_EQ(service->onlyRow().value(QStringLiteral("task_name")).toString().toStdString(), lastAgain.toStdString());
        }
        if (c.userTakesLast) {
            EXPECT_TRUE(read(last) == users);
            EXPECT_TRUE(read(landedIn + u'/' + lastAgain) == bytes.value(c.names.last()));
        }
        // Gone from the journal, and its files from the folder: the next case begins clean.
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
        service->module.flushJournal();
        service.reset();
        ASSERT_TRUE(QDir(folder).removeRecursively());
    }
}

// Where moves cannot refuse to replace, a landing takes the download's name with a second link
// to its part and then lets the part's name go: a kill between the two leaves the whole file at
// both names, the journal still naming the part. The next life finds the name holding that very
// file and ends the task done, the part's name let go: no part left that nothing will ever take
// away, and no second copy landed beside the first.
TEST_F(SimTransferLandingTest, AKillBetweenALandingsTwoLinksLeavesNoPartAndNoSecondCopy)
{
    SimTransferParts::setNoReplaceMoveMissing(true);
    const auto replaceable = qScopeGuard([] { SimTransferParts::setNoReplaceMoveMissing(false); });
    const QString folder = home() + QStringLiteral("/nfs");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray theirs = pattern(300 * 1024 + 5, 4);
    write(boxFile(QStringLiteral("x.bin")), theirs);
    auto service = life();
    const QString journalPath = service->module.partJournalPath();
    const int id = service->add(0, QStringLiteral("/x.bin"), folder);
    ASSERT_GT(id, 0);
    // What a kill at the moment the name is taken would leave: the part's name beside the
    // landed one.
    auto moment = std::make_shared<KillMoment>();
    SimTransferParts::setLandingStepProbe([moment, journalPath, folder](const QString &, SimTransferParts::LandingStep step) {
        if (step == SimTransferParts::LandingStep::NameTaken && !moment->reached.exchange(true))
            moment->take(journalPath, folder);
    });
    const auto unprobed = qScopeGuard([] { SimTransferParts::setLandingStepProbe(nullptr); });
    service->call("init", initBody());
    ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    ASSERT_TRUE(moment->reached.load()) << "the landing never took the road of a disk that cannot refuse to replace";
    service.reset();
    SimTransferParts::setLandingStepProbe(nullptr);
    const QString part = moment->part(folder);
    ASSERT_FALSE(part.isEmpty());
    // Put back as the kill left it: the part's name a second link to the landed file.
    ASSERT_EQ(::link(QFile::encodeName(folder + QStringLiteral("/x.bin")).constData(), QFile::encodeName(part).constData()), 0)
        << std::strerror(errno);
    nextLifeEndsWithOnly(*moment, folder, QStringLiteral("x.bin"), theirs);
}

// A single file's size is known only from the box's first answer, after its part was made and
// written down with a total of 0: the part grows to the file's size only once the journal's file
// gives its task that total. A journal that named the part under a total of 0 while it held the
// file's bytes would, after a kill, show a part larger than its task: the next life could not
// prove it the service's, left it in the user's folder for good and downloaded a second part
// beside it. Here the journal's writer takes the task as the answer's head is looked at (its
// room asked for), the moment a writer gathering its batch may take it before the first byte.
TEST_F(SimTransferLandingTest, AKillAsADownloadsPartGrowsLeavesAPartItsNextLifeTakesUp)
{
    struct Case
    {
        const char *what;
        qsizetype sizeAtTheAdd; // of the box's file as the download was added; -1: none there
    };
    const Case cases[] = {
        {"a file the service found no size of as it was added", -1},
        {"a file written again larger on the box after the add", 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = home() + QStringLiteral("/growing");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString source = boxFile(QStringLiteral("g.bin"));
        QFile::remove(source);
        if (c.sizeAtTheAdd >= 0)
            write(source, pattern(c.sizeAtTheAdd, 3));
        auto service = life();
        const QString journalPath = service->module.partJournalPath();
        ASSERT_FALSE(journalPath.isEmpty());
        // Added before the road is named, so it waits for the box's file as it is later.
        const int id = service->add(0, QStringLiteral("/g.bin"), folder);
        ASSERT_GT(id, 0);
        const QByteArray theirs = pattern(300 * 1024 + 5, 9);
        write(source, theirs);
        ServiceLife *first = service.get();
        service->module.setFreeSpaceProbe([first](const QString &) {
            first->module.flushJournal(false);
            return qint64(-1);
        });
        // What a kill just before the whole file is put in place would leave: the journal as
        // the disk holds it, and the part.
        auto moment = std::make_shared<KillMoment>();
        SimTransferParts::setLandingProbe([moment, journalPath](const QString &where) {
            if (!moment->reached.exchange(true))
                moment->take(journalPath, where);
        });
        service->call("init", initBody());
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
        ASSERT_TRUE(moment->reached.load());
        service.reset();
        SimTransferParts::setLandingProbe(nullptr);
        const QString part = moment->part(folder);
        ASSERT_FALSE(part.isEmpty());
        // Put back as the kill left it: the whole file still the part.
        ASSERT_TRUE(QFile::rename(folder + QStringLiteral("/g.bin"), part));
        ASSERT_NO_FATAL_FAILURE(nextLifeEndsWithOnly(*moment, folder, QStringLiteral("g.bin"), theirs));
        ASSERT_TRUE(QDir(folder).removeRecursively());
    }
}

// Single downloads whole in their parts wait for the journal's write together, however slow the
// journal's disk: each gives its place to the next download meanwhile, and none is put in place
// before the journal holds its part. Their rows say running till then, more than three of them,
// and none says finished before its file is there.
TEST_F(SimTransferLandingTest, WholeDownloadsWaitingForTheJournalGiveTheirPlacesToTheNext)
{
    constexpr int kDownloads = SimTransferModule::kMaxRunningTransfers + 2;
    QHash<QString, QByteArray> bytes;
    for (int i = 0; i < kDownloads; ++i) {
        const QString name = QStringLiteral("w%1.bin").arg(i);
        bytes.insert(name, pattern(4096 + i, 20 + i));
        write(boxFile(name), bytes.value(name));
    }
    auto service = life();
    service->call("init", initBody());
    service->module.flushJournal();
    // The journal's disk takes no write that names a part until it is let go.
    auto held = std::make_shared<std::atomic<bool>>(true);
    kv::sim::SimTransferJournal::setWriteProbe([held](const std::vector<kv::sim::SimTransferJournal::Entry> &entries) {
        if (std::none_of(entries.cbegin(), entries.cend(), [](const auto &entry) { return !entry.part.isEmpty(); }))
            return;
        const QDeadlineTimer guard(60000);
        while (held->load() && !guard.hasExpired())
            QThread::msleep(2);
    });
    auto letGo = qScopeGuard([held] { held->store(false); });
    QList<int> ids;
    for (auto name = bytes.keyBegin(); name != bytes.keyEnd(); ++name)
        ids.append(service->add(0, u'/' + *name, home()));
    const auto whole = [&] {
        return std::all_of(ids.cbegin(), ids.cend(), [&](int id) {
            const QJsonObject row = service->row(id);
            return row.value(QStringLiteral("total_size")).toInteger() > 0
                   && row.value(QStringLiteral("completed_size")).toInteger() == row.value(QStringLiteral("total_size")).toInteger();
        });
    };
    EXPECT_TRUE(kv::test::waitUntil(whole, 20000)) << "the downloads past the first few never ran";
    for (const QString &name : namesIn(home()))
        EXPECT_TRUE(name.endsWith(QStringLiteral(".kvpart"))) << name.toStdString() << " landed ahead of the journal";
    for (const int id : std::as_const(ids))
        EXPECT_EQ(service->row(id).value(QStringLiteral("status")).toInt(), 0) << "task " << id;
    held->store(false);
    for (const int id : std::as_const(ids))
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id));
    for (auto name = bytes.keyBegin(); name != bytes.keyEnd(); ++name)
        EXPECT_TRUE(read(home() + u'/' + *name) == bytes.value(*name)) << name->toStdString();
}

// A folder's download stopped with a part of one of its files, whose file on the box then became
// a link (which the box does not serve) or a folder: taken up after the service came back, the
// run passes over it and ends done, and the part goes with it, named by nothing once the task is
// done; the other file lands whole. So too for a part in the form older runs left,
// "<file>.kvpart", recorded without the file it becomes.
TEST_F(SimTransferLandingTest, AFolderDownloadRemovesThePartOfAFileItPassesOver)
{
    struct Case
    {
        const char *what;
        bool becomesLink; // else a folder holding one file
        bool olderForm;   // the part as an older run named and recorded it
    };
    const Case cases[] = {{"the file became a link", true, false},
                          {"the file became a folder", false, false},
                          {"an older run's part, the file became a link", true, true},
                          {"an older run's part, the file became a folder", false, true}};
    const QByteArray one = pattern(2 * 1024 * 1024 + 3, 17);
    const QByteArray two = pattern(2 * 1024 * 1024 + 9, 19);
    const QByteArray inner = pattern(1000, 23);
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString box = QStringLiteral("passed%1").arg(++number);
        ASSERT_TRUE(QDir().mkpath(boxFile(box)));
        write(boxFile(box + QStringLiteral("/a.bin")), one);
        write(boxFile(box + QStringLiteral("/b.bin")), two);
        const QString folder = home() + QStringLiteral("/into%1").arg(number);
        const QString local = folder + u'/' + box;
        ASSERT_TRUE(QDir().mkpath(folder));
        auto service = life();
        service->call("init", initBody());
        cutAsFirstBytesCome(*service, true, false);
        const int id = service->addFolder(0, u'/' + box, folder);
        ASSERT_GT(id, 0);
        const auto parts = [&] {
            return QDir(local).entryList({QStringLiteral(".*.kvpart")}, QDir::Files | QDir::Hidden | QDir::System);
        };
        QStringList found;
        ASSERT_TRUE(kv::test::waitUntil([&] {
            found = parts();
            return service->row(id).value(QStringLiteral("status")).toInt() == 2 && found.size() == 1
                   && QFileInfo(local + u'/' + found.first()).size() > 0;
        })) << namesIn(local).join(u' ').toStdString();
        // Which file came first is the box's listing's order: that one is passed over.
        const bool firstIsA = found.first().startsWith(QStringLiteral(".a.bin."));
        const QString passed = firstIsA ? QStringLiteral("a.bin") : QStringLiteral("b.bin");
        const QString kept = firstIsA ? QStringLiteral("b.bin") : QStringLiteral("a.bin");
        const QString newPart = local + u'/' + parts().first();
        const QString journalPath = service->module.partJournalPath();
        service.reset();
        if (c.olderForm) {
            // Renamed, the part keeps its identity and mark; its entry names it as older runs
            // did, with no file it becomes.
            const QString oldPart = QFileInfo(local).canonicalFilePath() + u'/' + passed + QStringLiteral(".kvpart");
            ASSERT_TRUE(QFile::rename(newPart, oldPart));
            QFile file(journalPath);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            QByteArray journal = file.readAll();
            file.close();
            ASSERT_TRUE(journal.contains(newPart.toUtf8())) << journal.toStdString();
            journal.replace(newPart.toUtf8(), oldPart.toUtf8());
            journal = QString::fromUtf8(journal)
                          .remove(QRegularExpression(QStringLiteral(R"(,"part_for":"[^"]*"|"part_for":"[^"]*",?)")))
                          .toUtf8();
            ASSERT_FALSE(journal.contains("part_for")) << journal.toStdString();
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(journal), journal.size());
            file.close();
        }
        ASSERT_TRUE(QFile::remove(boxFile(box + u'/' + passed)));
        if (c.becomesLink) {
            ASSERT_TRUE(QFile::link(boxFile(box + u'/' + kept), boxFile(box + u'/' + passed)));
        } else {
            ASSERT_TRUE(QDir().mkpath(boxFile(box + u'/' + passed)));
            write(boxFile(box + u'/' + passed + QStringLiteral("/in.bin")), inner);
        }
        service = life();
        service->call("init", initBody());
        const int again = service->onlyRow().value(QStringLiteral("id")).toInt();
        ASSERT_GT(again, 0);
        service->start(again);
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, again));
        const QStringList expected = c.becomesLink ? QStringList{kept} : QStringList{passed, kept};
        EXPECT_TRUE(kv::test::waitUntil([&] { return namesIn(local) == expected; }))
            << namesIn(local).join(u' ').toStdString();
        EXPECT_TRUE(read(local + u'/' + kept) == (firstIsA ? two : one));
        if (!c.becomesLink) {
            EXPECT_TRUE(read(local + u'/' + passed + QStringLiteral("/in.bin")) == inner);
        }
        EXPECT_TRUE(kv::test::waitUntil([&] { return !service->journalNow().contains("\"owed\""); }));
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{again}}});
    }
}

} // namespace
