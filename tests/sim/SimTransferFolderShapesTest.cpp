// Folders of the shapes users have, either way: a tree far deeper than anyone walks by hand goes
// whole both ways, and the links inside a folder that is uploaded are left where they are, each
// named in the row with why, never followed out of the folder, and never a failure that Retry
// meets again.

#include "tests/sim/SimTransferSourceFixture.h"

#include "sim/transfer/SimTransferJournal.h"

#include <QDirIterator>
#include <QMap>

#include <unistd.h>

namespace {

class SimTransferFolderShapesTest : public TransferServiceTest
{
protected:
    // The files under `root` with their bytes, by path under it; no link is followed.
    static QMap<QString, QByteArray> filesUnder(const QString &root)
    {
        QMap<QString, QByteArray> found;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!it.fileInfo().isSymLink())
                found.insert(path.mid(root.size() + 1), read(path));
        }
        return found;
    }

    static int endOf(ServiceLife &service, int id)
    {
        const auto ended = service.module.waitForTask(id, 120000);
        if (!ended)
            return -1;
        return ended->value(QStringLiteral("taskStatus")).toInt() == 4 ? ended->value(QStringLiteral("errorCode")).toInt() : 0;
    }
};

// A tree 100 levels deep, a file at each level, goes whole either way: uploaded from the
// computer as the box's own is downloaded, one bound on both (none but the paths' own).
TEST_F(SimTransferFolderShapesTest, ATreeAHundredLevelsDeepGoesWholeEitherWay)
{
    constexpr int kLevels = 100;
    // The tree written under `root`: "deep/d/d/…", a file "f<level>.txt" at each level.
    const auto writeTree = [](const QString &root) {
        QMap<QString, QByteArray> files;
        QString relative = QStringLiteral("deep");
        for (int level = 1; level <= kLevels; ++level) {
            if (!QDir().mkpath(root + u'/' + relative))
                return QMap<QString, QByteArray>();
            const QString file = relative + QStringLiteral("/f%1.txt").arg(level);
            const QByteArray bytes = pattern(level, level);
            QFile out(root + u'/' + file);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                return QMap<QString, QByteArray>();
            files.insert(file, bytes);
            relative += QStringLiteral("/d");
        }
        return files;
    };
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "uploaded" : "downloaded");
        const QString from = upload ? home() + QStringLiteral("/up") : boxFolder();
        const QString to = upload ? boxFolder() : home() + QStringLiteral("/down");
        ASSERT_TRUE(QDir().mkpath(from));
        ASSERT_TRUE(QDir().mkpath(to));
        const QMap<QString, QByteArray> files = writeTree(from);
        ASSERT_EQ(files.size(), kLevels);
        ASSERT_TRUE(kv::test::waitSettled(from + u'/' + files.lastKey()));
        auto service = life();
        service->call("init", initBody());
        const int id = upload ? service->addFolder(1, from + QStringLiteral("/deep"), QStringLiteral("/"))
                              : service->addFolder(0, QStringLiteral("/deep"), to);
        ASSERT_GT(id, 0);
        EXPECT_EQ(endOf(*service, id), 0);
        QMap<QString, QByteArray> landed = filesUnder(to + QStringLiteral("/deep"));
        QMap<QString, QByteArray> expected;
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            expected.insert(it.key().mid(QStringLiteral("deep/").size()), it.value());
        EXPECT_EQ(QStringList(landed.keys()).join(u' ').toStdString(), QStringList(expected.keys()).join(u' ').toStdString());
        EXPECT_TRUE(landed == expected);
        service->call("del", {{QStringLiteral("task_list"), QJsonArray{id}}});
        ASSERT_TRUE(QDir(from + QStringLiteral("/deep")).removeRecursively());
        ASSERT_TRUE(QDir(to + QStringLiteral("/deep")).removeRecursively());
    }
}

// A folder holding links of every kind (to nowhere, to itself, round a loop, to the folder that
// holds it, to a folder and a file outside, to a file inside) lands the rest and ends done: no
// link is followed, none is sent, nothing outside reaches the box, and the row names each link
// with why it was left: nothing fails that a Retry would only meet again.
TEST_F(SimTransferFolderShapesTest, LinksInAnUploadedFolderAreLeftAndNamedWithWhy)
{
    const QString outside = home() + QStringLiteral("/outside");
    ASSERT_TRUE(QDir().mkpath(outside));
    write(outside + QStringLiteral("/secret.txt"), "not chosen");
    const QString root = home() + QStringLiteral("/linked");
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/sub")));
    write(root + QStringLiteral("/a.txt"), "alpha");
    write(root + QStringLiteral("/sub/b.txt"), "beta");
    struct Link
    {
        const char *name; // under root
        QString target;
        const char *why;
    };
    const Link links[] = {
        {"dangling", QStringLiteral("missing.txt"), "nowhere"},
        {"self", QStringLiteral("self"), "loop"},
        {"loopA", QStringLiteral("loopB"), "loop"},
        {"loopB", QStringLiteral("loopA"), "loop"},
        {"sub/up", QStringLiteral(".."), "loop"},
        {"outdir", outside, "outside"},
        {"sub/outfile", outside + QStringLiteral("/secret.txt"), "outside"},
        {"inlink", QStringLiteral("sub/b.txt"), "inside"},
    };
    QMap<QString, QString> expected;
    for (const Link &link : links) {
        ASSERT_EQ(::symlink(QFile::encodeName(link.target).constData(),
                            QFile::encodeName(root + u'/' + QLatin1String(link.name)).constData()),
                  0)
            << link.name;
        expected.insert(root + u'/' + QLatin1String(link.name), QLatin1String(link.why));
    }
    const QMap<QString, QByteArray> lands{{QStringLiteral("a.txt"), "alpha"}, {QStringLiteral("sub/b.txt"), "beta"}};
    auto service = life();
    service->call("init", initBody());
    const int id = service->addFolder(1, root, QStringLiteral("/"));
    ASSERT_GT(id, 0);
    EXPECT_EQ(endOf(*service, id), 0);
    // Only the files landed, nothing where a link led, no link made.
    EXPECT_TRUE(filesUnder(boxFolder() + QStringLiteral("/linked")) == lands)
        << QStringList(filesUnder(boxFolder() + QStringLiteral("/linked")).keys()).join(u' ').toStdString();
    QDirIterator all(boxFolder(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
    while (all.hasNext()) {
        all.next();
        EXPECT_FALSE(all.fileInfo().isSymLink()) << all.filePath().toStdString();
        EXPECT_NE(all.fileName(), QStringLiteral("secret.txt"));
    }
    // Done, with nothing failed that Retry would meet again, and each link named with why.
    const QJsonObject row = service->row(id);
    EXPECT_EQ(row.value(QStringLiteral("status")).toInt(), 3);
    EXPECT_TRUE(row.value(QStringLiteral("err_list")).toArray().isEmpty());
    QMap<QString, QString> left;
    for (const QJsonValue &value : row.value(QStringLiteral("left_links")).toArray())
        left.insert(value.toObject().value(QStringLiteral("path")).toString(),
                    value.toObject().value(QStringLiteral("why")).toString());
    // Shown as "path why" lines, so a difference reads as text.
    const auto lines = [](const QMap<QString, QString> &links) {
        QStringList shown;
        for (auto it = links.cbegin(); it != links.cend(); ++it)
            shown.append(it.key() + u' ' + it.value());
        return shown.join(u'\n').toStdString();
    };
    EXPECT_EQ(lines(left), lines(expected));
    EXPECT_EQ(read(outside + QStringLiteral("/secret.txt")), QByteArray("not chosen"));
    // After a quit, the done row names them as it did.
    service.reset();
    service = life();
    const QJsonObject again = service->onlyRow();
    EXPECT_EQ(again.value(QStringLiteral("status")).toInt(), 3);
    QMap<QString, QString> leftAgain;
    for (const QJsonValue &value : again.value(QStringLiteral("left_links")).toArray())
        leftAgain.insert(value.toObject().value(QStringLiteral("path")).toString(),
                         value.toObject().value(QStringLiteral("why")).toString());
    EXPECT_EQ(lines(leftAgain), lines(expected));
    EXPECT_FALSE(again.contains(QStringLiteral("left_links_more")));
    service->call("del", {{QStringLiteral("task_list"), QJsonArray{again.value(QStringLiteral("id")).toInt()}}});
}

// A folder upload that left more links than the journal names of a row keeps the first of them
// across a quit, and counts the rest.
TEST_F(SimTransferFolderShapesTest, ManyLinksLeftAreNamedUpToABoundAndCountedAcrossARestart)
{
    const QString root = home() + QStringLiteral("/many");
    ASSERT_TRUE(QDir().mkpath(root));
    write(root + QStringLiteral("/a.txt"), "alpha");
    constexpr int kLinks = int(kv::sim::SimTransferJournal::kMostLeftLinks) + 5;
    for (int i = 0; i < kLinks; ++i)
        ASSERT_EQ(::symlink(QStringLiteral("missing%1").arg(i).toUtf8().constData(),
                            QFile::encodeName(root + QStringLiteral("/link%1").arg(i, 2, 10, QLatin1Char('0'))).constData()),
                  0);
    auto service = life();
    service->call("init", initBody());
    const int id = service->addFolder(1, root, QStringLiteral("/"));
    ASSERT_GT(id, 0);
    EXPECT_EQ(endOf(*service, id), 0);
    const QJsonArray live = service->row(id).value(QStringLiteral("left_links")).toArray();
    EXPECT_EQ(live.size(), kLinks);
    service.reset();
    service = life();
    const QJsonObject again = service->onlyRow();
    const QJsonArray kept = again.value(QStringLiteral("left_links")).toArray();
    EXPECT_EQ(kept.size(), kv::sim::SimTransferJournal::kMostLeftLinks);
    EXPECT_EQ(again.value(QStringLiteral("left_links_more")).toInt(), kLinks - kept.size());
    // The first the walk met, as it named them.
    for (qsizetype i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept.at(i).toObject(), live.at(i).toObject()) << i;
}

} // namespace
