// What the box holds of the uploads the transfer service gave up: every one is asked for by the
// same rule until the box drops it, and the list of those still owed is written only when it
// changes, never by the thread that answers the service's requests.

#include "tests/support/QtMessageCapture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include <QScopeGuard>

namespace {

class SimBoxPartialsTest : public TransferServiceTest
{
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

} // namespace
