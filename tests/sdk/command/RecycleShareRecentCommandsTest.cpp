// Recycle-bin, share-link and recent-file commands of the command engine.

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/core/KVRecentResponseInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/CommandEngineFixture.h"
#include "tests/support/Wait.h"

#include <QFile>
#include <QMutex>

#include <functional>

namespace {

// Checks the recycle-bin, share-link and recent-file commands on two levels. The first tests look
// only at requests: refused arguments give a null request and a log line, accepted ones give a
// code, typed parameters and sometimes a task flag. The later tests run whole commands against the
// simulated box and compare the answer with its files or share links. Handlers are called
// asynchronously, so those tests wait for an answer before asserting on it.
const auto kIgnore = [](const KVResponseInfoPtr &) {};
const auto kIgnoreProgress = [](qint64, const KVResponseInfoPtr &) {};

KVFileInfoPtr fileRecord(const QString &path)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = path;
    file->bucketId = 1;
    return file;
}

using RecycleShareRecentCommandsTest = kv::test::CommandEngineFixture;

TEST_F(RecycleShareRecentCommandsTest, RefusedArgumentsLogTheirCode)
{
    struct Case
    {
        qint64 code;
        // Deferred so that each command runs after the log capture has been set up.
        std::function<KVRequestInfoPtr()> call;
    };
    // A non-null link, so that the second 187 row is refused for its null handler alone.
    const auto link = std::make_shared<KVLinkShareFile>();
    // For 867, one row lacks the list and the other the handler; an empty list with a handler is
    // accepted. Code 185 is stricter and refuses an empty file list as well as a null name.
    const Case refused[] = {
        {866, [&] { return engine.getRecycleFileListWithSort(0, 0, 10, nullptr); }},
        {867, [&] { return engine.deleteRecycleFileList(std::nullopt, kIgnoreProgress); }},
        {867, [&] { return engine.deleteRecycleFileList(QStringList(), nullptr); }},
        {868, [&] { return engine.clearRecycleFileListWithProgressHandle(nullptr); }},
        {869, [&] { return engine.restoreRecycleFileList(std::nullopt, kIgnoreProgress); }},
        {870, [&] { return engine.getRecycleFileSurviveTime(nullptr); }},
        {871, [&] { return engine.setRecycleFileSurviveTime(30, nullptr); }},
        {186, [&] { return engine.dmNasGetShareLinkListWithStartIndex(0, 50, 1, nullptr); }},
        {185, [&] { return engine.dmCreateShareLinkWithFiles({}, 1, 0, QStringLiteral("n"), 1, kIgnore); }},
        {185, [&] { return engine.dmCreateShareLinkWithFiles({fileRecord(QStringLiteral("/a"))}, 1, 0, QString(), 1, kIgnore); }},
        {187, [&] { return engine.dmCancelShareLinkFile(nullptr, kIgnore); }},
        {187, [&] { return engine.dmCancelShareLinkFile(link, nullptr); }},
        {57, [&] { return engine.dmNasRecentGetFileRecordsWithStartIndex(0, 20, 9, nullptr); }},
        {141, [&] { return engine.dmNasRecentGetFileAggregationListWithStartIndex(0, 20, 1, nullptr); }},
        {160, [&] { return engine.dmNasRecentSetRecordHideWithLogId(1, 2, 3, nullptr); }},
    };
    kv::test::LogCapture log;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.call(), nullptr);
        EXPECT_EQ(log.lines().last(), QStringLiteral("KVDeviceCommand___%1__Parameter==nil").arg(c.code));
    }
    // Lets anything queued by mistake reach the simulator before its call list is checked.
    engine.queue().waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(sim->calls().isEmpty());
}

TEST_F(RecycleShareRecentCommandsTest, ParameterForms)
{
    const auto clear = engine.clearRecycleFileListWithProgressHandle(kIgnoreProgress);
    EXPECT_EQ(clear->taskFlagString, QStringLiteral("1"));
    // The flag travels on the request itself, not in the dictionary, which stays empty because
    // clearing names no files.
    EXPECT_TRUE(clear->parameterDic.isEmpty());
    const auto emptyDelete = engine.deleteRecycleFileList(QStringList(), kIgnoreProgress);
    // Recycle tasks share one counter: the clear took 1, so this delete gets 2.
    EXPECT_EQ(emptyDelete->taskFlagString, QStringLiteral("2"));
    // The empty list is kept as a value under its key; leaving the key out would be a different
    // request.
    EXPECT_EQ(emptyDelete->parameterDic.value(QStringLiteral("list")), QVariant(QStringList()));
    const auto keep = engine.setRecycleFileSurviveTime(30, kIgnore);
    EXPECT_EQ(keep->requestCommand, 871);
    // The literal 30 is an int, so this shows that the command widens it to 64 bits.
    EXPECT_EQ(keep->parameterDic.value(QStringLiteral("time")).typeId(), QMetaType::LongLong);
    EXPECT_TRUE(engine.getRecycleFileSurviveTime(kIgnore)->parameterDic.isEmpty());
    const auto page = engine.getRecycleFileListWithSort(1, 2, 3, kIgnore);
    // The values 1, 2 and 3 differ so that swapped arguments would show up.
    EXPECT_EQ(page->parameterDic, (QVariantMap{{QStringLiteral("sort"), 1}, {QStringLiteral("offset"), 2},
                                               {QStringLiteral("len"), 3}}));

    const auto create = engine.dmCreateShareLinkWithFiles({fileRecord(QStringLiteral("/a"))}, 1, 0,
                                                          QStringLiteral("n"), 7, kIgnore);
    const QVariantMap share = create->parameterDic;
    // type is a plain int while shareType and invalidType are 64-bit. Comparing values would not
    // reveal a mix-up, because QVariant treats equal numbers of different widths as equal.
    EXPECT_EQ(share.value(QStringLiteral("type")).typeId(), QMetaType::Int);
    EXPECT_EQ(share.value(QStringLiteral("type")), QVariant(0));
    EXPECT_EQ(share.value(QStringLiteral("shareType")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(share.value(QStringLiteral("invalidType")).typeId(), QMetaType::LongLong);
    // Creating a link takes a plain handler and reports no progress, so no task flag is used up.
    EXPECT_TRUE(create->taskFlagString.isNull());
    const auto list = engine.dmNasGetShareLinkListWithStartIndex(0, 50, 7, kIgnore);
    EXPECT_EQ(list->requestCommand, 186);
    EXPECT_EQ(list->parameterDic.value(QStringLiteral("count")), QVariant(50));

    const auto records = engine.dmNasRecentGetFileRecordsWithStartIndex(0, 20, 9, kIgnore);
    for (const char *key : {"startIndex", "count", "childCount"})
        EXPECT_EQ(records->parameterDic.value(QString::fromLatin1(key)).typeId(), QMetaType::LongLong);
    const auto hide = engine.dmNasRecentSetRecordHideWithLogId(11, 22, 33, kIgnore);
    // Three distinct ids again, so that an exchanged pair would be noticed.
    EXPECT_EQ(hide->parameterDic, (QVariantMap{{QStringLiteral("logId"), 11}, {QStringLiteral("userId"), 22},
                                               {QStringLiteral("bucketId"), 33}}));
}

// Puts a file into the bin directly through the box, restores it by command and checks that the
// handler is called exactly once.
TEST_F(RecycleShareRecentCommandsTest, RecycleTasksEndOnceWithTheirFlags)
{
    const QString root = sim->box().files().storageRoot();
    QFile file(root + QStringLiteral("/a.txt"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_EQ(sim->box().files().remove(QStringLiteral("/a.txt")), kv::sim::SimBoxFiles::Result::Ok);
    // The restore is given the entry's path in the bin, not the original /a.txt. first() needs an
    // entry, which the successful remove above provides.
    const QString binPath = sim->box().files().recycleEntries().first().path;

    // The handler captures the mutex and the list by reference, so the test must not leave
    // normally before the end call has come.
    QMutex mutex;
    QList<std::pair<qint64, KVResponseInfoPtr>> ends;
    const auto restore = engine.restoreRecycleFileList(QStringList{binPath}, [&](qint64 status, const KVResponseInfoPtr &r) {
        QMutexLocker locker(&mutex);
        EXPECT_TRUE(kv::MainQueue::isMainThread());
        ends.append({status, r});
    });
    ASSERT_TRUE(restore);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        // Locked anew for each poll and released in between, so the handler gets its chance to
        // append.
        QMutexLocker locker(&mutex);
        return !ends.isEmpty();
    }));
    // Nothing here forwards notification events to the handler, so after delivering and draining
    // them the count must still be 1.
    sim->deliverEvents();
    kv::test::drainEvents();
    // Taken only after draining: the handler locks the same mutex, so holding it earlier could
    // block the delivery being waited for.
    QMutexLocker locker(&mutex);
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends[0].first, 2);
    EXPECT_TRUE(ends[0].second->isResponseFromDelete);
    EXPECT_EQ(ends[0].second->requestCommand, 869);
    // The request keeps its flag as text, while the engine receives it as an int in the second
    // argument.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcRestoreRecycleFileListWithPaths")).last().arguments.at(1),
              QVariant(restore->taskFlagString.toInt()));
    // The file is back at its original place, not merely gone from the bin.
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/a.txt")));
}

// This command succeeds with code 0 and no data, without a single call to the simulated engine,
// whatever range is asked for here.
TEST_F(RecycleShareRecentCommandsTest, AggregationAnswersWithoutTheEngine)
{
    const auto answer = answerOf([&](KVResponseBlock done) {
        return engine.dmNasRecentGetFileAggregationListWithStartIndex(5, 20, 99, done);
    });
    EXPECT_EQ(answer->requestCommand, 141);
    EXPECT_EQ(answer->responseCode, 0);
    EXPECT_FALSE(answer->responseData.isValid());
    EXPECT_TRUE(sim->calls().isEmpty());
}

// Creates a link, cancels it and lists the links, each step using the state left by the one
// before.
TEST_F(RecycleShareRecentCommandsTest, ShareLinkRoundTrip)
{
    QFile file(sim->box().files().storageRoot() + QStringLiteral("/a.jpg"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const auto created = answerOf([&](KVResponseBlock done) {
        return engine.dmCreateShareLinkWithFiles({fileRecord(QStringLiteral("/a.jpg"))}, 1, 0, QStringLiteral("trip"), 1,
                                                 done);
    });
    const auto link = created->responseData.value<KVLinkShareFilePtr>();
    // The conversion gives a null pointer if the answer holds another type; stopping here avoids
    // dereferencing it below.
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->shareHasPw);
    EXPECT_EQ(link->shareExpect, 604800u);
    // Cancelling takes the link object from the creation answer, not the path of the shared file.
    const auto cancelled = answerOf([&](KVResponseBlock done) { return engine.dmCancelShareLinkFile(link, done); });
    EXPECT_EQ(cancelled->responseCode, 0);
    const auto listed = answerOf([&](KVResponseBlock done) {
        return engine.dmNasGetShareLinkListWithStartIndex(0, 50, 1, done);
    });
    // The cancelled link was the only one created, so the list has to be empty again.
    EXPECT_TRUE(listed->responseData.value<QList<KVLinkShareFilePtr>>().isEmpty());
}

} // namespace
