// What the box holds of the uploads the transfer service gave up: every one is asked for by the
// same rule until the box drops it, and the list of those still owed is written only when it
// changes, never by the thread that answers the service's requests.

#include "tests/support/QtMessageCapture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include <QScopeGuard>
#include <QSet>

namespace {

using kv::sim::SimBoxPartials;

class SimBoxPartialsTest : public TransferServiceTest
{
protected:
    void TearDown() override
    {
        SimBoxPartials::setOwedWriteProbe(nullptr);
        TransferServiceTest::TearDown();
    }
};

// A client running without the journal (another one keeps it) writes nothing down of what it
// owes the box: a deleted upload's partial it could not have dropped, with the box away at the
// delete, is asked for as it quits, or nothing would ever ask again.
TEST_F(SimBoxPartialsTest, AClientWithoutTheJournalAsksForWhatItStillOwesAsItQuits)
{
    const QByteArray content = pattern(8 * 1024 * 1024 + 5, 17);
    const QString film = home() + QStringLiteral("/owed.bin");
    write(film, content);
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    constexpr qint64 kHeldAt = 5 * 1024 * 1024;
    auto first = life();
    auto second = life();
    ASSERT_TRUE(second->module.partJournalPath().isEmpty());
    SourceLog log;
    second->call("init", initBody());
    int id = 0;
    ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*second, film, QStringLiteral("/in"), kHeldAt, id));
    ASSERT_NO_FATAL_FAILURE(stopHeldUpload(*second, id, kHeldAt));
    readsFailNoMore();
    ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().size() == 1; }));
    const quint16 boxPort = privatePort.port();
    privatePort.stop();
    second->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    ASSERT_TRUE(kv::test::waitUntil(
        [] { return SourceLog::count({QStringLiteral("/in/owed.bin"), QStringLiteral("next init")}) == 1; }));
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost, boxPort));
    ASSERT_EQ(boxPartials().size(), 1);
    second.reset();
    EXPECT_TRUE(boxPartials().isEmpty()) << boxPartials().join(u' ').toStdString();
    // The client keeping the journal owes nothing of the other's.
    EXPECT_TRUE(QDir(data()).entryList({QStringLiteral("*.owed")}, QDir::Files | QDir::Hidden).isEmpty());
}

// An upload deleted while its thread still sends (held in a read of its file): the journal,
// written without the task from the delete on, no longer names the token the box keeps its
// bytes under, so the owed list names them before any such journal write does; a kill at that
// moment leaves them to the next "init", not on the box for ever. Once the thread lets go, the
// box drops them and the list goes.
TEST_F(SimBoxPartialsTest, AnUploadDeletedOnItsThreadIsOwedBeforeTheJournalForgetsIt)
{
    const QString film = home() + QStringLiteral("/held.bin");
    write(film, pattern(8 * 1024 * 1024 + 5, 29));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    constexpr qint64 kHeldAt = 5 * 1024 * 1024;
    auto service = life();
    service->call("init", initBody());
    int id = 0;
    ASSERT_NO_FATAL_FAILURE(uploadHeldAt(*service, film, QStringLiteral("/in"), kHeldAt, id));
    ASSERT_TRUE(kv::test::waitUntil([&] { return boxPartials().size() == 1; }));
    const QByteArray before = service->journalNow();
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});

    // As a kill would leave them now, the thread still held.
    const QByteArray journal = service->journalNow();
    const QString owedFile = service->module.partJournalPath() + QStringLiteral(".owed");
    QFile owed(owedFile);
    ASSERT_TRUE(owed.open(QIODevice::ReadOnly)) << "nothing names the deleted upload's bytes on the box";
    const QJsonArray listed = QJsonDocument::fromJson(owed.readAll()).array();
    owed.close();
    ASSERT_EQ(listed.size(), 1) << QJsonDocument(listed).toJson().toStdString();
    const QString token = listed.at(0).toObject().value(QStringLiteral("token")).toString();
    EXPECT_EQ(listed.at(0).toObject().value(QStringLiteral("file")).toString(), QStringLiteral("/in/held.bin"));
    EXPECT_TRUE(!token.isEmpty() && before.contains(token.toLatin1())) << "not the token the journal named";
    EXPECT_FALSE(journal.contains(token.toLatin1())) << "the journal still names the deleted upload";
    ASSERT_EQ(boxPartials().size(), 1);

    failHeldReadsPast(kHeldAt);
    EXPECT_TRUE(kv::test::waitUntil([&] { return boxPartials().isEmpty() && !QFileInfo::exists(owedFile); }))
        << boxPartials().join(u' ').toStdString();
    readsFailNoMore();
}

// One owed upload that put its bytes in place before its thread saw the delete: the next write
// of the list leaves it out, so a restart does not ask the box for what it no longer holds.
TEST_F(SimBoxPartialsTest, AnOwedUploadThatLandedLeavesTheWrittenList)
{
    const QString journal = data() + QStringLiteral("/owed-test.journal");
    SimBoxPartials partials([&] { return journal; }, [](std::function<void()>) { return false; });
    const SimBoxPartials::Partial landed{{}, QStringLiteral("/in/landed.bin"), QStringLiteral("t-landed")};
    const SimBoxPartials::Partial held{{}, QStringLiteral("/in/held.bin"), QStringLiteral("t-held")};
    const auto written = [&] {
        QFile file(journal + QStringLiteral(".owed"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    partials.owe(landed);
    partials.owe(held);
    partials.writeOwed();
    ASSERT_TRUE(written().contains("t-landed") && written().contains("t-held")) << written().toStdString();
    partials.settled(landed);
    partials.writeOwed();
    EXPECT_FALSE(written().contains("t-landed")) << written().toStdString();
    EXPECT_TRUE(written().contains("t-held")) << written().toStdString();
}

// A "del" of many unfinished uploads, each partial dropped by the box at once, on a disk slow
// to write: the list of what is owed goes to the disk a few times in all, not once or twice for
// each upload, and never holds the answer to the "del".
TEST_F(SimBoxPartialsTest, ManyDeletedUploadsWriteTheOwedListAFewTimesOffTheRequestThread)
{
    constexpr int kUploads = 24;
    const QString film = home() + QStringLiteral("/cut.bin");
    write(film, pattern(64 * 1024, 23));
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    auto service = life();
    service->call("init", initBody());
    // Every upload fails at its first read, its token and box file kept: each holds a partial
    // the box is asked to drop once it is deleted.
    failHeldReadsPast(0);
    QJsonArray items;
    for (int i = 0; i < kUploads; ++i)
        items.append(QJsonObject{{QStringLiteral("path"), film}, {QStringLiteral("is_dir"), 0}});
    const QJsonArray ids = service->call("add", {{QStringLiteral("task_type"), 1},
                                                 {QStringLiteral("des_path"), QStringLiteral("/in")},
                                                 {QStringLiteral("task_list"), items}})
                               .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
    ASSERT_EQ(ids.size(), kUploads);
    ASSERT_TRUE(kv::test::waitUntil([&] {
        for (const QJsonValue &id : ids)
            if (service->row(id.toInt()).value(QStringLiteral("status")).toInt() != 4)
                return false;
        return true;
    }));
    readsFailNoMore();

    // The first write waits until the "del" is answered, as a slow disk would hold it: a write
    // on the thread answering it would hold the answer until the guard below lets go.
    QMutex mutex;
    QList<QByteArray> writes; // what each write of the list wrote; empty: the file removed
    QSet<QString> written;    // every upload's token any of them held
    std::atomic<bool> answered{false};
    std::atomic<bool> heldTheAnswer{false};
    SimBoxPartials::setOwedWriteProbe([&](const QString &, const QByteArray &text) {
        bool first = false;
        {
            QMutexLocker locker(&mutex);
            first = writes.isEmpty();
            writes.append(text);
            for (const QJsonValue &owed : QJsonDocument::fromJson(text).array())
                written.insert(owed.toObject().value(QStringLiteral("token")).toString());
        }
        if (first && !kv::test::waitUntil([&] { return answered.load(); }, 20000))
            heldTheAnswer = true;
    });
    const auto letGo = qScopeGuard([] { SimBoxPartials::setOwedWriteProbe(nullptr); });
    const QJsonObject deleted = service->call("del", {{QStringLiteral("task_list"), ids}});
    answered = true;
    EXPECT_EQ(deleted.value(QStringLiteral("error_code")).toInt(-1), 0);
    const QString owedFile = service->module.partJournalPath() + QStringLiteral(".owed");
    // Once every partial is dropped, the list goes.
    ASSERT_TRUE(kv::test::waitUntil([&] {
        QMutexLocker locker(&mutex);
        return !writes.isEmpty() && writes.constLast().isEmpty() && !QFileInfo::exists(owedFile);
    }, 30000));
    service.reset(); // its workers are over: nothing more is written
    QMutexLocker locker(&mutex);
    EXPECT_FALSE(heldTheAnswer.load()) << "the owed list was written on the thread answering the del";
    // The first, held; one for every delete that came meanwhile; the last, removing the list.
    EXPECT_LE(writes.size(), 3) << writes.size() << " writes";
    // Each written down before the box was asked for it.
    EXPECT_EQ(written.size(), kUploads);
}

} // namespace
