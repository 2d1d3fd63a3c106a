// A relay between the service and the box that drops the box's digest of the file ("Repr-Digest")
// from its answers: a whole download's, the ranged answer of a download taken up from its part,
// or an upload's finishing answer (or the digest of the upload's finishing request). Nothing
// unproved is called done: the task fails with the code of an answer that proved nothing, leaves
// no part nor box partial behind, and Retry over a road that carries the digest lands one whole
// version under the one name, even over a road that loses the box's refusal of an upload given
// before its body's end (as a relay that closes both ways once the box has answered does, its
// reset beating the answer to the service).

#include "tests/sim/SimTransferRoadFixture.h"
#include "tests/sim/SimTransferSourceFixture.h"

#include <atomic>
#include <memory>

namespace {

class SimTransferLostDigestTest : public TransferServiceTest
{
protected:
    // What the downloads left in the home folder: landed files and parts, the upload's source
    // folder aside.
    QStringList leftAtHome() const
    {
        return QDir(home()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
};

TEST_F(SimTransferLostDigestTest, NothingUnprovedLandsAndRetryOverAHealthyRoadLandsOneWholeVersion)
{
    enum class Kind { Download, TakenUpDownload, Upload };
    struct Case
    {
        const char *name;
        Kind kind;
        bool fromRequest; // the digest dropped from the service's requests, else from the box's answers
        bool losesEarlyRefusal = false; // nothing of a refusal the box gives an upload's body reaches the service
    };
    const Case cases[] = {
        {"a download's answer", Kind::Download, false},
        {"the ranged answer of a download taken up", Kind::TakenUpDownload, false},
        {"an upload's finishing answer", Kind::Upload, false},
        {"an upload's finishing request", Kind::Upload, true},
        {"an upload's finishing answer, on a road that loses an early refusal", Kind::Upload, false, true},
    };
    const QByteArray content = pattern(3 * 1024 * 1024 + 11, 41);
    const QByteArray kept = "what the box held at the name before";
    ASSERT_TRUE(QDir().mkpath(boxFile(QStringLiteral("in"))));
    ASSERT_TRUE(QDir().mkpath(home() + QStringLiteral("/src")));
    const QString film = home() + QStringLiteral("/src/film.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool up = c.kind == Kind::Upload;
        const QString destination = up ? boxFile(QStringLiteral("in/film.bin")) : home() + QStringLiteral("/film.bin");
        write(film, content);
        write(boxFile(QStringLiteral("in/film.bin")), up ? kept : content);
        ASSERT_EQ(leftAtHome(), QStringList());

        auto dropping = std::make_shared<std::atomic<bool>>(c.kind != Kind::TakenUpDownload);
        const Filter drop = [dropping](const QByteArray &head) {
            return dropping->load() ? without(head, "Repr-Digest") : head;
        };
        // One request at a time crosses this road: whether the one under way sends a body, and
        // its refusal, answered before that body's end, lost with the connection.
        auto sendsBody = std::make_shared<std::atomic<bool>>(false);
        const Filter watchBody = [sendsBody](const QByteArray &head) {
            const QByteArray lower = head.toLower();
            sendsBody->store(lower.contains("content-length:") && !lower.contains("content-length: 0\r"));
            return head;
        };
        const Filter loseRefusal = [sendsBody, drop](const QByteArray &head) {
            return sendsBody->load() && head.startsWith("HTTP/1.1 4") ? QByteArray() : drop(head);
        };
        MeddlingRoad road;
        const quint16 roadPort = road.start(privatePort.port(),
                                            c.fromRequest ? drop : c.losesEarlyRefusal ? watchBody : Filter(),
                                            c.fromRequest ? Filter() : c.losesEarlyRefusal ? loseRefusal : drop);
        ASSERT_NE(roadPort, 0);
        SourceLog log;
        auto service = life();
        service->call("init", initThrough(roadPort));
        std::atomic<qint64> goesOnFrom{-1};
        if (c.kind == Kind::TakenUpDownload)
            cutAsFirstBytesCome(*service, true, false);
        const int id = up ? service->add(1, film, QStringLiteral("/in"))
                          : service->add(0, QStringLiteral("/in/film.bin"), home());
        ASSERT_GT(id, 0);
        if (c.kind == Kind::TakenUpDownload) {
            // Stopped with a part that holds the file's head; taken up over the road that drops
            // the digest, from the part's bytes on.
            ASSERT_NO_FATAL_FAILURE(waitCutOff(*service, id, QStringLiteral("film.bin"), false));
            dropping->store(true);
            watchWhereItGoesOn(*service, goesOnFrom);
            ASSERT_NO_FATAL_FAILURE(startAgain(*service, id));
        }
        const auto ended = service->module.waitForTask(id, 90000);
        ASSERT_TRUE(ended);
        if (c.kind == Kind::TakenUpDownload) {
            EXPECT_GT(goesOnFrom.load(), 0) << "the download was not taken up from its part";
        }
        EXPECT_EQ(ended->value(QStringLiteral("taskStatus")).toInt(), 4) << "called done with nothing that proved it";
        EXPECT_EQ(service->row(id).value(QStringLiteral("err_no")).toInt(), SimTransferModule::kBoxUnproved);
        EXPECT_GE(SourceLog::count({QStringLiteral("film.bin"), QStringLiteral("digest")}), 1) << "the log says nothing";
        if (up) {
            // The box put the file in place before its answer lost the digest, or it did not.
            EXPECT_TRUE(read(destination) == kept || read(destination) == content);
        } else {
            EXPECT_EQ(leftAtHome(), QStringList()) << "something was left behind";
        }

        // Over a road that carries the digest, Retry lands the source whole, under its one name.
        dropping->store(false);
        service->module.setFreeSpaceProbe([](const QString &) { return qint64(-1); });
        service->call("retry", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_NO_FATAL_FAILURE(endsDone(*service, id, 90000));
        EXPECT_TRUE(read(destination) == content) << "landed " << read(destination).size() << " other bytes";
        if (up) {
            EXPECT_EQ(QDir(boxFile(QStringLiteral("in"))).entryList(QDir::Files | QDir::Hidden),
                      QStringList{QStringLiteral("film.bin")});
        } else {
            EXPECT_EQ(leftAtHome(), QStringList{QStringLiteral("film.bin")});
        }
        EXPECT_EQ(boxPartials(), QStringList());

        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        service.reset();
        EXPECT_EQ(boxPartials(), QStringList());
        QFile::remove(home() + QStringLiteral("/film.bin"));
        QFile::remove(boxFile(QStringLiteral("in/film.bin")));
    }
}

} // namespace
