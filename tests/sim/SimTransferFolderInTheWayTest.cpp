// An upload that meets on the box something it must not replace (a folder or a link where its
// file must go, a file or a link where a folder upload must make a folder) fails in words of its
// own, and what stands there is left as it is: no token lands there, so none is asked for
// again, as it is for a token the box takes no more. A folder upload fails only the items it
// cannot place, and the rest of it lands.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferCodes.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QMap>

#include <map>
#include <set>
#include <string>

namespace {

using kv::sim::SimTransferCodes;

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

class SimTransferFolderInTheWayTest : public TransferServiceTest
{
protected:
    // The files and links under `root` (where a link leads, a file's size and digest), by path
    // under it; no link is followed.
    static std::map<std::string, std::string> filesUnder(const QString &root)
    {
        std::map<std::string, std::string> found;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            const std::string name = path.mid(root.size() + 1).toStdString();
            if (info.isSymLink())
                found[name] = "link to " + info.symLinkTarget().toStdString();
            else if (info.isFile())
                found[name] = described(read(path));
        }
        return found;
    }

    static std::string described(const QByteArray &bytes)
    {
        return std::to_string(bytes.size()) + " bytes, "
               + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(16).toStdString();
    }
};

TEST_F(SimTransferFolderInTheWayTest, AnUploadOntoWhatItMustNotReplaceSaysSoAndAsksNoNewToken)
{
    enum class Standing { Folder, File, LinkInside, LinkOutside, LinkNowhere };
    struct Case
    {
        const char *name;
        QString source;                  // under home()
        bool folder;                     // uploaded as a folder
        Standing standing;               // what stands on the box at `inTheWay`
        QString inTheWay;                // under /in
        QMap<QString, QByteArray> files; // the local files, under home(); a name ending in '/' an empty folder
        QStringList lands;               // the box paths that land, under /in
        int code;
        QStringList items;               // the items failed each with `code`, under home(): the task going on
                                         // past them; none when the task fails as a whole
        const char *said;                // the service's log line
        bool linksAFolder = false;       // a link leads to a folder holding a file, not to a file
    };
    const QByteArray film = pattern(300 * 1024, 5);
    const char *const folderSaid = "a folder stands on the box";
    const char *const linkSaid = "a link stands on the box";
    const char *const fileSaid = "a file stands on the box";
    const Case cases[] = {
        {"a file onto a folder", QStringLiteral("film.bin"), false, Standing::Folder, QStringLiteral("film.bin"),
         {{QStringLiteral("film.bin"), film}}, {}, SimTransferCodes::kFolderInTheWay, {}, folderSaid},
        // Nothing to send: its one request is the last word.
        {"an empty file onto a folder", QStringLiteral("empty.bin"), false, Standing::Folder, QStringLiteral("empty.bin"),
         {{QStringLiteral("empty.bin"), QByteArray()}}, {}, SimTransferCodes::kFolderInTheWay, {}, folderSaid},
        // The folder's other file lands under the task's token; the one in the way, walked last,
        // asks for no other.
        {"a file of a folder onto a folder", QStringLiteral("pics"), true, Standing::Folder, QStringLiteral("pics/p1.bin"),
         {{QStringLiteral("pics/p0.bin"), pattern(1000, 1)}, {QStringLiteral("pics/p1.bin"), film}},
         {QStringLiteral("pics/p0.bin")}, SimTransferCodes::kFolderInTheWay, {QStringLiteral("pics/p1.bin")}, folderSaid},
        // Refused as the box gives its token: the name leads out of the box.
        {"a file onto a link leading out of the box", QStringLiteral("away.bin"), false, Standing::LinkOutside,
         QStringLiteral("away.bin"), {{QStringLiteral("away.bin"), film}}, {}, SimTransferCodes::kLinkInTheWay, {},
         linkSaid},
        {"a file onto a link leading nowhere", QStringLiteral("lost.bin"), false, Standing::LinkNowhere,
         QStringLiteral("lost.bin"), {{QStringLiteral("lost.bin"), film}}, {}, SimTransferCodes::kLinkInTheWay, {},
         linkSaid},
        // Refused as its bytes come, under the token the folder's first file took.
        {"a file of a folder onto a link inside the box", QStringLiteral("docs"), true, Standing::LinkInside,
         QStringLiteral("docs/d1.bin"), {{QStringLiteral("docs/d0.bin"), pattern(1000, 2)}, {QStringLiteral("docs/d1.bin"), film}},
         {QStringLiteral("docs/d0.bin")}, SimTransferCodes::kLinkInTheWay, {QStringLiteral("docs/d1.bin")}, linkSaid},
        {"an empty file onto a link inside the box", QStringLiteral("hollow.bin"), false, Standing::LinkInside,
         QStringLiteral("hollow.bin"), {{QStringLiteral("hollow.bin"), QByteArray()}}, {}, SimTransferCodes::kLinkInTheWay,
         {}, linkSaid},
        // A folder of the upload where the box holds a file: every file under it fails, however
        // deep, and the files walked before it and after it land, a folder's too.
        {"a folder of a folder onto a file", QStringLiteral("tree"), true, Standing::File, QStringLiteral("tree/sub"),
         {{QStringLiteral("tree/t0.bin"), pattern(1000, 3)},
          {QStringLiteral("tree/sub/s0.bin"), film},
          {QStringLiteral("tree/sub/deep/s1.bin"), pattern(700, 4)},
          {QStringLiteral("tree/a-after/a0.bin"), pattern(900, 6)},
          {QStringLiteral("tree/zz.bin"), pattern(800, 7)}},
         {QStringLiteral("tree/t0.bin"), QStringLiteral("tree/a-after/a0.bin"), QStringLiteral("tree/zz.bin")},
         SimTransferCodes::kBoxFileInTheWay, {QStringLiteral("tree/sub/s0.bin"), QStringLiteral("tree/sub/deep/s1.bin")},
         fileSaid},
        // Holding nothing, the folder fails itself: the row says why it is not on the box.
        {"an empty folder onto a file", QStringLiteral("bare"), true, Standing::File, QStringLiteral("bare"),
         {{QStringLiteral("bare/"), QByteArray()}}, {}, SimTransferCodes::kBoxFileInTheWay, {QStringLiteral("bare")},
         fileSaid},
        // A folder to be made where the box holds a link: made through none, wherever it leads,
        // a folder of the box's own included.
        {"a folder of a folder onto a link to a box folder", QStringLiteral("notes"), true, Standing::LinkInside,
         QStringLiteral("notes/sub"),
         {{QStringLiteral("notes/n0.bin"), pattern(1000, 8)}, {QStringLiteral("notes/sub/s0.bin"), film},
          {QStringLiteral("notes/sub/empty/"), QByteArray()}},
         {QStringLiteral("notes/n0.bin")}, SimTransferCodes::kLinkInTheWay,
         {QStringLiteral("notes/sub/s0.bin"), QStringLiteral("notes/sub/empty")}, linkSaid, true},
        {"a folder onto a link leading out of the box", QStringLiteral("out"), true, Standing::LinkOutside,
         QStringLiteral("out"), {{QStringLiteral("out/o0.bin"), film}}, {}, SimTransferCodes::kLinkInTheWay,
         {QStringLiteral("out/o0.bin")}, linkSaid, true},
        {"a folder onto a link leading nowhere", QStringLiteral("gone"), true, Standing::LinkNowhere,
         QStringLiteral("gone"), {{QStringLiteral("gone/g0.bin"), film}, {QStringLiteral("gone/sub/g1.bin"), pattern(600, 9)}},
         {}, SimTransferCodes::kLinkInTheWay, {QStringLiteral("gone/g0.bin"), QStringLiteral("gone/sub/g1.bin")}, linkSaid},
    };
    const QByteArray own = "the box's own";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (auto it = c.files.cbegin(); it != c.files.cend(); ++it) {
            if (it.key().endsWith(u'/')) {
                ASSERT_TRUE(QDir().mkpath(home() + u'/' + it.key()));
                continue;
            }
            ASSERT_TRUE(QDir().mkpath(QFileInfo(home() + u'/' + it.key()).path()));
            write(home() + u'/' + it.key(), it.value());
        }
        const QString standing = boxFile(QStringLiteral("in/") + c.inTheWay);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(standing).path()));
        // Where a link leads: a file or folder of the box's, one beside the box, or nothing.
        const QString linked = c.standing == Standing::LinkInside ? boxFile(QStringLiteral("in/linked-") + c.source)
                               : c.standing == Standing::LinkOutside
                                   ? folder.filePath(QStringLiteral("outside-") + c.source)
                                   : folder.filePath(QStringLiteral("nowhere-") + c.source);
        const QString ownFile = c.linksAFolder ? linked + QStringLiteral("/inner.bin") : linked;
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
            ASSERT_TRUE(QDir().mkpath(QFileInfo(ownFile).path()));
            write(ownFile, own);
            ASSERT_TRUE(QFile::link(linked, standing));
            break;
        case Standing::LinkNowhere:
            ASSERT_TRUE(QFile::link(linked, standing));
            break;
        }
        const std::map<std::string, std::string> boxBefore = filesUnder(boxFolder());
        SourceLog log;
        auto service = life();
        service->call("init", initBody());
        const int id = service->addItem(1, home() + u'/' + c.source, QStringLiteral("/in"), c.folder);
        ASSERT_GT(id, 0);
        const auto failed = service->module.waitForTask(id, 30000);
        ASSERT_TRUE(failed);
        const QJsonObject row = service->row(id);
        // A folder whose items failed ends failed, with the code of its first failed item.
        EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 4) << compact(row).constData();
        EXPECT_EQ(failed->value(QStringLiteral("errorCode")).toInt(), c.code) << compact(row).constData();
        EXPECT_EQ(row.value(QStringLiteral("err_no")).toInt(), c.code);
        std::set<std::string> failedItems;
        for (const QJsonValue &value : row.value(QStringLiteral("err_list")).toArray()) {
            EXPECT_EQ(value.toObject().value(QStringLiteral("errCode")).toInt(), c.code) << compact(row).constData();
            failedItems.insert(value.toObject().value(QStringLiteral("path")).toString().toStdString());
        }
        std::set<std::string> expectedItems;
        for (const QString &relative : c.items)
            expectedItems.insert(QString(home() + u'/' + relative).toStdString());
        EXPECT_EQ(failedItems, expectedItems) << compact(row).constData();
        // No token lands there: none is asked for again.
        EXPECT_EQ(SourceLog::count({QStringLiteral("takes the token"), c.inTheWay}), 0);
        EXPECT_EQ(SourceLog::count({QString::fromLatin1(c.said), c.inTheWay}), 1);
        // What stood on the box stands as it was, and where a link leads holds what it held:
        // the box holds what it held and what landed, byte for byte.
        switch (c.standing) {
        case Standing::Folder:
            EXPECT_TRUE(QFileInfo(standing).isDir());
            break;
        case Standing::File:
            EXPECT_TRUE(QFileInfo(standing).isFile() && !QFileInfo(standing).isSymLink());
            break;
        case Standing::LinkInside:
        case Standing::LinkOutside:
        case Standing::LinkNowhere:
            EXPECT_EQ(QFileInfo(standing).symLinkTarget(), linked);
            break;
        }
        if (c.standing == Standing::LinkNowhere) {
            EXPECT_FALSE(QFileInfo::exists(linked) || QFileInfo(linked).isSymLink());
        } else if (c.standing == Standing::LinkOutside && c.linksAFolder) {
            EXPECT_EQ(filesUnder(linked), (std::map<std::string, std::string>{{"inner.bin", described(own)}}));
        } else if (c.standing == Standing::LinkOutside) {
            EXPECT_EQ(read(linked), own);
        }
        std::map<std::string, std::string> boxAfter = boxBefore;
        for (const QString &landed : c.lands)
            boxAfter["in/" + landed.toStdString()] = described(c.files.value(landed));
        EXPECT_EQ(filesUnder(boxFolder()), boxAfter);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
    }
}

} // namespace
