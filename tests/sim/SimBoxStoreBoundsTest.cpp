// What the box keeps it can always read back: every list it keeps stays within its bounds as
// the box is used (the oldest going first), what it writes is compact and within the reader's
// limit whatever the entries hold, and a state saved is the state loaded again, for any
// sequence of the box's own operations. A file past the reader's limit that is a state is
// taken up in part, not set aside; a run cut short leaves no new file behind for ever.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxStore.h"
#include "sim/box/SimBoxUserFiles.h"

#include <gtest/gtest.h>

#include "tests/support/SeededProperty.h"

#include <rapidcheck.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace boxstorebounds {
namespace {

using kv::sim::SimBox;
using kv::sim::SimBoxFiles;
using kv::sim::SimBoxState;
using kv::sim::SimBoxStore;
using kv::sim::SimBoxUserFiles;

using Result = SimBoxFiles::Result;

bool put(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray slurp(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

ino_t inodeOf(const QString &path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// The state a store would write of a box, as text: equal texts are equal states.
QByteArray textOf(SimBoxStore &store, SimBox &box)
{
    return SimBoxStore::write(store.stateOf(box));
}

qsizetype filesNamed(const QList<SimBoxFiles::RecentRecord> &records)
{
    qsizetype named = 0;
    for (const auto &record : records)
        named += record.files.size();
    return named;
}

QList<SimBoxFiles::Entry> movedFiles(int count, int seed)
{
    QList<SimBoxFiles::Entry> files;
    for (int i = 0; i < count; ++i) {
        SimBoxFiles::Entry entry;
        entry.name = QStringLiteral("photo-%1-%2.jpg").arg(seed).arg(i);
        entry.path = QStringLiteral("/Photos/trip %1/").arg(seed) + entry.name;
        entry.size = quint64(1000 + i);
        entry.mtime = 1765000000;
        files.append(entry);
    }
    return files;
}

class SimBoxStoreBounds : public ::testing::Test
{
protected:
    QString storage() const { return folder.filePath(QStringLiteral("box-storage")); }
    QString stateFile() const { return folder.filePath(QStringLiteral("box-state.json")); }

    QTemporaryDir folder;
    // Digests made here are not what these tests are about.
    SimBoxState::FewerRoundsForTests fewerRounds{1000};
};

// Filled past every bound by the box's own operations: each list keeps its newest entries
// within its bound, the bin's oldest items are emptied from its folder, the file written is
// compact and well inside the reader's limit, and the next start takes it up whole, equal.
TEST_F(SimBoxStoreBounds, ABoxFilledPastItsBoundsIsSavedWithinThemAndLoadedEqual)
{
    QByteArray saved;
    {
        SimBox box(storage());
        SimBoxStore store(stateFile());
        store.load(box);
        SimBoxFiles &files = box.state()->files();
        for (int i = 0; i < SimBoxFiles::kMostRecycleEntries + 20; ++i) {
            const QString name = QStringLiteral("/old-%1.txt").arg(i);
            ASSERT_TRUE(put(storage() + name, "x"));
            ASSERT_EQ(files.remove(name, 1), Result::Ok);
        }
        for (int i = 0; i < SimBoxFiles::kMostRecentRecords + 50; ++i)
            ASSERT_EQ(files.createFolder(QStringLiteral("/folder-%1").arg(i), 1), Result::Ok);
        // A user who often moves folders: records naming many files each.
        for (int i = 0; i < 60; ++i)
            files.addRecentRecord(2, 1, movedFiles(200, i));
        for (int i = 0; i < SimBoxFiles::kMostShareLinks + 30; ++i)
            files.addShareLink({QStringLiteral("/folder-%1").arg(i % 100)}, QStringLiteral("link %1").arg(i), 1, i % 2 == 0, 0);
        for (int i = 0; i < SimBoxState::kMostLoginRecords + 40; ++i) {
            SimBoxState::LoginRecord record;
            record.userId = 1;
            record.userName = QStringLiteral("admin");
            record.clientIp = QStringLiteral("192.168.1.%1").arg(i % 250);
            record.loginTime = quint64(1765000000 + i);
            box.state()->addLoginRecord(record);
        }
        for (int i = 0; i < SimBoxUserFiles::kMostFavorites + 10; ++i)
            box.userFiles().setFavorite(QStringLiteral("/marked-%1").arg(i), 1765000000 + i);

        const auto bin = files.recycleEntries();
        EXPECT_EQ(bin.size(), SimBoxFiles::kMostRecycleEntries);
        EXPECT_EQ(bin.constFirst().name, QStringLiteral("old-%1.txt").arg(SimBoxFiles::kMostRecycleEntries + 19));
        EXPECT_EQ(bin.constLast().name, QStringLiteral("old-20.txt"));
        EXPECT_FALSE(QFileInfo::exists(storage() + QStringLiteral("/.recycle/1"))) << "the oldest item stays in the bin";
        EXPECT_TRUE(QFileInfo::exists(storage() + QStringLiteral("/.recycle/21/old-20.txt")));
        const auto records = files.recentRecords();
        EXPECT_LE(records.size(), SimBoxFiles::kMostRecentRecords);
        EXPECT_LE(filesNamed(records), SimBoxFiles::kMostRecentFiles);
        EXPECT_GT(filesNamed(records), SimBoxFiles::kMostRecentFiles - 200);
        EXPECT_EQ(records.constFirst().files.constFirst().name, QStringLiteral("photo-59-0.jpg"));
        const auto links = files.shareLinks();
        EXPECT_EQ(links.size(), SimBoxFiles::kMostShareLinks);
        EXPECT_EQ(links.constLast().shareName, QStringLiteral("link 30"));
        EXPECT_EQ(box.state()->loginHistory().size(), SimBoxState::kMostLoginRecords);
        EXPECT_EQ(box.state()->loginHistory().constFirst().loginTime, quint64(1765000000 + SimBoxState::kMostLoginRecords + 39));
        const QStringList marks = box.userFiles().favorites();
        EXPECT_EQ(marks.size(), SimBoxUserFiles::kMostFavorites);
        EXPECT_EQ(marks.constFirst(), QStringLiteral("/marked-10"));

        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
        saved = textOf(store, box);
    }
    const QByteArray file = slurp(stateFile());
    EXPECT_EQ(file, saved) << "written compact, as it is";
    EXPECT_LE(file.size(), SimBoxStore::kMostWrittenBytes);

    SimBox box(storage());
    SimBoxStore store(stateFile());
    const SimBoxStore::Loaded loaded = store.load(box);
    EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::Whole) << loaded.problems.join(u'\n').toStdString();
    EXPECT_TRUE(loaded.problems.isEmpty()) << loaded.problems.join(u'\n').toStdString();
    EXPECT_EQ(textOf(store, box), saved);
}

// Entries far larger than a box's own, as a peer may make them: the writer leaves out the
// oldest until the text fits, so what it writes is always taken up at the next start.
TEST_F(SimBoxStoreBounds, HugeEntriesAreWrittenWithinTheReadersLimit)
{
    const QString longName(100 * 1024, u'n');
    QString newest;
    {
        SimBox box(storage());
        SimBoxStore store(stateFile());
        store.load(box);
        ASSERT_EQ(box.state()->files().createFolder(QStringLiteral("/shared")), Result::Ok);
        for (int i = 0; i < SimBoxFiles::kMostShareLinks; ++i)
            box.state()->files().addShareLink({QStringLiteral("/shared")}, longName + QString::number(i), 1, false, 0);
        newest = longName + QString::number(SimBoxFiles::kMostShareLinks - 1);
        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
    }
    EXPECT_LE(QFileInfo(stateFile()).size(), SimBoxStore::kMostWrittenBytes);
    SimBox box(storage());
    SimBoxStore store(stateFile());
    const SimBoxStore::Loaded loaded = store.load(box);
    EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::Whole) << loaded.problems.join(u'\n').toStdString();
    const auto links = box.state()->files().shareLinks();
    ASSERT_FALSE(links.isEmpty());
    EXPECT_LT(links.size(), SimBoxFiles::kMostShareLinks);
    EXPECT_EQ(links.constFirst().shareName, newest);
}

// A state that leaving out its oldest entries cannot bring within the reader's limit is not
// written: the earlier file stands, said in words, and the same text is not built again at
// every save until the box changes.
TEST_F(SimBoxStoreBounds, AStateTheReaderWouldRefuseIsNeverWritten)
{
    SimBox box(storage());
    SimBoxStore store(stateFile());
    store.load(box);
    box.state()->setNickname(QStringLiteral("Ann's box"));
    ASSERT_TRUE(store.save(box));
    const QByteArray earlier = slurp(stateFile());
    box.state()->setNickname(QString(int(SimBoxStore::kMostStateBytes) + 1, u'n'));
    for (int save = 0; save < 2; ++save) {
        QString why;
        EXPECT_FALSE(store.save(box, &why));
        EXPECT_TRUE(why.contains(QLatin1String("more than its next start reads"))) << why.toStdString();
    }
    EXPECT_EQ(slurp(stateFile()), earlier);
    box.state()->setNickname(QStringLiteral("Ann's other box"));
    ASSERT_TRUE(store.save(box));
    EXPECT_TRUE(slurp(stateFile()).contains("Ann's other box"));
}

// A state an earlier writer made past the reader's limit (indented, records naming many files
// each) is taken up in part, its newest entries and everything else it holds, and written
// back within the limit at the next save; nothing is set aside.
TEST_F(SimBoxStoreBounds, AStatePastTheLimitThatParsesIsTakenUpInPart)
{
    const QString digest = SimBoxState::keptSecret(QStringLiteral("ann's secret"));
    QByteArray text = R"({"format": 1, "box": {"nickname": "Ann's box"},
        "accounts": [{"userId": 1, "userName": "admin", "isAdmin": true, "passwordDigest": ")"
                      + digest.toUtf8() + R"("}], "files": {"nextLogId": 3000, "recent": [)";
    const QByteArray file = R"(        {"name": "photo-with-a-long-name-as-cameras-give.jpg", "path": "/Photos/a folder moved/photo-with-a-long-name-as-cameras-give.jpg", "isDir": false, "size": 123456, "mtime": 1765000000, "subFileCount": 0},
)";
    const int records = 2000;
    const int perRecord = int((SimBoxStore::kMostStateBytes / records) / file.size()) + 2;
    for (int r = 0; r < records; ++r) {
        text += R"(    {"logId": )" + QByteArray::number(records - r) + R"(, "userId": 1, "recordType": 2, "time": 1765000000, "files": [
)";
        for (int f = 0; f < perRecord; ++f)
            text += file;
        text.chop(2);
        text += "]},\n";
    }
    text.chop(2);
    text += "]}}";
    ASSERT_GT(text.size(), SimBoxStore::kMostStateBytes);
    ASSERT_TRUE(put(stateFile(), text));
    text.clear();

    {
        SimBox box(storage());
        SimBoxStore store(stateFile());
        const SimBoxStore::Loaded loaded = store.load(box);
        const std::string said = loaded.problems.join(u'\n').toStdString();
        EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::InPart) << said;
        EXPECT_TRUE(loaded.aside.isEmpty()) << said;
        EXPECT_TRUE(QDir(folder.path()).entryList({QStringLiteral("*.damaged-*")}).isEmpty()) << said;
        EXPECT_NE(said.find("newest"), std::string::npos) << said;
        EXPECT_TRUE(box.state()->authenticate(QStringLiteral("admin"), QStringLiteral("ann's secret")));
        EXPECT_EQ(box.state()->identity().nickname, QStringLiteral("Ann's box"));
        const auto kept = box.state()->files().recentRecords();
        ASSERT_FALSE(kept.isEmpty());
        EXPECT_EQ(kept.constFirst().logId, records);
        EXPECT_LE(filesNamed(kept), SimBoxFiles::kMostRecentFiles);
        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
    }
    EXPECT_LE(QFileInfo(stateFile()).size(), SimBoxStore::kMostWrittenBytes);
    SimBox box(storage());
    SimBoxStore store(stateFile());
    const SimBoxStore::Loaded loaded = store.load(box);
    EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::Whole) << loaded.problems.join(u'\n').toStdString();
    EXPECT_EQ(box.state()->identity().nickname, QStringLiteral("Ann's box"));
}

// Each kind of change the box keeps is written at the next save, and a save with no change
// writes nothing: the file keeps its inode.
TEST_F(SimBoxStoreBounds, EveryKeptChangeIsWrittenAndNoChangeWritesNothing)
{
    SimBox box(storage());
    SimBoxStore store(stateFile());
    store.load(box);
    ASSERT_EQ(box.state()->files().createFolder(QStringLiteral("/Documents")), Result::Ok);
    ASSERT_TRUE(store.save(box));
    struct Change
    {
        const char *name;
        std::function<void()> make;
    };
    auto &files = box.state()->files();
    const Change changes[] = {
        {"a folder made", [&] { files.createFolder(QStringLiteral("/Music")); }},
        {"a share link", [&] { files.addShareLink({QStringLiteral("/Music")}, QStringLiteral("m"), 1, true, 0); }},
        {"a record hidden", [&] { files.hideRecentRecordById(files.recentRecords().constFirst().logId); }},
        {"the bin's days", [&] { files.setSurviveTime(7); }},
        {"the box's name", [&] { box.state()->setNickname(QStringLiteral("Ann's box")); }},
        {"a disk's name", [&] { box.state()->renameDisk(QStringLiteral("SIMDISK1"), QStringLiteral("Big")); }},
        {"a password", [&] { box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("new one")); }},
        {"a sign-in", [&] { box.state()->addLoginRecord({1, QStringLiteral("admin"), {}, {}, {}, 0, 1765000000, {}}); }},
        {"a favourite", [&] { box.userFiles().setFavorite(QStringLiteral("/Music"), 1765000000); }},
        {"the administration's settings", [&] {
             auto settings = box.admin().settings();
             settings.ledStatus = 1 - settings.ledStatus;
             box.admin().restoreKept(settings);
         }},
        {"the encrypted space", [&] { box.encryptSpace().openWithPassword(QStringLiteral("space secret")); }},
        {"the firmware", [&] {
             auto firmware = box.state()->firmware();
             firmware.version = QStringLiteral("9.9.9");
             box.state()->setFirmware(firmware);
         }},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const ino_t before = inodeOf(stateFile());
        ASSERT_TRUE(store.save(box));
        EXPECT_EQ(inodeOf(stateFile()), before) << "written with no change";
        change.make();
        const QByteArray expected = textOf(store, box);
        ASSERT_TRUE(store.save(box));
        EXPECT_NE(inodeOf(stateFile()), before) << "the change was not written";
        EXPECT_EQ(slurp(stateFile()), expected);
    }
}

// A run cut short while writing leaves its new file; the next start (holding the kept box's
// lock) removes this user's, whatever they are, and touches nothing else: not a link's
// target, not another file of the folder.
TEST_F(SimBoxStoreBounds, NewFilesLeftByARunCutShortAreRemovedAtTheStart)
{
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    ASSERT_TRUE(put(target, "not the box's"));
    ASSERT_TRUE(put(stateFile() + QStringLiteral(".new-4242"), QByteArray(1 << 20, 'x')));
    ASSERT_TRUE(put(stateFile() + QStringLiteral(".new-17"), "{\"format\": 1"));
    ASSERT_TRUE(QFile::link(target, stateFile() + QStringLiteral(".new-99")));
    ASSERT_TRUE(put(folder.filePath(QStringLiteral("box-state.json.damaged-20260101-000000")), "kept aside"));
    ASSERT_TRUE(put(stateFile(), R"({"format": 1, "box": {"nickname": "Ann's box"}})"));

    SimBox box(storage());
    SimBoxStore store(stateFile());
    const SimBoxStore::Loaded loaded = store.load(box);
    EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::Whole) << loaded.problems.join(u'\n').toStdString();
    QStringList left = QDir(folder.path()).entryList(QDir::Files | QDir::System | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, (QStringList{QStringLiteral("box-state.json"), QStringLiteral("box-state.json.damaged-20260101-000000")}));
    EXPECT_EQ(slurp(target), QByteArray("not the box's"));
    EXPECT_EQ(box.state()->identity().nickname, QStringLiteral("Ann's box"));
}

// ---- any sequence of the box's own operations: saved, then loaded by another box on the same
// folder, the state is the same, within the bounds, and the loaded box writes nothing new.

struct Step
{
    int kind = 0;
    int a = 0;
    int b = 0;
};

void showValue(const Step &step, std::ostream &out)
{
    out << "{" << step.kind << ", " << step.a << ", " << step.b << "}";
}

void play(SimBox &box, const QString &storage, const Step &step)
{
    SimBoxFiles &files = box.state()->files();
    const QString folderName = QStringLiteral("/d%1").arg(step.a % 8);
    const QString fileName = QStringLiteral("/f%1.txt").arg(step.a % 8);
    switch (step.kind) {
    case 0: files.createFolder(folderName, 1); break;
    case 1: put(storage + fileName, QByteArray::number(step.b)); break;
    case 2: files.remove(step.b % 2 ? folderName : fileName, 1); break;
    case 3: files.rename(step.b % 2 ? folderName : fileName, QStringLiteral("r%1").arg(step.b % 5), 1); break;
    case 4:
    case 5: {
        const auto bin = files.recycleEntries();
        if (bin.isEmpty())
            break;
        const QString path = bin.at(step.a % bin.size()).path;
        step.kind == 4 ? files.restore(path, 1) : files.deleteRecycled(path);
        break;
    }
    case 6:
        if (files.entry(folderName))
            files.addShareLink({folderName}, QStringLiteral("share %1").arg(step.b), 1, step.b % 2 == 0, quint64(step.b));
        break;
    case 7: {
        const auto links = files.shareLinks();
        if (!links.isEmpty())
            files.removeShareLinkByUrl(links.at(step.a % links.size()).shareUrl);
        break;
    }
    case 8: files.addRecentRecord(2, 1, movedFiles(step.b % 3000, step.a)); break;
    case 9: {
        const auto records = files.recentRecords();
        if (!records.isEmpty())
            files.hideRecentRecordById(records.at(step.a % records.size()).logId);
        break;
    }
    case 10:
        box.state()->addLoginRecord({1, QStringLiteral("admin"), QStringLiteral("Ann"), QStringLiteral("phone"),
                                     QStringLiteral("10.0.0.%1").arg(step.a % 250), 1, quint64(1765000000 + step.b), {}});
        break;
    case 11:
        if (files.entry(folderName))
            box.userFiles().setFavorite(folderName, 1765000000 + step.b);
        break;
    case 12: box.state()->setNickname(QStringLiteral("box %1 \u00e9\u4e2d").arg(step.b)); break;
    case 13: box.state()->renameDisk(QStringLiteral("SIMDISK1"), QStringLiteral("disk %1").arg(step.b)); break;
    case 14: box.state()->setPassword(QStringLiteral("admin"), QStringLiteral("pw %1").arg(step.b)); break;
    default: files.setSurviveTime(1 + step.b % 60); break;
    }
}

TEST(SimBoxStoreProperty, AnySequenceOfOperationsIsLoadedAgainAsItWasSaved)
{
    SimBoxState::FewerRoundsForTests fewerRounds(1000);
    const rc::detail::TestParams params = kv::test::propertyParams(40);
    const auto property = [] {
        const auto steps = *rc::gen::container<std::vector<Step>>(rc::gen::build<Step>(
            rc::gen::set(&Step::kind, rc::gen::inRange(0, 16)), rc::gen::set(&Step::a, rc::gen::inRange(0, 1000)),
            rc::gen::set(&Step::b, rc::gen::inRange(0, 100000))));
        QTemporaryDir folder;
        RC_ASSERT(folder.isValid());
        const QString storage = folder.filePath(QStringLiteral("box-storage"));
        const QString stateFile = folder.filePath(QStringLiteral("box-state.json"));
        QByteArray saved;
        {
            SimBox box(storage);
            SimBoxStore store(stateFile);
            store.load(box);
            for (const Step &step : steps)
                play(box, storage, step);
            const auto records = box.state()->files().recentRecords();
            RC_ASSERT(records.size() <= SimBoxFiles::kMostRecentRecords);
            RC_ASSERT(filesNamed(records) <= SimBoxFiles::kMostRecentFiles);
            QString why;
            RC_ASSERT(store.save(box, &why));
            saved = textOf(store, box);
            RC_ASSERT(slurp(stateFile) == saved);
        }
        SimBox box(storage);
        SimBoxStore store(stateFile);
        const SimBoxStore::Loaded loaded = store.load(box);
        RC_ASSERT(loaded.problems.isEmpty());
        RC_ASSERT(loaded.outcome == SimBoxStore::Outcome::Whole);
        RC_ASSERT(textOf(store, box) == saved);
        const ino_t written = inodeOf(stateFile);
        RC_ASSERT(store.save(box));
        RC_ASSERT(inodeOf(stateFile) == written);
    };
    kv::test::checkProperty("SimBoxStoreProperty/AnySequenceOfOperationsIsLoadedAgainAsItWasSaved", property, params);
}

} // namespace
} // namespace boxstorebounds
