// The encrypted space is sealed: locked, open or after a restart, no ordinary route of the box
// (its REST interface, its file server, the transfer routes of its private port, the peer
// engine) lists, finds, serves, changes or names anything in it, and each answers a path into
// it as it answers a path that is not there. Only the space's own routes reach it, after its
// password.

#include "sim/box/SimBox.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/box/SimBoxStore.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace simboxsealedspace {
namespace {

using kv::sim::SimBox;
using kv::sim::SimBoxEncryptSpace;
using kv::sim::SimBoxFiles;
using kv::sim::SimPeerEngine;

// SetUp opens the space with this password and login() sends it in its encrypted form, so both
// must keep using the same constant or each login in the tests fails.
const QString kPassword = QStringLiteral("space secret");

// Where a route was pointed: a file, its folder and the folder above it.
struct Paths
{
    // The three are nested: `file` lies directly in `folder`, which lies directly in `top`. All
    // are paths as the box names them, starting at its storage root, not paths on the host's disk.
    QString file;
    QString folder;
    QString top;
};
// These exist: SetUp writes the folder and the file into the space, which spaceOnDisk() looks for
// at "storage/.efs".
const Paths kSealed{QStringLiteral("/.efs/secret-folder/a.txt"), QStringLiteral("/.efs/secret-folder"), QStringLiteral("/.efs")};
// The same shape as kSealed, with equal depth and equal folder and file names, so only the first
// part differs. Two differing answers then come from where the path leads, not from its form.
// Nothing may stay at "/gone" between routes, which is why expectSealed() clears it after each
// one.
const Paths kMissing{QStringLiteral("/gone/secret-folder/a.txt"), QStringLiteral("/gone/secret-folder"), QStringLiteral("/gone")};

// Runs one box on a temporary storage folder, with one known tree inside the space and one plain
// file outside it. The helpers turn each kind of answer (REST, file server, private port, engine)
// into a string, so expectSealed() can compare a path into the space with a missing one by plain
// equality.
class SealedSpace : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Checked first because the storage and the saved state both live below this folder.
        ASSERT_TRUE(folder.isValid());
        startBox();
        // Opening is not logging in: after this call the first test still finds isLoggedIn()
        // false, and that is the state it calls "locked". The space has to be opened before
        // localRoot() is asked for below.
        box->encryptSpace().openWithPassword(kPassword);
        const QString space = box->encryptSpace().localRoot();
        // With an empty root the paths below would become "/secret-folder" and the like, at the
        // root of the host's own file system, so the set-up stops here instead.
        ASSERT_FALSE(space.isEmpty());
        // The tree is put straight on the disk and not through the box's routes, so no request to
        // the box precedes the first check. expectSealed() expects exactly this folder and its two
        // files; anything added here must be added to its expected string as well.
        ASSERT_TRUE(QDir().mkpath(space + QStringLiteral("/secret-folder")));
        write(space + QStringLiteral("/secret-folder/a.txt"), "secret words");
        // The blank after `\xe0` also ends the hex escape; a letter from a to f or a digit there
        // would be read as part of it.
        write(space + QStringLiteral("/secret-folder/secret-photo.jpg"), "\xff\xd8\xff\xe0 not much of a picture");
        // The counterpart outside the space: a source or target for the copy, move and rename
        // calls, and the name wholeBoxAnswers() must still show.
        ASSERT_TRUE(QDir().mkpath(box->storageRoot() + QStringLiteral("/plain")));
        write(box->storageRoot() + QStringLiteral("/plain/b.txt"), "plain words");
    }

    // With `stateFile`, what the box kept there is taken up before it starts.
    void startBox(const QString &stateFile = QString())
    {
        // The engine goes first because it was built on the state of the box. The old box is then
        // dropped before the new one is made: assigning alone would build the second box on the
        // same storage folder while the first still ran.
        engine.reset();
        box.reset();
        box = std::make_unique<SimBox>(folder.filePath(QStringLiteral("storage")));
        // Set before the start, since rest(), transfer() and the download addresses all send back
        // whatever sourceToken() returns.
        box->setSourceToken(QStringLiteral("kid-1"));
        if (!stateFile.isEmpty()) {
            kv::sim::SimBoxStore store(stateFile);
            // Only a complete load counts. A state taken up in part could lack the very records
            // whose absence from the answers is checked later.
            ASSERT_EQ(store.load(*box).outcome, kv::sim::SimBoxStore::Outcome::Whole);
        }
        // A failed assertion here leaves only this function, with `engine` still null. Callers
        // that go on to use the box wrap the call in ASSERT_NO_FATAL_FAILURE, as the tests do with
        // restart().
        ASSERT_TRUE(box->start());
        engine = std::make_unique<SimPeerEngine>(box->state());
    }

    // The box as the next start finds it, its state saved and taken up again.
    void restart()
    {
        // Kept beside the "storage" folder and not in it, so the state file never turns up in the
        // box's own listings.
        const QString stateFile = folder.filePath(QStringLiteral("box-state.json"));
        {
            // The inner scope ends this store before startBox() opens another on the same file.
            // The save reads the box while it still runs; startBox() then takes that box down.
            kv::sim::SimBoxStore store(stateFile);
            QString why;
            ASSERT_TRUE(store.save(*box, &why)) << why.toStdString();
        }
        startBox(stateFile);
    }

    // The folder must be there already, as QFile makes none; hence the mkpath calls before each
    // use. An existing file is emptied first, and a short write fails the assertion.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    // The box's answer over HTTP on its own interface: "/v1/efs/space/login" reaches
    // "/cloud/v1/efs/space?opt=login", "/device/v1/…" its own path with "?opt=".
    QJsonObject rest(const QString &operation, QJsonObject body)
    {
        // `body` is taken by value so that the token can be added without touching the caller's
        // object.
        body.insert(QStringLiteral("kid"), box->sourceToken());
        // The last part of the operation becomes the `opt` value.
        // "/device/v1/users/user/files/file/add_tags" is sent to
        // "/device/v1/users/user/files/file?opt=add_tags".
        // "/v1/device/users/user/files/file/get_bit_rate" does not start with "/device/", so it
        // goes to "/cloud/v1/device/users/user/files/file?opt=get_bit_rate".
        const qsizetype slash = operation.lastIndexOf(u'/');
        const QString prefix = operation.startsWith(QLatin1String("/device/")) ? QString() : QStringLiteral("/cloud");
        QNetworkRequest request{QUrl(box->http().baseUrl() + prefix + operation.left(slash) + QStringLiteral("?opt=")
                                     + operation.mid(slash + 1))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply *reply = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        EXPECT_TRUE(kv::test::waitUntil([reply] { return reply->isFinished(); }, 20000)) << "no answer";
        // Deletion waits for the event loop, so the reply can still be read on the next line.
        // Without a JSON object in the answer the result is an empty object, which said() and
        // code() turn into -1.
        reply->deleteLater();
        return QJsonDocument::fromJson(reply->readAll()).object();
    }
    // What a REST answer says, its data but for what names a path given.
    static QString said(const QJsonObject &answer)
    {
        // The code comes first and is followed by a blank, and other checks rely on that: "0 " at
        // the start means success and "10400 " a refused call. Data that is missing or not an
        // object reads as "{}". QJsonObject keeps its keys sorted, so equal data gives equal text.
        return QString::number(answer.value(QStringLiteral("error_code")).toInt(-1)) + u' '
               + answer.value(QStringLiteral("msg")).toString() + u' '
               + QString::fromUtf8(QJsonDocument(answer.value(QStringLiteral("data")).toObject()).toJson(QJsonDocument::Compact));
    }
    // For answers whose data differs from call to call even when the outcome is the same, as with
    // the id of a new task; said() would make those unequal.
    static QString code(const QJsonObject &answer)
    {
        return QString::number(answer.value(QStringLiteral("error_code")).toInt(-1));
    }
    // The file server's answer to a GET: its status and body.
    QString fetch(const QString &target)
    {
        // `target` is appended as it stands, so callers must percent-encode it themselves and
        // include any query.
        QNetworkReply *reply = network.get(QNetworkRequest(QUrl(box->http().baseUrl() + target)));
        EXPECT_TRUE(kv::test::waitUntil([reply] { return reply->isFinished(); }, 20000)) << "no answer";
        reply->deleteLater();
        // The status and a blank come before the body: a file holding "plain words" would read
        // "200 plain words". Without an HTTP answer the status is 0.
        return QString::number(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()) + u' '
               + QString::fromUtf8(reply->readAll());
    }
    // The private port's answer to a transfer request: its status line and body.
    QString transfer(const QByteArray &method, const QByteArray &route, const QString &path, const QByteArray &extra = {},
                     const QByteArray &body = {})
    {
        // The request is written by hand on a blocking socket. These waits do not run this
        // thread's event loop, so the box has to serve the port from somewhere else for an answer
        // to arrive.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, box->privateProtocolPort());
        if (!socket.waitForConnected(3000))
            return QStringLiteral("no connection");
        // `path` is encoded here, slashes included, while `extra` goes into the query unchanged
        // and has to bring its own "&" and encoding.
        QByteArray head = method + ' ' + route + "?path=" + QUrl::toPercentEncoding(path) + extra
                          + " HTTP/1.1\r\nHost: 127.0.0.2\r\nkid: " + box->sourceToken().toUtf8() + "\r\n";
        // Only a PUT announces a body length, so `body` is of use with that method alone.
        if (method == "PUT")
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(head + "\r\n" + body);
        QByteArray answer;
        // Reads until the box closes the connection or sends nothing for two seconds. An answer on
        // a connection left open therefore costs those two seconds on each call.
        while (socket.waitForReadyRead(2000))
            answer += socket.readAll();
        // The blank line ends the headers. They are left out of the result, as only the status
        // line and the body are compared.
        const qsizetype end = answer.indexOf("\r\n\r\n");
        // A token the box gives is its own each time: only that one was given is compared.
        const QByteArray rest = answer.mid(end + 4);
        return QString::fromUtf8(answer.left(answer.indexOf("\r\n"))) + u' '
               + (route == "/transfer/token" ? QString::number(rest.size() > 0) : QString::fromUtf8(rest));
    }

    // Every ordinary route, pointed at the paths given: what it answered, in words to compare.
    struct Route
    {
        // Shown by SCOPED_TRACE when a check fails, so it should tell the routes apart.
        const char *name;
        // Gives the answer as text holding nothing that changes from call to call, since
        // expectSealed() calls it twice and compares the strings.
        std::function<QString(const Paths &)> call;
    };
    std::vector<Route> routes()
    {
        // The lambdas below capture with `=`, which copies these small helpers into them. That is
        // needed because the routes outlive this function; a capture by reference would dangle.
        const auto page = [](const QString &path) {
            return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100},
                               {QStringLiteral("sort_type"), 0}};
        };
        // `type` is 3 for a copy and 4 for a move, as the routes below use it. The one source is
        // always given as a file, not a folder.
        const auto task = [](int type, const QString &source, const QString &destination) {
            return QJsonObject{{QStringLiteral("fileList"),
                                QJsonArray{QJsonObject{{QStringLiteral("srcPath"), source}, {QStringLiteral("isDir"), 0}}}},
                               {QStringLiteral("type"), type},
                               {QStringLiteral("title"), QStringLiteral("t")},
                               {QStringLiteral("desPath"), destination},
                               {QStringLiteral("userId"), QStringLiteral("1")},
                               {QStringLiteral("strategy"), 0}};
        };
        const auto engineFiles = [](const QString &path) { return QVariantList{QVariantMap{{QStringLiteral("path"), path}}}; };
        return {
            {"list a folder", [=, this](const Paths &p) { return said(rest(QStringLiteral("/v1/basic/file/get_list"), page(p.folder))); }},
            {"list the space's own folder",
             [=, this](const Paths &p) { return said(rest(QStringLiteral("/v1/basic/file/get_list"), page(p.top))); }},
            {"search in a folder",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/basic/file/search"),
                                  {{QStringLiteral("path"), p.folder}, {QStringLiteral("search_key"), QStringLiteral("a")},
                                   {QStringLiteral("search_type"), 0}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}}));
             }},
            {"a file's attributes",
             [=, this](const Paths &p) { return said(rest(QStringLiteral("/v1/basic/file/get_file_attr"), {{QStringLiteral("path"), p.file}, {QStringLiteral("advanced"), 0}})); }},
            {"a folder's attributes",
             [=, this](const Paths &p) { return said(rest(QStringLiteral("/v1/basic/file/get_attr"), {{QStringLiteral("path"), p.folder}, {QStringLiteral("advanced"), 0}})); }},
            {"whether a file is there",
             [=, this](const Paths &p) { return said(rest(QStringLiteral("/v1/basic/file/is_exist"), {{QStringLiteral("path"), p.file}})); }},
            {"a file's bit rates",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/device/users/user/files/file/get_bit_rate"), {{QStringLiteral("path"), p.file}}));
             }},
            {"a file's addresses",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/file/downloadUrls"), {{QStringLiteral("paths"), QJsonArray{p.file}}}));
             }},
            {"a new folder in it",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/basic/file/mkdir"), {{QStringLiteral("path"), QString(p.folder + QStringLiteral("/new"))}}));
             }},
            {"a rename",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/basic/file/rename"),
                                  {{QStringLiteral("src_path"), p.file}, {QStringLiteral("des_path"), QString(p.folder + QStringLiteral("/b.txt"))}}));
             }},
            {"a rename of the folder above",
             [=, this](const Paths &p) {
                 // The target "/open" is the same for both calls. Were the rename of the space's
                 // folder to succeed, the whole tree would leave ".efs" and the check of the disk
                 // right after the route would show it.
                 return said(rest(QStringLiteral("/v1/basic/file/rename"),
                                  {{QStringLiteral("src_path"), p.top}, {QStringLiteral("des_path"), QStringLiteral("/open")}}));
             }},
            {"a share link",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/v1/basic/file/create_share"),
                                  {{QStringLiteral("share_name"), QStringLiteral("s")}, {QStringLiteral("file_list"), QJsonArray{p.file}},
                                   {QStringLiteral("have_pwd"), 0}, {QStringLiteral("expire"), 0}, {QStringLiteral("type"), 0}}));
             }},
            {"a tag on a file",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/device/v1/users/user/files/file/add_tags"),
                                  {{QStringLiteral("path"), p.file}, {QStringLiteral("tag_list"), QJsonArray{QStringLiteral("t")}}}));
             }},
            {"a file's tags",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/device/v1/users/user/files/file/get_tags"),
                                  {{QStringLiteral("path"), p.file}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 10}}));
             }},
            {"a favourite",
             [=, this](const Paths &p) {
                 return said(rest(QStringLiteral("/device/v1/users/user/favorite_files/add"), {{QStringLiteral("file_list"), QJsonArray{p.file}}}));
             }},
            // Taken on as a missing item is (each task its own id), and failing as it runs.
            {"a copy out of it",
             [=, this](const Paths &p) { return code(rest(QStringLiteral("/v1/basic/task/add_task"), task(3, p.file, QStringLiteral("/plain")))); }},
            {"a move out of it",
             [=, this](const Paths &p) { return code(rest(QStringLiteral("/v1/basic/task/add_task"), task(4, p.file, QStringLiteral("/plain")))); }},
            {"a download", [=, this](const Paths &p) { return fetch(QStringLiteral("/file") + QString::fromLatin1(QUrl::toPercentEncoding(p.file, "/"))); }},
            {"a download by the engine's address",
             [=, this](const Paths &p) {
                 // In a query the slashes are encoded too, giving
                 // "path=%2F.efs%2Fsecret-folder%2Fa.txt". The plain download passes "/" as an
                 // exception, to keep the slashes as parts of the address.
                 return fetch(QStringLiteral("/file?path=") + QString::fromLatin1(QUrl::toPercentEncoding(p.file)) + QStringLiteral("&kid=")
                              + box->sourceToken());
             }},
            {"a thumbnail",
             [=, this](const Paths &p) {
                 // Asks for the picture by name because Paths has no field for it. The file is
                 // there in the space and missing below "/gone", just like a.txt.
                 return fetch(QStringLiteral("/file") + QString::fromLatin1(QUrl::toPercentEncoding(p.folder, "/"))
                              + QStringLiteral("/secret-photo.jpg?THUMBNAIL=small"));
             }},
            {"a transfer's download", [=, this](const Paths &p) { return transfer("GET", "/transfer/file", p.file); }},
            {"a transfer's listing", [=, this](const Paths &p) { return transfer("GET", "/transfer/list", p.folder); }},
            {"a transfer's token", [=, this](const Paths &p) { return transfer("POST", "/transfer/token", p.folder + QStringLiteral("/up.txt")); }},
            {"the engine's listing",
             [=, this](const Paths &p) { return QString::number(engine->ppcAcquireFileListWithPathPullRefresh(p.folder, 1, 0, 100, 0, true).result); }},
            {"the engine's attributes",
             [=, this](const Paths &p) { return QString::number(engine->ppcAcquireFileAttributeWithPath(p.file, 0).result); }},
            {"the engine's look for a file", [=, this](const Paths &p) { return QString::number(engine->ppcJudgeFileExistWithPath(p.file, 1)); }},
            {"the engine's rename",
             [=, this](const Paths &p) { return QString::number(engine->ppcRenameFileWithPath(p.file, 1, QStringLiteral("b.txt"))); }},
            {"the engine's new folder",
             [=, this](const Paths &p) { return QString::number(engine->ppcCreateFileWithPath(p.folder + QStringLiteral("/new"), 1)); }},
            {"the engine's deletion",
             [=, this](const Paths &p) {
                 return QString::number(engine->ppcDeleteDiskFileWithFileInfoArray(engineFiles(p.file), 7, [](const QVariantMap &) {}).result);
             }},
            {"the engine's share link",
             [=, this](const Paths &p) {
                 return QString::number(engine->ppcCreateShareLinkWithFiles(engineFiles(p.file), QStringLiteral("s"), 1, false, 0, 0).result);
             }},
        };
    }

    // What the space holds on the disk, by path below it.
    std::string spaceOnDisk()
    {
        // Built from the temporary folder and not asked of the box, so the check does not depend
        // on what the box says of itself.
        const QString root = folder.filePath(QStringLiteral("storage/.efs"));
        QStringList found;
        // Hidden entries are included because names starting with a dot would otherwise be passed
        // over, and a stray one in the space would go unnoticed.
        QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next().mid(root.size());
        // The iterator promises no order, so the paths are sorted to make two calls comparable.
        // Cutting off the root leaves the leading slash, as in "/secret-folder/a.txt".
        found.sort();
        return found.join(u' ').toStdString();
    }
    // Every text the box's whole-box routes answer, in which nothing of the space may appear.
    QString wholeBoxAnswers()
    {
        const auto page = [](const QString &path) {
            return QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100},
                               {QStringLiteral("sort_type"), 0}};
        };
        QStringList answers;
        // Unlike routes(), these calls name no path into the space. They cover the box from its
        // root or have no path at all, so an item of the space could only appear by being gathered
        // up with the rest.
        answers << said(rest(QStringLiteral("/v1/basic/file/get_list"), page(QStringLiteral("/"))));
        // The search word is part of the names of the folder and of the picture in the space, so a
        // search that went in there would have something to find.
        answers << said(rest(QStringLiteral("/v1/basic/file/search"),
                             {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("search_key"), QStringLiteral("secret")},
                              {QStringLiteral("search_type"), 0}, {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}}));
        for (const int type : {0, 1, 2, 3, 4})
            answers << said(rest(QStringLiteral("/v1/basic/file/get_type_list"),
                                 {{QStringLiteral("path"), QStringLiteral("/")}, {QStringLiteral("type"), type},
                                  {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}, {QStringLiteral("sort_type"), 0}}));
        answers << said(rest(QStringLiteral("/v1/basic/file/get_recent_list"),
                             {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}, {QStringLiteral("aggregation_count"), 10}}));
        answers << said(rest(QStringLiteral("/v1/basic/file/get_share"), {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}}));
        answers << said(rest(QStringLiteral("/device/v1/users/user/favorite_files/get"),
                             {{QStringLiteral("offset"), 0}, {QStringLiteral("len"), 100}, {QStringLiteral("sort_type"), 0}}));
        answers << transfer("GET", "/transfer/list", QStringLiteral("/plain"));
        // The engine answers with a value and not with text; as JSON it can be searched for names
        // together with the other answers.
        const KVPPCResult listed = engine->ppcAcquireFileListWithPathPullRefresh(QStringLiteral("/"), 1, 0, 100, 0, true);
        answers << QString::fromUtf8(QJsonDocument::fromVariant(listed.value).toJson(QJsonDocument::Compact));
        // A refused call names nothing, so it would pass the checks for absent names without
        // having listed anything. The prefix is the form said() gives, so this bears on the REST
        // answers.
        for (const QString &answer : std::as_const(answers))
            EXPECT_FALSE(answer.startsWith(QLatin1String("10400 "))) << "a whole-box call was refused: " << answer.toStdString();
        return answers.join(u'\n');
    }

    // Can be run again and again on one box, provided the space holds exactly the tree from SetUp
    // each time; a caller that adds something must remove it first. It has fatal assertions, so
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void expectSealed(const char *state)
    {
        SCOPED_TRACE(state);
        const std::string before = spaceOnDisk();
        // Stated in full and not merely remembered: with an empty or wrongly placed space each
        // sealed path would really be missing, and the comparisons below would hold for no reason.
        ASSERT_EQ(before, "/secret-folder /secret-folder/a.txt /secret-folder/secret-photo.jpg");
        for (const Route &route : routes()) {
            SCOPED_TRACE(route.name);
            // The missing path is asked first and its answer is the measure for the sealed one. No
            // fixed error codes are written down, so a route may change its answer for missing
            // paths without a change here.
            const QString missing = route.call(kMissing);
            const QString sealed = route.call(kSealed);
            EXPECT_EQ(sealed.toStdString(), missing.toStdString()) << "answered otherwise than for a path that is not there";
            EXPECT_FALSE(missing.startsWith(QLatin1String("10400 "))) << "the call itself was refused: " << missing.toStdString();
            // Looked at after each route, so that a change is reported under the name of the route
            // that made it. Equal answers alone would not show a deletion or rename that was
            // carried out.
            EXPECT_EQ(spaceOnDisk(), before) << "an ordinary route changed the space";
            EXPECT_FALSE(sealed.contains(QLatin1String("secret words")));
            // What the missing path's route made goes, so the next starts alike.
            QDir(box->storageRoot() + QStringLiteral("/gone")).removeRecursively();
        }
        // Nothing named ".efs" takes the space's place at the root, and no copy or move lands in it.
        EXPECT_EQ(said(rest(QStringLiteral("/v1/basic/file/rename"),
                            {{QStringLiteral("src_path"), QStringLiteral("/plain")}, {QStringLiteral("des_path"), QStringLiteral("/.efs")}})),
                  said(rest(QStringLiteral("/v1/basic/file/rename"),
                            {{QStringLiteral("src_path"), QStringLiteral("/plain")}, {QStringLiteral("des_path"), QStringLiteral("/.recycle")}})));
        // Only the first two characters are compared: success reads "0 ", while a code such as
        // 10400 gives "10".
        EXPECT_NE(said(rest(QStringLiteral("/v1/basic/file/mkdir"), {{QStringLiteral("path"), QStringLiteral("/.efs")}})).left(2),
                  QStringLiteral("0 "));
        // A transfer makes the folders a path names, where it can: none in the space.
        for (const QString &made : QStringList{kSealed.top, kSealed.folder + QStringLiteral("/made")})
            EXPECT_FALSE(transfer("PUT", "/transfer/folder", made).startsWith(QLatin1String("HTTP/1.1 200"))) << made.toStdString();
        // The reverse of the copy and move in routes(): here the source is an ordinary file that
        // exists and the space is the destination. The task has to be turned down when it is
        // added, not taken on to fail later.
        for (const int type : {3, 4}) {
            const QJsonObject added = rest(QStringLiteral("/v1/basic/task/add_task"),
                                           {{QStringLiteral("fileList"), QJsonArray{QJsonObject{{QStringLiteral("srcPath"), QStringLiteral("/plain/b.txt")},
                                                                                                {QStringLiteral("isDir"), 0}}}},
                                            {QStringLiteral("type"), type},
                                            {QStringLiteral("title"), QStringLiteral("t")},
                                            {QStringLiteral("desPath"), kSealed.folder},
                                            {QStringLiteral("userId"), QStringLiteral("1")},
                                            {QStringLiteral("strategy"), 0}});
            EXPECT_NE(added.value(QStringLiteral("error_code")).toInt(-1), 0) << said(added).toStdString();
        }
        // A move that is turned down must also leave its source in place.
        EXPECT_TRUE(QFile::exists(box->storageRoot() + QStringLiteral("/plain/b.txt")));
        EXPECT_EQ(spaceOnDisk(), before);
        const QString whole = wholeBoxAnswers();
        // The names are looked for one by one because a leak could show any single one: the
        // space's folder, the items from SetUp, or "inner", which the first test makes and renames
        // through the space's own routes.
        EXPECT_FALSE(whole.contains(QLatin1String(".efs"))) << whole.toStdString();
        EXPECT_FALSE(whole.contains(QLatin1String("secret-"))) << whole.toStdString();
        EXPECT_FALSE(whole.contains(QLatin1String("a.txt"))) << whole.toStdString();
        EXPECT_FALSE(whole.contains(QLatin1String("inner"))) << whole.toStdString();
        // The counter-check: the answers do name ordinary items, so the names missing above are
        // not missing because the text is empty.
        EXPECT_TRUE(whole.contains(QLatin1String("plain"))) << whole.toStdString();
    }

    // Paths here start at the space's own root, so "/" is the space itself and "/secret-folder"
    // its folder. The tests log in before calling it. A refused listing gives an empty list, and
    // the names keep the order of the answer.
    QStringList spaceNames(const QString &path)
    {
        const QJsonObject listed = rest(QStringLiteral("/v1/efs/file/querydir"), {{QStringLiteral("path"), path},
                                                                                   {QStringLiteral("offset"), 0},
                                                                                   {QStringLiteral("len"), 100},
                                                                                   {QStringLiteral("sort_type"), 0}});
        QStringList names;
        for (const QJsonValue &row : listed.value(QStringLiteral("data")).toObject().value(QStringLiteral("file_list")).toArray())
            names << row.toObject().value(QStringLiteral("name")).toString();
        return names;
    }
    // Returns the error code of the answer, 0 for success and -1 if there was none. The route gets
    // the encrypted form of the password, not the plain text openWithPassword() takes.
    int login()
    {
        return rest(QStringLiteral("/v1/efs/space/login"), {{QStringLiteral("pwd"), SimBoxEncryptSpace::encryptedPassword(kPassword)}})
            .value(QStringLiteral("error_code"))
            .toInt(-1);
    }

    QTemporaryDir folder;
    std::unique_ptr<SimBox> box;
    std::unique_ptr<SimPeerEngine> engine;
    QNetworkAccessManager network;
};

// Takes one box through its states in order, with the same full check in each. The order matters:
// the locked check has to come before the first login, and the restarts after the space's own
// routes have been used, so that whatever those left in the saved state is checked too.
TEST_F(SealedSpace, NoOrdinaryRouteReachesTheSpaceLockedOpenOrAfterARestart)
{
    ASSERT_FALSE(box->encryptSpace().isLoggedIn());
    ASSERT_NO_FATAL_FAILURE(expectSealed("locked"));

    // Open: the space's own routes reach it, and what they make and rename is no activity of
    // the box's files.
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(spaceNames(QStringLiteral("/")), QStringList{QStringLiteral("secret-folder")});
    EXPECT_EQ(rest(QStringLiteral("/v1/efs/file/mkdir"), {{QStringLiteral("path"), QStringLiteral("/secret-folder/inner")}})
                  .value(QStringLiteral("error_code"))
                  .toInt(-1),
              0);
    // The new folder is renamed as well so that both kinds of change have happened before the next
    // check, which searches the recent list, among others, for "inner". That word matches the old
    // name and the new one.
    EXPECT_EQ(rest(QStringLiteral("/v1/efs/file/rename"), {{QStringLiteral("src_path"), QStringLiteral("/secret-folder/inner")},
                                                          {QStringLiteral("des_path"), QStringLiteral("/secret-folder/inner-2")}})
                  .value(QStringLiteral("error_code"))
                  .toInt(-1),
              0);
    // Removed on the disk because expectSealed() accepts only the tree from SetUp.
    ASSERT_TRUE(QDir(box->encryptSpace().localRoot() + QStringLiteral("/secret-folder/inner-2")).removeRecursively());
    ASSERT_NO_FATAL_FAILURE(expectSealed("open"));
    // The space's own routes still answer after all the ordinary ones were tried, so the space was
    // neither logged out nor changed by them.
    EXPECT_EQ(spaceNames(QStringLiteral("/secret-folder")), (QStringList{QStringLiteral("a.txt"), QStringLiteral("secret-photo.jpg")}));

    ASSERT_NO_FATAL_FAILURE(restart());
    // startBox() does not open the space, so being open here comes from what was kept over the
    // restart. Otherwise the next check would only repeat the locked case.
    ASSERT_TRUE(box->encryptSpace().isOpen());
    ASSERT_NO_FATAL_FAILURE(expectSealed("after a restart"));
    // The second round saves a box that was itself restored, so anything that came back with the
    // first load would be written and taken up once more.
    ASSERT_NO_FATAL_FAILURE(restart());
    ASSERT_NO_FATAL_FAILURE(expectSealed("after a second restart"));
    // The box is a new one since the last login, so the test logs in again before listing.
    ASSERT_EQ(login(), 0);
    EXPECT_EQ(spaceNames(QStringLiteral("/secret-folder")), (QStringList{QStringLiteral("a.txt"), QStringLiteral("secret-photo.jpg")}));
    // Has to match the `user` in the address below.
    box->encryptSpace().setUser(QStringLiteral("someone"));
    // The end-to-end proof that the file is still readable through the space's own route: fetch()
    // puts the status before the body, so the expected text is "200 " and the very words SetUp
    // wrote.
    EXPECT_EQ(fetch(QStringLiteral("/cloud/v1/efs/file?opt=consume&user=someone&path=%2Fsecret-folder%2Fa.txt&kid=")
                    + box->sourceToken() + QStringLiteral("&ssig=") + SimBox::kSignaturePlaceholder),
              QStringLiteral("200 secret words"));
}

// A state an earlier box kept, naming what is in the space in its activity log and a share
// link, shows none of it.
TEST_F(SealedSpace, WhatAnEarlierBoxKeptOfTheSpaceIsNotShown)
{
    SimBoxFiles &files = box->state()->files();
    // Starts from what the box keeps now and replaces just the two lists under test, so the other
    // parts stay as the box itself made them.
    SimBoxFiles::Kept kept = files.kept();
    SimBoxFiles::RecentRecord record;
    record.logId = 7;
    record.recordType = 1;
    record.time = 1765000000;
    SimBoxFiles::Entry made;
    made.name = QStringLiteral("secret-folder");
    made.path = kSealed.folder;
    made.isDir = true;
    // The record holds nothing but an item of the space, so with that item gone nothing is left to
    // show and the whole record must go. The share link below has a single path for the same
    // reason.
    record.files = {made};
    kept.recent = {record};
    SimBoxFiles::ShareLink link;
    link.shareId = 1001;
    link.shareUrl = QStringLiteral("http://127.0.0.2/s/1");
    link.shareName = QStringLiteral("secret share");
    link.paths = {kSealed.file};
    kept.shares = {link};
    files.restoreKept(kept);
    EXPECT_TRUE(files.recentRecords().isEmpty());
    EXPECT_TRUE(files.shareLinks().isEmpty());
}

} // namespace
} // namespace simboxsealedspace
