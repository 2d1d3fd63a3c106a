// File commands of the adapter: pages, item conversion, attributes with their coordinate
// conversion, the three task events, delete, existence, the widths of buckets, and the
// simulated box answering from its real folder.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/DMLocationConverter.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVFileAttribute.h"
#include "sdk/core/KVFileListResponse.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/NotificationRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QMutex>

#include <functional>

namespace {

using Operation = KVResponseInfoPtr (KVConnectImplementation::*)(const KVRequestInfo &);

using kv::test::requestOf;

// Fills in only path, name and bucketId; other members keep the defaults of KVFileInfo. The name
// is whatever follows the last slash, so "/a" gives "a", and "/" gives an empty name.
KVFileInfoPtr fileRecord(const QString &path, qint64 bucketId = 1)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = path;
    file->name = path.section(u'/', -1);
    file->bucketId = bucketId;
    return file;
}

// Builds one list entry the way the engine would answer it. The extra map goes in last, so a key
// that appears in both takes the value from extra; keys it does not mention keep the defaults
// below.
QVariantMap item(const QString &name, bool folder, QVariantMap extra = {})
{
    QVariantMap map{{QStringLiteral("name"), name},
                    {QStringLiteral("path"), QString(QStringLiteral("/d/") + name)},
                    {QStringLiteral("isFolder"), folder},
                    {QStringLiteral("size"), 10},
                    {QStringLiteral("bucketId"), 1}};
    map.insert(extra);
    return map;
}

// If the response carries no data, or data of another type, value() yields a null pointer instead
// of failing. Callers therefore assert the page before they read through it.
KVFileListResponsePtr pageOf(const KVResponseInfoPtr &response)
{
    return response->responseData.value<KVFileListResponsePtr>();
}

using Collected = kv::test::NotificationRecorder;

class FilesAdapterTest : public kv::test::WorldFixture
{
protected:
    // GoogleTest runs this before each test on a new fixture object, so a test never works with
    // the adapter pointer of the one before it.
    void SetUp() override
    {
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
    }

    KVConnectImplementationPtr adapter;
};

// ---------------------------------------------------------------- pages

struct PageCase
{
    const char *name;
    // The name the scripted answer is stored under. It has to be the engine call that the
    // operation below really makes, or the script is not what the adapter receives.
    const char *engineOperation;
    Operation operation;
    // An invalid QVariant has a meaning here: the loop then scripts result code 7 in place of 0,
    // which turns the row into an engine failure without a value.
    QVariant value;
    // What the answer must hold.
    std::function<void(const KVResponseInfoPtr &)> check;
};

// The numbers all differ, so a count copied into the wrong field shows up in the checks, and the
// negative timeStamp shows that the sign survives. The folder is named like a video on purpose,
// and only the picture carries covers and coordinates.
const QVariantMap kTwoItems{
    {QStringLiteral("count"), 2},
    {QStringLiteral("totalCount"), 9},
    {QStringLiteral("timeStamp"), -5},
    {QStringLiteral("dirCount"), 4},
    {QStringLiteral("childCount"), 7},
    {QStringLiteral("needSort"), 1},
    {QStringLiteral("fileList"),
     QVariantList{item(QStringLiteral("a.mp4"), true),
                  item(QStringLiteral("b.jpg"), false,
                       {{QStringLiteral("albumCovers"), QVariantList{QStringLiteral("/d/b.jpg")}},
                        {QStringLiteral("GPS_latitude"), 39.9},
                        {QStringLiteral("GPS_longtitude"), 116.4}})}},
};

// Checks the same engine answer as seen through different operations. With full unset, dirCount,
// childCount and needSort must stay 0 although the script supplies 4, 7 and 1; covers says whether
// albumCovers is carried over. A failed ASSERT leaves only this helper, not the test that called
// it.
void expectTwoItems(const KVFileListResponsePtr &page, bool full, bool covers)
{
    ASSERT_TRUE(page);
    EXPECT_EQ(page->count, 2);
    EXPECT_EQ(page->totalCount, 9);
    EXPECT_EQ(page->timeStamp, -5);
    EXPECT_EQ(page->dirCount, full ? 4 : 0);
    EXPECT_EQ(page->childCount, full ? 7 : 0);
    EXPECT_EQ(page->needSort, full ? 1 : 0);
    ASSERT_TRUE(page->fileList);
    // This has to be an ASSERT: the at(0) and at(1) calls below need both entries to exist.
    ASSERT_EQ(page->fileList->size(), 2);
    const KVFileInfoPtr folder = page->fileList->at(0);
    const KVFileInfoPtr picture = page->fileList->at(1);
    // A folder is a folder whatever its name says.
    EXPECT_EQ(folder->fileType, 6u);
    EXPECT_EQ(folder->defaultCoverImgName, QStringLiteral("file_folder"));
    EXPECT_EQ(picture->fileType, 3u);
    EXPECT_EQ(picture->defaultCoverImgName, QStringLiteral("file_image"));
    // Both sides are negated together: with covers set the list must be filled, without it the
    // list must be empty even though the engine sent one cover.
    EXPECT_EQ(picture->albumCovers.isEmpty(), !covers);
    // List items keep the engine's coordinates.
    EXPECT_DOUBLE_EQ(picture->GPS_latitude, 39.9);
    EXPECT_DOUBLE_EQ(picture->GPS_longtitude, 116.4);
}

// Each row pairs an engine answer with the adapter operation that reads it and a check of the
// outcome. The first four rows feed the same two items through four operations, the others vary
// the shape of the answer. An operation may appear in several rows because the script is replaced
// for each.
const PageCase kPageCases[] = {
    {"full page", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList, kTwoItems,
     [](const KVResponseInfoPtr &r) { expectTwoItems(pageOf(r), true, false); }},
    {"path and type page", "ppcAcquireFileListWithPathFileType",
     &KVConnectImplementation::dmNasAcquireFileWithPathAndFileType, kTwoItems,
     [](const KVResponseInfoPtr &r) { expectTwoItems(pageOf(r), false, false); }},
    {"condition page", "ppcAcquireFileListByCondtion", &KVConnectImplementation::getFileListByCondtion, kTwoItems,
     [](const KVResponseInfoPtr &r) { expectTwoItems(pageOf(r), false, false); }},
    {"folder page", "ppcAcquireFolderListWithFileType", &KVConnectImplementation::dmNasAcquireFolderListWithType,
     kTwoItems, [](const KVResponseInfoPtr &r) { expectTwoItems(pageOf(r), false, true); }},
    {"no fileList", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList,
     QVariantMap{{QStringLiteral("count"), 3}},
     [](const KVResponseInfoPtr &r) {
         ASSERT_TRUE(pageOf(r));
         EXPECT_EQ(pageOf(r)->count, 3);
         // A missing key leaves the optional unset, while the empty list of the next row sets it
         // to a list with no entries. Callers can tell the two apart.
         EXPECT_FALSE(pageOf(r)->fileList.has_value());
     }},
    {"empty fileList", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList,
     QVariantMap{{QStringLiteral("fileList"), QVariantList()}},
     [](const KVResponseInfoPtr &r) {
         ASSERT_TRUE(pageOf(r) && pageOf(r)->fileList.has_value());
         EXPECT_TRUE(pageOf(r)->fileList->isEmpty());
     }},
    {"no value", "ppcAcquireFileListWithPathFileType", &KVConnectImplementation::dmNasAcquireFileWithPathAndFileType,
     QVariant(),
     [](const KVResponseInfoPtr &r) {
         // The engine's own code 7 comes through unchanged with its matching message. It is not
         // replaced by -10001, which the rows below expect when the engine reports success but the
         // value has the wrong shape.
         EXPECT_EQ(r->responseCode, 7);
         EXPECT_EQ(r->responseMessage, KVEnumFile::kv_errMsgFromErrCode(7));
         EXPECT_FALSE(r->responseData.isValid());
     }},
    {"fileList not a list", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList,
     QVariantMap{{QStringLiteral("fileList"), QStringLiteral("a.jpg")}},
     [](const KVResponseInfoPtr &r) {
         // The loop scripts code 0 for this row because the value is valid, so -10001 is the
         // adapter's own verdict on a fileList that is a string.
         EXPECT_EQ(r->responseCode, -10001);
         EXPECT_FALSE(r->responseData.isValid());
     }},
    {"item not a dictionary", "ppcAcquireFolderListWithFileType",
     &KVConnectImplementation::dmNasAcquireFolderListWithType,
     QVariantMap{{QStringLiteral("fileList"), QVariantList{item(QStringLiteral("a"), false), 5}}},
     [](const KVResponseInfoPtr &r) {
         // One entry that is not a dictionary, here the number 5, fails the whole page, even
         // though the entry before it is well formed.
         EXPECT_EQ(r->responseCode, -10001);
         EXPECT_FALSE(r->responseData.isValid());
     }},
    {"value not a dictionary", "ppcAcquireFileListByCondtion", &KVConnectImplementation::getFileListByCondtion,
     QVariantList{kTwoItems}, [](const KVResponseInfoPtr &r) { EXPECT_EQ(r->responseCode, -10001); }},
    {"mistyped keys", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList,
     QVariantMap{{QStringLiteral("count"), QStringLiteral("12abc")},
                 {QStringLiteral("fileList"),
                  QVariantList{QVariantMap{{QStringLiteral("name"), 42},
                                           {QStringLiteral("size"), QStringLiteral("77")},
                                           {QStringLiteral("isFolder"), QStringLiteral("yes")},
                                           {QStringLiteral("subFileCount"), QVariantMap()},
                                           {QStringLiteral("bucketId"), QVariantList()}},
                               QVariantMap()}}},
     [](const KVResponseInfoPtr &r) {
         const auto page = pageOf(r);
         ASSERT_TRUE(page && page->fileList);
         // Mistyped scalars are converted and do not fail the page. The leading digits of "12abc"
         // count, giving 12; the number 42 becomes the text "42"; the text "yes" counts as true,
         // so the item is a folder of type 6; a map or a list where a number belongs gives 0.
         EXPECT_EQ(page->count, 12);
         ASSERT_EQ(page->fileList->size(), 2);
         const KVFileInfoPtr first = page->fileList->at(0);
         EXPECT_EQ(first->name, QStringLiteral("42"));
         EXPECT_EQ(first->size, 77u);
         EXPECT_EQ(first->fileType, 6u);
         EXPECT_EQ(first->subFileCount, 0);
         EXPECT_EQ(first->bucketId, 0);
         // An item with no keys at all is an unnamed, unrecognised file.
         EXPECT_TRUE(page->fileList->at(1)->name.isNull());
         EXPECT_EQ(page->fileList->at(1)->fileType, 7u);
     }},
    {"hostile names", "ppcAcquireFileListWithPathPullRefresh", &KVConnectImplementation::dmGetFileList,
     QVariantMap{{QStringLiteral("fileList"),
                  QVariantList{item(QStringLiteral("../../etc/passwd"), false), item(QStringLiteral("ok.txt"), false),
                               item(QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false),
                               item(QStringLiteral(".."), true)}}},
     [](const KVResponseInfoPtr &r) {
         const auto page = pageOf(r);
         ASSERT_TRUE(page && page->fileList);
         // A bad name costs only its own item, unlike an entry of the wrong type, which fails the
         // page. Of the four items, the ones holding a slash, an embedded null character or just
         // ".." are dropped, and ok.txt is left.
         ASSERT_EQ(page->fileList->size(), 1);
         EXPECT_EQ(page->fileList->at(0)->name, QStringLiteral("ok.txt"));
     }},
};

// Runs the table above through one adapter. The scope trace names the row in any failure message,
// since all rows fail at the same source lines.
TEST_F(FilesAdapterTest, PagesAsTheEngineAnswersThem)
{
    for (const PageCase &c : kPageCases) {
        SCOPED_TRACE(c.name);
        const QString op = QString::fromLatin1(c.engineOperation);
        // A row with a value is answered with code 0, a row without one with code 7.
        sim->scriptResult(op, c.value.isValid() ? 0 : 7, c.value);
        // The inner parentheses are required: a call binds tighter than the .* operator. The key
        // is spelled buckedId in requests, while the engine's items use bucketId, so the two must
        // not be unified here.
        const auto response = ((*adapter).*(c.operation))(requestOf(61, {{QStringLiteral("buckedId"), 1}}));
        EXPECT_EQ(response->requestCommand, 61);
        c.check(response);
        // Scripts are stored per engine operation and several rows share one, so each row removes
        // its own before the next begins.
        sim->clearScript(op);
    }
}

TEST_F(FilesAdapterTest, HostileItemsAreLoggedAsLeftOut)
{
    // The capture has to exist before the call, as the log line is written while the list is being
    // converted.
    kv::test::LogCapture log;
    sim->scriptResult(QStringLiteral("ppcAcquireFileListWithPathPullRefresh"), 0,
                      QVariantMap{{QStringLiteral("fileList"), QVariantList{item(QStringLiteral("x/y"), false)}}});
    const auto page = pageOf(adapter->dmGetFileList(requestOf(61)));
    ASSERT_TRUE(page && page->fileList);
    // When every item is dropped the list is still present, only empty, so the page looks like
    // that of an empty folder. The log line is what shows that something was removed.
    EXPECT_TRUE(page->fileList->isEmpty());
    EXPECT_TRUE(log.lines().join(u'\n').contains(QStringLiteral("left out 1 item")));
}

// ---------------------------------------------------------------- the simulated box's folder

TEST_F(FilesAdapterTest, ListingShowsTheBoxFolderAndRefusesEscapes)
{
    // Nothing is scripted in this test. The simulated box answers from this directory on disk, so
    // what the test creates here is what the adapter must list.
    const QString root = sim->box().files().storageRoot();
    QDir(root).mkpath(QStringLiteral("docs"));
    QFile file(root + QStringLiteral("/pic.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("12345");
    // Closing flushes the five bytes to disk. Without it the listing could report a smaller size
    // than the 5 expected below.
    file.close();

    const auto response = adapter->dmGetFileList(requestOf(61, {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("buckedId"), 1}}));
    ASSERT_EQ(response->responseCode, 0);
    const auto page = pageOf(response);
    ASSERT_TRUE(page && page->fileList);
    QStringList names;
    for (const KVFileInfoPtr &info : *page->fileList)
        names.append(info->name);
    // The same entries as the folder itself holds (the box's REST interface serves it too).
    EXPECT_EQ(names, QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name));
    // The positions follow from the sort order checked above: folders come first, so docs is entry
    // 0 and pic.jpg entry 1.
    EXPECT_EQ(page->fileList->at(0)->fileType, 6u);
    EXPECT_EQ(page->fileList->at(1)->size, 5u);

    // The first path climbs straight out of the root. The second enters the existing docs folder
    // and then climbs two levels, ending one above the root. The third names a real folder but has
    // a null character appended.
    for (const QString &escape : {QStringLiteral("/../"), QStringLiteral("/docs/../../x"),
                                  QString(QStringLiteral("/docs") + QChar(0))}) {
        SCOPED_TRACE(escape.toStdString());
        const auto refused = adapter->dmGetFileList(requestOf(61, {{QStringLiteral("path"), escape}, {QStringLiteral("buckedId"), 1}}));
        // This code comes from the simulated engine, not from the adapter, which hands it on as it
        // is and attaches no page.
        EXPECT_EQ(refused->responseCode, kv::sim::SimPeerEngine::kBadArgument);
        EXPECT_FALSE(refused->responseData.isValid());
    }
}

// ---------------------------------------------------------------- attributes

TEST_F(FilesAdapterTest, AttributeGroupsAndConvertedCoordinates)
{
    const QString op = QStringLiteral("ppcAcquireFileAttributeWithPath");
    const QVariantMap base{{QStringLiteral("size"), 100}, {QStringLiteral("ctime"), 5}, {QStringLiteral("isFolder"), 0}};
    // Lays the extra keys over the common ones, scripts the result as a success and asks for the
    // attributes. The path is sent as the number 42 so that the test can check its conversion to
    // text. A response without attributes gives a null pointer, which callers assert against.
    auto attributeOf = [&](QVariantMap extra) {
        QVariantMap value = base;
        value.insert(extra);
        sim->scriptResult(op, 0, value);
        const auto response = adapter->getFileAttribute(requestOf(851, {{QStringLiteral("path"), 42}}));
        return response->responseData.value<KVFileAttributePtr>();
    };

    const auto picture = attributeOf({{QStringLiteral("fileType"), 0},
                                      {QStringLiteral("width"), 4000},
                                      {QStringLiteral("camera_type"), QStringLiteral("X1")},
                                      {QStringLiteral("GPS_latitude"), 39.9},
                                      {QStringLiteral("GPS_longtitude"), 116.4}});
    ASSERT_TRUE(picture);
    // The expected point is computed with the same converter the product code offers, so this
    // checks that the conversion is applied to attributes, not how exact it is. List items, by
    // contrast, keep 39.9 and 116.4.
    const auto expected = DMLocationConverter::wgs84ToGcj02({39.9, 116.4});
    EXPECT_DOUBLE_EQ(picture->GPS_latitude, expected.latitude);
    EXPECT_DOUBLE_EQ(picture->GPS_longtitude, expected.longitude);
    // Guards the two checks above: if the converter returned its input, they would pass without
    // any conversion having happened.
    EXPECT_NE(picture->GPS_latitude, 39.9);
    EXPECT_EQ(picture->width, 4000);
    EXPECT_EQ(picture->camera_type, QStringLiteral("X1"));
    // The path went to the engine as text.
    EXPECT_EQ(sim->calls(op).last().arguments.at(0), QVariant(QStringLiteral("42")));

    // The fileType decides which group of keys is read. Type 1 takes the duration and song name,
    // and the width of 9 is ignored although the engine sent it, so the field stays 0.
    const auto audio = attributeOf({{QStringLiteral("fileType"), 1},
                                    {QStringLiteral("width"), 9},
                                    {QStringLiteral("duration_time"), 300},
                                    {QStringLiteral("song_name"), QStringLiteral("Song")}});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->duration_time, 300);
    EXPECT_EQ(audio->song_name, QStringLiteral("Song"));
    EXPECT_EQ(audio->width, 0);

    // Types outside the known groups, and a missing type, still give an attribute object, but with
    // the common fields only: size and ctime are filled, while width and totalFileCount stay 0.
    for (const QVariant &type : {QVariant(4), QVariant(-1), QVariant()}) {
        QVariantMap extra{{QStringLiteral("width"), 9}, {QStringLiteral("totalFileCount"), 9}};
        // The invalid QVariant stands for an answer without the fileType key, so nothing is
        // inserted for it.
        if (type.isValid())
            extra.insert(QStringLiteral("fileType"), type);
        const auto other = attributeOf(extra);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->size, 100u);
        EXPECT_EQ(other->ctime, 5u);
        EXPECT_EQ(other->width, 0);
        EXPECT_EQ(other->totalFileCount, 0);
    }

    // An engine failure keeps its own code and carries no data. The success with a plain string
    // just below becomes -10001 instead, because the value cannot be read as attributes.
    sim->scriptResult(op, 10202);
    const auto none = adapter->getFileAttribute(requestOf(851, {{QStringLiteral("path"), QStringLiteral("/x")}}));
    EXPECT_EQ(none->responseCode, 10202);
    EXPECT_FALSE(none->responseData.isValid());
    sim->scriptResult(op, 0, QStringLiteral("not a dictionary"));
    EXPECT_EQ(adapter->getFileAttribute(requestOf(851))->responseCode, -10001);
}

// ---------------------------------------------------------------- task events

TEST_F(FilesAdapterTest, SearchEventsArePostedWithFileRecordsOnTheEngineThread)
{
    Collected search(QStringLiteral("KVFramework_SearchFilesNotifi"));
    // A default-constructed id stands for no thread. The observer overwrites it on each post, so
    // the comparison below sees the thread of the latest one and cannot match a running thread if
    // nothing was posted.
    std::thread::id postedOn;
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_SearchFilesNotifi"), [&](const kv::Notification &) { postedOn = std::this_thread::get_id(); });
    const auto response = adapter->searchFile(requestOf(
        844, {{QStringLiteral("model"), QVariant::fromValue(fileRecord(QStringLiteral("/")))},
              {QStringLiteral("searchList"), QStringList{QStringLiteral("x")}}},
        QStringLiteral("4")));
    EXPECT_EQ(response->responseCode, 0);
    // The task flag is text in the request but reaches the engine as the integer 4, in argument 5.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcSearchFileWithPath")).last().arguments.at(5), QVariant(4));

    const QString op = QStringLiteral("ppcSearchFileWithPath");
    // Three events follow: one without a fileList, one whose fileList is a string, and one with a
    // usable item beside an item with a slash in its name.
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 4}, {QStringLiteral("taskStatus"), 1}}));
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 4}, {QStringLiteral("fileList"), QStringLiteral("x")}}));
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 999},
                                    {QStringLiteral("fileList"),
                                     QVariantList{item(QStringLiteral("x.mp3"), false), item(QStringLiteral("a/b"), false)}}}));
    EXPECT_EQ(postedOn, sim->eventThreadId());

    const QVariantList objects = search.objects();
    ASSERT_EQ(objects.size(), 3);
    // A missing or unreadable list does not stop a search event. It is posted with an empty list
    // under the same key, so observers can read fileList without testing for it first. Attribute
    // events behave differently and are dropped.
    for (int i = 0; i < 2; ++i) {
        const QVariantMap event = objects[i].toMap();
        const auto list = event.value(QStringLiteral("fileList")).value<QList<KVFileInfoPtr>>();
        EXPECT_TRUE(event.contains(QStringLiteral("fileList")));
        EXPECT_TRUE(list.isEmpty());
    }
    EXPECT_EQ(objects[0].toMap().value(QStringLiteral("taskStatus")), QVariant(1));
    // An event for a flag nobody started is still posted as it came: routing is the
    // observers' business.
    const QVariantMap last = objects[2].toMap();
    EXPECT_EQ(last.value(QStringLiteral("taskFlag")), QVariant(999));
    const auto list = last.value(QStringLiteral("fileList")).value<QList<KVFileInfoPtr>>();
    // Items in events pass the same name check as items in pages: "a/b" is left out, and x.mp3
    // remains with type 2.
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0]->fileType, 2u);
}

// Covers the rule that an attribute event is worth posting only with a readable attr. Here the
// first event has none and the second has a string, so neither may reach the recorder.
TEST_F(FilesAdapterTest, AttributeEventsWithoutAttributesAreDropped)
{
    Collected details(QStringLiteral("KVFramework_FileDetailInfoNotifi"));
    adapter->getFileListAttribute(requestOf(
        853, {{QStringLiteral("list"), QVariant::fromValue(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/a"))})}},
        QStringLiteral("2")));
    const QString op = QStringLiteral("ppcAcquireFileListAttributeWithTaskFlag");
    // The file records are reduced to a list of their paths before they go to the engine.
    EXPECT_EQ(sim->calls(op).last().arguments.at(1), QVariant(QVariantList{QStringLiteral("/a")}));
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 2}, {QStringLiteral("status"), 1}}));
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 2}, {QStringLiteral("attr"), QStringLiteral("bad")}}));
    ASSERT_TRUE(sim->sendEvent(op, {{QStringLiteral("taskFlag"), 2},
                                    {QStringLiteral("status"), 2},
                                    {QStringLiteral("attr"), QVariantMap{{QStringLiteral("size"), 3}}}}));
    const QVariantList objects = details.objects();
    // Only the last of the three events was posted. Its status of 2, checked below, tells it apart
    // from the first, which had status 1.
    ASSERT_EQ(objects.size(), 1);
    const QVariantMap event = objects[0].toMap();
    EXPECT_EQ(event.value(QStringLiteral("status")), QVariant(2));
    const auto attr = event.value(QStringLiteral("attr")).value<KVFileAttributePtr>();
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->size, 3u);
}

TEST_F(FilesAdapterTest, DeleteAnswersAndEvents)
{
    Collected progress(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"));
    const QString op = QStringLiteral("ppcDeleteDiskFileWithFileInfoArray");
    // The first bucket is 4294967299, which is 3 in its low 32 bits. Cut to 32 bits it would look
    // like an ordinary bucket number, so the checks below compare the whole value.
    const QList<KVFileInfoPtr> files{fileRecord(QStringLiteral("/a"), (qint64(1) << 32) + 3),
                                     fileRecord(QStringLiteral("/b"), 2)};
    const KVRequestInfo del = requestOf(845, {{QStringLiteral("files"), QVariant::fromValue(files)}}, QStringLiteral("3"));

    // Code 15000 is answered without a message, whereas 10202 further down gets its usual text.
    // The flag reads "3" in both cases, whether the scripted value is text as here or a number as
    // there.
    sim->scriptResult(op, 15000, QStringLiteral("3"));
    auto busy = adapter->deleteDiskFiles(del);
    EXPECT_EQ(busy->responseCode, 15000);
    EXPECT_TRUE(busy->responseMessage.isNull());
    EXPECT_EQ(busy->taskFlagString, QStringLiteral("3"));
    EXPECT_FALSE(busy->responseData.isValid());
    // Entries of exactly path and the whole 64-bit bucket, in order.
    const QVariantList sent = sim->calls(op).last().arguments.at(0).toList();
    ASSERT_EQ(sent.size(), 2);
    // Comparing whole maps makes an additional key fail as well as a missing one. The extra
    // parentheses keep the macro from splitting the braced map at its commas.
    EXPECT_EQ(sent[0].toMap(), (QVariantMap{{QStringLiteral("path"), QStringLiteral("/a")},
                                            {QStringLiteral("bucketId"), (qint64(1) << 32) + 3}}));
    // Checked separately because QVariant can treat numbers of different integer types as equal,
    // so the map comparison alone does not settle the type.
    EXPECT_EQ(sent[0].toMap().value(QStringLiteral("bucketId")).typeId(), QMetaType::LongLong);

    sim->scriptResult(op, 10202, 3);
    auto failed = adapter->deleteDiskFiles(del);
    EXPECT_EQ(failed->responseMessage, KVEnumFile::kv_errMsgFromErrCode(10202));
    EXPECT_EQ(failed->taskFlagString, QStringLiteral("3"));

    const QVariantMap event{{QStringLiteral("taskFlag"), 3}, {QStringLiteral("taskStatus"), 1},
                            {QStringLiteral("complateNumber"), 1}, {QStringLiteral("totalNumber"), 2}};
    ASSERT_TRUE(sim->sendEvent(op, event));
    ASSERT_EQ(progress.objects().size(), 1);
    // The event is posted unchanged, including the spelling complateNumber. The count of one also
    // shows that the two delete calls above posted nothing themselves.
    EXPECT_EQ(progress.objects()[0].toMap(), event);

    // A record without a path cannot be named to the box: refused before anything is sent.
    const int calls = sim->callCount(op);
    auto pathless = files;
    // Two good records precede the default-constructed one, which has no path. The whole request
    // is refused, so nothing is deleted in part.
    pathless.append(std::make_shared<KVFileInfo>());
    const auto refused = adapter->deleteDiskFiles(
        requestOf(845, {{QStringLiteral("files"), QVariant::fromValue(pathless)}}, QStringLiteral("4")));
    EXPECT_EQ(refused->responseCode, -10001);
    // Compared with the count taken before, since this operation has already been called twice in
    // the test. The attribute scan below has not been called yet, so there zero is the right
    // figure.
    EXPECT_EQ(sim->callCount(op), calls);
    const auto refusedScan = adapter->getFileListAttribute(
        requestOf(853, {{QStringLiteral("list"), QVariant::fromValue(pathless)}}, QStringLiteral("5")));
    EXPECT_EQ(refusedScan->responseCode, -10001);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireFileListAttributeWithTaskFlag")), 0);
}

// Works on the box's real folder without a script. The order matters: the delete is started, then
// cancelled, and only then are the events delivered, so the cancel reaches a task that is still
// pending.
TEST_F(FilesAdapterTest, ACancelledDeleteLeavesTheFileInPlace)
{
    const QString root = sim->box().files().storageRoot();
    QFile file(root + QStringLiteral("/keep.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    Collected progress(QStringLiteral("KVFramework_DeleteDiskFileProgressNotifi"));
    const auto started = adapter->deleteDiskFiles(requestOf(
        845, {{QStringLiteral("files"), QVariant::fromValue(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/keep.txt"))})}},
        QStringLiteral("9")));
    ASSERT_EQ(started->responseCode, 0);
    const auto cancelled = adapter->cancelDeleteDiskFilesTask(requestOf(846, {{QStringLiteral("taskFlag"), 9}}));
    EXPECT_EQ(cancelled->responseCode, 0);
    sim->deliverEvents();
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/keep.txt")));
    ASSERT_EQ(progress.objects().size(), 1);
    // The cancelled task reports exactly one event, with status 3, so observers still learn that
    // it has ended.
    EXPECT_EQ(progress.objects()[0].toMap().value(QStringLiteral("taskStatus")), QVariant(3));
    // A task that has ended can no longer be cancelled.
    EXPECT_EQ(adapter->cancelDeleteDiskFilesTask(requestOf(846, {{QStringLiteral("taskFlag"), 9}}))->responseCode,
              kv::sim::SimPeerEngine::kBadArgument);
}

// ---------------------------------------------------------------- widths, existence, cancels

TEST_F(FilesAdapterTest, BucketsKeepTheirWidthsAndTooWideOnesAreRefused)
{
    // This is 4294967301, whose low 32 bits are 5. A silent cut would therefore address bucket 5
    // and not fail visibly.
    const qint64 wide = (qint64(1) << 32) + 5;
    const QVariant wideFile = QVariant::fromValue(fileRecord(QStringLiteral("/a"), wide));

    // 32-bit arguments: refused, not cut, and the engine is never asked.
    struct Refused
    {
        Operation operation;
        QVariantMap parameters;
        const char *engineOperation;
    };
    // The cases try the limit from several sides: a wide bucket inside a file record, exactly
    // 2^32, which would be cut to 0, and a wide negative value. The last case has no model record
    // at all and must be refused in the same way.
    const Refused refusedCases[] = {
        {&KVConnectImplementation::searchFile, {{QStringLiteral("model"), wideFile}}, "ppcSearchFileWithPath"},
        {&KVConnectImplementation::dmGetFileList, {{QStringLiteral("buckedId"), qint64(1) << 32}},
         "ppcAcquireFileListWithPathPullRefresh"},
        {&KVConnectImplementation::dmNasAcquireFileWithPathAndFileType, {{QStringLiteral("buckedId"), -wide}},
         "ppcAcquireFileListWithPathFileType"},
        {&KVConnectImplementation::searchFile, {}, "ppcSearchFileWithPath"},
    };
    for (const Refused &c : refusedCases) {
        SCOPED_TRACE(c.engineOperation);
        const auto response = ((*adapter).*(c.operation))(requestOf(1, c.parameters, QStringLiteral("1")));
        EXPECT_EQ(response->responseCode, -10001);
        // Zero holds only because no call in this test has reached the engine yet. The
        // dmGetFileList call that succeeds has to stay after this loop.
        EXPECT_EQ(sim->callCount(QString::fromLatin1(c.engineOperation)), 0);
    }
    // A bucket that fits passes.
    adapter->dmGetFileList(requestOf(61, {{QStringLiteral("buckedId"), qint64(-7)}}));
    // A negative bucket within 32 bits is valid and keeps its sign on the way to the engine.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireFileListWithPathPullRefresh")).last().arguments.at(1), QVariant(-7));

    // 64-bit arguments: passed whole.
    adapter->renameFile(requestOf(63, {{QStringLiteral("file"), wideFile}, {QStringLiteral("newName"), QStringLiteral("b")}}));
    adapter->createFile(requestOf(62, {{QStringLiteral("file"), wideFile}}));
    adapter->dmJudgeFileExist(requestOf(843, {{QStringLiteral("file"), wideFile}}));
    // In these three operations the bucket is argument 1, and each must receive 4294967301 in
    // full, although the same record was refused for a search above.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcRenameFileWithPath")).last().arguments.at(1), QVariant(wide));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCreateFileWithPath")).last().arguments.at(1), QVariant(wide));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcJudgeFileExistWithPath")).last().arguments.at(1), QVariant(wide));
}

TEST_F(FilesAdapterTest, ExistenceCancelsAndPlainCodes)
{
    const QVariant file = QVariant::fromValue(fileRecord(QStringLiteral("/a")));
    for (const qint32 code : {0, -3, 10202}) {
        sim->scriptCode(QStringLiteral("ppcJudgeFileExistWithPath"), code);
        const auto response = adapter->dmJudgeFileExist(requestOf(843, {{QStringLiteral("file"), file}}));
        EXPECT_EQ(response->responseCode, code);
        // Existence always carries a boolean, also on failure: code 0 gives true, while -3 and
        // 10202 give false. The code and its message are passed along, so a caller can tell an
        // error from a plain answer.
        EXPECT_EQ(response->responseData, QVariant(code == 0));
        EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(code));
    }

    // The three cancel operations share one contract, so they run through one loop: the flag goes
    // in as the text "12", arrives as the integer 12 in argument 0, and the engine's code comes
    // back.
    const std::pair<Operation, const char *> cancels[] = {
        {&KVConnectImplementation::cancelSearchFile, "ppcCancelSearchFileWithTaskFlag"},
        {&KVConnectImplementation::cancelGetFileListAttribute, "ppcCancelAcquireFileListAttributeWithTaskFlag"},
        {&KVConnectImplementation::cancelDeleteDiskFilesTask, "ppcCancelDeleteDiskFilesTaskWithTaskFlag"},
    };
    for (const auto &[operation, engineOperation] : cancels) {
        SCOPED_TRACE(engineOperation);
        sim->scriptCode(QString::fromLatin1(engineOperation), 10003);
        const auto response = ((*adapter).*operation)(requestOf(845, {{QStringLiteral("taskFlag"), QStringLiteral("12")}}));
        EXPECT_EQ(response->responseCode, 10003);
        // Cancels leave the message null even for a failing code, unlike the existence check
        // above, which fills it in.
        EXPECT_TRUE(response->responseMessage.isNull());
        EXPECT_EQ(sim->calls(QString::fromLatin1(engineOperation)).last().arguments.at(0), QVariant(12));
    }

    sim->scriptResult(QStringLiteral("ppcAcquirePicDateWithYear"), 0, QVariantList{QStringLiteral("2024-01-02")});
    const auto dates = adapter->dmFAcquirePicDateWithYearMonth(requestOf(381, {{QStringLiteral("year"), 2024}}));
    // The list of dates is handed back as the engine gave it, without conversion into a record
    // type.
    EXPECT_EQ(dates->responseData, QVariant(QVariantList{QStringLiteral("2024-01-02")}));
    // Only the year was in the request; the other three arguments are sent as 0 when their keys
    // are missing.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquirePicDateWithYear")).last().arguments,
              (QVariantList{2024, 0, 0, 0}));
}

TEST_F(FilesAdapterTest, WithoutAnEngineEveryOperationAnswersTheStandardFailure)
{
    // The adapter was already created in SetUp when the engine is removed, so the absence has to
    // be noticed at the time of a call. The list request below is well formed, which leaves the
    // missing engine as the reason for its -10001.
    KVPPCEngine::install(nullptr);
    const auto response = adapter->dmGetFileList(requestOf(61, {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("buckedId"), 1}}));
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_EQ(adapter->deleteDiskFiles(requestOf(845))->responseCode, -10001);
}

} // namespace
