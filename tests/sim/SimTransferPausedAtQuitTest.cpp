// A download that comes back from the journal as the client left it on quitting (stopped)
// says so in its row, until it runs again; one a kill cut off does not.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimTransferModule;

// Builds by hand the journal a former run would leave, with one entry marked as paused and one
// without a state, then starts the transfer module over it and reads its rows through the HTTP
// task calls. The rows are looked at three times: before "init", after "init", and once the
// stopped download has been started and has ended. The journal must be on disk before the server
// starts, and "init" must come before "start", since it gives the port and key of the box.
TEST(SimTransferPausedAtQuit, ARowThatCameBackStoppedSaysSoUntilItRuns)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // The port and the module share this one state, so both work on the same simulated box.
    auto boxState = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
    privatePort.setStorage({boxState, [] { return QStringLiteral("box-token"); }});
    ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
    SimTransferModule module{boxState};
    module.setBoxFolder(folder.filePath(QStringLiteral("box")));
    const QString data = folder.filePath(QStringLiteral("data"));
    const QString home = folder.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(data));
    ASSERT_TRUE(QDir().mkpath(home));
    // Each file holds 4096 bytes, the same number the journal entries give as their total.
    for (const char *name : {"/stopped.bin", "/cut.bin"}) {
        QFile file(module.boxFilePath(QLatin1String(name)));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file.fileName()).path()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'q'));
    }
    // The journal of the run before: one download the client stopped as it quit, one a kill
    // cut off.
    const auto entry = [&](const QString &name, const QString &state) {
        // The name gets a leading slash here, so "stopped.bin" becomes "/stopped.bin", the box
        // path the file was written at above.
        QJsonObject object{{QStringLiteral("part"), QString()}, {QStringLiteral("src"), QString(u'/' + name)},
                           {QStringLiteral("des"), home}, {QStringLiteral("is_dir"), false},
                           {QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                           {QStringLiteral("total"), 4096}, {QStringLiteral("placed"), QJsonArray{}}};
        // An entry cut off by a kill has no "state" key at all, rather than an empty one; this is
        // all that sets the two entries apart besides their names.
        if (!state.isEmpty())
            object.insert(QStringLiteral("state"), state);
        return object;
    };
    {
        // The inner scope destroys the file object, which flushes and closes the journal before
        // the module is given its folder.
        QFile journal(data + QStringLiteral("/kv-transfer-parts.json"));
        ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
        journal.write(QJsonDocument(QJsonArray{entry(QStringLiteral("stopped.bin"), QStringLiteral("paused")),
                                               entry(QStringLiteral("cut.bin"), QString())})
                          .toJson());
    }
    const quint16 port = kv::test::freePortRun(1);
    ASSERT_NE(port, 0);
    ASSERT_EQ(module.initHttpServer(port, data), 0);
    const auto rows = [&] {
        // Keyed by task name, so the size of 2 checked below also means two different names came
        // back.
        QHash<QString, QJsonObject> byName;
        for (const QJsonValue &row : kv::test::taskCall(port, "get_list")
                                         .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray())
            byName.insert(row.toObject().value(QStringLiteral("task_name")).toString(), row.toObject());
        return byName;
    };
    auto listed = rows();
    ASSERT_EQ(listed.size(), 2);
    // Read before "init", so what the rows say here comes from the journal alone.
    EXPECT_EQ(listed.value(QStringLiteral("stopped.bin")).value(QStringLiteral("status")).toInt(), 2);
    EXPECT_EQ(listed.value(QStringLiteral("stopped.bin")).value(QStringLiteral("paused_at_quit")).toInt(), 1);
    // Looks for the key itself, as toInt() would give 0 both for a missing key and for a zero.
    EXPECT_FALSE(listed.value(QStringLiteral("cut.bin")).contains(QStringLiteral("paused_at_quit")));

    // Once it runs again its row no longer says it.
    kv::test::taskCall(port, "init",
                       {{QStringLiteral("user_id"), QStringLiteral("ann")}, {QStringLiteral("device_id"), QStringLiteral("box1")},
                        {QStringLiteral("platform"), 2}, {QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("port"), privatePort.port()}, {QStringLiteral("kid"), QStringLiteral("box-token")},
                        {QStringLiteral("strategy"), 2}});
    // The journal entries carry no id, so it is taken from the listed row.
    const int stopped = listed.value(QStringLiteral("stopped.bin")).value(QStringLiteral("id")).toInt();
    EXPECT_EQ(rows().value(QStringLiteral("stopped.bin")).value(QStringLiteral("paused_at_quit")).toInt(), 1)
        << "init takes up only what was cut off";
    kv::test::taskCall(port, "start", {{QStringLiteral("task_list"), QJsonArray{stopped}}});
    // (It ends as this process's grants decide; what matters is that it ran.)
    ASSERT_TRUE(module.waitForTask(stopped));
    // Lists the rows afresh, as "listed" still holds them as they were before the start.
    EXPECT_FALSE(rows().value(QStringLiteral("stopped.bin")).contains(QStringLiteral("paused_at_quit")));
}

} // namespace
