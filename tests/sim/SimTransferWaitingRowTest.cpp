// A download the box is slow to answer (it answers once it has hashed the whole file, and the
// hash is held back here): nothing moves while the service waits, so its row says it waits for
// the box, and says so no more once the bytes come.

#include "tests/sim/SimTransferSourceFixture.h"
#include "tests/support/SettledFile.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <thread>

namespace {

class SimTransferWaitingRowTest : public TransferServiceTest
{
};

TEST_F(SimTransferWaitingRowTest, ARowWaitingForALateAnswerSaysSoUntilTheBytesCome)
{
    const QByteArray content = pattern(256 * 1024 + 5, 17);
    write(boxFile(QStringLiteral("late.bin")), content);
    ASSERT_TRUE(kv::test::waitSettled(boxFile(QStringLiteral("late.bin"))));
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Held on the box's hashing worker, where no events run; a hang guard.
    boxState->digestCache().setHashGate([release](qint64) {
        for (int i = 0; i < 60000 && !release->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    auto service = life();
    service->call("init", initBody());
    const int id = service->add(0, QStringLiteral("/late.bin"), home());
    ASSERT_GT(id, 0);

    QJsonObject waiting;
    const bool said = kv::test::waitUntil([&] {
        waiting = service->row(id);
        return waiting.value(QStringLiteral("waiting_box")).toInt() == 1;
    });
    release->store(true);
    EXPECT_TRUE(said) << "the row never said it waits for the box: "
                      << QJsonDocument(waiting).toJson(QJsonDocument::Compact).constData();
    EXPECT_EQ(waiting.value(QStringLiteral("status")).toInt(), 0) << "waiting, the row is not running";

    const auto ended = service->module.waitForTask(id, 90000);
    boxState->digestCache().setHashGate({});
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 3) << ended->value(QStringLiteral("errorCode")).toInt();
    EXPECT_TRUE(read(home() + QStringLiteral("/late.bin")) == content);
    EXPECT_FALSE(service->row(id).contains(QStringLiteral("waiting_box"))) << "the done row still says it waits";
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
}

} // namespace
