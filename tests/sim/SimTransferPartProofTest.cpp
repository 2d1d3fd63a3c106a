// A download's part file is proved the service's own before it is taken up, cut or removed,
// also on file systems that give no birth time (ext2, ext4 with small inodes, NFS, FUSE),
// where a file the user saves after deleting the part can get the part's freed inode. There
// the mark the service sets on its parts proves them, or, where the file system takes no
// marks either, the digest of their first bytes. New parts take a hidden name no user picks.
// And a download whose part was already put in place when a kill came counts as done.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferDownloadRoad.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <cerrno>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// Every file system read as one without birth times (and, with `noMarks`, without extended
// attributes) while it lives.
struct FileSystemLimits
{
    FileSystemLimits(bool noBirthTimes, bool noMarks) { SimTransferParts::setFileSystemLimits(noBirthTimes, noMarks); }
    ~FileSystemLimits() { SimTransferParts::setFileSystemLimits(false, false); }
    FileSystemLimits(const FileSystemLimits &) = delete;
    FileSystemLimits &operator=(const FileSystemLimits &) = delete;
};

struct Limits
{
    const char *name;
    bool noBirthTimes;
    bool noMarks;
};

constexpr Limits kWithoutBirthTimes[] = {
    {"no birth times, extended attributes kept", true, false},
    {"no birth times, no extended attributes", true, true},
};

// What a file the user saves under the part's name after deleting it looks like where the
// freed inode goes to it: the part's inode, none of the service's mark, the user's bytes.
void userTakesInode(const QString &part, const QByteArray &text)
{
    const int fd = ::open(QFile::encodeName(part).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.constData(), static_cast<size_t>(text.size())), text.size());
    ::fremovexattr(fd, "user.kv.part");
    ::close(fd);
}

class SimTransferPartProofTest : public TransferServiceTest
{
protected:
    // Adds a download of /big.bin and cuts it off as its first bytes come (the box goes away);
    // its task id. The part is left with what arrived.
    int cutDownload(ServiceLife &life)
    {
        std::atomic<bool> cut{false};
        life.module.setFreeSpaceProbe([&](const QString &) {
            if (!cut.exchange(true))
                privatePort.stop();
            return qint64(-1);
        });
        const int id = life.add(0, QStringLiteral("/big.bin"), home());
        const auto failed = life.module.waitForTask(id, 30000);
        life.module.setFreeSpaceProbe(nullptr);
        EXPECT_TRUE(failed);
        EXPECT_EQ(failed.value_or(QVariantMap()).value(QStringLiteral("errorCode")).toInt(), SimTransferModule::kRoadFailed);
        return id;
    }

    // A download cut off as its first bytes come, and its service killed there: the journal as
    // the kill left it, and the part it left, which holds more than the head its proof covers.
    void killCutDownload(QByteArray &journal, QString &part)
    {
        {
            auto first = life();
            first->call("init", initBody());
            cutDownload(*first);
            journal = first->journalNow();
        }
        part = partOf(QStringLiteral("big.bin"));
        ASSERT_GT(QFileInfo(part).size(), SimTransferParts::kPartProofBytes);
    }

    void boxBack()
    {
        if (privatePort.port() == 0) {
            ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
        }
    }

    // Waits for the task; whether it finished.
    static bool finishes(ServiceLife &life, int id)
    {
        const auto done = life.module.waitForTask(id, 30000);
        return done && done->value(QStringLiteral("taskStatus")).toInt() == 3;
    }

    void SetUp() override
    {
        TransferServiceTest::SetUp();
        boxPort = privatePort.port();
        write(boxFile(QStringLiteral("big.bin")), content);
    }

    const QByteArray content = pattern(4 * 1024 * 1024, 29);
    const QByteArray users = "the user's own text, saved where the part was";
    quint16 boxPort = 0;
};

TEST_F(SimTransferPartProofTest, ANewPartHasAHiddenNameOfItsOwnThatTheJournalRecords)
{
    auto first = life();
    first->call("init", initBody());
    cutDownload(*first);
    const QString part = partOf(QStringLiteral("big.bin"));
    ASSERT_FALSE(part.isEmpty());
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\.big\.bin\.[a-z0-9]{8}\.kvpart$)")).match(QFileInfo(part).fileName()).hasMatch())
        << part.toStdString();
    const QJsonArray entries = QJsonDocument::fromJson(first->journalNow()).array();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0).toObject().value(QStringLiteral("part")).toString(), part);
    EXPECT_FALSE(entries.at(0).toObject().value(QStringLiteral("part_src")).toString().isEmpty());

    // A second download of the same file into the same folder gets a part of another name
    // (and lands beside the name the first one chose).
    boxBack();
    const int other = first->add(0, QStringLiteral("/big.bin"), home());
    ASSERT_TRUE(finishes(*first, other));
    EXPECT_EQ(read(home() + QStringLiteral("/big(1).bin")), content);
    EXPECT_TRUE(QFile::exists(part));
}

TEST_F(SimTransferPartProofTest, WithoutBirthTimesOnlyAProvedPartIsTakenUp)
{
    for (const Limits &limits : kWithoutBirthTimes) {
        for (const bool kill : {false, true}) {
            for (const bool taken : {false, true}) {
                SCOPED_TRACE(std::string(limits.name) + (kill ? ", after a kill" : ", in the same life")
                             + (taken ? ", the user's file under the part's inode" : ", the part as it was"));
                FileSystemLimits limited(limits.noBirthTimes, limits.noMarks);
                SourceLog log;
                auto first = life();
                first->call("init", initBody());
                const int id = cutDownload(*first);
                const QString part = partOf(QStringLiteral("big.bin"));
                const qint64 reached = QFileInfo(part).size();
                ASSERT_GT(reached, SimTransferParts::kPartProofBytes);
                std::unique_ptr<ServiceLife> second;
                if (kill) {
                    const QByteArray journal = first->journalNow();
                    first.reset();
                    restoreJournal(journal);
                    second = life();
                }
                ServiceLife &resumed = kill ? *second : *first;
                if (taken)
                    userTakesInode(part, users);
                boxBack();
                std::atomic<qint64> goesOnFrom{-1};
                resumed.module.setFreeSpaceProbe([&](const QString &) {
                    qint64 unset = -1;
                    goesOnFrom.compare_exchange_strong(
                        unset, resumed.onlyRow().value(QStringLiteral("completed_size")).toInteger());
                    return qint64(-1);
                });
                const int resumedId = kill ? resumed.onlyRow().value(QStringLiteral("id")).toInt() : id;
                resumed.call(kill ? "init" : "start",
                             kill ? initBody() : QJsonObject{{QStringLiteral("task_list"), QJsonArray{id}}});
                ASSERT_TRUE(finishes(resumed, resumedId));
                EXPECT_EQ(read(home() + QStringLiteral("/big.bin")), content);
                if (taken) {
                    // Begun again in a part of its own; the user's file is left as it is.
                    EXPECT_EQ(goesOnFrom.load(), 0);
                    EXPECT_EQ(read(part), users);
                    EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden),
                              (QStringList{QFileInfo(part).fileName(), QStringLiteral("big.bin")}));
                } else {
                    EXPECT_EQ(goesOnFrom.load(), reached);
                    EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});
                }
                resumed.call("del", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
                second.reset();
                first.reset();
                for (const QString &name : QDir(home()).entryList(QDir::Files | QDir::Hidden))
                    QFile::remove(home() + u'/' + name);
                QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json"));
            }
        }
    }
}

TEST_F(SimTransferPartProofTest, WithoutBirthTimesOnlyAProvedPartIsCutOrRemoved)
{
    enum class Op { Retry, Delete, OrphanAtInit };
    const std::pair<Op, const char *> ops[] = {
        {Op::Retry, "retry begins the task anew"},
        {Op::Delete, "the task is deleted"},
        {Op::OrphanAtInit, "init removes the part of a task that cannot come back"},
    };
    for (const Limits &limits : kWithoutBirthTimes) {
        for (const auto &[op, opName] : ops) {
            for (const bool taken : {false, true}) {
                SCOPED_TRACE(std::string(limits.name) + ", " + opName
                             + (taken ? ", the user's file under the part's inode" : ", the part as it was"));
                FileSystemLimits limited(limits.noBirthTimes, limits.noMarks);
                auto first = life();
                first->call("init", initBody());
                const int id = cutDownload(*first);
                const QString part = partOf(QStringLiteral("big.bin"));
                ASSERT_FALSE(part.isEmpty());
                boxBack();
                if (op == Op::OrphanAtInit) {
                    // The journal of a kill, its entry's task one that cannot come back.
                    QJsonArray entries = QJsonDocument::fromJson(first->journalNow()).array();
                    first.reset();
                    ASSERT_EQ(entries.size(), 1);
                    QJsonObject entry = entries.at(0).toObject();
                    entry.insert(QStringLiteral("src"), QStringLiteral("/../outside.bin"));
                    restoreJournal(QJsonDocument(QJsonArray{entry}).toJson());
                    if (taken)
                        userTakesInode(part, users);
                    auto second = life();
                    second->call("init", initBody());
                } else {
                    if (taken)
                        userTakesInode(part, users);
                    if (op == Op::Retry) {
                        first->call("retry", {{QStringLiteral("task_list"), QJsonArray{id}}});
                        ASSERT_TRUE(finishes(*first, id));
                        EXPECT_EQ(read(home() + QStringLiteral("/big.bin")), content);
                    } else {
                        first->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
                    }
                    first->module.flushJournal();
                }
                if (taken)
                    EXPECT_EQ(read(part), users);
                else // a deleted task's part is removed by a worker of the service's, a moment later
                    EXPECT_TRUE(kv::test::waitUntil([&] { return !QFile::exists(part); }));
                first.reset();
                for (const QString &name : QDir(home()).entryList(QDir::Files | QDir::Hidden))
                    QFile::remove(home() + u'/' + name);
                QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json"));
            }
        }
    }
}

TEST_F(SimTransferPartProofTest, ADownloadAKillCutOffOnceItsFileWasInPlaceIsDone)
{
    const Limits everyFileSystem[] = {{"birth times kept", false, false}, kWithoutBirthTimes[0], kWithoutBirthTimes[1]};
    for (const Limits &limits : everyFileSystem) {
        for (const bool users : {false, true}) {
            SCOPED_TRACE(std::string(limits.name) + (users ? ", a file of the user's of the same size in its place"
                                                           : ", the part put in place whole"));
            FileSystemLimits limited(limits.noBirthTimes, limits.noMarks);
            QByteArray journal;
            QString part;
            ASSERT_NO_FATAL_FAILURE(killCutDownload(journal, part));
            const QByteArray theirs = pattern(content.size(), 31);
            if (users) {
                ASSERT_TRUE(QFile::remove(part));
                write(home() + QStringLiteral("/big.bin"), theirs);
            } else {
                // What the run did before the kill: the rest written, the part renamed into place.
                QFile file(part);
                ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                ASSERT_TRUE(file.seek(file.size()));
                ASSERT_EQ(file.write(content.mid(file.size())), content.size() - file.size());
                file.close();
                ASSERT_TRUE(QFile::rename(part, home() + QStringLiteral("/big.bin")));
            }
            restoreJournal(journal);
            boxBack();
            auto second = life();
            const QJsonObject row = second->onlyRow();
            if (users) {
                // Failed as the box's going away left it; the next init takes it up.
                EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
                EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferModule::kRoadFailed);
                second->call("init", initBody());
                ASSERT_TRUE(finishes(*second, row.value(QStringLiteral("id")).toInt()));
                EXPECT_EQ(read(home() + QStringLiteral("/big.bin")), theirs);
                EXPECT_EQ(read(home() + QStringLiteral("/big(1).bin")), content);
            } else {
                EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 3);
                EXPECT_EQ(row.value(QStringLiteral("completed_size")).toInteger(), content.size());
                second->call("init", initBody());
                second->module.flushJournal();
                EXPECT_EQ(second->onlyRow().value(QStringLiteral("status")).toInt(), 3);
                EXPECT_EQ(read(home() + QStringLiteral("/big.bin")), content);
                EXPECT_EQ(QDir(home()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.bin")});
            }
            second.reset();
            for (const QString &name : QDir(home()).entryList(QDir::Files | QDir::Hidden))
                QFile::remove(home() + u'/' + name);
            QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json"));
        }
    }
}


TEST_F(SimTransferPartProofTest, AFolderDownloadBegunAnewKeepsItsEarlierPartsProvableUntilItIsListed)
{
    // A folder's total is known only from the box's listing. A run begun anew ("retry") that
    // fails before it (the box away, the folder read-only) still holds the parts of the run
    // before: the journal must go on bounding them by what that run wrote, or a kill leaves
    // them larger than their task's total, no longer the service's, in the user's folder.
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("pack"))));
    write(boxFile(QStringLiteral("pack/big.bin")), content);
    const QString pack = home() + QStringLiteral("/pack");
    QByteArray journal;
    QString part;
    int id = -1;
    {
        auto first = life();
        first->call("init", initBody());
        std::atomic<bool> cut{false};
        first->module.setFreeSpaceProbe([&](const QString &) {
            if (!cut.exchange(true))
                privatePort.stop();
            return qint64(-1);
        });
        id = first->addFolder(0, QStringLiteral("/pack"), home());
        ASSERT_TRUE(first->module.waitForTask(id, 30000));
        first->module.setFreeSpaceProbe(nullptr);
        part = partIn(pack, QStringLiteral("big.bin"));
        ASSERT_FALSE(part.isEmpty());
        ASSERT_GT(QFileInfo(part).size(), 0);
        // Begun anew with the box still away: it fails at the listing, its part still its own.
        first->call("retry", {{QStringLiteral("task_list"), QJsonArray{id}}});
        const auto failed = first->module.waitForTask(id, 30000);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->value(QStringLiteral("taskStatus")).toInt(), 4);
        journal = first->journalNow();
    }
    const QJsonArray entries = QJsonDocument::fromJson(journal).array();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.at(0).toObject().value(QStringLiteral("part")).toString(), part);
    EXPECT_GE(entries.at(0).toObject().value(QStringLiteral("total")).toInteger(), QFileInfo(part).size());

    // The next life takes the part up as its own: the download ends with no part beside it.
    restoreJournal(journal);
    boxBack();
    SourceLog log;
    auto second = life();
    const int resumedId = second->onlyRow().value(QStringLiteral("id")).toInt();
    second->call("init", initBody());
    second->call("retry", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
    ASSERT_TRUE(finishes(*second, resumedId));
    EXPECT_EQ(read(pack + QStringLiteral("/big.bin")), content);
    EXPECT_EQ(QDir(pack).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString(), "big.bin");
    EXPECT_EQ(log.linesWith(QStringLiteral("is left in place")).join(u'\n').toStdString(), "");
}


// A folder's run that learns from the box's listing a total smaller than a part it still holds
// is killed at that moment: the file gone from the box, its part waiting to be dropped as passed
// over once the folder's other file (a.txt) is done, the kill coming as a.txt's first bytes come;
// or the file shrunk, the kill coming as its part is opened to be cut back. The journal the kill
// leaves must still bound that part, so the next life takes it up as its own and the folder
// ends with no part in it.
TEST_F(SimTransferPartProofTest, APartLargerThanTheTotalItsRunJustLearnedStaysProvableAfterAKill)
{
    struct Case
    {
        const char *what;
        bool gone; // big.bin is no longer on the box, else it is written again, smaller
        const char *landed;
    };
    const Case cases[] = {
        {"the file is gone from the box", true, "a.txt"},
        {"the file shrank on the box", false, "a.txt big.bin"},
    };
    auto probesOff = qScopeGuard([] {
        kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr);
    });
    const QByteArray small = "ten bytes!";
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("pack%1").arg(++number);
        const QString box = boxFile(name);
        ASSERT_TRUE(QDir().mkpath(box));
        write(box + QStringLiteral("/big.bin"), content);
        const QString pack = home() + u'/' + name;
        QByteArray journal;
        QString part;
        {
            auto first = life();
            first->call("init", initBody());
            // The first run is stopped as big.bin's first bytes come.
            cutAsFirstBytesCome(*first, true, false);
            const int id = first->addFolder(0, u'/' + name, home());
            ASSERT_GT(id, 0);
            ASSERT_TRUE(kv::test::waitUntil([&] {
                part = partIn(pack, QStringLiteral("big.bin"));
                return first->row(id).value(QStringLiteral("status")).toInt() == 2 && QFileInfo(part).size() > 0;
            }));
            // Meanwhile on the box: a.txt comes, big.bin goes or shrinks.
            write(box + QStringLiteral("/a.txt"), small);
            if (c.gone) {
                ASSERT_TRUE(QFile::remove(box + QStringLiteral("/big.bin")));
            } else {
                write(box + QStringLiteral("/big.bin"), small);
            }
            ASSERT_GT(QFileInfo(part).size(), 2 * small.size()) << "the part is no larger than the new total";
            // Taken up again, and held at the moment the kill comes.
            auto reached = std::make_shared<std::atomic<bool>>(false);
            auto released = std::make_shared<std::atomic<bool>>(false);
            const auto hold = [reached, released] {
                if (!reached->exchange(true)) {
                    while (!released->load())
                        QThread::msleep(2);
                }
            };
            if (c.gone) {
                first->module.setFreeSpaceProbe([hold](const QString &) {
                    hold();
                    return qint64(-1);
                });
            } else {
                first->module.setFreeSpaceProbe(nullptr);
                kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe([hold](const QString &) { hold(); });
            }
            ASSERT_NO_FATAL_FAILURE(startAgain(*first, id));
            ASSERT_TRUE(kv::test::waitUntil([&] { return reached->load(); }));
            journal = first->journalNow(); // the kill comes now
            // Nothing more of the run reaches the part: stopped, and the box away.
            first->stop(id);
            privatePort.stop();
            released->store(true);
        }
        kv::sim::SimTransferDownloadRoad::setRecordedPartOpenProbe(nullptr);
        ASSERT_NO_FATAL_FAILURE(boxBack());
        // The next life takes the journal the kill left up, the part as the task's.
        ASSERT_GT(QFileInfo(part).size(), 2 * small.size());
        restoreJournal(journal);
        SourceLog log;
        auto second = life();
        const int resumedId = second->onlyRow().value(QStringLiteral("id")).toInt();
        second->call("init", initBody());
        second->call("retry", {{QStringLiteral("task_list"), QJsonArray{resumedId}}});
        ASSERT_TRUE(finishes(*second, resumedId));
        // A part passed over is dropped by a worker of its own, as the task ends.
        const auto inPack = [&] { return QDir(pack).entryList(QDir::Files | QDir::Hidden | QDir::System).join(u' ').toStdString(); };
        EXPECT_TRUE(kv::test::waitUntil([&] { return inPack() == c.landed; })) << inPack() << "\n" << journal.toStdString();
        EXPECT_EQ(log.linesWith(QStringLiteral("is left in place")).join(u'\n').toStdString(), "");
        second.reset();
        QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json"));
    }
}


TEST_F(SimTransferPartProofTest, ALandedFileKeepsNoMarkAndAMarkedPartWithAnotherHeadIsNotTakenUp)
{
    // Put in place whole, a download is the user's file: no mark of the service's goes along
    // with it into its copies.
    {
        auto one = life();
        one->call("init", initBody());
        const int id = one->add(0, QStringLiteral("/big.bin"), home());
        ASSERT_TRUE(finishes(*one, id));
        ASSERT_EQ(read(home() + QStringLiteral("/big.bin")), content);
        char token[64] = {};
        EXPECT_LT(::getxattr(QFile::encodeName(home() + QStringLiteral("/big.bin")).constData(), "user.kv.part", token,
                             sizeof token),
                  0);
        EXPECT_EQ(errno, ENODATA);
        ASSERT_TRUE(QFile::remove(home() + QStringLiteral("/big.bin")));
        // Its journal, finished row and all, goes once the service has closed.
        one.reset();
        QFile::remove(data() + QStringLiteral("/kv-transfer-parts.json"));
    }
    // Without birth times, the part's inode and mark are all a file needs to pass for it: one
    // with the mark (a copy taken with its marks and put back, or the part itself) whose first
    // bytes the user changed is not the part, by the digest of its head kept beside the mark.
    FileSystemLimits limited(true, false);
    QByteArray journal;
    QString part;
    ASSERT_NO_FATAL_FAILURE(killCutDownload(journal, part));
    const QByteArray edit = "the user's edit";
    {
        QFile file(part);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(edit), edit.size());
    }
    restoreJournal(journal);
    boxBack();
    auto second = life();
    const int id = second->onlyRow().value(QStringLiteral("id")).toInt();
    second->call("init", initBody());
    ASSERT_TRUE(finishes(*second, id));
    EXPECT_EQ(read(home() + QStringLiteral("/big.bin")), content);
    EXPECT_TRUE(read(part).startsWith(edit)) << "the file that is not the part is left as it is";
}

} // namespace
