// An upload whose name holds a folder on the box (the local file was a folder when an earlier
// upload made it there) fails in words of its own, and the box's folder is left as it is: no
// token lands there, so none is asked for again, as it is for a token the box takes no more.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferCodes.h"

#include <QMap>

namespace {

using kv::sim::SimTransferCodes;

class SimTransferFolderInTheWayTest : public TransferServiceTest
{
};

TEST_F(SimTransferFolderInTheWayTest, AnUploadOntoAFolderOfItsNameSaysSoAndAsksNoNewToken)
{
    struct Case
    {
        const char *name;
        QString source;             // under home()
        bool folder;                // uploaded as a folder
        QString inTheWay;           // the box's folder standing at a file's name, under /in
        QMap<QString, QByteArray> files; // the local files, under home()
        QStringList lands;          // the box paths that land, under /in
    };
    const QByteArray film = pattern(300 * 1024, 5);
    const Case cases[] = {
        {"a file", QStringLiteral("film.bin"), false, QStringLiteral("film.bin"), {{QStringLiteral("film.bin"), film}}, {}},
        // Nothing to send: its one request is the last word.
        {"an empty file", QStringLiteral("empty.bin"), false, QStringLiteral("empty.bin"),
         {{QStringLiteral("empty.bin"), QByteArray()}}, {}},
        // The folder's other file lands under the task's token; the one in the way, walked last,
        // asks for no other.
        {"a file of a folder", QStringLiteral("pics"), true, QStringLiteral("pics/p1.bin"),
         {{QStringLiteral("pics/p0.bin"), pattern(1000, 1)}, {QStringLiteral("pics/p1.bin"), film}},
         {QStringLiteral("pics/p0.bin")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(home() + u'/' + it.key()).path()));
            write(home() + u'/' + it.key(), it.value());
        }
        const QString folderInTheWay = boxFile(QStringLiteral("in/") + c.inTheWay);
        ASSERT_TRUE(QDir().mkpath(folderInTheWay));
        write(folderInTheWay + QStringLiteral("/inner.bin"), "the box's own");
        SourceLog log;
        auto service = life();
        service->call("init", initBody());
        const QJsonObject item{{QStringLiteral("path"), QString(home() + u'/' + c.source)}, {QStringLiteral("is_dir"), c.folder ? 1 : 0}};
        const int id = service->call("add", {{QStringLiteral("task_type"), 1},
                                             {QStringLiteral("des_path"), QStringLiteral("/in")},
                                             {QStringLiteral("task_list"), QJsonArray{item}}})
                           .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray().at(0).toInt(-1);
        ASSERT_GT(id, 0);
        const auto failed = service->module.waitForTask(id, 30000);
        ASSERT_TRUE(failed);
        const QJsonObject row = service->row(id);
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4);
        if (c.folder) {
            const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
            ASSERT_EQ(items.size(), 1) << compact(row).constData();
            EXPECT_EQ(items.first().toObject().value(QStringLiteral("errCode")).toInt(), SimTransferCodes::kFolderInTheWay);
            EXPECT_TRUE(items.first().toObject().value(QStringLiteral("path")).toString().endsWith(c.inTheWay));
        } else {
            EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), SimTransferCodes::kFolderInTheWay);
            EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), SimTransferCodes::kFolderInTheWay);
        }
        // No token lands there: none is asked for again.
        EXPECT_EQ(SourceLog::count({QStringLiteral("takes the token"), c.inTheWay}), 0);
        EXPECT_EQ(SourceLog::count({QStringLiteral("a folder stands on the box"), c.inTheWay}), 1);
        // The box's folder as it was.
        EXPECT_TRUE(QFileInfo(folderInTheWay).isDir());
        EXPECT_EQ(read(folderInTheWay + QStringLiteral("/inner.bin")), "the box's own");
        for (const QString &landed : c.lands)
            EXPECT_TRUE(read(boxFile(QStringLiteral("in/") + landed)) == c.files.value(landed)) << landed.toStdString();
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

} // namespace
