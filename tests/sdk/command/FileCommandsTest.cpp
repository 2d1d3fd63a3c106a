// File commands of the command engine: argument rules, parameter forms, routing by operation
// where codes are shared, task flags and the progress road from the engine's events to the
// handler kept under each flag.

#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVFileListResponse.h"
#include "tests/support/LogCapture.h"
#include "tests/support/CommandEngineFixture.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <functional>

namespace {

// Runs the command engine's file methods against a simulated engine and checks three things: the
// request that comes back, the calls that reach the simulator, and the answers given to handlers.
// A request carries its code, its parameterDic and, for the progress commands, a taskFlagString.
// Sending happens on the engine's own queue, so tests that inspect the simulator first drain that
// queue or wait for an answer. Progress has two roads: the end call goes straight to the caller's
// handler, while events travel through the notification center and are sorted by task flag in
// ProgressRouter.
KVFileInfoPtr fileRecord(const QString &path, qint64 bucketId = 1)
{
    auto file = std::make_shared<KVFileInfo>();
    file->path = path;
    file->bucketId = bucketId;
    return file;
}

// Real callables, because several commands refuse a null handler; with these, a refusal can only
// come from another argument.
const auto kIgnore = [](const KVResponseInfoPtr &) {};
const auto kIgnoreProgress = [](qint64, const KVResponseInfoPtr &) {};

// Stands in for the file data services on the progress road: keeps each progress handler
// under its task flag and hands it every event of that flag on the main queue. Events for a
// flag nobody keeps are dropped.
class ProgressRouter
{
public:
    // One handler call as it was seen, with the thread noted at the moment of recording.
    struct Call
    {
        qint64 status = 0;
        KVResponseInfoPtr response;
        bool onMainThread = false;
    };

    // The observers capture this, so the router has to stay at one address and outlive any
    // notification being handled.
    ProgressRouter()
    {
        for (const char *name : {"KVFramework_SearchFilesNotifi", "KVFramework_FileDetailInfoNotifi",
                                 "KVFramework_DeleteDiskFileProgressNotifi"})
            m_tokens.push_back(kv::NotificationCenter::defaultCenter().observe(
                QString::fromLatin1(name), [this](const kv::Notification &note) { route(note.object.toMap()); }));
    }

    // The handler the caller gave, under the flag its command was given; the engine's end
    // call (status 2, isResponseFromDelete) reaches it too.
    KVProgressHandler keep(const QString &flagSlot)
    {
        // Records under the slot name without looking up a flag, so an end call that arrives
        // before registerFlag is still kept. It holds a raw this, so the router must outlive the
        // command.
        return [this, flagSlot](qint64 status, const KVResponseInfoPtr &response) {
            record(flagSlot, status, response);
        };
    }
    // A flag is known only once the command has returned, which is after its handler was passed
    // in. The slot name bridges that gap: keep first, then bind the flag here. Events routed
    // before this call count as dropped, and registering a flag again replaces its slot.
    void registerFlag(const QString &flag, const QString &slot)
    {
        QMutexLocker locker(&m_mutex);
        m_slots.insert(flag, slot);
    }
    QList<Call> calls(const QString &slot) const
    {
        // Returns a copy, so callers can iterate without the lock while more calls arrive. An
        // unknown slot gives an empty list.
        QMutexLocker locker(&m_mutex);
        return m_calls.value(slot);
    }
    int dropped() const
    {
        QMutexLocker locker(&m_mutex);
        return m_dropped;
    }

private:
    void route(const QVariantMap &event)
    {
        // Events may carry the flag as a number, such as 77, while the slots are keyed by the text
        // form in taskFlagString, so it is turned into a string before the lookup.
        const QString flag = kv::objc::stringValue(event.value(QStringLiteral("taskFlag")));
        QString slot;
        {
            // The lock ends with this block, before the post below. record takes the same
            // non-recursive mutex, so holding it any longer would risk a deadlock.
            QMutexLocker locker(&m_mutex);
            slot = m_slots.value(flag);
            // A missing key yields a null string, which differs from a slot registered under an
            // empty name.
            if (slot.isNull()) {
                ++m_dropped;
                return;
            }
        }
        // taskStatus wins when the event has both keys; status is the fallback. With neither, the
        // value is invalid and converts to 0.
        const QVariant status = event.contains(QStringLiteral("taskStatus")) ? event.value(QStringLiteral("taskStatus"))
                                                                             : event.value(QStringLiteral("status"));
        // Only responseData is filled, with the whole event map. isResponseFromDelete is left at
        // its default, so routed events can be told from the engine's end call.
        auto response = std::make_shared<KVResponseInfo>();
        response->responseData = event;
        // Recording is deferred to the main queue, while m_dropped is raised at once in the
        // notification. Tests therefore have to wait for recorded calls to appear.
        kv::MainQueue::post([this, slot, status = status.toLongLong(), response] { record(slot, status, response); });
    }
    // Both roads end here. For a routed event the thread follows from the post; for an end call it
    // shows which thread the engine itself used.
    void record(const QString &slot, qint64 status, const KVResponseInfoPtr &response)
    {
        QMutexLocker locker(&m_mutex);
        m_calls[slot].append({status, response, kv::MainQueue::isMainThread()});
    }

    // Guards the slots, the calls and the drop count; mutable so that the const getters can lock
    // it.
    mutable QMutex m_mutex;
    QHash<QString, QString> m_slots;
    QHash<QString, QList<Call>> m_calls;
    int m_dropped = 0;
    // Declared last, so the tokens are destroyed before the mutex and maps that the observers use.
    std::vector<kv::ObserverToken> m_tokens;
};

using FileCommandsTest = kv::test::CommandEngineFixture;

// ---------------------------------------------------------------- argument rules

TEST_F(FileCommandsTest, RefusedArgumentsLogTheirCodeAndSendNothing)
{
    const QList<KVFileInfoPtr> none;
    const QList<KVFileInfoPtr> one{fileRecord(QStringLiteral("/a"))};
    struct Case
    {
        qint64 code;
        // Held as a callable so that the command runs inside the loop, once the log capture
        // exists, and not while the table is built.
        std::function<KVRequestInfoPtr()> call;
    };
    // Rows sharing a code break different rules: the first 61 has a null path, the second a null
    // handler. The two 845 rows are different commands, a search cancel with flag 0 and a delete
    // without a list.
    const Case refused[] = {
        {61, [&] { return engine.dmNasGetFileListWithPathStartIndex(QString(), 1, 0, 10, 0, false, kIgnore); }},
        {61, [&] { return engine.dmNasGetFileListWithPathStartIndex(QStringLiteral("/"), 1, 0, 10, 0, false, nullptr); }},
        {845, [&] { return engine.dmCancelSearchFilesWithTaskFlag(0, kIgnore); }},
        {853, [&] { return engine.getFileListAttribute(none, 0, kIgnoreProgress); }},
        {853, [&] { return engine.getFileListAttribute(one, 0, nullptr); }},
        {845, [&] { return engine.dmDeleteDiskFiles(std::nullopt, kIgnoreProgress); }},
        {844, [&] { return engine.dmSearchList(QVariant(), QStringList(), 0, one[0], kIgnoreProgress); }},
        {844, [&] { return engine.dmSearchList(QStringList(), QStringList(), 0, nullptr, kIgnoreProgress); }},
        {851, [&] { return engine.getFileAttributeWithPath(QVariant(QString()), 0, kIgnore); }},
        {63, [&] { return engine.dmRenameFileWithFileInfo(one[0], QString(), kIgnore); }},
        {62, [&] { return engine.dmCreateFileWithFileInfo(nullptr, kIgnore); }},
        {843, [&] { return engine.dmFileExistWithFileModle(nullptr, kIgnore); }},
        {100, [&] { return engine.dmNasGetFileListWithPathSearchFileType(QStringLiteral("/"), 1, 0, 0, 10, 0, nullptr); }},
    };
    kv::test::LogCapture log;
    for (const Case &c : refused) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.call(), nullptr);
        // The code is set into the text, so 61 gives KVDeviceCommand___61__Parameter==nil.
        EXPECT_EQ(log.lines().last(), QStringLiteral("KVDeviceCommand___%1__Parameter==nil").arg(c.code));
    }
    // A command queued by mistake might not have reached the simulator yet; draining first makes
    // the empty call list meaningful.
    engine.queue().waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(sim->calls().isEmpty());
    // No refused call used a task flag.
    const auto search = engine.dmSearchList(QStringList{QStringLiteral("x")}, QStringList(), 0, one[0], kIgnoreProgress);
    ASSERT_TRUE(search);
    // The refused rows include searches, deletes and scans, so a flag taken before the argument
    // check would push this number above 1.
    EXPECT_EQ(search->taskFlagString, QStringLiteral("1"));
}

TEST_F(FileCommandsTest, AcceptedEdgesOfTheArgumentRules)
{
    // 100 lists "/" for a nil path.
    const auto listing = engine.dmNasGetFileListWithPathSearchFileType(QString(), 1, 3, 0, 10, 0, kIgnore);
    // The same null path is refused by code 61.
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->parameterDic.value(QStringLiteral("path")), QVariant(QStringLiteral("/")));
    // 846 and 854 take flag 0.
    const auto cancelDelete = engine.dmCancelDeleteDiskFilesWithTaskFlag(0, kIgnore);
    // Unlike the search cancel, which refuses flag 0 under code 845.
    const auto cancelScan = engine.cancelGetFileListAttributeWithTaskFlag(0, kIgnore);
    ASSERT_TRUE(cancelDelete && cancelScan);
    EXPECT_EQ(cancelDelete->parameterDic.value(QStringLiteral("taskFlag")), QVariant(0));
    EXPECT_EQ(cancelScan->parameterDic.value(QStringLiteral("taskFlag")), QVariant(0));
    // A cancel carries the caller's flag as a parameter and takes none of its own, which is why
    // the delete below still gets "1".
    EXPECT_TRUE(cancelDelete->taskFlagString.isNull());
    // The delete sends an empty list, with a fresh flag.
    const auto del = engine.dmDeleteDiskFiles(QList<KVFileInfoPtr>(), kIgnoreProgress);
    ASSERT_TRUE(del);
    EXPECT_EQ(del->taskFlagString, QStringLiteral("1"));
    engine.queue().waitUntilAllOperationsAreFinished();
    const auto sent = sim->calls(QStringLiteral("ppcDeleteDiskFileWithFileInfoArray"));
    ASSERT_EQ(sent.size(), 1);
    // An empty list is a valid argument and arrives as an empty list; only std::nullopt is
    // refused.
    EXPECT_EQ(sent[0].arguments.at(0), QVariant(QVariantList()));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCancelDeleteDiskFilesTaskWithTaskFlag")).size(), 1);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCancelAcquireFileListAttributeWithTaskFlag")).size(), 1);
}

// ---------------------------------------------------------------- parameter forms

TEST_F(FileCommandsTest, ParametersKeepTheirKeysAndWidths)
{
    // This is 4294967297. Cut to 32 bits it would become 1, an ordinary bucket id, so the loss
    // would otherwise go unnoticed.
    const qint64 wide = (qint64(1) << 32) + 1;
    const auto list = engine.dmNasGetFileListWithPathStartIndex(QStringLiteral("/d"), wide, 2, 30, 4, false, kIgnore);
    ASSERT_TRUE(list);
    const QVariantMap p = list->parameterDic;
    // QVariantMap sorts its keys, so the expected list is alphabetical and not in argument order.
    // The spelling buckedId is part of the contract.
    EXPECT_EQ(p.keys(), (QStringList{QStringLiteral("buckedId"), QStringLiteral("count"), QStringLiteral("path"),
                                     QStringLiteral("pullRefresh"), QStringLiteral("sortType"),
                                     QStringLiteral("startIndex")}));
    // QVariant compares numbers of different widths as equal, so a value check alone would miss a
    // changed type. The type ids are therefore checked separately.
    EXPECT_EQ(p.value(QStringLiteral("buckedId")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(p.value(QStringLiteral("buckedId")).toLongLong(), wide);
    EXPECT_EQ(p.value(QStringLiteral("pullRefresh")).typeId(), QMetaType::Bool);
    EXPECT_EQ(p.value(QStringLiteral("sortType")).typeId(), QMetaType::UInt);
    EXPECT_EQ(p.value(QStringLiteral("count")).typeId(), QMetaType::Int);
    EXPECT_EQ(list->requestCommand, 61);

    const auto folders = engine.dmNasAcquireFolderListWithType(3, 0, 10, 1, kIgnore);
    EXPECT_EQ(folders->parameterDic.value(QStringLiteral("searchType")).typeId(), QMetaType::ULongLong);
    const auto byType = engine.dmNasGetFileListWithPathSearchFileType(QStringLiteral("/"), 1, 3, 0, 10, 0, kIgnore);
    EXPECT_EQ(byType->parameterDic.value(QStringLiteral("fileType")).typeId(), QMetaType::ULongLong);
    const auto scan = engine.getFileListAttribute({fileRecord(QStringLiteral("/a"))}, 1, kIgnoreProgress);
    // The second argument lands under "flag"; it is separate from the task flag, which is kept in
    // taskFlagString.
    EXPECT_EQ(scan->parameterDic.value(QStringLiteral("flag")), QVariant(1));
    const auto search = engine.dmSearchList(QStringList{QStringLiteral("x")}, QVariantList{1}, 0,
                                            fileRecord(QStringLiteral("/")), kIgnoreProgress);
    EXPECT_TRUE(search->parameterDic.value(QStringLiteral("model")).value<KVFileInfoPtr>());
    const auto condition = engine.getFileListByCondtionWithTypes(3, QVariant(), 60, QStringList{QStringLiteral("jpg")},
                                                                 0, 0, 10, kIgnore);
    // Seven arguments precede the handler and seven entries are expected, so the invalid QVariant
    // must not cause its key to be left out.
    EXPECT_EQ(condition->parameterDic.size(), 7);
    EXPECT_EQ(condition->parameterDic.value(QStringLiteral("duration")).typeId(), QMetaType::LongLong);

    // The condition listing hands the whole dictionary to the engine.
    engine.queue().waitUntilAllOperationsAreFinished();
    // last() needs a non-empty list, which is another reason to drain the queue first.
    const auto call = sim->calls(QStringLiteral("ppcAcquireFileListByCondtion")).last();
    EXPECT_EQ(call.arguments.at(0).toMap().value(QStringLiteral("suffixList")),
              QVariant(QStringList{QStringLiteral("jpg")}));
}

// ---------------------------------------------------------------- shared codes, flags, progress

TEST_F(FileCommandsTest, Code845RoutesByOperationNotByCode)
{
    const auto del = answerOf([&](KVResponseBlock done) {
        // The delete takes a progress handler while answerOf supplies a plain one, so this adapter
        // drops the status and passes the response on.
        return engine.dmDeleteDiskFiles(QList<KVFileInfoPtr>(), [done](qint64, const KVResponseInfoPtr &r) { done(r); });
    });
    const auto cancel = answerOf([&](KVResponseBlock done) { return engine.dmCancelSearchFilesWithTaskFlag(7, done); });
    EXPECT_EQ(del->requestCommand, 845);
    EXPECT_EQ(cancel->requestCommand, 845);
    // Both answers carry 845, so only the simulator's call names prove that each request reached
    // its own operation.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDeleteDiskFileWithFileInfoArray")), 1);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcCancelSearchFileWithTaskFlag")), 1);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcCancelSearchFileWithTaskFlag")).last().arguments.at(0), QVariant(7));
}

// Works in two phases. The end calls are awaited first, and only then are the simulator's events
// delivered, so the order inside each slot is known: the end call at index 0, routed events after
// it.
TEST_F(FileCommandsTest, ThreeProgressCommandsCarryTheirFlagsAndTheirEventsReachTheirHandlers)
{
    const QString root = sim->box().files().storageRoot();
    QDir(root).mkpath(QStringLiteral("docs"));
    for (const char *name : {"docs/holiday.jpg", "docs/notes.txt"}) {
        QFile file(root + u'/' + QString::fromLatin1(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The write may sit in a buffer until the QFile is destroyed at the end of the iteration,
        // so both files are complete before any command starts.
        file.write("x");
    }
    // Created before the commands so that its observers are in place for their events.
    ProgressRouter router;
    const auto search = engine.dmSearchList(QStringList{QStringLiteral("holiday")}, QVariantList(), 0,
                                            fileRecord(QStringLiteral("/")), router.keep(QStringLiteral("search")));
    const auto del = engine.dmDeleteDiskFiles(QList<KVFileInfoPtr>{fileRecord(QStringLiteral("/docs/notes.txt"))},
                                              router.keep(QStringLiteral("delete")));
    const auto scan = engine.getFileListAttribute({fileRecord(QStringLiteral("/docs"))}, 0,
                                                  router.keep(QStringLiteral("scan")));
    ASSERT_TRUE(search && del && scan);
    // One counter serves all three commands, so the flags follow the order of the calls above.
    EXPECT_EQ(search->taskFlagString, QStringLiteral("1"));
    EXPECT_EQ(del->taskFlagString, QStringLiteral("2"));
    EXPECT_EQ(scan->taskFlagString, QStringLiteral("3"));
    // Must come before deliverEvents, or these events would be counted as dropped.
    router.registerFlag(search->taskFlagString, QStringLiteral("search"));
    router.registerFlag(del->taskFlagString, QStringLiteral("delete"));
    router.registerFlag(scan->taskFlagString, QStringLiteral("scan"));

    // The end call of each command: once, status 2, marked.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return router.calls(QStringLiteral("search")).size() == 1 && router.calls(QStringLiteral("delete")).size() == 1
            && router.calls(QStringLiteral("scan")).size() == 1;
    }));
    for (const QString &slot : {QStringLiteral("search"), QStringLiteral("delete"), QStringLiteral("scan")}) {
        const auto end = router.calls(slot).first();
        EXPECT_EQ(end.status, 2);
        // Set for the search and the scan as well, so it marks an end call and not a delete.
        // Status 2 alone would not do, since routed events can carry it too.
        EXPECT_TRUE(end.response->isResponseFromDelete);
        EXPECT_EQ(end.response->responseCode, 0);
    }

    sim->deliverEvents();
    // An event for a flag nobody keeps goes nowhere.
    ASSERT_TRUE(sim->sendEvent(QStringLiteral("ppcSearchFileWithPath"),
                               {{QStringLiteral("taskFlag"), 77}, {QStringLiteral("taskStatus"), 1}}));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        // The search has its end call plus two events, making 3; the delete and the scan have one
        // event each, making 2. The event for flag 77 adds to none of them.
        return router.calls(QStringLiteral("search")).size() == 3 && router.calls(QStringLiteral("delete")).size() == 2
            && router.calls(QStringLiteral("scan")).size() == 2;
    }));
    // Exactly the event for flag 77. A higher count would mean that a registered flag failed to
    // match.
    EXPECT_EQ(router.dropped(), 1);
    for (const QString &slot : {QStringLiteral("search"), QStringLiteral("delete"), QStringLiteral("scan")}) {
        for (const auto &call : router.calls(slot))
            EXPECT_TRUE(call.onMainThread) << slot.toStdString();
    }
    // Index 0 is the end call, so index 1 is the first routed event, whose data is the event map.
    const QVariantMap found = router.calls(QStringLiteral("search"))[1].response->responseData.toMap();
    const auto files = found.value(QStringLiteral("fileList")).value<QList<KVFileInfoPtr>>();
    // The search starts at "/" and the match lies in docs, so subfolders are covered; notes.txt
    // does not match the keyword.
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0]->name, QStringLiteral("holiday.jpg"));
    EXPECT_EQ(router.calls(QStringLiteral("delete")).last().status, 2);
    // Looks at the disk itself, so a status of 2 without a real deletion would fail.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/docs/notes.txt")));
    EXPECT_EQ(router.calls(QStringLiteral("scan")).last().status, 2);
}

// The steps build on one another: the folder made first is then looked up, used for the refused
// rename and finally listed.
TEST_F(FileCommandsTest, PlainCommandsAnswerFromTheBox)
{
    const QString root = sim->box().files().storageRoot();
    const auto created = answerOf([&](KVResponseBlock done) {
        return engine.dmCreateFileWithFileInfo(fileRecord(QStringLiteral("/albums")), done);
    });
    EXPECT_EQ(created->responseCode, 0);
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/albums")).isDir());
    const auto exists = answerOf([&](KVResponseBlock done) {
        return engine.dmFileExistWithFileModle(fileRecord(QStringLiteral("/albums")), done);
    });
    EXPECT_EQ(exists->responseData, QVariant(true));
    // The refusal must leave the folder as it was; the listing below still expects the name
    // albums.
    const auto renamed = answerOf([&](KVResponseBlock done) {
        return engine.dmRenameFileWithFileInfo(fileRecord(QStringLiteral("/albums")), QStringLiteral("a/b"), done);
    });
    EXPECT_EQ(renamed->responseCode, kv::sim::SimPeerEngine::kBadArgument); // a name, not a path
    const auto page = answerOf([&](KVResponseBlock done) {
        return engine.dmNasGetFileListWithPathStartIndex(QStringLiteral("/"), 1, 0, 50, 0, true, done);
    });
    const auto list = page->responseData.value<KVFileListResponsePtr>();
    // The conversion gives a null pointer when the data has another type, and fileList is itself
    // nullable, so both are checked before use.
    ASSERT_TRUE(list && list->fileList);
    ASSERT_EQ(list->fileList->size(), 1);
    EXPECT_EQ(list->fileList->at(0)->name, QStringLiteral("albums"));
}

} // namespace
