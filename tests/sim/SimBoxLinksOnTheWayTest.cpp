// A link standing at a folder on a request's way (the first folder of the path, or one further
// down) is refused by every request of the box as a link at the path itself is: nothing is read
// or written where it leads, whether that lies inside the box or out of it.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxTasks.h"
#include "sim/common/SimFileDigest.h"
#include "sim/common/SimHttpServer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>

namespace {

using kv::sim::SimBoxFiles;
using kv::sim::SimBoxTasks;

// Where the link stands on the way to a/b/<leaf>: at `a`, at `b`, or at the leaf itself.
enum class At { First, Middle, Last };
// Where it leads: a folder of the box's own, or one beside the box.
enum class Leads { Inside, Outside };

const char *nameOf(At at)
{
    return at == At::First ? "first" : at == At::Middle ? "middle" : "last";
}

const char *nameOf(Leads leads)
{
    return leads == Leads::Inside ? "inside" : "outside";
}

class SimBoxLinksOnTheWayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        box = std::make_unique<kv::sim::SimBox>(folder.filePath(QStringLiteral("storage")));
        ASSERT_TRUE(box->start());
        box->setSourceToken(QStringLiteral("tok-1"));
    }

    // The folder the link leads into: it holds a/b/x.bin and a/b/sub/y.bin, as the box path
    // a/b/... would name them were the link walked through.
    QString destination(Leads leads) const
    {
        return leads == Leads::Inside ? box->storageRoot() + QStringLiteral("/elsewhere")
                                      : folder.filePath(QStringLiteral("outside"));
    }

    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // The copy and move tests' layout afresh: the box's own `file` and `below` (under /a), the
    // same names where links lead (beside the box and outside it) holding other bytes, and an
    // empty destination /to.
    void layCopies(const QString &file, const QString &below)
    {
        const QString root = box->storageRoot();
        const QString elsewhere = destination(Leads::Inside);
        const QString outside = destination(Leads::Outside);
        for (const QString &gone : QStringList{root + QStringLiteral("/a"), root + QStringLiteral("/to"), elsewhere, outside}) {
            QDir(gone).removeRecursively();
            QFile::remove(gone);
        }
        for (const QString &at : {root, elsewhere, outside}) {
            const QByteArray whose = at == root ? "the box's own" : "where the link leads";
            write(at + file, whose);
            write(at + below, whose + ", below");
        }
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/to")));
    }

    // The layout afresh: the destination's files, and the box's a/b/<leaf> with a link at `at`
    // leading to the same place under the destination. `leaf` is the last component the
    // request names.
    void lay(Leads leads, At at, const QString &leaf)
    {
        QDir(box->storageRoot() + QStringLiteral("/a")).removeRecursively();
        QFile::remove(box->storageRoot() + QStringLiteral("/a"));
        const QString to = destination(leads);
        QDir(to).removeRecursively();
        write(to + QStringLiteral("/a/b/x.bin"), "where the link leads");
        write(to + QStringLiteral("/a/b/sub/y.bin"), "below where the link leads");
        const QString root = box->storageRoot();
        switch (at) {
        case At::First:
            ASSERT_TRUE(QFile::link(to + QStringLiteral("/a"), root + QStringLiteral("/a")));
            break;
        case At::Middle:
            ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a")));
            ASSERT_TRUE(QFile::link(to + QStringLiteral("/a/b"), root + QStringLiteral("/a/b")));
            break;
        case At::Last:
            ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/a/b")));
            ASSERT_TRUE(QFile::link(to + QStringLiteral("/a/b/") + leaf, root + QStringLiteral("/a/b/") + leaf));
            break;
        }
    }

    // Every file, folder and link under `root`, each with what it holds or where it leads; no
    // link is followed.
    static std::map<std::string, std::string> under(const QString &root)
    {
        std::map<std::string, std::string> found;
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info = it.fileInfo();
            QByteArray what = "folder";
            if (info.isSymLink()) {
                what = "link to " + info.symLinkTarget().toUtf8();
            } else if (info.isFile()) {
                QFile file(path);
                what = file.open(QIODevice::ReadOnly) ? QByteArray("file " + file.readAll()) : QByteArray("unreadable file");
            }
            found[path.mid(root.size()).toStdString()] = what.toStdString();
        }
        return found;
    }

    // under() in one line, "path=bytes" for a file.
    static std::string describe(const std::map<std::string, std::string> &found)
    {
        std::string text;
        for (const auto &[path, what] : found)
            text += (text.empty() ? "" : " ") + path + '=' + (what.rfind("file ", 0) == 0 ? what.substr(5) : what);
        return text;
    }

    // Answers a call of the box's REST interface with its body and the box's token.
    QJsonObject rest(const QString &route, QJsonObject body)
    {
        body.insert(QStringLiteral("kid"), QStringLiteral("tok-1"));
        kv::sim::HttpRequest call;
        call.method = "POST";
        call.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return QJsonDocument::fromJson(box->handleRest(route, call).body).object();
    }

    struct Answer
    {
        int status = 0;
        QByteArray body;
    };

    Answer request(const QByteArray &method, const QByteArray &route, const QString &path, const QByteArray &extra = {},
                   const QByteArray &body = {}, const QByteArray &headers = {})
    {
        QByteArray head = method + ' ' + route + "?path=" + QUrl::toPercentEncoding(path) + extra
                          + " HTTP/1.1\r\nHost: 127.0.0.1\r\nkid: tok-1\r\n" + headers;
        if (method == "PUT")
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
        if (!socket.waitForConnected(5000))
            return {};
        socket.write(head + "\r\n" + body);
        QByteArray answer;
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        const qsizetype end = answer.indexOf("\r\n\r\n");
        if (!answer.startsWith("HTTP/1.1 ") || end < 0)
            return {};
        return {answer.mid(9, 3).toInt(), answer.mid(end + 4)};
    }

    QTemporaryDir folder;
    std::unique_ptr<kv::sim::SimBox> box;
};

TEST_F(SimBoxLinksOnTheWayTest, EveryTransferRequestRefusesALinkOnItsWayAsOneAtItsPath)
{
    const QByteArray bytes = "the upload's own bytes";
    const QByteArray proof = "Repr-Digest: " + kv::sim::SimFileDigest::field(kv::sim::SimFileDigest::of(bytes)) + "\r\n";
    struct Kind
    {
        const char *name;
        QByteArray method;
        QByteArray route;
        QString leaf; // the last component of the path a/b/<leaf> asked for
        bool upload;  // refused, at a link, in the words the sender reads
    };
    const Kind kinds[] = {
        {"a download", "GET", "/transfer/file", QStringLiteral("x.bin"), false},
        {"a listing", "GET", "/transfer/list", QStringLiteral("sub"), false},
        {"an upload's token", "POST", "/transfer/token", QStringLiteral("x.bin"), true},
        {"an upload's whole file", "PUT", "/transfer/file", QStringLiteral("x.bin"), true},
        {"an upload's new file", "PUT", "/transfer/file", QStringLiteral("new.bin"), true},
        {"a folder made", "PUT", "/transfer/folder", QStringLiteral("new"), true},
    };
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        for (const Kind &kind : kinds) {
            std::map<At, Answer> answers;
            for (const At at : {At::Last, At::First, At::Middle}) {
                SCOPED_TRACE(std::string(kind.name) + ", a link at the " + nameOf(at) + " component leading "
                             + nameOf(leads) + " the box");
                lay(leads, at, kind.leaf);
                const std::map<std::string, std::string> before = under(destination(leads));
                const QString path = QStringLiteral("/a/b/") + kind.leaf;
                QByteArray extra;
                QByteArray body;
                QByteArray headers;
                if (kind.route == "/transfer/file" && kind.method == "PUT") {
                    const Answer token = request("POST", "/transfer/token", QStringLiteral("/tokens"));
                    ASSERT_EQ(token.status, 200);
                    extra = "&token=" + token.body + "&offset=0&total=" + QByteArray::number(bytes.size());
                    body = bytes;
                    headers = proof;
                }
                const Answer answer = request(kind.method, kind.route, path, extra, body, headers);
                ASSERT_NE(answer.status, 0);
                answers[at] = answer;
                // Nothing where the link leads was read, or written.
                EXPECT_FALSE(answer.body.contains("link leads")) << answer.body.constData();
                EXPECT_EQ(under(destination(leads)), before);
                if (kind.upload && answer.status == 409) {
                    EXPECT_EQ(answer.body, "link at the path");
                }
                // And it is answered as the link at the path is.
                if (at != At::Last) {
                    EXPECT_EQ(answer.status, answers[At::Last].status);
                    if (answer.status != 200) {
                        EXPECT_EQ(answer.body, answers[At::Last].body);
                    }
                }
            }
            // The link at the path itself, the measure: refused but for a token, which a link
            // inside the box is given (its upload is refused).
            const bool token = kind.route == "/transfer/token" && leads == Leads::Inside;
            EXPECT_EQ(answers[At::Last].status == 200, token) << kind.name << " " << nameOf(leads);
        }
    }
}

TEST_F(SimBoxLinksOnTheWayTest, TheBoxsOwnRequestsReachNothingThroughALinkOnTheWay)
{
    SimBoxFiles &files = box->state()->files();
    struct Kind
    {
        const char *name;
        std::function<bool(SimBoxFiles &)> refused;
    };
    const Kind kinds[] = {
        {"a path's local place", [](SimBoxFiles &f) { return !f.localPath(QStringLiteral("/a/b/x.bin")); }},
        {"an item", [](SimBoxFiles &f) { return !f.entry(QStringLiteral("/a/b/x.bin")); }},
        {"a listing", [](SimBoxFiles &f) { return !f.list(QStringLiteral("/a/b/sub"), 0); }},
        {"a walk", [](SimBoxFiles &f) { return f.walk(QStringLiteral("/a/b/sub")).isEmpty(); }},
        {"a folder made",
         [](SimBoxFiles &f) { return f.createFolder(QStringLiteral("/a/b/new")) == SimBoxFiles::Result::BadPath; }},
        {"a rename",
         [](SimBoxFiles &f) {
             return f.rename(QStringLiteral("/a/b/x.bin"), QStringLiteral("y.bin")) == SimBoxFiles::Result::BadPath;
         }},
        {"a deletion", [](SimBoxFiles &f) { return f.remove(QStringLiteral("/a/b/x.bin")) == SimBoxFiles::Result::BadPath; }},
        {"a folder opened", [](SimBoxFiles &f) {
             SimBoxFiles::Way way = SimBoxFiles::Way::Open;
             const int opened = f.openFolder(QStringLiteral("/a/b/sub/made"), true, &way);
             if (opened >= 0)
                 ::close(opened);
             return opened < 0 && way == SimBoxFiles::Way::Link;
         }},
    };
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        for (const At at : {At::First, At::Middle}) {
            for (const Kind &kind : kinds) {
                SCOPED_TRACE(std::string(kind.name) + ", a link at the " + nameOf(at) + " component leading "
                             + nameOf(leads) + " the box");
                lay(leads, at, QString());
                const std::map<std::string, std::string> before = under(destination(leads));
                EXPECT_TRUE(kind.refused(files));
                EXPECT_EQ(under(destination(leads)), before);
            }
        }
    }
    // An item deleted while its folders were folders, restored once a link stands at one: it
    // stays in the bin rather than go where the link leads.
    QDir(box->storageRoot() + QStringLiteral("/a")).removeRecursively();
    QFile::remove(box->storageRoot() + QStringLiteral("/a"));
    write(box->storageRoot() + QStringLiteral("/a/b/x.bin"), "deleted");
    ASSERT_EQ(files.remove(QStringLiteral("/a/b/x.bin")), SimBoxFiles::Result::Ok);
    lay(Leads::Inside, At::First, QString());
    ASSERT_TRUE(QFile::remove(destination(Leads::Inside) + QStringLiteral("/a/b/x.bin")));
    const std::map<std::string, std::string> before = under(destination(Leads::Inside));
    ASSERT_EQ(files.recycleEntries().size(), 1);
    EXPECT_EQ(files.restore(files.recycleEntries().first().path), SimBoxFiles::Result::BadPath);
    EXPECT_EQ(under(destination(Leads::Inside)), before);
    EXPECT_EQ(files.recycleEntries().size(), 1);
}

TEST_F(SimBoxLinksOnTheWayTest, TheBoxsOwnLooksListingsAndWalksTakeALinkForNoItem)
{
    // What the box tells of an item (its entry), of a folder (its listing, the web page's) and
    // of all below a folder (its walk, which the type lists, searches and the box's copies and
    // moves read) comes from its own files and folders: a link at the name asked for, or in
    // the folder listed or walked, is no item, and nothing of where it leads is told, inside
    // the box or out of it.
    SimBoxFiles &files = box->state()->files();
    const QString root = box->storageRoot();
    const auto paths = [](const QList<SimBoxFiles::Entry> &entries) {
        QStringList found;
        for (const SimBoxFiles::Entry &entry : entries)
            found.append(entry.path + (entry.isDir ? QStringLiteral("/") : QStringLiteral(" %1").arg(entry.size)));
        return found.join(QStringLiteral(", ")).toStdString();
    };
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        SCOPED_TRACE(std::string("links leading ") + nameOf(leads) + " the box");
        lay(leads, At::Last, QStringLiteral("x.bin"));
        EXPECT_FALSE(files.entry(QStringLiteral("/a/b/x.bin")));
        lay(leads, At::Last, QStringLiteral("sub"));
        EXPECT_FALSE(files.entry(QStringLiteral("/a/b/sub")));
        EXPECT_EQ(paths(files.walk(QStringLiteral("/a/b/sub"))), "");
        // A folder of the box's own with links beside its own file: to a file and to a folder.
        QDir(root + QStringLiteral("/c")).removeRecursively();
        write(root + QStringLiteral("/c/own.txt"), "own");
        ASSERT_TRUE(QFile::link(destination(leads) + QStringLiteral("/a/b/x.bin"), root + QStringLiteral("/c/to-file.txt")));
        ASSERT_TRUE(QFile::link(destination(leads) + QStringLiteral("/a/b"), root + QStringLiteral("/c/to-folder")));
        EXPECT_EQ(paths(files.walk(QStringLiteral("/c"))), "/c/own.txt 3");
        EXPECT_EQ(paths(files.list(QStringLiteral("/c"), 0).value_or(QList<SimBoxFiles::Entry>())), "/c/own.txt 3");
        const auto folder = files.entry(QStringLiteral("/c"));
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->subFileCount, 1);
        EXPECT_EQ(paths(files.walk(QStringLiteral("/"))).find("/c/to-"), std::string::npos);
    }
    // The box's own, no link anywhere, are told as they stand.
    QDir(root + QStringLiteral("/a")).removeRecursively();
    QFile::remove(root + QStringLiteral("/a"));
    write(root + QStringLiteral("/a/b/x.bin"), "the box's own");
    write(root + QStringLiteral("/a/b/sub/y.bin"), "own");
    const auto file = files.entry(QStringLiteral("/a/b/x.bin"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->name, QStringLiteral("x.bin"));
    EXPECT_EQ(file->size, 13u);
    EXPECT_FALSE(file->isDir);
    EXPECT_EQ(paths(files.walk(QStringLiteral("/a"))), "/a/b/, /a/b/sub/, /a/b/sub/y.bin 3, /a/b/x.bin 13");
    EXPECT_EQ(files.entry(QStringLiteral("/a/b"))->subFileCount, 2);
    EXPECT_EQ(paths(files.list(QStringLiteral("/a/b"), 0).value_or(QList<SimBoxFiles::Entry>())),
              "/a/b/sub/, /a/b/x.bin 13");
}

TEST_F(SimBoxLinksOnTheWayTest, TheBoxsCopiesAndMovesReadMoveAndCountNothingThroughALink)
{
    // The box's own /a/b/x.bin and /a/b/sub/y.bin, copied or moved into /to; where each link
    // leads (a folder of the box, "elsewhere", or one beside it) the same names hold other
    // bytes. A link at the item's name or on its way, found as the task is added or put there
    // as the worker is about to read or move an item, is no item: that item fails 2, as a
    // missing one does, and nothing where the link leads is read, copied, moved, counted or
    // removed. A link standing at the name an item lands at goes itself, never what it leads to.
    SimBoxTasks &tasks = box->tasks();
    const QString root = box->storageRoot();
    const QString elsewhere = destination(Leads::Inside);
    const QString outside = destination(Leads::Outside);
    struct Case
    {
        const char *name;
        int type; // 3 copy, 4 move
        QString source;
        bool isDir;
        int strategy;
        // A link put in place of the box's own, before the task is added, and the one put in
        // once the worker is about to read or move `swapWhen`: each a box path and where it
        // leads, "@" standing for the folder beside the box.
        QString link;
        QString linkTo;
        QString swapWhen;
        QString swapped;
        QString swappedTo;
        std::string errors;   // the task's items that failed, "code path" each
        std::string landed;   // what is under /to afterwards
        qint32 totalFiles;
    };
    const QString x = QStringLiteral("/a/b/x.bin");
    const QString sub = QStringLiteral("/a/b/sub");
    const QString y = QStringLiteral("/a/b/sub/y.bin");
    const Case cases[] = {
        {"a copy of a link at the file's name", 3, x, false, 0, x, elsewhere + x, {}, {}, {}, "2 /a/b/x.bin", "", 1},
        {"a copy of a link at the file's name leading out of the box", 3, x, false, 0, x, outside + x, {}, {}, {},
         "2 /a/b/x.bin", "", 1},
        {"a copy of a link at the folder's name", 3, sub, true, 0, sub, elsewhere + sub, {}, {}, {}, "2 /a/b/sub", "", 1},
        {"a copy of a link at the folder's name leading out of the box", 3, sub, true, 0, sub, outside + sub, {}, {}, {},
         "2 /a/b/sub", "", 1},
        {"a copy below a link", 3, x, false, 0, QStringLiteral("/a"), elsewhere + QStringLiteral("/a"), {}, {}, {},
         "2 /a/b/x.bin", "", 1},
        {"a move of a link at the file's name", 4, x, false, 0, x, elsewhere + x, {}, {}, {}, "2 /a/b/x.bin", "", 1},
        {"a copy of a folder whose file became a link after the walk", 3, sub, true, 0, {}, {}, y, y, elsewhere + y,
         "2 /a/b/sub/y.bin", "/sub=folder", 1},
        {"a copy of a folder whose file became a link out of the box after the walk", 3, sub, true, 0, {}, {}, y, y,
         outside + y, "2 /a/b/sub/y.bin", "/sub=folder", 1},
        {"a copy of a folder whose folder below became a link after the walk", 3, QStringLiteral("/a/b"), true, 0, {}, {}, y,
         sub, elsewhere + sub, "2 /a/b/sub/y.bin", "/b=folder /b/sub=folder /b/x.bin=the box's own", 2},
        {"a copy of a file that became a link once opened", 3, x, false, 0, {}, {}, x, x, elsewhere + x, "",
         "/x.bin=the box's own", 1},
        {"a move of a file that became a link once opened", 4, x, false, 0, {}, {}, x, x, elsewhere + x, "2 /a/b/x.bin",
         "", 1},
        {"a move of a file whose folder became a link once it was opened", 4, x, false, 0, {}, {}, x,
         QStringLiteral("/a/b"), outside + QStringLiteral("/a/b"), "2 /a/b/x.bin", "", 1},
        {"a copy into a folder that became a link out of the box", 3, x, false, 0, {}, {}, x, QStringLiteral("/to"),
         outside + QStringLiteral("/a/b"), "13 /a/b/x.bin",
         "/sub=folder /sub/y.bin=where the link leads, below /x.bin=where the link leads", 1},
        {"a copy over a link to a folder out of the box", 3, sub, true, 1, QStringLiteral("/to/sub"), outside + sub, {}, {},
         {}, "", "/sub=folder /sub/y.bin=the box's own, below", 1},
        {"a copy beside a link leading nowhere", 3, x, false, 2, QStringLiteral("/to/x.bin"),
         outside + QStringLiteral("/nowhere.bin"), {}, {}, {}, "",
         "/x(1).bin=the box's own /x.bin=link to " + QString(outside + QStringLiteral("/nowhere.bin")).toStdString(), 1},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(layCopies(x, y));
        if (!c.link.isEmpty()) {
            QDir(root + c.link).removeRecursively();
            QFile::remove(root + c.link);
            ASSERT_TRUE(QFile::link(c.linkTo, root + c.link));
        }
        const std::map<std::string, std::string> elsewhereBefore = under(elsewhere);
        const std::map<std::string, std::string> outsideBefore = under(outside);
        const QString aside = folder.filePath(QStringLiteral("aside-%1").arg(++round));
        std::atomic<bool> swappedIn{false};
        if (!c.swapWhen.isEmpty()) {
            tasks.setBeforeReadForTests([&, c](const QString &boxPath) {
                if (boxPath != c.swapWhen || swappedIn.exchange(true))
                    return;
                QDir().rename(root + c.swapped, aside);
                QFile::link(c.swappedTo, root + c.swapped);
            });
        }
        kv::sim::HttpRequest call;
        call.method = "POST";
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), QStringLiteral("tok-1")},
                                              {QStringLiteral("fileList"),
                                               QJsonArray{QJsonObject{{QStringLiteral("srcPath"), c.source},
                                                                      {QStringLiteral("isDir"), c.isDir ? 1 : 0}}}},
                                              {QStringLiteral("title"), QStringLiteral("t")},
                                              {QStringLiteral("desPath"), QStringLiteral("/to")},
                                              {QStringLiteral("userId"), QStringLiteral("u")},
                                              {QStringLiteral("type"), c.type},
                                              {QStringLiteral("strategy"), c.strategy}})
                        .toJson(QJsonDocument::Compact);
        const QJsonObject added =
            QJsonDocument::fromJson(box->handleRest(QStringLiteral("/v1/basic/task/add_task"), call).body).object();
        EXPECT_EQ(added.value(QStringLiteral("error_code")).toInt(-1), 0) << QJsonDocument(added).toJson().constData();
        const int id = added.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toInt(-1);
        ASSERT_TRUE(tasks.waitUntilIdle(60000));
        tasks.setBeforeReadForTests(nullptr);
        EXPECT_EQ(swappedIn.load(), !c.swapWhen.isEmpty());
        std::string errors = "(no task)";
        qint32 totalFiles = -1;
        for (const SimBoxTasks::CopyMoveTask &task : tasks.copyMoveTasks()) {
            if (task.taskId != id)
                continue;
            errors.clear();
            for (const SimBoxTasks::ItemError &error : task.errList)
                errors += (errors.empty() ? "" : ", ") + std::to_string(error.err) + ' ' + error.path.toStdString();
            totalFiles = task.totalFiles;
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(totalFiles, c.totalFiles);
        EXPECT_EQ(describe(under(root + QStringLiteral("/to"))), c.landed);
        // Nothing where a link leads was read, moved or removed.
        EXPECT_EQ(under(elsewhere), elsewhereBefore);
        EXPECT_EQ(under(outside), outsideBefore);
        if (!c.link.isEmpty() && !c.link.startsWith(QStringLiteral("/to/"))) {
            EXPECT_TRUE(QFileInfo(root + c.link).isSymLink());
        }
    }
}

TEST_F(SimBoxLinksOnTheWayTest, TheBoxsCopiesAndMovesWriteAndRemoveNothingThroughALink)
{
    // The box's own /a/b/x.bin and /a/b/sub/y.bin copied or moved into /to; where each link
    // leads the same names hold other bytes. As the worker is about to read an item (or, in a
    // move across disks, to remove what it copied) the disk changes: a link comes at the name
    // the item lands at, at a folder it lands in or at the folder it is removed from, or a
    // file of the user's comes at one of those names. Nothing where a link leads is written,
    // made or removed, nothing of the user's is written over or removed, and the item fails 13
    // for a link in its way, 17 for a name taken and 5 for what it could not remove.
    SimBoxTasks &tasks = box->tasks();
    const QString root = box->storageRoot();
    const QString elsewhere = destination(Leads::Inside);
    const QString outside = destination(Leads::Outside);
    const QString x = QStringLiteral("/a/b/x.bin");
    const QString sub = QStringLiteral("/a/b/sub");
    const QString y = QStringLiteral("/a/b/sub/y.bin");
    const QString own = QStringLiteral("/b=folder /b/sub=folder /b/sub/y.bin=the box's own, below /b/x.bin=the box's own");
    enum class When { Read, Remove };
    struct Case
    {
        const char *name;
        int type; // 3 copy, 4 move
        bool acrossDisks;
        QString source;
        bool isDir;
        // Before the worker reads (or removes) `at`, `changed` is moved aside and a link to
        // `linkTo` stands there, or with no `linkTo` a file of the user's; no `at`, no change.
        When when;
        QString at;
        QString changed;
        QString linkTo;
        std::string errors; // "code path" of each item that failed
        QString landed;     // what is under /to afterwards
        QString left;       // what is under /a afterwards
    };
    const Case cases[] = {
        {"a copy whose landing name became a link out of the box", 3, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), outside + x, "13 /a/b/x.bin", QStringLiteral("/x.bin=link to ") + outside + x, own},
        {"a copy whose landing name became a link inside the box", 3, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), elsewhere + x, "13 /a/b/x.bin", QStringLiteral("/x.bin=link to ") + elsewhere + x, own},
        {"a copy whose landing name became a link leading nowhere", 3, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), outside + QStringLiteral("/nowhere.bin"), "13 /a/b/x.bin",
         QStringLiteral("/x.bin=link to ") + outside + QStringLiteral("/nowhere.bin"), own},
        {"a copy whose landing name a file of the user's took", 3, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), {}, "17 /a/b/x.bin", QStringLiteral("/x.bin=the user's own"), own},
        {"a copy of a folder whose landing folder became a link out of the box", 3, false, sub, true, When::Read, sub,
         QStringLiteral("/to/sub"), outside + sub, "13 /a/b/sub", QStringLiteral("/sub=link to ") + outside + sub, own},
        {"a copy of a folder whose folder below became a link out of the box as it was copied", 3, false,
         QStringLiteral("/a/b"), true, When::Read, y, QStringLiteral("/to/b/sub"), outside + sub, "13 /a/b/sub/y.bin",
         QStringLiteral("/b=folder /b/sub=link to ") + outside + sub + QStringLiteral(" /b/x.bin=the box's own"), own},
        {"a move whose landing name a file of the user's took", 4, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), {}, "17 /a/b/x.bin", QStringLiteral("/x.bin=the user's own"), own},
        {"a move whose landing name became a link out of the box", 4, false, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), outside + x, "13 /a/b/x.bin", QStringLiteral("/x.bin=link to ") + outside + x, own},
        {"a move of a folder whose landing name a file of the user's took", 4, false, sub, true, When::Read, sub,
         QStringLiteral("/to/sub"), {}, "17 /a/b/sub", QStringLiteral("/sub=the user's own"), own},
        {"a move across disks", 4, true, sub, true, When::Read, {}, {}, {}, "",
         QStringLiteral("/sub=folder /sub/y.bin=the box's own, below"), QStringLiteral("/b=folder /b/x.bin=the box's own")},
        {"a move across disks whose landing name became a link out of the box", 4, true, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), outside + x, "13 /a/b/x.bin", QStringLiteral("/x.bin=link to ") + outside + x, own},
        {"a move across disks whose landing name a file of the user's took", 4, true, x, false, When::Read, x,
         QStringLiteral("/to/x.bin"), {}, "17 /a/b/x.bin", QStringLiteral("/x.bin=the user's own"), own},
        {"a move across disks whose folder became a link out of the box before the removal", 4, true, x, false,
         When::Remove, x, QStringLiteral("/a/b"), outside + QStringLiteral("/a/b"), "",
         QStringLiteral("/x.bin=the box's own"), QStringLiteral("/b=link to ") + outside + QStringLiteral("/a/b")},
        {"a move across disks whose file a file of the user's replaced before the removal", 4, true, x, false,
         When::Remove, x, x, {}, "5 /a/b/x.bin", QStringLiteral("/x.bin=the box's own"),
         QStringLiteral("/b=folder /b/sub=folder /b/sub/y.bin=the box's own, below /b/x.bin=the user's own")},
        {"a move across disks of a folder the user put a file in as it was copied", 4, true, sub, true, When::Read, y,
         QStringLiteral("/a/b/sub/new.txt"), {}, "5 /a/b/sub", QStringLiteral("/sub=folder /sub/y.bin=the box's own, below"),
         QStringLiteral("/b=folder /b/sub=folder /b/sub/new.txt=the user's own /b/x.bin=the box's own")},
        {"a move across disks of a folder whose folder became a link out of the box before the removal", 4, true, sub,
         true, When::Remove, sub, QStringLiteral("/a/b"), outside + QStringLiteral("/a/b"), "",
         QStringLiteral("/sub=folder /sub/y.bin=the box's own, below"), QStringLiteral("/b=link to ") + outside + QStringLiteral("/a/b")},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(layCopies(x, y));
        const std::map<std::string, std::string> elsewhereBefore = under(elsewhere);
        const std::map<std::string, std::string> outsideBefore = under(outside);
        const QString aside = folder.filePath(QStringLiteral("moved-aside-%1").arg(++round));
        std::atomic<bool> changed{false};
        const auto change = [&, c](const QString &boxPath) {
            if (boxPath != c.at || changed.exchange(true))
                return;
            QDir().rename(root + c.changed, aside);
            if (c.linkTo.isEmpty())
                write(root + c.changed, "the user's own");
            else
                QFile::link(c.linkTo, root + c.changed);
        };
        tasks.setMovesAcrossDisksForTests(c.acrossDisks);
        if (c.when == When::Read)
            tasks.setBeforeReadForTests(change);
        else
            tasks.setBeforeRemoveForTests(change);
        const QJsonObject added = rest(
            QStringLiteral("/v1/basic/task/add_task"),
            {{QStringLiteral("fileList"),
              QJsonArray{QJsonObject{{QStringLiteral("srcPath"), c.source}, {QStringLiteral("isDir"), c.isDir ? 1 : 0}}}},
             {QStringLiteral("title"), QStringLiteral("t")},
             {QStringLiteral("desPath"), QStringLiteral("/to")},
             {QStringLiteral("userId"), QStringLiteral("u")},
             {QStringLiteral("type"), c.type},
             {QStringLiteral("strategy"), 0}});
        EXPECT_EQ(added.value(QStringLiteral("error_code")).toInt(-1), 0) << QJsonDocument(added).toJson().constData();
        const int id = added.value(QStringLiteral("data")).toObject().value(QStringLiteral("taskId")).toInt(-1);
        ASSERT_TRUE(tasks.waitUntilIdle(60000));
        tasks.setBeforeReadForTests(nullptr);
        tasks.setBeforeRemoveForTests(nullptr);
        tasks.setMovesAcrossDisksForTests(false);
        EXPECT_EQ(changed.load(), !c.at.isEmpty());
        std::string errors = "(no task)";
        for (const SimBoxTasks::CopyMoveTask &task : tasks.copyMoveTasks()) {
            if (task.taskId != id)
                continue;
            errors.clear();
            for (const SimBoxTasks::ItemError &error : task.errList)
                errors += (errors.empty() ? "" : ", ") + std::to_string(error.err) + ' ' + error.path.toStdString();
        }
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(describe(under(root + QStringLiteral("/to"))), c.landed.toStdString());
        EXPECT_EQ(describe(under(root + QStringLiteral("/a"))), c.left.toStdString());
        // Nothing where a link leads was written, made or removed.
        EXPECT_EQ(under(elsewhere), elsewhereBefore);
        EXPECT_EQ(under(outside), outsideBefore);
    }
}

TEST_F(SimBoxLinksOnTheWayTest, TheBackupFolderIsMadeThroughNoLink)
{
    // A phone's backup folder is made component by component through no link: a link at the
    // folder's own name or on its way, standing as the call comes or come there once the box
    // has looked at the path, is refused as a path out of the box is, nothing is made where
    // it leads and the phone keeps no folder.
    const QString root = box->storageRoot();
    const QString elsewhere = destination(Leads::Inside);
    const QString outside = destination(Leads::Outside);
    struct Case
    {
        const char *name;
        QString path;
        QString link; // a box path where a link to `linkTo` stands
        QString linkTo;
        bool afterLook; // the link comes once the box has looked at the path, in the place of a folder or of nothing
        bool refused;
    };
    const QString b = QStringLiteral("/a/b");
    const Case cases[] = {
        {"a new folder", QStringLiteral("/bk/phone/new"), {}, {}, false, false},
        {"a folder there", QStringLiteral("/bk/phone"), {}, {}, false, false},
        {"a link at its name leading inside the box", QStringLiteral("/bk/phone"), QStringLiteral("/bk/phone"),
         elsewhere + b, false, true},
        {"a link at its name leading out of the box", QStringLiteral("/bk/phone"), QStringLiteral("/bk/phone"),
         outside + b, false, true},
        {"a link on its way", QStringLiteral("/bk/phone/new"), QStringLiteral("/bk/phone"), elsewhere + b, false, true},
        {"a link come at its name since the look", QStringLiteral("/bk/phone"), QStringLiteral("/bk/phone"),
         outside + b, true, true},
        {"a link come on its way since the look", QStringLiteral("/bk/phone/new"), QStringLiteral("/bk/phone"),
         outside + b, true, true},
        {"a link inside the box come on its way since the look", QStringLiteral("/bk/phone/new"),
         QStringLiteral("/bk"), elsewhere + QStringLiteral("/a"), true, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &gone : QStringList{root + QStringLiteral("/bk"), elsewhere, outside}) {
            QDir(gone).removeRecursively();
            QFile::remove(gone);
        }
        write(elsewhere + QStringLiteral("/a/b/x.bin"), "where the link leads");
        write(outside + QStringLiteral("/a/b/x.bin"), "where the link leads");
        ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/bk/phone")));
        if (!c.link.isEmpty() && !c.afterLook) {
            ASSERT_TRUE(QDir(root + c.link).removeRecursively());
            ASSERT_TRUE(QFile::link(c.linkTo, root + c.link));
        }
        const std::map<std::string, std::string> elsewhereBefore = under(elsewhere);
        const std::map<std::string, std::string> outsideBefore = under(outside);
        const QString aside = folder.filePath(QStringLiteral("backup-aside-%1").arg(++round));
        std::atomic<bool> swapped{false};
        const SimBoxFiles::AfterLookForTests hook([&](const QString &looked) {
            if (!c.afterLook || looked != c.path || swapped.exchange(true))
                return;
            QDir().rename(root + c.link, aside);
            QFile::link(c.linkTo, root + c.link);
        });
        const QString phone = QStringLiteral("phone-%1").arg(round);
        const QJsonObject answer = rest(QStringLiteral("/v1/basic/file/set_backup_path"),
                                        {{QStringLiteral("phone_id"), phone}, {QStringLiteral("path"), c.path}});
        EXPECT_EQ(swapped.load(), c.afterLook);
        // Refused in the words a path out of the box has.
        const QJsonObject outOfTheBox = rest(QStringLiteral("/v1/basic/file/set_backup_path"),
                                             {{QStringLiteral("phone_id"), phone}, {QStringLiteral("path"), QStringLiteral("/../x")}});
        if (c.refused) {
            EXPECT_EQ(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString(),
                      QJsonDocument(outOfTheBox).toJson(QJsonDocument::Compact).toStdString());
            EXPECT_NE(answer.value(QStringLiteral("error_code")).toInt(-1), 0);
            EXPECT_TRUE(box->tasks().backupPath(phone).isNull());
        } else {
            EXPECT_EQ(answer.value(QStringLiteral("error_code")).toInt(-1), 0) << QJsonDocument(answer).toJson().constData();
            EXPECT_EQ(box->tasks().backupPath(phone), c.path);
            const QFileInfo made(root + c.path);
            EXPECT_TRUE(made.isDir() && !made.isSymLink());
        }
        EXPECT_EQ(under(elsewhere), elsewhereBefore);
        EXPECT_EQ(under(outside), outsideBefore);
    }
}

TEST_F(SimBoxLinksOnTheWayTest, AFolderIsOpenedOrMadeOneComponentAtATime)
{
    SimBoxFiles &files = box->state()->files();
    write(box->storageRoot() + QStringLiteral("/docs/note.txt"), "a file");
    ASSERT_TRUE(QDir().mkpath(destination(Leads::Outside)));
    ASSERT_TRUE(QFile::link(destination(Leads::Outside), box->storageRoot() + QStringLiteral("/docs/out")));
    struct Case
    {
        QString path;
        bool make;
        SimBoxFiles::Way way;
    };
    const Case cases[] = {
        {QStringLiteral("/"), false, SimBoxFiles::Way::Open},
        {QStringLiteral("/docs"), false, SimBoxFiles::Way::Open},
        {QStringLiteral("/docs/new/deeper"), false, SimBoxFiles::Way::Refused},
        {QStringLiteral("/docs/new/deeper"), true, SimBoxFiles::Way::Open},
        {QStringLiteral("/docs/note.txt"), true, SimBoxFiles::Way::File},
        {QStringLiteral("/docs/note.txt/under"), true, SimBoxFiles::Way::File},
        {QStringLiteral("/docs/out"), false, SimBoxFiles::Way::Link},
        {QStringLiteral("/docs/out/made"), true, SimBoxFiles::Way::Link},
        {QStringLiteral("/docs/../.."), true, SimBoxFiles::Way::Refused},
        {QStringLiteral("/.recycle/1"), true, SimBoxFiles::Way::Refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString() + (c.make ? " made" : " opened"));
        SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
        const int opened = files.openFolder(c.path, c.make, &way);
        EXPECT_EQ(way, c.way);
        EXPECT_EQ(opened >= 0, c.way == SimBoxFiles::Way::Open);
        if (opened >= 0)
            ::close(opened);
    }
    EXPECT_TRUE(QFileInfo(box->storageRoot() + QStringLiteral("/docs/new/deeper")).isDir());
    EXPECT_TRUE(QDir(destination(Leads::Outside)).isEmpty());
}

TEST_F(SimBoxLinksOnTheWayTest, ALinkSwappedInAfterTheLookIsNeverServed)
{
    // The box's own a/b/x.bin and a/b/sub/y.bin; as the request's path has been looked at, a
    // folder on its way (or the item itself) is moved aside and a link to the same place under
    // the destination stands in its stead.
    struct Kind
    {
        const char *name;
        QString path;
    };
    const Kind kinds[] = {
        {"a download", QStringLiteral("/a/b/x.bin")},
        {"a listing", QStringLiteral("/a/b/sub")},
    };
    const QString root = box->storageRoot();
    int round = 0;
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        for (const Kind &kind : kinds) {
            for (const At at : {At::First, At::Middle, At::Last}) {
                SCOPED_TRACE(std::string(kind.name) + ", a link swapped in at the " + nameOf(at)
                             + " component leading " + nameOf(leads) + " the box");
                lay(leads, At::Last, QStringLiteral("unused"));
                QDir(root + QStringLiteral("/a")).removeRecursively();
                write(root + QStringLiteral("/a/b/x.bin"), "the box's own");
                write(root + QStringLiteral("/a/b/sub/y.bin"), "the box's own, below");
                const QString swapped = at == At::First    ? QStringLiteral("a")
                                        : at == At::Middle ? QStringLiteral("a/b")
                                                           : kind.path.mid(1);
                const QString aside = folder.filePath(QStringLiteral("aside-%1").arg(++round));
                const std::map<std::string, std::string> before = under(destination(leads));
                std::atomic<bool> swappedIn{false};
                const SimBoxFiles::AfterLookForTests hook([&](const QString &looked) {
                    if (looked != kind.path || swappedIn.exchange(true))
                        return;
                    QDir().rename(root + u'/' + swapped, aside);
                    QFile::link(destination(leads) + u'/' + swapped, root + u'/' + swapped);
                });
                const Answer answer = request("GET", kind.path == QStringLiteral("/a/b/sub") ? "/transfer/list"
                                                                                              : "/transfer/file",
                                              kind.path);
                ASSERT_TRUE(swappedIn.load());
                ASSERT_TRUE(QFileInfo(root + u'/' + swapped).isSymLink());
                // Refused as a link found at the look would be, and nothing of there is told.
                EXPECT_EQ(answer.status, 404) << answer.body.constData();
                EXPECT_FALSE(answer.body.contains("link leads")) << answer.body.constData();
                EXPECT_FALSE(answer.body.contains("y.bin")) << answer.body.constData();
                EXPECT_EQ(under(destination(leads)), before);
                QFile::remove(root + u'/' + swapped);
            }
        }
    }
    // With nothing swapped, the same requests are served from the box's own files.
    QDir(root + QStringLiteral("/a")).removeRecursively();
    QFile::remove(root + QStringLiteral("/a"));
    write(root + QStringLiteral("/a/b/x.bin"), "the box's own");
    write(root + QStringLiteral("/a/b/sub/deeper/y.bin"), "the box's own, below");
    const Answer file = request("GET", "/transfer/file", QStringLiteral("/a/b/x.bin"));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "the box's own");
    const Answer listing = request("GET", "/transfer/list", QStringLiteral("/a/b"));
    EXPECT_EQ(listing.status, 200);
    const QJsonArray listed = QJsonDocument::fromJson(listing.body).object().value(QStringLiteral("files")).toArray();
    QStringList paths;
    for (const QJsonValue &entry : listed)
        paths.append(entry.toObject().value(QStringLiteral("path")).toString());
    paths.sort();
    EXPECT_EQ(paths, (QStringList{QStringLiteral("sub/deeper/y.bin"), QStringLiteral("x.bin")}));
}

TEST_F(SimBoxLinksOnTheWayTest, TheBoxsOwnChangesActThroughNoLinkSwappedInAfterTheLook)
{
    // A folder made, an item renamed, deleted into the recycle bin or restored from it: as the
    // box has looked at the path, a folder on its way is moved aside and a link to the same
    // place under the destination stands in its stead. The change is refused as one with the
    // link found at the look is, and nothing where the link leads is made, renamed or moved.
    SimBoxFiles &files = box->state()->files();
    const QString root = box->storageRoot();
    struct Kind
    {
        const char *name;
        QString path; // looked at
        std::function<SimBoxFiles::Result()> change;
    };
    const Kind kinds[] = {
        {"a folder made", QStringLiteral("/a/b/new"), [&] { return files.createFolder(QStringLiteral("/a/b/new")); }},
        {"a rename", QStringLiteral("/a/b/x.bin"),
         [&] { return files.rename(QStringLiteral("/a/b/x.bin"), QStringLiteral("renamed.bin")); }},
        {"a deletion", QStringLiteral("/a/b/x.bin"), [&] { return files.remove(QStringLiteral("/a/b/x.bin")); }},
        {"a restore", QStringLiteral("/a/b/z.bin"), [&] {
             const QList<SimBoxFiles::RecycleEntry> bin = files.recycleEntries();
             return bin.isEmpty() ? SimBoxFiles::Result::NotFound : files.restore(bin.first().path);
         }},
    };
    int round = 0;
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        for (const Kind &kind : kinds) {
            for (const At at : {At::First, At::Middle}) {
                SCOPED_TRACE(std::string(kind.name) + ", a link swapped in at the " + nameOf(at)
                             + " component leading " + nameOf(leads) + " the box");
                lay(leads, At::Last, QStringLiteral("unused"));
                QDir(root + QStringLiteral("/a")).removeRecursively();
                write(root + QStringLiteral("/a/b/x.bin"), "the box's own");
                files.clearRecycle();
                if (kind.path.endsWith(QStringLiteral("z.bin"))) {
                    write(root + kind.path, "the box's own, deleted");
                    ASSERT_EQ(files.remove(kind.path), SimBoxFiles::Result::Ok);
                }
                const qsizetype binned = files.recycleEntries().size();
                const QString swapped = at == At::First ? QStringLiteral("/a") : QStringLiteral("/a/b");
                const QString aside = folder.filePath(QStringLiteral("changed-aside-%1").arg(++round));
                const std::map<std::string, std::string> before = under(destination(leads));
                std::atomic<bool> swappedIn{false};
                const SimBoxFiles::AfterLookForTests hook([&](const QString &looked) {
                    if (looked != kind.path || swappedIn.exchange(true))
                        return;
                    QDir().rename(root + swapped, aside);
                    QFile::link(destination(leads) + swapped, root + swapped);
                });
                const SimBoxFiles::Result result = kind.change();
                ASSERT_TRUE(swappedIn.load());
                EXPECT_EQ(result, SimBoxFiles::Result::BadPath);
                EXPECT_EQ(under(destination(leads)), before);
                EXPECT_EQ(files.recycleEntries().size(), binned);
                QFile::remove(root + swapped);
            }
        }
    }
}

// The recycle bin's own folder, and the folder holding each of its items, are made, opened and
// removed from the storage root through no link, as the box's other changes act: a link that
// came at either since the box looked at the item (or before a deletion for good or the bin
// emptied) has nothing made, moved or removed where it leads; a link at an item's holder goes
// itself.
TEST_F(SimBoxLinksOnTheWayTest, TheRecycleBinsOwnFoldersAreMadeAndRemovedThroughNoLink)
{
    SimBoxFiles &files = box->state()->files();
    const QString root = box->storageRoot();
    const QString outside = destination(Leads::Outside);
    enum class Swapped { Bin, Holder };
    struct Kind
    {
        const char *name;
        bool binned; // the item is in the bin before the change
        QString looked; // the path whose look the link comes after; none: before the change
        std::function<void()> change;
    };
    const auto binnedPath = [&] {
        const QList<SimBoxFiles::RecycleEntry> bin = files.recycleEntries();
        return bin.isEmpty() ? QString() : bin.first().path;
    };
    const Kind kinds[] = {
        {"a deletion", false, QStringLiteral("/a/x.bin"),
         [&] { EXPECT_NE(files.remove(QStringLiteral("/a/x.bin")), SimBoxFiles::Result::Ok); }},
        {"a restore", true, QStringLiteral("/a/x.bin"),
         [&] { EXPECT_NE(files.restore(binnedPath()), SimBoxFiles::Result::Ok); }},
        {"a deletion for good", true, QString(), [&] { files.deleteRecycled(binnedPath()); }},
        {"the bin emptied", true, QString(), [&] { files.clearRecycle(); }},
    };
    int round = 0;
    for (const Kind &kind : kinds) {
        for (const Swapped swapped : {Swapped::Bin, Swapped::Holder}) {
            SCOPED_TRACE(std::string(kind.name) + (swapped == Swapped::Bin ? ", a link at the bin's folder"
                                                                           : ", a link at the item's holder"));
            // Where the link leads holds what the bin would hold, under the same names.
            QDir(outside).removeRecursively();
            QDir(root + QStringLiteral("/a")).removeRecursively();
            files.clearRecycle();
            write(root + QStringLiteral("/a/x.bin"), "the box's own");
            if (kind.binned) {
                ASSERT_EQ(files.remove(QStringLiteral("/a/x.bin")), SimBoxFiles::Result::Ok);
            }
            const qint64 id = kind.binned ? files.recycleEntries().first().id : files.kept().nextRecycleId;
            const QString holder = QStringLiteral("/.recycle/%1").arg(id);
            write(outside + QStringLiteral("/bin") + holder.mid(9) + QStringLiteral("/x.bin"), "where the link leads");
            write(outside + QStringLiteral("/held/x.bin"), "where the link leads");
            const std::map<std::string, std::string> before = under(outside);
            const QString at = root + (swapped == Swapped::Bin ? QStringLiteral("/.recycle") : holder);
            const QString to = outside + (swapped == Swapped::Bin ? QStringLiteral("/bin") : QStringLiteral("/held"));
            const QString aside = folder.filePath(QStringLiteral("bin-aside-%1").arg(++round));
            const auto swap = [&] {
                QDir().mkpath(QFileInfo(at).path());
                QDir().rename(at, aside);
                ASSERT_TRUE(QFile::link(to, at));
            };
            std::atomic<bool> swappedIn{false};
            const SimBoxFiles::AfterLookForTests hook([&](const QString &looked) {
                if (!kind.looked.isEmpty() && looked == kind.looked && !swappedIn.exchange(true))
                    swap();
            });
            if (kind.looked.isEmpty()) {
                swap();
                swappedIn = true;
            }
            kind.change();
            ASSERT_TRUE(swappedIn.load());
            EXPECT_EQ(describe(under(outside)), describe(before));
            QFile::remove(at);
            QDir(aside).removeRecursively();
        }
    }
}

TEST_F(SimBoxLinksOnTheWayTest, TheWebListingRefusesALinkAsTheTransferListingDoes)
{
    // The page lists a folder with the box's REST call; a link at the folder's own name, or on
    // its way, is no folder it lists, wherever it leads, as the transfer port's listing is 404.
    const auto webList = [&](const QString &path) {
        kv::sim::HttpRequest call;
        call.method = "POST";
        call.body = QJsonDocument(QJsonObject{{QStringLiteral("kid"), QStringLiteral("tok-1")},
                                              {QStringLiteral("path"), path},
                                              {QStringLiteral("offset"), 0},
                                              {QStringLiteral("len"), 100},
                                              {QStringLiteral("sort_type"), 0}})
                        .toJson(QJsonDocument::Compact);
        return QJsonDocument::fromJson(box->handleRest(QStringLiteral("/v1/basic/file/get_list"), call).body).object();
    };
    const auto code = [](const QJsonObject &answer) { return answer.value(QStringLiteral("error_code")).toInt(-1); };
    const QJsonObject missing = webList(QStringLiteral("/a/b/none"));
    ASSERT_NE(code(missing), 0);
    for (const Leads leads : {Leads::Inside, Leads::Outside}) {
        for (const At at : {At::Last, At::First, At::Middle}) {
            SCOPED_TRACE(std::string("a link at the ") + nameOf(at) + " component leading " + nameOf(leads) + " the box");
            lay(leads, at, QStringLiteral("sub"));
            EXPECT_EQ(request("GET", "/transfer/list", QStringLiteral("/a/b/sub")).status, leads == Leads::Inside ? 404 : 403);
            const QJsonObject answer = webList(QStringLiteral("/a/b/sub"));
            EXPECT_EQ(code(answer), code(missing)) << QJsonDocument(answer).toJson().constData();
            EXPECT_EQ(answer.value(QStringLiteral("msg")), missing.value(QStringLiteral("msg")));
            EXPECT_FALSE(QJsonDocument(answer).toJson().contains("y.bin")) << QJsonDocument(answer).toJson().constData();
        }
    }
    // The folder itself, no link anywhere, is listed.
    QDir(box->storageRoot() + QStringLiteral("/a")).removeRecursively();
    QFile::remove(box->storageRoot() + QStringLiteral("/a"));
    write(box->storageRoot() + QStringLiteral("/a/b/sub/y.bin"), "the box's own");
    const QJsonObject listed = webList(QStringLiteral("/a/b/sub"));
    EXPECT_EQ(code(listed), 0);
    EXPECT_TRUE(QJsonDocument(listed).toJson().contains("y.bin")) << QJsonDocument(listed).toJson().constData();
}

TEST_F(SimBoxLinksOnTheWayTest, TheStorageMovedWhileTheBoxRunsIsFollowedThroughTheLinkAtItsName)
{
    // The user moves the box's storage to a bigger place while the box runs and leaves a link
    // at its name: the box serves and takes files there as it did before, at once, and still
    // reaches nothing through a link inside the storage that leads out of it, the place it was
    // moved from included once that is no longer where the root leads.
    SimBoxFiles &files = box->state()->files();
    const QString root = box->storageRoot();
    write(root + QStringLiteral("/a/x.bin"), "the box's own");
    ASSERT_EQ(request("GET", "/transfer/file", QStringLiteral("/a/x.bin")).body, "the box's own");
    const QString moved = folder.filePath(QStringLiteral("bigger/storage"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(moved).path()));
    ASSERT_TRUE(QDir().rename(root, moved));
    ASSERT_TRUE(QFile::link(moved, root));

    const auto upload = [&](const QString &path, const QByteArray &bytes) {
        const Answer token = request("POST", "/transfer/token", path);
        if (token.status != 200)
            return token.status;
        const QByteArray proof = "Repr-Digest: " + kv::sim::SimFileDigest::field(kv::sim::SimFileDigest::of(bytes)) + "\r\n";
        return request("PUT", "/transfer/file", path,
                       "&token=" + token.body + "&offset=0&total=" + QByteArray::number(bytes.size()), bytes, proof)
            .status;
    };
    const auto listed = [&](const QString &path) {
        const Answer answer = request("GET", "/transfer/list", path);
        QStringList paths;
        for (const QJsonValue &entry : QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("files")).toArray())
            paths.append(entry.toObject().value(QStringLiteral("path")).toString());
        paths.sort();
        return QString(QString::number(answer.status) + u' ' + paths.join(u','));
    };
    EXPECT_TRUE(files.place(QStringLiteral("/a/x.bin")).local.has_value());
    const Answer download = request("GET", "/transfer/file", QStringLiteral("/a/x.bin"));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "the box's own");
    EXPECT_EQ(upload(QStringLiteral("/a/new.bin"), "taken after the move"), 200);
    EXPECT_EQ(request("PUT", "/transfer/folder", QStringLiteral("/a/made")).status, 200);
    EXPECT_EQ(listed(QStringLiteral("/a")).toStdString(), "200 new.bin,x.bin");
    EXPECT_TRUE(QFileInfo(moved + QStringLiteral("/a/made")).isDir());
    QFile landed(moved + QStringLiteral("/a/new.bin"));
    ASSERT_TRUE(landed.open(QIODevice::ReadOnly));
    EXPECT_EQ(landed.readAll(), "taken after the move");

    // The link at the storage's name now leads to a second storage; the first, where the root
    // led a moment ago, is outside the box, and a link in the second leading there reaches
    // nothing, nor does one leading out of both.
    const QString second = folder.filePath(QStringLiteral("second/storage"));
    write(second + QStringLiteral("/b/own.bin"), "the second's own");
    ASSERT_TRUE(QFile::link(moved + QStringLiteral("/a"), second + QStringLiteral("/old")));
    write(destination(Leads::Outside) + QStringLiteral("/y.bin"), "where the link leads");
    ASSERT_TRUE(QFile::link(destination(Leads::Outside), second + QStringLiteral("/out")));
    ASSERT_TRUE(QFile::remove(root));
    ASSERT_TRUE(QFile::link(second, root));
    EXPECT_EQ(request("GET", "/transfer/file", QStringLiteral("/b/own.bin")).body, "the second's own");
    for (const QString &through : {QStringLiteral("/old/x.bin"), QStringLiteral("/out/y.bin")}) {
        SCOPED_TRACE(through.toStdString());
        EXPECT_FALSE(files.place(through).local.has_value());
        const Answer refused = request("GET", "/transfer/file", through);
        EXPECT_NE(refused.status, 200);
        EXPECT_FALSE(refused.body.contains("own")) << refused.body.constData();
        EXPECT_FALSE(refused.body.contains("link leads")) << refused.body.constData();
        EXPECT_NE(upload(through.left(through.lastIndexOf(u'/')) + QStringLiteral("/put.bin"), "not here"), 200);
    }
    EXPECT_FALSE(QFileInfo::exists(moved + QStringLiteral("/a/put.bin")));
    EXPECT_FALSE(QFileInfo::exists(destination(Leads::Outside) + QStringLiteral("/put.bin")));
}

} // namespace
