// An upload that meets on the box something it must not replace (a folder or a link where its
// file must go, a file where a folder upload must make a folder) fails in words of its own, and
// what stands there is left as it is: no token lands there, so none is asked for again, as it is
// for a token the box takes no more.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferCodes.h"

#include <QMap>

namespace {

using kv::sim::SimTransferCodes;

class SimTransferFolderInTheWayTest : public TransferServiceTest
{
};

TEST_F(SimTransferFolderInTheWayTest, AnUploadOntoWhatItMustNotReplaceSaysSoAndAsksNoNewToken)
{
    enum class Standing { Folder, File, LinkInside, LinkOutside };
    struct Case
    {
        const char *name;
        QString source;                  // under home()
        bool folder;                     // uploaded as a folder
        Standing standing;               // what stands on the box at `inTheWay`
        QString inTheWay;                // under /in
        QMap<QString, QByteArray> files; // the local files, under home()
        QStringList lands;               // the box paths that land, under /in
        int code;
        bool item;                       // failed as an item of the task, the task going on
        const char *said;                // the service's log line
    };
    const QByteArray film = pattern(300 * 1024, 5);
    const char *const folderSaid = "a folder stands on the box";
    const char *const linkSaid = "a link stands on the box";
    const Case cases[] = {
        {"a file onto a folder", QStringLiteral("film.bin"), false, Standing::Folder, QStringLiteral("film.bin"),
         {{QStringLiteral("film.bin"), film}}, {}, SimTransferCodes::kFolderInTheWay, false, folderSaid},
        // Nothing to send: its one request is the last word.
        {"an empty file onto a folder", QStringLiteral("empty.bin"), false, Standing::Folder, QStringLiteral("empty.bin"),
         {{QStringLiteral("empty.bin"), QByteArray()}}, {}, SimTransferCodes::kFolderInTheWay, false, folderSaid},
        // The folder's other file lands under the task's token; the one in the way, walked last,
        // asks for no other.
        {"a file of a folder onto a folder", QStringLiteral("pics"), true, Standing::Folder, QStringLiteral("pics/p1.bin"),
         {{QStringLiteral("pics/p0.bin"), pattern(1000, 1)}, {QStringLiteral("pics/p1.bin"), film}},
         {QStringLiteral("pics/p0.bin")}, SimTransferCodes::kFolderInTheWay, true, folderSaid},
        // Refused as the box gives its token: the name leads out of the box.
        {"a file onto a link leading out of the box", QStringLiteral("away.bin"), false, Standing::LinkOutside,
         QStringLiteral("away.bin"), {{QStringLiteral("away.bin"), film}}, {}, SimTransferCodes::kLinkInTheWay, false,
         linkSaid},
        // Refused as its bytes come, under the token the folder's first file took.
        {"a file of a folder onto a link inside the box", QStringLiteral("docs"), true, Standing::LinkInside,
         QStringLiteral("docs/d1.bin"), {{QStringLiteral("docs/d0.bin"), pattern(1000, 2)}, {QStringLiteral("docs/d1.bin"), film}},
         {QStringLiteral("docs/d0.bin")}, SimTransferCodes::kLinkInTheWay, true, linkSaid},
        {"an empty file onto a link inside the box", QStringLiteral("hollow.bin"), false, Standing::LinkInside,
         QStringLiteral("hollow.bin"), {{QStringLiteral("hollow.bin"), QByteArray()}}, {}, SimTransferCodes::kLinkInTheWay,
         false, linkSaid},
        // A folder of the upload where the box holds a file: the files walked before it land.
        {"a folder of a folder onto a file", QStringLiteral("tree"), true, Standing::File, QStringLiteral("tree/sub"),
         {{QStringLiteral("tree/t0.bin"), pattern(1000, 3)}, {QStringLiteral("tree/sub/s0.bin"), film}},
         {QStringLiteral("tree/t0.bin")}, SimTransferCodes::kBoxFileInTheWay, false, "a file stands on the box"},
    };
    const QByteArray own = "the box's own";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(home() + u'/' + it.key()).path()));
            write(home() + u'/' + it.key(), it.value());
        }
        const QString standing = boxFile(QStringLiteral("in/") + c.inTheWay);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(standing).path()));
        // Where a link leads: a file of the box's, or one beside it.
        const QString linked = c.standing == Standing::LinkInside ? boxFile(QStringLiteral("in/linked-") + c.source)
                                                                  : folder.filePath(QStringLiteral("outside-") + c.source);
        switch (c.standing) {
        case Standing::Folder:
            ASSERT_TRUE(QDir().mkpath(standing));
            write(standing + QStringLiteral("/inner.bin"), own);
            break;
        case Standing::File:
            write(standing, own);
            break;
        case Standing::LinkInside:
        case Standing::LinkOutside:
            write(linked, own);
            ASSERT_TRUE(QFile::link(linked, standing));
            break;
        }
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
        if (c.item) {
            const QJsonArray items = row.value(QStringLiteral("err_list")).toArray();
            ASSERT_EQ(items.size(), 1) << compact(row).constData();
            EXPECT_EQ(items.first().toObject().value(QStringLiteral("errCode")).toInt(), c.code) << compact(row).constData();
            EXPECT_TRUE(items.first().toObject().value(QStringLiteral("path")).toString().endsWith(c.inTheWay));
        } else {
            EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), c.code) << compact(row).constData();
            EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), c.code);
        }
        // No token lands there: none is asked for again.
        EXPECT_EQ(SourceLog::count({QStringLiteral("takes the token"), c.inTheWay}), 0);
        EXPECT_EQ(SourceLog::count({QString::fromLatin1(c.said), c.inTheWay}), 1);
        // What stood on the box stands as it was.
        switch (c.standing) {
        case Standing::Folder:
            EXPECT_TRUE(QFileInfo(standing).isDir());
            EXPECT_EQ(read(standing + QStringLiteral("/inner.bin")), own);
            break;
        case Standing::File:
            EXPECT_TRUE(QFileInfo(standing).isFile() && !QFileInfo(standing).isSymLink());
            EXPECT_EQ(read(standing), own);
            break;
        case Standing::LinkInside:
        case Standing::LinkOutside:
            EXPECT_EQ(QFileInfo(standing).symLinkTarget(), linked);
            EXPECT_EQ(read(linked), own);
            break;
        }
        for (const QString &landed : c.lands)
            EXPECT_TRUE(read(boxFile(QStringLiteral("in/") + landed)) == c.files.value(landed)) << landed.toStdString();
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

} // namespace
