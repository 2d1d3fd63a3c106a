// What the box keeps it can always read back, and what the user made stays or the user is
// told: every list stays within its bounds as the box is used, the user's own refusing the
// next entry at a bound and only the box's own records rotating; what it writes is compact and
// within the reader's limit whatever the entries hold; a state saved is the state loaded
// again, for any sequence of the box's own operations, and nothing the user made and was not
// refused is missing after it, however far past the bounds the sequence goes. A file past the
// reader's limit that is a state is taken up in part, not set aside; a run cut short leaves
// no new file behind for ever.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxStore.h"
#include "sim/box/SimBoxUserFiles.h"

#include <gtest/gtest.h>

#include "tests/support/AddressSanitizer.h"
#include "tests/support/ScratchMounts.h"
#include "tests/support/SeededProperty.h"

#include <rapidcheck.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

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

// A scratch folder in memory where the machine has one: these cases make and remove tens of
// thousands of small files, which a disk that discards each freed block takes minutes over.
QString scratchTemplate()
{
    const QFileInfo memory(QStringLiteral("/dev/shm"));
    const QString base = memory.isDir() && memory.isWritable() ? memory.filePath() : QDir::tempPath();
    return base + QStringLiteral("/kv-box-bounds-XXXXXX");
}

class SimBoxStoreBounds : public ::testing::Test
{
protected:
    QString storage() const { return folder.filePath(QStringLiteral("box-storage")); }
    QString stateFile() const { return folder.filePath(QStringLiteral("box-state.json")); }

    QTemporaryDir folder{scratchTemplate()};
    // Digests made here are not what these tests are about.
    SimBoxState::FewerRoundsForTests fewerRounds{1000};
};

// Filled past every bound by the box's own operations: what the user makes is refused at its
// bound and nothing older goes (a deletion into a full bin moves nothing and the file stays
// where it was; the oldest link and mark stay), while the records the box writes for itself
// rotate, the oldest going first. The file written is compact and within what the bounds
// keep a state, and the next start takes it up whole, equal.
TEST_F(SimBoxStoreBounds, AtEachBoundTheUsersNextIsRefusedAndOnlyTheBoxsOwnRecordsRotate)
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
            ASSERT_EQ(files.remove(name, 1), i < SimBoxFiles::kMostRecycleEntries ? Result::Ok : Result::Full) << i;
        }
        for (int i = 0; i < SimBoxFiles::kMostRecentRecords + 50; ++i)
            ASSERT_EQ(files.createFolder(QStringLiteral("/folder-%1").arg(i), 1), Result::Ok);
        // A user who often moves folders: records naming many files each.
        for (int i = 0; i < 60; ++i)
            files.addRecentRecord(2, 1, movedFiles(200, i));
        for (int i = 0; i < SimBoxFiles::kMostShareLinks + 30; ++i) {
            const auto link = files.addShareLink({QStringLiteral("/folder-%1").arg(i % 100)}, QStringLiteral("link %1").arg(i), 1,
                                                 i % 2 == 0, 0);
            EXPECT_EQ(link.has_value(), i < SimBoxFiles::kMostShareLinks) << i;
        }
        for (int i = 0; i < SimBoxState::kMostLoginRecords + 40; ++i) {
            SimBoxState::LoginRecord record;
            record.userId = 1;
            record.userName = QStringLiteral("admin");
            record.clientIp = QStringLiteral("192.168.1.%1").arg(i % 250);
            record.loginTime = quint64(1765000000 + i);
            box.state()->addLoginRecord(record);
        }
        for (int i = 0; i < SimBoxUserFiles::kMostFavorites + 10; ++i)
            EXPECT_EQ(box.userFiles().setFavorite(QStringLiteral("/marked-%1").arg(i), 1765000000 + i),
                      i < SimBoxUserFiles::kMostFavorites);

        const auto bin = files.recycleEntries();
        EXPECT_EQ(bin.size(), SimBoxFiles::kMostRecycleEntries);
        EXPECT_EQ(bin.constFirst().name, QStringLiteral("old-%1.txt").arg(SimBoxFiles::kMostRecycleEntries - 1));
        EXPECT_EQ(bin.constLast().name, QStringLiteral("old-0.txt"));
        EXPECT_TRUE(QFileInfo::exists(storage() + QStringLiteral("/.recycle/1/old-0.txt"))) << "the oldest item left the bin";
        for (int i = SimBoxFiles::kMostRecycleEntries; i < SimBoxFiles::kMostRecycleEntries + 20; ++i)
            EXPECT_TRUE(QFileInfo::exists(storage() + QStringLiteral("/old-%1.txt").arg(i))) << "a refused deletion moved " << i;
        const auto records = files.recentRecords();
        EXPECT_LE(records.size(), SimBoxFiles::kMostRecentRecords);
        EXPECT_LE(filesNamed(records), SimBoxFiles::kMostRecentFiles);
        EXPECT_GT(filesNamed(records), SimBoxFiles::kMostRecentFiles - 200);
        EXPECT_EQ(records.constFirst().files.constFirst().name, QStringLiteral("photo-59-0.jpg"));
        const auto links = files.shareLinks();
        EXPECT_EQ(links.size(), SimBoxFiles::kMostShareLinks);
        EXPECT_EQ(links.constLast().shareName, QStringLiteral("link 0"));
        EXPECT_EQ(box.state()->loginHistory().size(), SimBoxState::kMostLoginRecords);
        EXPECT_EQ(box.state()->loginHistory().constFirst().loginTime, quint64(1765000000 + SimBoxState::kMostLoginRecords + 39));
        const QStringList marks = box.userFiles().favorites();
        EXPECT_EQ(marks.size(), SimBoxUserFiles::kMostFavorites);
        EXPECT_EQ(marks.constFirst(), QStringLiteral("/marked-0"));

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

// Entries far larger than a box's own, as a peer may make them: each list refuses the next
// entry once the bytes it keeps are taken, before it is made, so every entry that was made is
// written and taken up again at the next start, none left out to make the text fit.
TEST_F(SimBoxStoreBounds, HugeEntriesAreRefusedBeforeTheyAreMadeAndEveryOneMadeIsKept)
{
    const QString longName(100 * 1024, u'n');
    // A folder path as long as the disk takes, in names of 240 characters.
    QString deep;
    while (deep.size() + 241 < 3800)
        deep += u'/' + QString(240, QChar(char16_t(u'a' + deep.size() / 241)));
    qsizetype linksMade = 0;
    qsizetype binned = 0;
    qsizetype marked = 0;
    {
        SimBox box(storage());
        SimBoxStore store(stateFile());
        store.load(box);
        SimBoxFiles &files = box.state()->files();
        ASSERT_EQ(files.createFolder(QStringLiteral("/shared")), Result::Ok);
        for (int i = 0; i < SimBoxFiles::kMostShareLinks; ++i) {
            if (!files.addShareLink({QStringLiteral("/shared")}, longName + QString::number(i), 1, false, 0))
                break;
            ++linksMade;
        }
        ASSERT_TRUE(QDir().mkpath(storage() + deep));
        Result last = Result::Ok;
        for (int i = 0; i < SimBoxFiles::kMostRecycleEntries && last == Result::Ok; ++i) {
            const QString path = deep + QStringLiteral("/%1-%2").arg(QString(200, u'f')).arg(i);
            ASSERT_TRUE(put(storage() + path, "x"));
            last = files.remove(path, 1);
            if (last == Result::Ok)
                ++binned;
            else
                EXPECT_TRUE(QFileInfo::exists(storage() + path)) << "a refused deletion moved the file";
        }
        EXPECT_EQ(last, Result::Full);
        for (int i = 0; i < SimBoxUserFiles::kMostFavorites; ++i) {
            if (!box.userFiles().setFavorite(deep + QString::number(i), 1765000000 + i))
                break;
            ++marked;
        }
        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
    }
    EXPECT_GT(linksMade, 0);
    EXPECT_LT(linksMade, SimBoxFiles::kMostShareLinks) << "no link was refused for its bytes";
    EXPECT_LT(binned, SimBoxFiles::kMostRecycleEntries) << "no deletion was refused for the bin's bytes";
    EXPECT_LT(marked, SimBoxUserFiles::kMostFavorites) << "no mark was refused for its bytes";
    EXPECT_LE(QFileInfo(stateFile()).size(), SimBoxStore::kMostWrittenBytes);
    SimBox box(storage());
    SimBoxStore store(stateFile());
    const SimBoxStore::Loaded loaded = store.load(box);
    EXPECT_EQ(loaded.outcome, SimBoxStore::Outcome::Whole) << loaded.problems.join(u'\n').toStdString();
    const auto links = box.state()->files().shareLinks();
    EXPECT_EQ(links.size(), linksMade);
    ASSERT_FALSE(links.isEmpty());
    EXPECT_EQ(links.constLast().shareName, longName + QStringLiteral("0"));
    const auto bin = box.state()->files().recycleEntries();
    EXPECT_EQ(bin.size(), binned);
    EXPECT_TRUE(std::all_of(bin.cbegin(), bin.cend(), [&](const auto &entry) { return entry.originalPath.startsWith(deep); }))
        << "an item of the bin was listed again at the root";
    EXPECT_EQ(box.userFiles().favorites().size(), marked);
}

// A name past what the box takes is refused, and the writer's own guard never writes a text
// the reader would refuse: the earlier file stands, said in words.
TEST_F(SimBoxStoreBounds, AStateTheReaderWouldRefuseIsNeverWritten)
{
    SimBox box(storage());
    SimBoxStore store(stateFile());
    store.load(box);
    ASSERT_TRUE(box.state()->setNickname(QStringLiteral("Ann's box")));
    EXPECT_FALSE(box.state()->setNickname(QString(SimBoxState::kMostNameChars + 1, u'n')));
    EXPECT_FALSE(box.state()->renameDisk(QStringLiteral("SIMDISK1"), QString(SimBoxState::kMostNameChars + 1, u'n')));
    EXPECT_EQ(box.state()->identity().nickname, QStringLiteral("Ann's box"));
    ASSERT_TRUE(store.save(box));
    EXPECT_TRUE(slurp(stateFile()).contains("Ann's box"));

    SimBoxStore::State state = store.stateOf(box);
    state.nickname = QString(int(SimBoxStore::kMostStateBytes) + 1, u'n');
    QString why;
    EXPECT_FALSE(SimBoxStore::writable(state, &why));
    EXPECT_TRUE(why.contains(QLatin1String("more than its next start reads"))) << why.toStdString();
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

// A bin taken up in part (a state listing more than the bin keeps, its items all in the bin) is
// written back within its bounds, and is taken up the same at every later start: nothing more
// left out, nothing listed again at the root. Items whose entry the reader left out are listed
// again with that entry, where they were deleted from, as far as the bin has room (here the room
// the newest entries whose items went leave); the rest stay in the bin's folder, unlisted.
TEST_F(SimBoxStoreBounds, ABinTakenUpInPartIsWrittenBackWithinItsBounds)
{
    const int listed = int(SimBoxFiles::kMostRecycleEntries) + 100;
    const int gone = 30; // the newest items, gone from the bin
    QJsonArray entries;
    for (int id = listed; id >= 1; --id) {
        const QString name = QStringLiteral("f%1.txt").arg(id);
        if (id <= listed - gone) {
            const QString holder = storage() + QStringLiteral("/.recycle/%1").arg(id);
            ASSERT_TRUE(QDir().mkpath(holder));
            ASSERT_TRUE(put(holder + u'/' + name, "x"));
        }
        entries.append(QJsonObject{{QStringLiteral("id"), id},
                                   {QStringLiteral("name"), name},
                                   {QStringLiteral("path"), QStringLiteral("/.recycle/%1/%2").arg(id).arg(name)},
                                   {QStringLiteral("originalPath"), QStringLiteral("/Docs/part %1/%2").arg(id % 7).arg(name)},
                                   {QStringLiteral("size"), 1},
                                   {QStringLiteral("mtime"), 1700000000},
                                   {QStringLiteral("dtime"), 1765000000 + id},
                                   {QStringLiteral("isDir"), false}});
    }
    const QJsonObject root{{QStringLiteral("format"), 1},
                           {QStringLiteral("files"), QJsonObject{{QStringLiteral("recycle"), entries},
                                                                 {QStringLiteral("nextRecycleId"), listed + 1}}}};
    ASSERT_TRUE(put(stateFile(), QJsonDocument(root).toJson(QJsonDocument::Compact)));

    QList<SimBoxFiles::RecycleEntry> first;
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        SimBox box(storage());
        SimBoxStore store(stateFile());
        const SimBoxStore::Loaded loaded = store.load(box);
        const QList<SimBoxFiles::RecycleEntry> bin = box.state()->files().recycleEntries();
        EXPECT_EQ(bin.size(), SimBoxFiles::kMostRecycleEntries);
        EXPECT_EQ(box.state()->files().recycleRoom(), 0);
        qsizetype atTheRoot = 0;
        for (const SimBoxFiles::RecycleEntry &entry : bin)
            atTheRoot += !entry.originalPath.startsWith(QStringLiteral("/Docs/part "));
        EXPECT_EQ(atTheRoot, 0);
        if (start == 1) {
            // The newest of those left out, in the room the gone ones left.
            first = bin;
            EXPECT_EQ(bin.constLast().id, 100 - gone + 1);
            EXPECT_EQ(loaded.leftOut.value(SimBoxStore::Part::RecycleEntries), listed - SimBoxFiles::kMostRecycleEntries);
        } else {
            EXPECT_TRUE(loaded.leftOut.isEmpty()) << loaded.problems.join(u'\n').toStdString();
            ASSERT_EQ(bin.size(), first.size());
            for (qsizetype at = 0; at < bin.size(); ++at)
                EXPECT_TRUE(bin[at].id == first[at].id && bin[at].originalPath == first[at].originalPath) << at;
        }
        const QString said = loaded.problems.join(u'\n');
        EXPECT_TRUE(said.contains(QStringLiteral("%1 items in the recycle bin past what it lists").arg(100 - gone)))
            << said.toStdString();
        // Written back within the bin's bounds.
        QString why;
        box.state()->setNickname(QStringLiteral("start %1").arg(start));
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
        const QJsonObject written = QJsonDocument::fromJson(slurp(stateFile())).object();
        EXPECT_EQ(written.value(QStringLiteral("files")).toObject().value(QStringLiteral("recycle")).toArray().size(),
                  SimBoxFiles::kMostRecycleEntries);
    }
    // Every item is still in the bin's folder: nothing was emptied at a start.
    EXPECT_EQ(QDir(storage() + QStringLiteral("/.recycle")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
              listed - gone);
}

// A change made while the disk holding the box's state is full is refused with the box's code and
// words as it is asked, not answered done and lost at the quit: found before any save fails (the
// disk has less room than the state takes), and after one failed until a save succeeds again.
// What was answered done is there at the next start.
TEST_F(SimBoxStoreBounds, AChangeMadeWhileTheDiskIsFullIsRefusedNotLost)
{
    const QString small = folder.filePath(QStringLiteral("small"));
    kv::test::SmallDisk disk(small, 256 * 1024);
    if (!disk.ready()) {
        ASSERT_NE(::geteuid(), 0u) << "root can always mount a small disk";
        GTEST_SKIP() << "a small disk of its own is mounted only as root";
    }
    const QString state = small + QStringLiteral("/box-state.json");
    ASSERT_TRUE(QDir().mkpath(storage() + QStringLiteral("/Photos")));
    ASSERT_TRUE(put(storage() + QStringLiteral("/Photos/a.jpg"), "a"));
    const auto link = [](SimBox &box, const QString &name) {
        kv::sim::HttpRequest request;
        request.method = "POST";
        request.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), QStringLiteral("7340021")},
                                                 {QStringLiteral("share_name"), name},
                                                 {QStringLiteral("file_list"), QJsonArray{QStringLiteral("/Photos/a.jpg")}},
                                                 {QStringLiteral("have_pwd"), 0},
                                                 {QStringLiteral("expire"), 0},
                                                 {QStringLiteral("type"), 0}})
                           .toJson(QJsonDocument::Compact);
        return QJsonDocument::fromJson(box.handleRest(QStringLiteral("/v1/basic/file/create_share"), request).body).object();
    };
    const auto codeOf = [](const QJsonObject &answer) { return answer.value(QStringLiteral("error_code")).toInt(-1); };
    {
        SimBox box(storage());
        box.setSourceToken(QStringLiteral("7340021"));
        SimBoxStore store(state);
        store.load(box);
        box.state()->setKeepingCheck([&store](QString *why) { return store.canKeep(why); });
        // Many links, so the state takes more than the room a full disk leaves.
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(codeOf(link(box, QStringLiteral("kept %1").arg(i))), 0) << i;
        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
        ASSERT_EQ(codeOf(link(box, QStringLiteral("answered before the disk filled"))), 0);
        // The disk fills up (another program's file).
        QFile filler(small + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();
        const QJsonObject refused = link(box, QStringLiteral("made on a full disk"));
        EXPECT_EQ(codeOf(refused), SimBoxState::kErrorNotKept);
        EXPECT_TRUE(refused.value(QStringLiteral("msg")).toString().contains(QStringLiteral("nothing was changed")))
            << refused.value(QStringLiteral("msg")).toString().toStdString();
        EXPECT_EQ(box.state()->files().shareLinks().size(), 201);
        EXPECT_FALSE(store.save(box, &why));
        // Room again: refused until a save shows the state is kept.
        ASSERT_TRUE(QFile::remove(small + QStringLiteral("/filler")));
        EXPECT_EQ(codeOf(link(box, QStringLiteral("before the next save"))), SimBoxState::kErrorNotKept);
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
        EXPECT_EQ(codeOf(link(box, QStringLiteral("after the save"))), 0);
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
    }
    SimBox box(storage());
    SimBoxStore store(state);
    store.load(box);
    QStringList names;
    for (const auto &one : box.state()->files().shareLinks())
        names << one.shareName;
    EXPECT_EQ(names.size(), 202);
    EXPECT_TRUE(names.contains(QStringLiteral("answered before the disk filled")));
    EXPECT_TRUE(names.contains(QStringLiteral("after the save")));
    EXPECT_FALSE(names.contains(QStringLiteral("made on a full disk")));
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
    // Under the address checker each case's state costs tens of times what it does in a
    // user's build: there it plays a few cases for the memory checks, the plain build all forty.
#if defined(KV_ADDRESS_SANITIZER)
    const rc::detail::TestParams params = kv::test::propertyParams(6);
#else
    const rc::detail::TestParams params = kv::test::propertyParams(40);
#endif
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

// ---- past every bound: a box filled to just below each of its bounds, then random operations
// that pass them, with restarts between. Whatever the box answered "made" (a deletion into the
// bin, a link, a mark, a tag, a tagged file, an account) is there after every restart, and
// whatever it refused left nothing behind: the user's lists equal what the user was told.

enum class Act { Delete, DeleteAll, Restore, DeleteForGood, EmptyBin, Links, CancelLink, Marks, Tags, TagFiles, DeleteTag,
                 Account, Activity, SignIns, Restart };

struct Move
{
    Act act = Act::Delete;
    int count = 1;    // how many at once
    int length = 4;   // characters of the names it makes
    int pick = 0;     // which existing entry it takes
};

const char *actName(Act act)
{
    switch (act) {
    case Act::Delete: return "Delete";
    case Act::DeleteAll: return "DeleteAll";
    case Act::Restore: return "Restore";
    case Act::DeleteForGood: return "DeleteForGood";
    case Act::EmptyBin: return "EmptyBin";
    case Act::Links: return "Links";
    case Act::CancelLink: return "CancelLink";
    case Act::Marks: return "Marks";
    case Act::Tags: return "Tags";
    case Act::TagFiles: return "TagFiles";
    case Act::DeleteTag: return "DeleteTag";
    case Act::Account: return "Account";
    case Act::Activity: return "Activity";
    case Act::SignIns: return "SignIns";
    case Act::Restart: return "Restart";
    }
    return "?";
}

void showValue(const Move &move, std::ostream &out)
{
    out << "{Act::" << actName(move.act) << ", " << move.count << ", " << move.length << ", " << move.pick << "}";
}

// What the user was told the box holds of theirs.
struct Told
{
    std::map<qint64, QString> bin; // recycle id -> where the item was
    std::vector<quint64> links;    // share ids
    QStringList marks;             // oldest first
    QStringList tags;
    QHash<QString, QStringList> fileTags;
    QStringList accounts;

    static Told of(SimBox &box)
    {
        Told told;
        for (const auto &entry : box.state()->files().recycleEntries())
            told.bin[entry.id] = entry.originalPath;
        for (const auto &link : box.state()->files().shareLinks())
            told.links.push_back(link.shareId);
        std::sort(told.links.begin(), told.links.end());
        const SimBoxUserFiles::Kept user = box.userFiles().kept();
        for (const auto &mark : user.favorites)
            told.marks.append(mark.first);
        told.tags = user.tags;
        told.fileTags = user.fileTags;
        for (const auto &account : box.state()->accounts())
            told.accounts.append(account.userName);
        return told;
    }
    bool operator==(const Told &) const = default;
};

std::string describe(const Told &told)
{
    return "bin " + std::to_string(told.bin.size()) + ", links " + std::to_string(told.links.size()) + ", marks "
           + std::to_string(told.marks.size()) + ", tags " + std::to_string(told.tags.size()) + ", tagged files "
           + std::to_string(told.fileTags.size()) + ", accounts " + std::to_string(told.accounts.size());
}

// A box call as its REST interface takes it; the answer's code.
int call(SimBox &box, const QString &operation, QJsonObject body)
{
    body.insert(QStringLiteral("kid"), box.sourceToken());
    kv::sim::HttpRequest request;
    request.method = "POST";
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const kv::sim::HttpResponse answer = box.handleRest(operation, request);
    return QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error_code")).toInt(-1);
}

// A copy of a folder whose files are links to the same inodes: the cases start from one box
// filled once, and no case writes into a file it did not make.
bool linkTree(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        const bool made = it.fileInfo().isDir() ? QDir().mkpath(target)
                                                : ::link(QFile::encodeName(path).constData(), QFile::encodeName(target).constData()) == 0;
        if (!made)
            return false;
    }
    return true;
}

// Just below every bound: the room left in each is a few entries.
constexpr int kRoom = 12;

bool fillNearTheBounds(SimBox &box)
{
    SimBoxFiles &files = box.state()->files();
    const QString storage = box.storageRoot();
    for (int i = 0; i < SimBoxFiles::kMostRecycleEntries - kRoom; ++i) {
        const QString name = QStringLiteral("/binned-%1.txt").arg(i);
        if (!put(storage + name, "b") || files.remove(name, 1) != Result::Ok)
            return false;
    }
    if (files.createFolder(QStringLiteral("/shared"), 1) != Result::Ok)
        return false;
    for (int i = 0; i < SimBoxFiles::kMostShareLinks - kRoom; ++i) {
        if (!files.addShareLink({QStringLiteral("/shared")}, QStringLiteral("link %1").arg(i), 1, false, 0))
            return false;
    }
    SimBoxUserFiles::Kept user;
    for (int i = 0; i < SimBoxUserFiles::kMostTags - kRoom; ++i)
        user.tags.append(QStringLiteral("tag-%1").arg(i));
    for (int i = 0; i < SimBoxUserFiles::kMostTaggedPaths - kRoom; ++i)
        user.fileTags.insert(QStringLiteral("/tagged-%1").arg(i), {QStringLiteral("tag-%1").arg(i % 7)});
    for (int i = 0; i < SimBoxUserFiles::kMostFavorites - kRoom; ++i)
        user.favorites.append({QStringLiteral("/marked-%1").arg(i), 1765000000 + i});
    box.userFiles().restoreKept(user);
    QList<SimBoxState::Account> accounts = box.state()->accounts();
    for (int i = qsizetype(accounts.size()); i < SimBoxState::kMostAccounts - 3; ++i) {
        SimBoxState::Account account;
        account.userId = 100 + i;
        account.userName = QStringLiteral("user-%1").arg(i);
        account.passwordDigest = SimBoxState::keptSecret(QStringLiteral("secret"));
        accounts.append(account);
    }
    if (!box.state()->setAccounts(accounts))
        return false;
    for (int i = 0; i < SimBoxFiles::kMostRecentRecords; ++i)
        files.addRecentRecord(1, 1, movedFiles(5, i));
    for (int i = 0; i < SimBoxState::kMostLoginRecords; ++i)
        box.state()->addLoginRecord({1, QStringLiteral("admin"), {}, QStringLiteral("phone"), {}, 1, quint64(1765000000 + i), {}});
    return true;
}

// Plays one move on the box and on what the user was told of it; false when the box's answer
// broke a rule (said in `broken`).
bool playMove(SimBox &box, Told &told, const Move &move, int &made, std::string &broken)
{
    SimBoxFiles &files = box.state()->files();
    const QString storage = box.storageRoot();
    const auto fresh = [&](const char *stem) { return QStringLiteral("/%1-%2").arg(QLatin1String(stem)).arg(++made); };
    const auto longName = [&](const QString &stem) {
        return QString(stem + QString(std::max(0, move.length - int(stem.size())), u'x'));
    };
    switch (move.act) {
    case Act::Delete:
    case Act::DeleteAll: {
        QStringList paths;
        for (int i = 0; i < move.count; ++i) {
            const QString path = longName(fresh("doomed")).left(250);
            if (!put(storage + path, "d"))
                return broken = "a file could not be made", false;
            paths.append(path);
        }
        // All at once, as the engine and the cloud delete: refused whole when the bin has no
        // room for every one of them.
        if (move.act == Act::DeleteAll && !files.recycleTakes(paths))
            paths.clear();
        for (const QString &path : paths) {
            const Result result = files.remove(path, 1);
            if (result == Result::Ok)
                told.bin[files.recycleEntries().constFirst().id] = path;
            else if (result != Result::Full)
                return broken = "a deletion failed otherwise than on a full bin", false;
            else if (move.act == Act::DeleteAll)
                return broken = "the bin took fewer than it said it had room for", false;
        }
        for (const auto &[id, path] : told.bin) {
            if (path.startsWith(QLatin1String("/doomed-")) && QFileInfo::exists(storage + path))
                return broken = "a file the bin took is still where it was", false;
        }
        return true;
    }
    case Act::Restore:
    case Act::DeleteForGood: {
        const auto bin = files.recycleEntries();
        if (bin.isEmpty())
            return true;
        const auto &entry = bin.at(move.pick % bin.size());
        const Result result = move.act == Act::Restore ? files.restore(entry.path, 1) : files.deleteRecycled(entry.path);
        if (result == Result::Ok)
            told.bin.erase(entry.id);
        return true;
    }
    case Act::EmptyBin:
        files.clearRecycle();
        told.bin.clear();
        return true;
    case Act::Links:
        for (int i = 0; i < move.count; ++i) {
            QStringList paths;
            for (int p = 0; p <= move.pick % 3; ++p)
                paths.append(QStringLiteral("/shared"));
            if (const auto link = files.addShareLink(paths, longName(QStringLiteral("link")), 1, i % 2 == 0, 0)) {
                told.links.push_back(link->shareId);
                std::sort(told.links.begin(), told.links.end());
            }
        }
        return true;
    case Act::CancelLink: {
        const auto links = files.shareLinks();
        if (links.isEmpty())
            return true;
        const auto &link = links.at(move.pick % links.size());
        if (files.removeShareLinkByUrl(link.shareUrl))
            told.links.erase(std::find(told.links.begin(), told.links.end(), link.shareId));
        return true;
    }
    case Act::Marks:
        for (int i = 0; i < move.count; ++i) {
            // Now and then an older mark set again: it moves to the newest end.
            const QString path = move.pick % 4 == 0 && !told.marks.isEmpty() ? told.marks.at(move.pick % told.marks.size())
                                                                            : longName(fresh("mark"));
            if (box.userFiles().setFavorite(path, 1765000000 + made)) {
                told.marks.removeAll(path);
                told.marks.append(path);
            }
        }
        return true;
    case Act::Tags:
        for (int i = 0; i < move.count; ++i) {
            const QString tag = longName(fresh("new-tag").mid(1));
            const int code = call(box, QStringLiteral("/device/v1/users/user/tags/add"), {{QStringLiteral("tag_name"), tag}});
            if (code == 0)
                told.tags.append(tag);
            else if (code != SimBoxUserFiles::kErrorTagsFull)
                return broken = "a new tag was refused with " + std::to_string(code), false;
        }
        return true;
    case Act::TagFiles: {
        if (told.tags.isEmpty())
            return true;
        QJsonArray paths;
        for (int i = 0; i < move.count; ++i) {
            const QString path = fresh("to-tag");
            if (!put(storage + path, "t"))
                return broken = "a file could not be made", false;
            paths.append(path);
        }
        const QString tag = told.tags.at(move.pick % told.tags.size());
        const int code = call(box, QStringLiteral("/device/v1/users/user/files/add_tags"),
                              {{QStringLiteral("path_list"), paths}, {QStringLiteral("tag_list"), QJsonArray{tag}}});
        if (code == 0) {
            for (const QJsonValue &path : paths) {
                if (!told.fileTags[path.toString()].contains(tag))
                    told.fileTags[path.toString()].append(tag);
            }
        } else if (code != SimBoxUserFiles::kErrorTagsFull) {
            return broken = "tagging was refused with " + std::to_string(code), false;
        }
        return true;
    }
    case Act::DeleteTag: {
        if (told.tags.isEmpty())
            return true;
        const QString tag = told.tags.at(move.pick % told.tags.size());
        if (call(box, QStringLiteral("/device/v1/users/user/tags/delete"), {{QStringLiteral("tag_name"), tag}}) != 0)
            return broken = "a tag could not be deleted", false;
        told.tags.removeAll(tag);
        for (auto it = told.fileTags.begin(); it != told.fileTags.end();) {
            it->removeAll(tag);
            it = it->isEmpty() ? told.fileTags.erase(it) : std::next(it);
        }
        return true;
    }
    case Act::Account: {
        QList<SimBoxState::Account> accounts = box.state()->accounts();
        SimBoxState::Account account;
        account.userId = 10000 + ++made;
        account.userName = longName(QStringLiteral("added-%1").arg(made));
        account.passwordDigest = SimBoxState::keptSecret(QStringLiteral("secret"));
        accounts.append(account);
        if (box.state()->setAccounts(accounts))
            told.accounts.append(account.userName);
        return true;
    }
    case Act::Activity:
        for (int i = 0; i < move.count; ++i)
            files.addRecentRecord(2, 1, movedFiles(move.length % 3000, made++));
        return true;
    case Act::SignIns:
        for (int i = 0; i < move.count; ++i)
            box.state()->addLoginRecord({1, QStringLiteral("admin"), {}, longName(QStringLiteral("model")), {}, 1,
                                         quint64(1765000000 + ++made), {}});
        return true;
    case Act::Restart:
        return true;
    }
    return true;
}

TEST(SimBoxStoreProperty, NothingTheUserMadeAndWasNotRefusedIsMissingPastEveryBound)
{
    SimBoxState::FewerRoundsForTests fewerRounds(1000);
    QTemporaryDir filled(scratchTemplate());
    ASSERT_TRUE(filled.isValid());
    {
        SimBox box(filled.filePath(QStringLiteral("box-storage")));
        SimBoxStore store(filled.filePath(QStringLiteral("box-state.json")));
        store.load(box);
        ASSERT_TRUE(fillNearTheBounds(box));
        QString why;
        ASSERT_TRUE(store.save(box, &why)) << why.toStdString();
    }
    // Each case saves and takes up states of tens of megabytes a few times over; under the
    // address checker every such buffer costs a hundred times what it does in a user's build,
    // so there it plays two cases for the memory checks and leaves the twelve to the plain build.
#if defined(KV_ADDRESS_SANITIZER)
    const rc::detail::TestParams params = kv::test::propertyParams(2);
#else
    const rc::detail::TestParams params = kv::test::propertyParams(12);
#endif
    const auto property = [&] {
        const auto moves = *rc::gen::container<std::vector<Move>>(rc::gen::build<Move>(
            rc::gen::set(&Move::act, rc::gen::element(Act::Delete, Act::DeleteAll, Act::Restore, Act::DeleteForGood, Act::EmptyBin,
                                                      Act::Links, Act::CancelLink, Act::Marks, Act::Tags, Act::TagFiles,
                                                      Act::DeleteTag, Act::Account, Act::Activity, Act::SignIns, Act::Restart,
                                                      Act::Delete, Act::Links, Act::Marks, Act::Tags, Act::TagFiles)),
            rc::gen::set(&Move::count, rc::gen::element(1, 3, kRoom - 1, kRoom + 5, 60)),
            rc::gen::set(&Move::length, rc::gen::element(4, 200, 5000, 300000)),
            rc::gen::set(&Move::pick, rc::gen::element(0, 1, 7, 100, 4999))));
        QTemporaryDir folder(scratchTemplate());
        RC_ASSERT(folder.isValid());
        const QString storage = folder.filePath(QStringLiteral("box-storage"));
        const QString stateFile = folder.filePath(QStringLiteral("box-state.json"));
        RC_ASSERT(linkTree(filled.filePath(QStringLiteral("box-storage")), storage));
        RC_ASSERT(QFile::copy(filled.filePath(QStringLiteral("box-state.json")), stateFile));
        auto box = std::make_unique<SimBox>(storage);
        auto store = std::make_unique<SimBoxStore>(stateFile);
        RC_ASSERT(store->load(*box).outcome == SimBoxStore::Outcome::Whole);
        Told told = Told::of(*box);
        int made = 0;
        // Saved, and taken up by the next start: nothing the user was told of is missing,
        // nothing refused is there, and every list is within its bounds.
        const auto restart = [&](const char *when) {
            QString why;
            RC_ASSERT(store->save(*box, &why));
            RC_ASSERT(QFileInfo(stateFile).size() <= SimBoxStore::kMostWrittenBytes);
            store.reset();
            box.reset();
            box = std::make_unique<SimBox>(storage);
            store = std::make_unique<SimBoxStore>(stateFile);
            const SimBoxStore::Loaded loaded = store->load(*box);
            if (loaded.outcome != SimBoxStore::Outcome::Whole)
                RC_FAIL(std::string(when) + ": taken up " + loaded.problems.join(u'\n').toStdString());
            const Told kept = Told::of(*box);
            if (!(kept == told))
                RC_FAIL(std::string(when) + ": the user was told of " + describe(told) + "; the box kept " + describe(kept));
            RC_ASSERT(box->state()->files().recentRecords().size() <= SimBoxFiles::kMostRecentRecords);
            RC_ASSERT(filesNamed(box->state()->files().recentRecords()) <= SimBoxFiles::kMostRecentFiles);
            RC_ASSERT(box->state()->loginHistory().size() <= SimBoxState::kMostLoginRecords);
        };
        for (const Move &move : moves) {
            std::string broken;
            if (!playMove(*box, told, move, made, broken))
                RC_FAIL(broken);
            if (!(Told::of(*box) == told))
                RC_FAIL(std::string("after ") + actName(move.act) + " the box holds " + describe(Told::of(*box)) + ", the user was told "
                        + describe(told));
            if (move.act == Act::Restart)
                restart("a restart");
        }
        restart("the end");
    };
    kv::test::checkProperty("SimBoxStoreProperty/NothingTheUserMadeAndWasNotRefusedIsMissingPastEveryBound", property, params);
}

} // namespace
} // namespace boxstorebounds
