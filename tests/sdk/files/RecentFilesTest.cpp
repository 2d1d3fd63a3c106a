// The activity log: the records parser (single and aggregated records, times in the
// system's zone), the REST calls against the simulated box, both caches and the facade's
// routing.

#include "sdk/files/KVRecentDataManager.h"
#include "sdk/files/KVRecentDataRestApiHandle.h"
#include "sim/box/SimBoxFiles.h"
#include "tests/sdk/files/FilesWorld.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using kv::test::runOnce;

// Shorthand for the shared REST handle. As a free function it can be used inside the lambdas given
// to runOnce without a capture.
KVRecentDataRestApiHandle *handle()
{
    return KVRecentDataRestApiHandle::recentDataHandle();
}

// Sets the process's time zone for one scope.
class ZoneScope
{
public:
    // Both members are read before the variable is overwritten. m_had is kept beside the old value
    // so that a variable that was not set is removed again at the end, not left behind as an empty
    // text.
    explicit ZoneScope(const char *zone)
        : m_old(qgetenv("TZ"))
        , m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        // The C library keeps its own copy of the zone, so changing TZ in the environment counts
        // for local time only once tzset has read it.
        tzset();
    }
    // Runs also when an ASSERT leaves the test early, so a failing test does not pass its zone on
    // to the next one.
    ~ZoneScope()
    {
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_old;
    bool m_had;
};

// One file as the box describes it. The name matters beyond its text: the tests expect file type 3
// for a.jpg, while isDir makes the type 6.
QVariantMap fileRow(const QString &name, bool isDir = false)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("path"), QString(u'/' + name)},
            {QStringLiteral("size"), 42},
            {QStringLiteral("mtime"), 1700000000},
            {QStringLiteral("is_dir"), isDir}};
}

// A page with four rows: a plain record, an aggregated one, one dated before 1970 and a text in
// place of an object. total_count is 40, not 4, so that a mix-up of the page's own count and the
// log's total shows.
QVariantMap recordsPage()
{
    // In a plain record the file's fields lie in the record row itself; there is no list around
    // them.
    QVariantMap single = fileRow(QStringLiteral("Holiday"), true);
    single.insert(QStringLiteral("record_id"), 7);
    single.insert(QStringLiteral("cmd"), -2); // sign-extended, never interpreted
    single.insert(QStringLiteral("nick_name"), QStringLiteral("Ann"));
    single.insert(QStringLiteral("record_time"), 1700000000); // 2023-11-14 22:13:20 UTC
    single.insert(QStringLiteral("is_aggregation"), 0);
    // lp_value is what makes a file a live photo; its number is expected back as livePhotoSubType.
    QVariantMap live = fileRow(QStringLiteral("b.heic"));
    live.insert(QStringLiteral("lp_value"), 2);
    // The counters say 12 files, 9 pictures and 3 videos, but only three files are listed. Count
    // must therefore come from the list and totalCount from file_count.
    QVariantMap aggregated{{QStringLiteral("record_id"), 8},
                           {QStringLiteral("cmd"), 1},
                           {QStringLiteral("record_time"), 0},
                           {QStringLiteral("is_aggregation"), 1},
                           {QStringLiteral("file_count"), 12},
                           {QStringLiteral("picture_count"), 9},
                           {QStringLiteral("video_count"), 3},
                           {QStringLiteral("aggregation_list"),
                            QVariantList{fileRow(QStringLiteral("a.jpg")), live, fileRow(QStringLiteral("c.mp4"))}}};
    // One minute before the epoch. The row also leaves out cmd and is_dir, so the parser has to
    // cope with absent fields.
    QVariantMap early{{QStringLiteral("record_id"), 9}, {QStringLiteral("record_time"), -60},
                      {QStringLiteral("is_aggregation"), 0}, {QStringLiteral("name"), QStringLiteral("x.txt")}};
    return {{QStringLiteral("total_count"), 40},
            {QStringLiteral("record_list"), QVariantList{single, aggregated, early, QStringLiteral("not a row")}}};
}

TEST(RecentParserTest, SingleAndAggregatedRecords)
{
    ZoneScope zone("UTC0");
    // 20, 10 and 3 are not in the page. The parser copies them from its arguments into offset, len
    // and childCount, so the caller can tell which request an answer belongs to.
    const auto info = KVRecentDataRestApiHandle::parserRecentFileListDic(recordsPage(), 20, 10, 3);
    ASSERT_TRUE(info && info->recordList);
    EXPECT_EQ(info->offset, 20);
    EXPECT_EQ(info->len, 10);
    EXPECT_EQ(info->childCount, 3);
    EXPECT_EQ(info->totalCount, 40);
    // The text row counts as well: four rows give four records.
    EXPECT_EQ(info->count, 4);
    ASSERT_EQ(info->recordList->size(), 4);

    const auto &single = *info->recordList->at(0);
    EXPECT_FALSE(single.isAffrefation);
    EXPECT_EQ(single.logId, 7);
    // A plain record also gets an aggregationId, and it equals its record_id.
    EXPECT_EQ(single.aggregationId, 7);
    EXPECT_EQ(single.recordType, -2);
    EXPECT_EQ(single.userNickName, QStringLiteral("Ann"));
    // The row has no file_count; a plain record stands for exactly one file, so both counts are 1.
    EXPECT_EQ(single.count, 1);
    EXPECT_EQ(single.totalCount, 1);
    EXPECT_EQ(single.pictureCount, 0);
    ASSERT_EQ(single.fileList.size(), 1);
    EXPECT_EQ(single.fileList[0]->name, QStringLiteral("Holiday"));
    // is_dir decides here: the name has no extension, and both the type and the cover name are
    // those of a folder.
    EXPECT_EQ(single.fileList[0]->fileType, 6u);
    EXPECT_EQ(single.fileList[0]->defaultCoverImgName, QStringLiteral("file_folder"));
    EXPECT_EQ(single.fileList[0]->date, 1700000000u);
    EXPECT_EQ(single.ymdTime, QStringLiteral("2023-11-14"));
    EXPECT_EQ(single.hmTime, QStringLiteral("22:13"));

    const auto &aggregated = *info->recordList->at(1);
    EXPECT_TRUE(aggregated.isAffrefation);
    // Three files listed, twelve in the record as a whole.
    EXPECT_EQ(aggregated.count, 3);
    EXPECT_EQ(aggregated.totalCount, 12);
    EXPECT_EQ(aggregated.pictureCount, 9);
    EXPECT_EQ(aggregated.videoCount, 3);
    ASSERT_EQ(aggregated.fileList.size(), 3);
    EXPECT_EQ(aggregated.fileList[0]->fileType, 3u);
    EXPECT_FALSE(aggregated.fileList[0]->isLivePhoto);
    EXPECT_TRUE(aggregated.fileList[1]->isLivePhoto);
    EXPECT_EQ(aggregated.fileList[1]->livePhotoSubType, 2);
    // A record_time of 0 is a real time, the epoch itself, and is not treated as missing.
    EXPECT_EQ(aggregated.ymdTime, QStringLiteral("1970-01-01"));
    EXPECT_EQ(aggregated.hmTime, QStringLiteral("00:00"));

    // Times before 1970 and rows that are not objects still give records.
    EXPECT_EQ(info->recordList->at(2)->ymdTime, QStringLiteral("1969-12-31"));
    // -60 seconds from midnight is 23:59 on the day before, so the division into days must round
    // down for negative times.
    EXPECT_EQ(info->recordList->at(2)->hmTime, QStringLiteral("23:59"));
    // The text row still becomes a record with one file, which keeps the list's positions in step
    // with the rows.
    EXPECT_EQ(info->recordList->at(3)->count, 1);

    // Two kinds of nothing: without a page the result is a null pointer, while a page whose
    // record_list is not a list gives a result with an empty recordList.
    EXPECT_EQ(KVRecentDataRestApiHandle::parserRecentFileListDic(std::nullopt, 0, 0, 0), nullptr);
    const auto empty = KVRecentDataRestApiHandle::parserRecentFileListDic(
        QVariantMap{{QStringLiteral("record_list"), QStringLiteral("oops")}}, 0, 10, 3);
    ASSERT_TRUE(empty && empty->recordList);
    EXPECT_EQ(empty->count, 0);
}

TEST(RecentParserTest, TimesFollowTheSystemZone)
{
    // The row holds nothing but a time, so nothing else can influence the texts under test.
    const QVariantMap page{{QStringLiteral("record_list"),
                            QVariantList{QVariantMap{{QStringLiteral("record_time"), 1700000000}}}}};
    // In this notation the sign is the reverse of the usual one: XST-8 lies eight hours ahead of
    // UTC, so 22:13 becomes 06:13 on the next day, and YST5 lies five hours behind, giving 17:13.
    const struct { const char *zone; const char *ymd; const char *hm; } zones[] = {
        {"UTC0", "2023-11-14", "22:13"},
        {"XST-8", "2023-11-15", "06:13"},
        {"YST5", "2023-11-14", "17:13"},
    };
    for (const auto &z : zones) {
        // Lives for one turn of the loop, so each zone is undone before the next is set.
        ZoneScope zone(z.zone);
        const auto info = KVRecentDataRestApiHandle::parserRecentFileListDic(page, 0, 10, 3);
        ASSERT_TRUE(info && info->recordList && info->recordList->size() == 1);
        EXPECT_EQ(info->recordList->at(0)->ymdTime, QLatin1String(z.ymd)) << z.zone;
        EXPECT_EQ(info->recordList->at(0)->hmTime, QLatin1String(z.hm)) << z.zone;
    }
}

// The files inside an aggregated record arrive as a bare list. Each row is wrapped in a plain
// record of its own, so callers handle them like the records of the main page; the number 5 gives
// a record too.
TEST(RecentParserTest, AggregationFiles)
{
    const auto records = KVRecentDataRestApiHandle::parserAggregationListDir(
        {fileRow(QStringLiteral("a.jpg")), fileRow(QStringLiteral("Folder"), true), 5});
    ASSERT_EQ(records.size(), 3);
    for (const auto &record : records) {
        EXPECT_FALSE(record->isAffrefation);
        EXPECT_EQ(record->count, 1);
        EXPECT_EQ(record->totalCount, 1);
        EXPECT_EQ(record->fileList.size(), 1);
    }
    EXPECT_EQ(records[1]->fileList[0]->fileType, 6u);
    EXPECT_TRUE(KVRecentDataRestApiHandle::parserAggregationListDir({}).isEmpty());
}

// Adds two log records to the simulated box: one with a single file and one with three, the last
// of them a folder.
class RecentFilesTest : public kv::test::FilesWorld
{
protected:
    // The base class must be set up first, since the box's file state is reached through it.
    void SetUp() override
    {
        FilesWorld::SetUp();
        auto &files = world().boxState()->files();
        const auto a = files.entry(QStringLiteral("/Photos/a.jpg"));
        const auto notes = files.entry(QStringLiteral("/notes.txt"));
        const auto folder = files.entry(QStringLiteral("/Photos"));
        ASSERT_TRUE(a && notes && folder);
        files.addRecentRecord(1, 0, {*notes});
        files.addRecentRecord(1, 0, {*a, *notes, *folder});
        // The box hands out the record ids, so they are looked up afterwards by the number of
        // files in each record.
        for (const auto &record : files.recentRecords()) {
            if (record.files.size() == 3)
                aggregateId = static_cast<qint32>(record.logId);
            else
                singleId = static_cast<qint32>(record.logId);
        }
    }
    // Takes the records out of an outcome. If the data holds another type or is invalid, value()
    // gives a null pointer and the result is an empty list.
    QList<KVDeviceRecentFilePtr> records(const kv::test::Outcome &outcome)
    {
        const auto info = outcome.response->responseData.value<KVRecentResponseInfoPtr>();
        return info && info->recordList ? *info->recordList : QList<KVDeviceRecentFilePtr>();
    }

    qint32 singleId = 0;
    qint32 aggregateId = 0;
};

// Reads the cache before the first request, after it, and under other users. The order matters,
// because every later step relies on the first page having been stored.
TEST_F(RecentFilesTest, RecordsPagesAndTheirCache)
{
    // Nothing stored yet: code 0 and no data.
    auto cached = runOnce([](KVResponseBlock d) { handle()->acquireCacheRecentFileRecordsWithStartIndex(0, 20, 2, d); });
    EXPECT_EQ(cached.response->responseCode, 0);
    EXPECT_FALSE(cached.response->responseData.isValid());

    auto page = runOnce([](KVResponseBlock d) { handle()->dmNasRecentGetFileRecordsWithStartIndex(0, 20, 2, d); });
    ASSERT_EQ(page.response->responseCode, 0);
    // The call needs this->, as the new variable's own name already hides the member function in
    // its initialiser.
    const auto sent = this->sent(QStringLiteral("opt=get_recent_list"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].target, QStringLiteral("/cloud/v1/basic/file?opt=get_recent_list"));
    // The third number of the call, here 2, travels as aggregation_count and limits how many files
    // of an aggregated record come back.
    EXPECT_EQ(bodyOf(sent[0]).value(QStringLiteral("aggregation_count")).toInt(), 2);
    const auto list = records(page);
    ASSERT_EQ(list.size(), 2);
    EXPECT_TRUE(list[0]->isAffrefation);
    EXPECT_EQ(list[0]->count, 2);       // two of three shown
    EXPECT_EQ(list[0]->totalCount, 3);
    EXPECT_EQ(list[1]->fileList.value(0)->name, QStringLiteral("notes.txt"));

    // A later page is not stored: its own cached read misses; the first page reads back.
    ASSERT_EQ(runOnce([](KVResponseBlock d) { handle()->dmNasRecentGetFileRecordsWithStartIndex(20, 20, 2, d); })
                  .response->responseCode,
              0);
    // The page is stored apart from the answer. Without this wait the miss for offset 20 could
    // pass merely because nothing had been written yet.
    waitForCache();
    cached = runOnce([](KVResponseBlock d) { handle()->acquireCacheRecentFileRecordsWithStartIndex(20, 20, 2, d); });
    EXPECT_FALSE(cached.response->responseData.isValid());
    cached = runOnce([](KVResponseBlock d) { handle()->acquireCacheRecentFileRecordsWithStartIndex(0, 20, 2, d); });
    EXPECT_EQ(cached.response->responseCode, 0);
    EXPECT_EQ(records(cached).size(), 2);

    // Another user has no page.
    manager()->setCloudAccountUserId(QStringLiteral("user-2"));
    // The arguments are those that hit a moment ago; only the user differs, so the user must be
    // part of what a stored page is found by.
    cached = runOnce([](KVResponseBlock d) { handle()->acquireCacheRecentFileRecordsWithStartIndex(0, 20, 2, d); });
    EXPECT_FALSE(cached.response->responseData.isValid());
    // Without a user nothing is read at all.
    manager()->setCloudAccountUserId(QString());
    cached = runOnce([](KVResponseBlock d) { handle()->acquireCacheRecentFileRecordsWithStartIndex(0, 20, 2, d); });
    EXPECT_EQ(cached.response->responseCode, 0);
    EXPECT_FALSE(cached.response->responseData.isValid());
}

// Here a cache miss is reported as -10001, unlike the record pages, where a miss is code 0 without
// data.
TEST_F(RecentFilesTest, AggregationPagesAndTheirCache)
{
    auto cached = runOnce([this](KVResponseBlock d) {
        handle()->dmNasRecentGetFileAggregationListFromCacheWithStartIndex(0, 10, aggregateId, d);
    });
    EXPECT_EQ(cached.response->responseCode, -10001);

    auto page = runOnce(
        [this](KVResponseBlock d) { handle()->dmNasRecentGetFileAggregationListWithStartIndex(0, 10, aggregateId, d); });
    ASSERT_EQ(page.response->responseCode, 0);
    // Three files give three records, each wrapping one file.
    EXPECT_EQ(page.response->responseData.value<QList<KVDeviceRecentFilePtr>>().size(), 3);
    waitForCache();
    cached = runOnce([this](KVResponseBlock d) {
        handle()->dmNasRecentGetFileAggregationListFromCacheWithStartIndex(0, 10, aggregateId, d);
    });
    ASSERT_EQ(cached.response->responseCode, 0);
    const auto files = cached.response->responseData.value<QList<KVDeviceRecentFilePtr>>();
    ASSERT_EQ(files.size(), 3);
    // SetUp added the folder last, so type 6 at index 2 shows that order and type survive the
    // cache.
    EXPECT_EQ(files[2]->fileList[0]->fileType, 6u);

    // A failed page hands on nothing and stores nothing.
    page = runOnce([](KVResponseBlock d) { handle()->dmNasRecentGetFileAggregationListWithStartIndex(0, 10, 9999, d); });
    // No record carries the id 9999, so the box refuses the request.
    EXPECT_NE(page.response->responseCode, 0);
    EXPECT_FALSE(page.response->responseData.isValid());

    // A cached text of the wrong JSON kind is a miss.
    const QVariantMap body{{QStringLiteral("record_id"), aggregateId}, {QStringLiteral("offset"), 0},
                           {QStringLiteral("len"), 10}};
    // The key is built from the same record_id, offset and len as the read below; otherwise the
    // read would miss for want of an entry and not because of its content. The stored text is an
    // object where a list is expected.
    KVPPCEngine::cachePageDataWithKey(KVRecentDataRestApiHandle::cacheAggregationListKeyWithParam(body),
                                      QStringLiteral("{\"a\":1}"));
    cached = runOnce([this](KVResponseBlock d) {
        handle()->dmNasRecentGetFileAggregationListFromCacheWithStartIndex(0, 10, aggregateId, d);
    });
    EXPECT_EQ(cached.response->responseCode, -10001);
}

TEST_F(RecentFilesTest, HideSendsTheRecordIdAloneAndClearEmptiesTheLog)
{
    // 77 and 88 are distinct marker values for the arguments that must not reach the box.
    const auto hidden =
        runOnce([this](KVResponseBlock d) { handle()->dmNasRecentSetRecordHideWithLogId(singleId, 77, 88, d); });
    EXPECT_EQ(hidden.response->responseCode, 0);
    const auto sent = this->sent(QStringLiteral("opt=hide_recent_record"));
    ASSERT_EQ(sent.size(), 1);
    QVariantMap body = bodyOf(sent[0]);
    // kid and ssig sit in the body beside the request's own field. With them removed the
    // comparison can be exact, which a check for record_id alone would not be.
    body.remove(QStringLiteral("kid"));
    body.remove(QStringLiteral("ssig"));
    EXPECT_EQ(body, (QVariantMap{{QStringLiteral("record_id"), singleId}}));
    auto page = runOnce([](KVResponseBlock d) { handle()->dmNasRecentGetFileRecordsWithStartIndex(0, 20, 2, d); });
    // Two records less the hidden one.
    EXPECT_EQ(records(page).size(), 1);

    const auto cleared = runOnce([](KVResponseBlock d) { handle()->dmNasClearRecentRecordWithCompletion(d); });
    EXPECT_EQ(cleared.response->responseCode, 0);
    // Looks at the box's own log, since a code of 0 alone would not show that it was emptied.
    EXPECT_TRUE(world().boxState()->files().recentRecords().isEmpty());
}

TEST_F(RecentFilesTest, TheFacadeRoutesByTheBoxAndTheSwitch)
{
    KVRecentDataManager *recent = manager()->recentDataManager();
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->sendEngine(), manager()->connectEngine());
    // Stopping the private service withholds the facade; starting it again gives back the same
    // object, so a pointer obtained earlier still matches.
    manager()->setPrivateServiceIsStart(false);
    EXPECT_EQ(manager()->recentDataManager(), nullptr);
    manager()->setPrivateServiceIsStart(true);
    EXPECT_EQ(manager()->recentDataManager(), recent);

    // Gateway sets the network switch, LanRest the other one, and the last two cases set neither.
    // LanEngine and SwitchFails differ only in whether the box can be reached.
    enum class Case { Gateway, LanRest, LanEngine, SwitchFails };
    for (Case c : {Case::Gateway, Case::LanRest, Case::LanEngine, Case::SwitchFails}) {
        SCOPED_TRACE(int(c));
        // Kept so that the end of each round can restore the box, as two of the rounds make it
        // unreachable.
        const auto box = manager()->currentConnectDevice();
        manager()->setIsSupportNetworkApi(c == Case::Gateway);
        manager()->setIsResetApi(c == Case::LanRest);
        if (c == Case::Gateway || c == Case::SwitchFails)
            unreachableBox();
        // Cleared only after the round's switches are set, so calls caused by the preparation are
        // not counted.
        sim->clearCalls();
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        const auto outcome = runOnce([&](KVResponseBlock d) { recent->dmNasRecentGetFileRecordsWithStartIndex(0, 20, 2, d); });
        const qsizetype restSent = sent(QStringLiteral("get_recent_list")).size();
        if (c == Case::SwitchFails) {
            EXPECT_EQ(outcome.response->responseCode, -10001);
            EXPECT_EQ(outcome.response->requestCommand, 57);
            EXPECT_EQ(restSent, 0);
        } else {
            EXPECT_EQ(outcome.response->responseCode, 0);
            // Both routes are counted in each successful round, so a page fetched twice, once per
            // route, would fail as well.
            EXPECT_EQ(restSent, c == Case::LanEngine ? 0 : 1);
            EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireRecentFileRecordsWithStartIndex")),
                      c == Case::LanEngine ? 1 : 0);
        }
        manager()->setCurrentConnectDevice(box);
    }
    // Both switches are now off and the box is back, the state in which pages went through the
    // engine; clearing must still send one REST request.
    manager()->setIsSupportNetworkApi(false);
    // Clearing goes to REST whatever the box.
    world().box().http().clearRequests();
    EXPECT_EQ(runOnce([&](KVResponseBlock d) { recent->dmNasClearRecentRecordWithCompletion(d); }).response->responseCode, 0);
    EXPECT_EQ(sent(QStringLiteral("opt=clear_recent_record")).size(), 1);
}

} // namespace
