// Recycle bin, share links and recent files through the adapter, against the simulated box.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFileListResponse.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/core/KVRecentResponseInfo.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QMutex>

namespace {

using kv::test::requestOf;

// Builds a record with just a path and bucket 1, leaving the other fields as KVFileInfo sets them.
// The path starts with a slash, as in "/a.jpg", whereas makeFile() takes the same file as "a.jpg".
KVFileInfoPtr fileRecord(const QString &path)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = path;
    file->bucketId = 1;
    return file;
}

// Tests here drive the adapter and then check both ends: the response it returns, and the calls
// the simulated engine recorded or the files under the box's storage root. An operation given to
// scriptResult() answers with that code and value; without a script the simulated box answers from
// its own state, so files made by makeFile() can be deleted, shared or renamed.
class RecycleShareRecentAdapterTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        // The base set-up goes first, so that the adapter and the storage root are taken from a
        // world that is already up.
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
        root = sim->box().files().storageRoot();
    }

    // Writes straight to the disk, past the adapter, so it adds no call to the engine's record.
    // The parent folder is made first because QFile does not create missing folders:
    // "docs/report.pdf" needs "docs".
    void makeFile(const QString &relative, const QByteArray &content = "data")
    {
        QDir(root).mkpath(QFileInfo(relative).path());
        QFile file(root + u'/' + relative);
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    KVConnectImplementationPtr adapter;
    QString root;
};

// ---------------------------------------------------------------- recycle bin

TEST_F(RecycleShareRecentAdapterTest, RecycleEntriesConvertWithoutMessages)
{
    const QString op = QStringLiteral("ppcAcquireRecycleFileListWithOffset");
    // The first record sets is_dir against its name, and the second leaves out the paths and the
    // time, so the conversion also has to cope with missing keys.
    sim->scriptResult(op, 0,
                      QVariantList{QVariantMap{{QStringLiteral("name"), QStringLiteral("a.mp4")},
                                               {QStringLiteral("path"), QStringLiteral("/.recycle/1/a.mp4")},
                                               {QStringLiteral("original_path"), QStringLiteral("/a.mp4")},
                                               {QStringLiteral("dtime"), 99},
                                               {QStringLiteral("is_dir"), true}},
                                   QVariantMap{{QStringLiteral("name"), QStringLiteral("b.mp4")},
                                               {QStringLiteral("is_dir"), false}}});
    const auto response = adapter->getRecycleFileList(
        requestOf(866, {{QStringLiteral("offset"), 2}, {QStringLiteral("len"), 10}, {QStringLiteral("sort"), 1}}));
    // Comparing the whole list checks the order offset, len, sort and also that nothing more is
    // sent.
    EXPECT_EQ(sim->calls(op).last().arguments, (QVariantList{2, 10, 1}));
    // Recycle listings leave the message null, on success as well as with the code 10202 below.
    // Share link listings differ: they take their message from the code.
    EXPECT_TRUE(response->responseMessage.isNull());
    const auto entries = response->responseData.value<QList<KVFileInfoPtr>>();
    // An ASSERT, because the lines below index into the list.
    ASSERT_EQ(entries.size(), 2);
    // "is_dir" makes a folder of a name that looks like a film.
    EXPECT_EQ(entries[0]->fileType, 6u);
    EXPECT_EQ(entries[0]->defaultCoverImgName, QStringLiteral("file_folder"));
    EXPECT_EQ(entries[0]->original_path, QStringLiteral("/a.mp4"));
    EXPECT_EQ(entries[0]->dtime, 99u);
    // With is_dir false the name decides: ".mp4" gives type 1 here, while the same ending gave 6
    // above.
    EXPECT_EQ(entries[1]->fileType, 1u);

    sim->scriptResult(op, 0, QVariantList());
    const auto empty = adapter->getRecycleFileList(requestOf(866));
    // value() also returns an empty list for an invalid variant, so isEmpty() alone could not tell
    // an empty bin from an answer without data. This check does.
    EXPECT_TRUE(empty->responseData.canConvert<QList<KVFileInfoPtr>>());
    EXPECT_TRUE(empty->responseData.value<QList<KVFileInfoPtr>>().isEmpty());
    // A code without a value is passed on as it is, and the data stays invalid instead of becoming
    // an empty list.
    sim->scriptResult(op, 10202);
    const auto none = adapter->getRecycleFileList(requestOf(866));
    EXPECT_EQ(none->responseCode, 10202);
    EXPECT_FALSE(none->responseData.isValid());
    EXPECT_TRUE(none->responseMessage.isNull());
    // A map where a list belongs turns the engine's success into -10001.
    sim->scriptResult(op, 0, QVariantMap());
    EXPECT_EQ(adapter->getRecycleFileList(requestOf(866))->responseCode, -10001);
}

// Follows one real file through deletion, listing and restoring. The checks on the disk stand on
// both sides of deliverEvents(), since the simulated box does the work when its events go out.
TEST_F(RecycleShareRecentAdapterTest, DeletedFilesGoToTheBinAndComeBack)
{
    makeFile(QStringLiteral("docs/report.pdf"));
    // Guards recycleEvents, so the observer may run on another thread than the test's; the loop at
    // the end takes the same lock.
    QMutex mutex;
    QList<QVariantMap> recycleEvents;
    // The callback holds references to mutex and recycleEvents. token is declared after both and
    // is therefore destroyed before them.
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_RecycleNotifi"), [&](const kv::Notification &note) {
            QMutexLocker locker(&mutex);
            recycleEvents.append(note.object.toMap());
        });

    const auto deleted = adapter->deleteDiskFiles(
        requestOf(845,
                {{QStringLiteral("files"),
                  QVariant::fromValue(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/docs/report.pdf"))})}},
                QStringLiteral("1")));
    // Code 0 says that the deletion was accepted, not that it is done.
    ASSERT_EQ(deleted->responseCode, 0);
    EXPECT_EQ(deleted->taskFlagString, QStringLiteral("1"));
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/docs/report.pdf"))); // not before its events go out
    // Has to come before the bin is listed: until then the file is still in its old place.
    sim->deliverEvents();
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/docs/report.pdf")));

    const auto listed = adapter->getRecycleFileList(requestOf(866));
    const auto entries = listed->responseData.value<QList<KVFileInfoPtr>>();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->name, QStringLiteral("report.pdf"));
    // original_path tells where the file came from; the restore below is given the entry's path
    // instead.
    EXPECT_EQ(entries[0]->original_path, QStringLiteral("/docs/report.pdf"));
    // The bin's own folder is hidden from listings and out of reach of paths.
    const auto page = adapter->dmGetFileList(requestOf(61, {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("buckedId"), 1}}))
                          ->responseData.value<KVFileListResponsePtr>();
    ASSERT_TRUE(page && page->fileList);
    // The one entry is "docs", which stays behind when its file goes. The bin's folder would make
    // it two.
    EXPECT_EQ(page->fileList->size(), 1);
    EXPECT_EQ(adapter->dmGetFileList(requestOf(61, {{QStringLiteral("path"), QStringLiteral("/.recycle")}, {QStringLiteral("buckedId"), 1}}))->responseCode,
              kv::sim::SimPeerEngine::kBadArgument);

    const auto restored = adapter->restoreRecycleFileList(
        requestOf(869, {{QStringLiteral("list"), QStringList{entries[0]->path}}}, QStringLiteral("5")));
    EXPECT_EQ(restored->responseCode, 0);
    EXPECT_TRUE(restored->responseMessage.isNull());
    const auto call = sim->calls(QStringLiteral("ppcRestoreRecycleFileListWithPaths")).last();
    EXPECT_EQ(call.arguments.at(0), QVariant(QVariantList{entries[0]->path}));
    // The request carries the flag as the text "5"; the engine gets the number 5, and the same
    // number comes back as taskFlag in the events below.
    EXPECT_EQ(call.arguments.at(1), QVariant(5));
    sim->deliverEvents();
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/docs/report.pdf")));

    // The restore's events are posted unchanged, and its progress ends once.
    QMutexLocker locker(&mutex);
    int ends = 0;
    // The deletion ran with flag 1, so an event of its own under this notification would fail the
    // flag check. Status 2 is counted as the end; expecting exactly one also rules out a loop that
    // passed because no event had arrived.
    for (const QVariantMap &event : recycleEvents) {
        EXPECT_EQ(event.value(QStringLiteral("taskFlag")), QVariant(5));
        ends += event.value(QStringLiteral("status")).toInt() == 2 ? 1 : 0;
    }
    EXPECT_EQ(ends, 1);

    // Paths the bin never gave out are refused.
    EXPECT_EQ(adapter->deleteRecycleFileList(requestOf(867, {{QStringLiteral("list"), QStringList{QStringLiteral("/etc")}}},
                                                     QStringLiteral("6")))
                  ->responseCode,
              kv::sim::SimPeerEngine::kNoSuchFile);
    // A number in place of the list gives -10001, unlike the unknown path above, which is answered
    // with kNoSuchFile.
    EXPECT_EQ(adapter->deleteRecycleFileList(requestOf(867, {{QStringLiteral("list"), 5}}))->responseCode, -10001);
}

TEST_F(RecycleShareRecentAdapterTest, ClearAndKeepTime)
{
    makeFile(QStringLiteral("a.txt"));
    sim->setEventDelivery(kv::sim::SimPeerEngine::EventDelivery::Immediate);
    adapter->deleteDiskFiles(requestOf(
        845, {{QStringLiteral("files"), QVariant::fromValue(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/a.txt"))})}}));
    sim->deliverEvents();
    // The bin must hold something first, or finding it empty after the clearing would prove
    // nothing.
    ASSERT_EQ(sim->box().files().recycleEntries().size(), 1);
    EXPECT_EQ(adapter->clearRecycleFileList(requestOf(868, {}, QStringLiteral("8")))->responseCode, 0);
    sim->deliverEvents();
    EXPECT_TRUE(sim->box().files().recycleEntries().isEmpty());

    // This is 1099511627806, which cut to 32 bits would be 30. The checks below would therefore
    // catch a narrowing on the way to the engine or on the way back.
    const qint64 longTime = (qint64(1) << 40) + 30;
    EXPECT_EQ(adapter->setRecycleFileSurviveTime(requestOf(871, {{QStringLiteral("time"), longTime}}))->responseCode, 0);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcSetRecycleFileSurviveTimeWithTime")).last().arguments.at(0),
              QVariant(longTime));
    const auto kept = adapter->getRecycleFileSurviveTime(requestOf(870));
    EXPECT_EQ(kept->responseData.toLongLong(), longTime);
    EXPECT_TRUE(kept->responseMessage.isNull());
}

// ---------------------------------------------------------------- share links

TEST_F(RecycleShareRecentAdapterTest, ShareLinksMapPasswordExpiryAndCancelBy32Bits)
{
    makeFile(QStringLiteral("a.jpg"));
    const QVariant files = QVariant::fromValue(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/a.jpg"))});
    const QString create = QStringLiteral("ppcCreateShareLinkWithFiles");
    // shareType and invalidType go into the request; hasPw and expect are what the engine must
    // then receive as its fourth and fifth arguments.
    struct Case
    {
        qint64 shareType;
        // An invalid variant stands for a request that lacks the key.
        QVariant invalidType;
        bool hasPw;
        qint64 expect;
    };
    // Of these share types only 1 asks for a password. An invalidType of 0 gives 604800 and 1
    // gives 0; the last case shows that a missing key counts like 0.
    for (const Case &c : {Case{1, 0, true, 604800}, Case{0, 1, false, 0}, Case{2, QVariant(), false, 604800}}) {
        QVariantMap parameters{{QStringLiteral("files"), files},
                               {QStringLiteral("shareType"), c.shareType},
                               {QStringLiteral("shareName"), QStringLiteral("holiday")},
                               {QStringLiteral("userId"), 1},
                               {QStringLiteral("type"), 0}};
        // Skipping the insert keeps the key out of the map altogether, rather than sending it with
        // an empty value.
        if (c.invalidType.isValid())
            parameters.insert(QStringLiteral("invalidType"), c.invalidType);
        const auto response = adapter->dmCreateShareLink(requestOf(185, parameters));
        ASSERT_EQ(response->responseCode, 0);
        const QVariantList arguments = sim->calls(create).last().arguments;
        EXPECT_EQ(arguments.at(3), QVariant(c.hasPw));
        EXPECT_EQ(arguments.at(4), QVariant(c.expect));
        const auto link = response->responseData.value<KVLinkShareFilePtr>();
        ASSERT_TRUE(link);
        // The password flag is checked again on the returned link, so it has to survive the way
        // back as well.
        EXPECT_EQ(link->shareHasPw, c.hasPw);
        EXPECT_EQ(link->shareName, QStringLiteral("holiday"));
        EXPECT_EQ(link->shareFileCount, 1);
    }

    const auto listed = adapter->dmNasGetShareLinkList(requestOf(186, {{QStringLiteral("userId"), 1}}));
    const auto links = listed->responseData.value<QList<KVLinkShareFilePtr>>();
    // One link for each pass of the loop above, although all three share the same file.
    ASSERT_EQ(links.size(), 3);
    EXPECT_EQ(listed->responseMessage, KVEnumFile::kv_errMsgFromErrCode(0));

    const auto cancelled =
        adapter->dmCancelShareLinkFile(requestOf(187, {{QStringLiteral("file"), QVariant::fromValue(links[0])}}));
    EXPECT_EQ(cancelled->responseCode, 0);
    const auto call = sim->calls(QStringLiteral("ppcCancelShareLinkFileWithShareId")).last();
    // The type is checked on its own because QVariant compares numbers by value: a 64-bit id with
    // the same number would pass an equality check.
    EXPECT_EQ(call.arguments.at(0).typeId(), QMetaType::Int);
    EXPECT_EQ(call.arguments.at(1), QVariant(links[0]->shareUrl));
    EXPECT_EQ(sim->box().files().shareLinks().size(), 2);

    // An id beyond the engine's 32 bits would name another link: refused, nothing sent.
    auto wide = std::make_shared<KVLinkShareFile>(*links[1]);
    // For an id of 2 this gives 4294967298, whose low 32 bits are 2 again. The change is made on a
    // copy, so links[1] keeps its real id.
    wide->shareId = (quint64(1) << 32) + links[1]->shareId;
    const auto refused = adapter->dmCancelShareLinkFile(requestOf(187, {{QStringLiteral("file"), QVariant::fromValue(wide)}}));
    EXPECT_EQ(refused->responseCode, -10001);
    // The one call is the earlier, successful cancel.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcCancelShareLinkFileWithShareId")), 1);
    EXPECT_EQ(sim->box().files().shareLinks().size(), 2);
}

// Uses scripted records to pin down the conversion: numbers and flags written as text are read,
// while type and shareKey are left out of the result even though the engine sends them.
TEST_F(RecycleShareRecentAdapterTest, ShareRecordsIgnoreTypeAndKeyAndNeedAValue)
{
    const QString op = QStringLiteral("ppcAcquireShareLinkListWithUserId");
    QVariantList list;
    for (int i = 1; i <= 3; ++i)
        list.append(QVariantMap{{QStringLiteral("shareId"), i},
                                {QStringLiteral("shareHasPw"), QStringLiteral("1")},
                                {QStringLiteral("shareStatus"), QStringLiteral("2")},
                                {QStringLiteral("type"), 9},
                                {QStringLiteral("shareKey"), QStringLiteral("k")}});
    sim->scriptResult(op, 0, list);
    const auto links = adapter->dmNasGetShareLinkList(requestOf(186))->responseData.value<QList<KVLinkShareFilePtr>>();
    ASSERT_EQ(links.size(), 3);
    for (int i = 0; i < 3; ++i) {
        // The ids were handed out from 1 in list order, so this also checks that the order is
        // kept.
        EXPECT_EQ(links[i]->shareId, quint64(i + 1));
        EXPECT_TRUE(links[i]->shareHasPw);
        EXPECT_EQ(links[i]->shareStatus, 2);
        // The record said 9, so 0 shows that the engine's type is not taken over.
        EXPECT_EQ(links[i]->type, 0);
        EXPECT_TRUE(links[i]->shareKey.isNull());
    }
    sim->scriptResult(op, 10202);
    const auto none = adapter->dmNasGetShareLinkList(requestOf(186));
    EXPECT_EQ(none->responseMessage, KVEnumFile::kv_errMsgFromErrCode(10202));
    EXPECT_FALSE(none->responseData.isValid());
    // Elements that are not maps make the whole answer fail, even with the engine's code 0.
    sim->scriptResult(op, 0, QVariantList{1, 2});
    EXPECT_EQ(adapter->dmNasGetShareLinkList(requestOf(186))->responseCode, -10001);

    // A file without a path is refused before anything is sent.
    const auto pathless = adapter->dmCreateShareLink(requestOf(
        185, {{QStringLiteral("files"), QVariant::fromValue(QList<KVFileInfoPtr>{std::make_shared<KVFileInfo>()})}}));
    EXPECT_EQ(pathless->responseCode, -10001);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcCreateShareLinkWithFiles")), 0);
}

// ---------------------------------------------------------------- recent files

TEST_F(RecycleShareRecentAdapterTest, RecentRecordsFromTheBoxAndHiding)
{
    makeFile(QStringLiteral("a.txt"));
    // createFile() makes a folder from this record; the film ending is there to mislead the type
    // detection.
    auto folder = fileRecord(QStringLiteral("/new.mp4"));
    ASSERT_EQ(adapter->createFile(requestOf(62, {{QStringLiteral("file"), QVariant::fromValue(folder)}}))->responseCode, 0);
    ASSERT_EQ(adapter
                  ->renameFile(requestOf(63, {{QStringLiteral("file"), QVariant::fromValue(fileRecord(QStringLiteral("/a.txt")))},
                                            {QStringLiteral("newName"), QStringLiteral("b.jpg")}}))
                  ->responseCode,
              0);

    const auto response = adapter->getRecentFileRecords(
        requestOf(57, {{QStringLiteral("startIndex"), 0}, {QStringLiteral("count"), 20}, {QStringLiteral("childCount"), 9}}));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireRecentFileRecordsWithStartIndex")).last().arguments,
              (QVariantList{0, 20, 9}));
    const auto page = response->responseData.value<KVRecentResponseInfoPtr>();
    ASSERT_TRUE(page && page->recordList);
    // The creation and the renaming leave one record each, and the file written by makeFile()
    // leaves none. The newest comes first, so the renaming is at 0 and the creation at 1.
    ASSERT_EQ(page->recordList->size(), 2);
    const auto renamed = page->recordList->at(0);
    const auto created = page->recordList->at(1);
    ASSERT_EQ(created->fileList.size(), 1);
    // "isDir" makes the created folder a folder despite its name.
    EXPECT_EQ(created->fileList[0]->fileType, 6u);
    EXPECT_EQ(renamed->fileList[0]->name, QStringLiteral("b.jpg"));
    // The type follows the new name: ".jpg" gives 3, though the file began as "a.txt".
    EXPECT_EQ(renamed->fileList[0]->fileType, 3u);

    // The record to hide is named by three values, all copied from the listed record.
    const auto hidden = adapter->dmSetRecentRecordHideWithTask(requestOf(
        160, {{QStringLiteral("logId"), renamed->logId}, {QStringLiteral("userId"), renamed->userId},
              {QStringLiteral("bucketId"), renamed->bucketId}}));
    EXPECT_EQ(hidden->responseCode, 0);
    EXPECT_EQ(hidden->responseMessage, KVEnumFile::kv_errMsgFromErrCode(0));
    EXPECT_FALSE(hidden->responseData.isValid());
    const auto after = adapter->getRecentFileRecords(requestOf(57))->responseData.value<KVRecentResponseInfoPtr>();
    ASSERT_TRUE(after && after->recordList);
    // Two records less the hidden one. This request names no range and still gets its page.
    EXPECT_EQ(after->recordList->size(), 1);
}

TEST_F(RecycleShareRecentAdapterTest, RecentPagesFromOddAnswers)
{
    const QString op = QStringLiteral("ppcAcquireRecentFileRecordsWithStartIndex");
    sim->scriptResult(op, 10202);
    const auto none = adapter->getRecentFileRecords(requestOf(57));
    EXPECT_EQ(none->responseCode, 10202);
    const auto empty = none->responseData.value<KVRecentResponseInfoPtr>();
    // A failed call still yields a page object here, unlike the recycle and share listings, whose
    // data is then invalid.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->count, 0);
    // The list is unset rather than empty, so a caller must test recordList before using it.
    EXPECT_FALSE(empty->recordList.has_value());

    // isDir and isFolder contradict each other on purpose; the type 6 expected below shows that
    // isDir wins.
    const QVariantMap file{{QStringLiteral("name"), QStringLiteral("x.mp4")}, {QStringLiteral("isDir"), true},
                           {QStringLiteral("isFolder"), false}};
    // The log id is a parameter so that the same record can be built with a fitting id and with
    // one that is too wide.
    auto record = [&](QVariant logId) {
        return QVariantMap{{QStringLiteral("logId"), logId},
                           {QStringLiteral("fileList"), QVariantList{file, file, file}}};
    };
    // The second record is an empty map. It is kept, with an empty file list, so the page still
    // has two records.
    sim->scriptResult(op, 0,
                      QVariantMap{{QStringLiteral("count"), 2},
                                  {QStringLiteral("timeStamp"), qint64(1) << 40},
                                  {QStringLiteral("recordList"), QVariantList{record(5), QVariantMap()}}});
    const auto page = adapter->getRecentFileRecords(requestOf(57))->responseData.value<KVRecentResponseInfoPtr>();
    ASSERT_TRUE(page && page->recordList);
    // The time stamp keeps its 64 bits, unlike the log id, which has to fit in 32.
    EXPECT_EQ(page->timeStamp, qint64(1) << 40);
    ASSERT_EQ(page->recordList->size(), 2);
    EXPECT_EQ(page->recordList->at(0)->fileList.size(), 3);
    EXPECT_EQ(page->recordList->at(0)->fileList[0]->fileType, 6u);
    EXPECT_TRUE(page->recordList->at(1)->fileList.isEmpty());

    // A log id beyond 32 bits would name another record once cut: the page is refused.
    sim->scriptResult(op, 0, QVariantMap{{QStringLiteral("recordList"), QVariantList{record((qint64(1) << 32) + 5)}}});
    // The id is 4294967301, which cut to 32 bits would be 5, the id of the record in the page
    // before. One such record spoils the page, and no empty page is put in its place.
    const auto wide = adapter->getRecentFileRecords(requestOf(57));
    EXPECT_EQ(wide->responseCode, -10001);
    EXPECT_FALSE(wide->responseData.isValid());
}

// The adapter answers this command itself: it echoes the command number with code 0, no message
// and no data. The empty call list at the end shows that no engine operation was involved, the
// set-up included.
TEST_F(RecycleShareRecentAdapterTest, AggregationIsAnsweredWithoutTheEngine)
{
    const auto response = adapter->dmGetFileAggregationList(
        requestOf(141, {{QStringLiteral("startIndex"), 0}, {QStringLiteral("aggregateId"), 3}}));
    EXPECT_EQ(response->requestCommand, 141);
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_TRUE(response->responseMessage.isNull());
    EXPECT_FALSE(response->responseData.isValid());
    EXPECT_TRUE(sim->calls().isEmpty());
}

} // namespace
