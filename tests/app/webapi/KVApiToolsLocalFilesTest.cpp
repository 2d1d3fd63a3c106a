/*
 * Exercises the calls a web page can make on the local machine: deleting, testing and opening
 * files, jumping to windows, keeping small texts and asking for a newer client. Most calls go
 * through runFacade, which turns the completion callback into a FacadeReply whose bytes, message
 * or code are then compared. File tests work in a real folder below the download folder, and
 * update checks talk to simulated servers. Download path, user defaults, application version,
 * environment and server addresses are shared by the whole process, so the order of setting and
 * restoring them matters.
 */
#include "tests/app/webapi/ApiToolsTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVSDKTools.h"
#include "sim/cloud/SimUpdateServer.h"
#include "tests/support/LocalPorts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThreadPool>

#include <memory>
#include <optional>

#include <gtest/gtest.h>

using kv::test::FacadeReply;
using kv::test::runFacade;

namespace {

// Takes the expected text from the application's own table, so the comparisons do not depend on
// the language in use.
QString localized(const char *key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QString::fromLatin1(key));
}

// Returns true only if the file opened and every byte was accepted. An existing file is
// overwritten, and the parent folder must already exist.
bool writeFile(const QString &path, const QByteArray &data = "x")
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Gives each test a work folder below the download folder, where deleting is allowed, and a
// temporary folder outside the allowed roots, where it is not.
class LocalFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        download = KVFunctionTools::downloadPath();
        ASSERT_FALSE(download.isEmpty());
        work = download + QStringLiteral("/local-files-test");
        // Clears what an interrupted earlier run may have left, so each test begins with an empty
        // folder.
        QDir(work).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(work));
        ASSERT_TRUE(outside.isValid());
        // The refusals tested below mean something only if this folder really lies outside the
        // allowed roots.
        ASSERT_FALSE(KVFunctionTools::isInsideAllowedRoots(outside.path()));
    }
    void TearDown() override { QDir(work).removeRecursively(); }

    // Accepts any QVariant, so that tests can also hand over values that are not a list.
    FacadeReply remove(const QVariant &paths)
    {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.deleteLocalFiles(paths, std::move(done)); });
    }

    KVApiTools tools;
    QString download;
    QString work;
    QTemporaryDir outside;
};

// Mixes existing and missing paths in one request, to show that a failure is reported for its own
// path and does not stop the others.
TEST_F(LocalFilesTest, DeletesWhatExistsAndNamesWhatIsMissing)
{
    const QString existing = work + QStringLiteral("/a");
    const QString missing = work + QStringLiteral("/missing");
    const QString folder = work + QStringLiteral("/folder");
    ASSERT_TRUE(writeFile(existing));
    // The nested folder and its file show that a folder is deleted with everything in it.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/inner")));
    ASSERT_TRUE(writeFile(folder + QStringLiteral("/inner/b")));

    // The missing path stands between the two existing ones, so the folder is deleted only if the
    // work goes on after a failure.
    const FacadeReply reply = remove(QVariantList{existing, missing, folder});
    EXPECT_TRUE(reply.onMainThread);
    EXPECT_FALSE(QFileInfo::exists(existing));
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Each failure is written as path==, the path, a comma, the text and a semicolon. The whole
    // message is compared, so the two deleted paths must not appear in it.
    EXPECT_EQ(reply.message(), QStringLiteral("path==%1,%2;").arg(missing, localized("DL_File_Not_Exist")));
    EXPECT_EQ(reply.code(), -1);

    // The first request removed this file, so it has to be made again before the request in which
    // everything succeeds.
    ASSERT_TRUE(writeFile(existing));
    const FacadeReply clean = remove(QVariantList{existing});
    EXPECT_FALSE(clean.error);
    EXPECT_EQ(clean.data, QByteArray(R"({"error_code":0})"));
}

// Covers the ways a path can lead out of the allowed folders: directly, through links, through
// dots, as the download folder itself and as a relative path.
TEST_F(LocalFilesTest, LeavesEverythingOutsideTheAllowedFoldersAlone)
{
    const QString target = outside.filePath(QStringLiteral("keep"));
    ASSERT_TRUE(QDir().mkpath(target));
    ASSERT_TRUE(writeFile(target + QStringLiteral("/precious")));
    // The link itself lies in the work folder while its target lies outside, so deleting it must
    // remove the link without following it.
    const QString link = work + QStringLiteral("/link");
    ASSERT_TRUE(QFile::link(target, link));
    const QString linkedFile = work + QStringLiteral("/linked-file");
    ASSERT_TRUE(QFile::link(target + QStringLiteral("/precious"), linkedFile));
    // Once resolved this names the file x inside the work folder, which could be deleted under its
    // plain path. It is refused because of the dots in it.
    const QString dotted = work + QStringLiteral("/../local-files-test/x");
    ASSERT_TRUE(writeFile(work + QStringLiteral("/x")));

    const FacadeReply reply =
        remove(QVariantList{target, link, linkedFile, dotted, download, QStringLiteral("relative/a")});
    // The links go; what they point at stays.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    // isSymLink looks at the link itself, whereas exists() would follow it to the target and say
    // nothing about the link.
    EXPECT_FALSE(QFileInfo(linkedFile).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/precious")));
    EXPECT_TRUE(QFileInfo::exists(work + QStringLiteral("/x")));
    EXPECT_TRUE(QFileInfo::exists(download));
    const QString message = reply.message();
    // Four of the six paths are refused and must be named in the message; the two links are the
    // ones that go.
    for (const QString &refused : {target, dotted, download, QStringLiteral("relative/a")})
        EXPECT_TRUE(message.contains(QStringLiteral("path==%1,").arg(refused))) << qPrintable(refused);
    EXPECT_FALSE(message.contains(QStringLiteral("path==%1,").arg(link)));
}

// The user picked a folder around the download folder (say the home folder): what lies
// beside the download folder is the user's, not the page's. Existence, opening, deleting:
// each answers for such a path exactly as for a missing one, so the page learns nothing of
// it; the download folders, earlier ones too, and the items chosen for upload still work.
TEST_F(LocalFilesTest, OutsideTheDownloadFoldersAPathAnswersAsAMissingOne)
{
    // Builds the home folder of the story inside the outside folder, with an earlier download
    // folder within it and private files beside that one.
    const QString picked = outside.filePath(QStringLiteral("home"));
    const QString earlier = picked + QStringLiteral("/earlier-downloads");
    ASSERT_TRUE(QDir().mkpath(earlier));
    ASSERT_TRUE(writeFile(earlier + QStringLiteral("/old.mkv")));
    ASSERT_TRUE(writeFile(picked + QStringLiteral("/diary.txt")));
    ASSERT_TRUE(writeFile(picked + QStringLiteral("/upload.pdf")));
    // Setting the earlier folder and then the current one again puts the first into the history,
    // together with its parent, as the check below requires. The current folder must come last,
    // since the work folder lies under it.
    KVFunctionTools::setDownloadPath(earlier);
    KVFunctionTools::setDownloadPath(download);
    ASSERT_TRUE(KVFunctionTools::historyDownloadPaths().contains(picked));
    // Registers this file as chosen for upload, which lets the page see and open it but not delete
    // it.
    ASSERT_TRUE(KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(
        QUrl::fromLocalFile(picked + QStringLiteral("/upload.pdf")), false));
    ASSERT_TRUE(writeFile(work + QStringLiteral("/movie.mkv")));

    QStringList opened;
    // Starts from the services already set and replaces only the opener, so that paths are
    // recorded instead of being opened by the system.
    KVApiTools::PageServices services = tools.pageServices();
    services.openLocalPath = [&opened](const QString &path) {
        opened.append(path);
        return true;
    };
    tools.setPageServices(services);
    const auto exists = [this](const QString &path) {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.localFileIsExistWithPath(path, std::move(done)); }).data;
    };
    const auto open = [this](const QString &path) {
        auto message = std::make_shared<std::optional<QString>>();
        tools.openLocalFileFolder(path, [message](const QString &text) { *message = text; });
        EXPECT_TRUE(kv::test::waitUntil([&] { return message->has_value(); }));
        return message->value_or(QStringLiteral("<none>"));
    };
    // The answers for a path that does not exist are the yardstick. In the delete message the path
    // is replaced by a marker, so that messages for different paths can be compared.
    const QString missing = picked + QStringLiteral("/no-such-file");
    const QByteArray missingExists = exists(missing);
    const QString missingOpen = open(missing);
    const QString missingDelete = remove(QVariantList{missing}).message().replace(missing, QStringLiteral("<path>"));
    EXPECT_EQ(missingExists, QByteArray(R"({"data":{"is_exist":0},"error_code":0})"));

    struct Case
    {
        QString path;
        bool pageMayOpen;
        bool pageMayDelete;
    };
    // The first four rows are off limits to the page, among them the picked folder itself and its
    // parent. The upload may only be opened, while files in the earlier and the current download
    // folder may be opened and deleted.
    const Case cases[] = {
        {picked + QStringLiteral("/diary.txt"), false, false},
        {picked, false, false},
        {outside.path(), false, false},
        {QStringLiteral("/etc/hostname"), false, false},
        {picked + QStringLiteral("/upload.pdf"), true, false},
        {earlier + QStringLiteral("/old.mkv"), true, true},
        {work + QStringLiteral("/movie.mkv"), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Remembered because a path such as /etc/hostname need not exist on every machine; what
        // counts is that the request does not change it.
        const bool existed = QFileInfo::exists(c.path);
        opened.clear();
        if (c.pageMayOpen) {
            EXPECT_EQ(exists(c.path), QByteArray(R"({"data":{"is_exist":1},"error_code":0})"));
            EXPECT_TRUE(open(c.path).isNull());
            // The opener must have received exactly this path, once.
            EXPECT_EQ(opened, QStringList{c.path});
        } else {
            EXPECT_EQ(exists(c.path), missingExists);
            EXPECT_EQ(open(c.path), missingOpen);
            // An answer equal to that of a missing file is not enough: the opener must not have
            // been called at all.
            EXPECT_TRUE(opened.isEmpty());
        }
        // Deleting comes last, since an allowed deletion takes away the file that the other two
        // checks need.
        const FacadeReply deleted = remove(QVariantList{c.path});
        if (c.pageMayDelete) {
            EXPECT_FALSE(deleted.error);
            EXPECT_FALSE(QFileInfo::exists(c.path));
        } else {
            EXPECT_EQ(deleted.message().replace(c.path, QStringLiteral("<path>")), missingDelete);
            EXPECT_EQ(QFileInfo::exists(c.path), existed);
        }
    }
    // Removes the stored entries made by this test and then sets the download folder again, so
    // that later tests do not inherit the additional folders and the upload.
    kv::UserDefaults::standard().remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
    kv::UserDefaults::standard().remove(KVFunctionTools::kUsedDownloadPathsKey);
    KVFunctionTools::setDownloadPath(download);
}

TEST_F(LocalFilesTest, BadListsAnswerWithoutTouchingAnything)
{
    const QString keep = work + QStringLiteral("/keep");
    ASSERT_TRUE(writeFile(keep));
    // Nothing, an empty list, a plain text and a dictionary all count as no selection. The
    // dictionary holds a deletable path, which must not be picked out of it.
    for (const QVariant &paths : {QVariant(), QVariant(QVariantList()), QVariant(QStringLiteral("/tmp")),
                                  QVariant(QVariantMap{{QStringLiteral("path"), keep}})}) {
        const FacadeReply reply = remove(paths);
        EXPECT_EQ(reply.message(), localized("DL_Least_Selete_One"));
    }
    // Read as a C string this path would end at the zero character and name the existing file
    // keep. The next one holds half of a surrogate pair, which has no valid UTF-8 form.
    const QString withNul = keep + QChar(0) + QStringLiteral("x");
    const QString badUnicode = work + QStringLiteral("/") + QChar(0xD800);
    // The list is valid but none of its four entries is a usable path, so each gets its own
    // failure, which makes four times path==.
    const FacadeReply reply = remove(QVariantList{QVariantMap{{QStringLiteral("path"), keep}}, 7, withNul, badUnicode});
    EXPECT_EQ(reply.message().count(QStringLiteral("path==")), 4);
    EXPECT_TRUE(QFileInfo::exists(keep));
}

TEST_F(LocalFilesTest, ExistenceOfFilesAndFolders)
{
    const QString file = work + QStringLiteral("/f");
    ASSERT_TRUE(writeFile(file));
    // The last row is an existing file with a zero character appended: it has to answer 0 and not
    // be cut down to the real name.
    const struct
    {
        QString path;
        int exists;
    } cases[] = {{file, 1}, {work, 1}, {work + QStringLiteral("/none"), 0}, {file + QChar(0), 0}};
    for (const auto &c : cases) {
        const FacadeReply reply =
            runFacade([&](KVApiTools::ComplateBlock done) { tools.localFileIsExistWithPath(c.path, std::move(done)); });
        EXPECT_EQ(reply.data, QStringLiteral(R"({"data":{"is_exist":%1},"error_code":0})").arg(c.exists).toUtf8())
            << qPrintable(c.path);
        EXPECT_TRUE(reply.onMainThread);
    }
    // An empty path is refused with a message, unlike a missing file, which is a successful answer
    // with is_exist 0.
    const FacadeReply empty =
        runFacade([&](KVApiTools::ComplateBlock done) { tools.localFileIsExistWithPath(QString(), std::move(done)); });
    EXPECT_EQ(empty.message(), localized("DL_Least_Selete_One"));
}

// Holds back the end of the transfer module by hand, to show that the jump to the device list
// waits for it while the settings call answers without it.
TEST(PageWindowJumps, SettingsAnswerAndTheDeviceListWaitsForTheTransferModule)
{
    KVApiTools tools;
    const FacadeReply settings = runFacade(
        [&](KVApiTools::ComplateBlock done) { tools.showMainWindowSettingViewWithComplateBlock(std::move(done)); });
    EXPECT_EQ(settings.data, QByteArray(R"({"error_code":0})"));
    EXPECT_TRUE(settings.onMainThread);

    QStringList events;
    std::function<void()> stopped;
    KVApiTools::PageServices services;
    // Keeps the completion instead of calling it, so the test decides when the module has stopped.
    // A stop that does not quit the application is noted as "stop:0".
    services.destoryTransmitModule = [&](bool isQuitApp, std::function<void()> done) {
        events << QStringLiteral("stop:%1").arg(isQuitApp);
        stopped = std::move(done);
    };
    services.didFailedWithErrorMsg = [&](const QString &message) { events << message; };
    tools.setPageServices(services);

    int replies = 0;
    tools.jumpToDeviceListWithComplateBlock([&](const std::optional<kv::Error> &error, const QByteArray &data) {
        EXPECT_FALSE(error);
        EXPECT_EQ(data, QByteArray(R"({"error_code":0})"));
        events << QStringLiteral("reply");
        ++replies;
    });
    kv::test::drainEvents();
    // All pending events have been handled and still only the stop was asked for: neither the
    // reply nor the jump may come before the module reports back.
    EXPECT_EQ(events, QStringList{QStringLiteral("stop:0")});
    ASSERT_TRUE(stopped);
    // The module reports its stop from its own thread.
    QThreadPool::globalInstance()->start([&stopped] { stopped(); });
    ASSERT_TRUE(kv::test::waitUntil([&] { return events.size() == 3; }));
    // After the stop the page gets its reply first, and only then is the message sent that leads
    // to the device list.
    EXPECT_EQ(events,
              (QStringList{QStringLiteral("stop:0"), QStringLiteral("reply"), KVApiTools::kJumpToDeviceListMessage}));
    EXPECT_EQ(replies, 1);
}

// Fixes the application version for the tests of the page's store, because the name of the store
// is made from it.
class PageStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.1.0"));
        // Must follow the change of version, since webOnlyFlagKey() depends on it; called earlier
        // it would clear the store of another version.
        kv::UserDefaults::standard().remove(KVApiTools::webOnlyFlagKey());
    }
    void TearDown() override { QCoreApplication::setApplicationVersion(previousVersion); }

    FacadeReply read(const QString &key)
    {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.getUserDefaultWithKey(key, std::move(done)); });
    }
    FacadeReply write(const QString &key, const QVariant &value)
    {
        return runFacade(
            [&](KVApiTools::ComplateBlock done) { tools.updateUserDefaultWithKey(key, value, std::move(done)); });
    }
    // Uses "<not text>" as a fallback, so that a missing or non-text value cannot be mistaken for
    // the empty text that an unknown key gives.
    static QString value(const FacadeReply &reply)
    {
        return reply.json()
            .value(QStringLiteral("data"))
            .toObject()
            .value(QStringLiteral("value"))
            .toString(QStringLiteral("<not text>"));
    }

    KVApiTools tools;
    QString previousVersion;
};

TEST_F(PageStoreTest, ValuesLiveInTheStoreOfTheirVersion)
{
    EXPECT_EQ(KVApiTools::webOnlyFlagKey(), QStringLiteral("webOnlyFlag_2.1.0"));
    // A key that was never written is no error: it reads as an empty text.
    const FacadeReply never = read(QStringLiteral("theme"));
    EXPECT_EQ(never.data, QByteArray(R"({"data":{"value":""},"error_code":0})"));

    EXPECT_EQ(write(QStringLiteral("theme"), QStringLiteral("dark")).data, QByteArray(R"({"error_code":0})"));
    // The second write replaces the first, so reading gives light and not dark.
    EXPECT_EQ(write(QStringLiteral("theme"), QStringLiteral("light")).data, QByteArray(R"({"error_code":0})"));
    EXPECT_EQ(value(read(QStringLiteral("theme"))), QStringLiteral("light"));

    // The same tools object is used on, so the store must be chosen anew at each call and not once
    // at construction.
    QCoreApplication::setApplicationVersion(QStringLiteral("2.2.0"));
    EXPECT_EQ(value(read(QStringLiteral("theme"))), QString());
    // The earlier version's store stays where it was.
    EXPECT_EQ(
        kv::UserDefaults::standard().value(QStringLiteral("webOnlyFlag_2.1.0")).toMap().value(QStringLiteral("theme")),
        QStringLiteral("light"));
}

// The eight keys share one stored dictionary. Overlapping writes that each read, change and store
// it would lose one another's entries unless they are put in order.
TEST_F(PageStoreTest, WritesQueuedTogetherAreAllKept)
{
    constexpr int kWrites = 8;
    // The counter is atomic and shared, so callbacks may raise it from different threads and stay
    // valid even after the test function has ended.
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kWrites; ++i) {
        QThreadPool::globalInstance()->start([this, i, done] {
            tools.updateUserDefaultWithKey(QStringLiteral("k%1").arg(i), QStringLiteral("v%1").arg(i),
                                           [done](const std::optional<kv::Error> &, const QByteArray &) { ++*done; });
        });
    }
    // Reading starts only when all eight writes have answered, as a value still on its way would
    // look like a lost one.
    ASSERT_TRUE(kv::test::waitUntil([&] { return *done == kWrites; }));
    for (int i = 0; i < kWrites; ++i)
        EXPECT_EQ(value(read(QStringLiteral("k%1").arg(i))), QStringLiteral("v%1").arg(i));
}

TEST_F(PageStoreTest, MissingKeysValuesAndForeignShapes)
{
    // Null and empty texts differ in Qt, yet both are refused as a key. A value has to be a text
    // with content, so 42 is refused too and not turned into "42".
    const struct
    {
        QString key;
        QVariant value;
        const char *message;
    } cases[] = {
        {QString(), QStringLiteral("v"), "key not exist"},
        {QStringLiteral(""), QStringLiteral("v"), "key not exist"},
        {QStringLiteral("k"), QVariant(), "value not exist"},
        {QStringLiteral("k"), QStringLiteral(""), "value not exist"},
        {QStringLiteral("k"), 42, "value not exist"},
        {QStringLiteral("k"), QVariantMap{{QStringLiteral("a"), 1}}, "value not exist"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(write(c.key, c.value).message(), QLatin1String(c.message));
    EXPECT_EQ(read(QString()).message(), QStringLiteral("key not exist"));

    // A store that is no dictionary, or a value that is no text, reads as nothing and is
    // replaced by the next write.
    kv::UserDefaults::standard().setValue(KVApiTools::webOnlyFlagKey(), QStringLiteral("garbage"));
    EXPECT_EQ(value(read(QStringLiteral("k"))), QString());
    // Here the store is a proper dictionary but the value under k is a list, which must read as an
    // empty text and not block the write that follows.
    kv::UserDefaults::standard().setValue(KVApiTools::webOnlyFlagKey(),
                                          QVariantMap{{QStringLiteral("k"), QVariantList{1}}});
    EXPECT_EQ(value(read(QStringLiteral("k"))), QString());
    EXPECT_FALSE(write(QStringLiteral("k"), QStringLiteral("v")).error);
    EXPECT_EQ(value(read(QStringLiteral("k"))), QStringLiteral("v"));
}

// Runs two update servers side by side, one for each environment, so the requests each has
// received tell which one was asked.
class UpdateCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The servers are started before their addresses are put into the configuration, where the
        // check finds them.
        ASSERT_TRUE(testHost.start());
        ASSERT_TRUE(productionHost.start());
        KVConfig::instance().setValue(QStringLiteral("servers/update.test"), testHost.host());
        KVConfig::instance().setValue(QStringLiteral("servers/update.production"), productionHost.host());
        // Environment and version belong to the whole process, so both are saved before being
        // changed and restored in TearDown.
        previousEnvironment = KVSDKTools::getEnvironment();
        previousVersion = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(QStringLiteral("2.1.0"));
        KVSDKTools::setEnvironment(0);
    }
    void TearDown() override
    {
        KVSDKTools::setEnvironment(previousEnvironment);
        QCoreApplication::setApplicationVersion(previousVersion);
    }

    FacadeReply check()
    {
        return runFacade(
            [&](KVApiTools::ComplateBlock done) { tools.weatherHasNewAppWithComplateBlock(std::move(done)); });
    }

    KVApiTools tools;
    kv::sim::SimUpdateServer testHost;
    kv::sim::SimUpdateServer productionHost;
    quint32 previousEnvironment = 0;
    QString previousVersion;
};

// Status 0 means no newer client, while 1 and 3 both mean there is one.
TEST_F(UpdateCheckTest, StatusTellsWhetherANewerClientExists)
{
    testHost.setAppStatus(1);
    FacadeReply reply = check();
    EXPECT_EQ(reply.data, QByteArray(R"({"data":{"hasNewVersion":true},"error_code":0})"));
    EXPECT_TRUE(reply.onMainThread);
    testHost.setAppStatus(0);
    EXPECT_EQ(check().data, QByteArray(R"({"data":{"hasNewVersion":false},"error_code":0})"));

    // The host was asked twice, once for each status, and the first request is used to check the
    // query.
    const QList<kv::sim::HttpRequest> requests = testHost.http().requests(QStringLiteral("/ota/latestVersion"));
    ASSERT_EQ(requests.size(), 2);
    // Product and version are compared after decoding, so the test does not depend on whether
    // characters such as parentheses were sent encoded.
    const QUrlQuery query = requests.first().query();
    EXPECT_EQ(query.queryItemValue(QStringLiteral("productId"), QUrl::FullyDecoded), QStringLiteral("VUREZ-Ade(R.08)"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("version"), QUrl::FullyDecoded), QStringLiteral("2.1.0"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("language")), KVFunctionTools::appInfoWithType(3));

    // Any environment but 0 asks the production host.
    KVSDKTools::setEnvironment(2);
    productionHost.setAppStatus(3);
    EXPECT_EQ(check().data, QByteArray(R"({"data":{"hasNewVersion":true},"error_code":0})"));
    // The production host has received exactly this one check, so the two earlier ones did not go
    // there.
    EXPECT_EQ(productionHost.http().requests(QStringLiteral("/ota/latestVersion")).size(), 1);
}

TEST_F(UpdateCheckTest, AnswersThatAreNoStatusAreRequestErrors)
{
    // Apart from its padding of 50 * 1024 * 1024 = 52428800 bytes this is a valid answer with
    // status 1, so it can only be refused for its size.
    const QByteArray huge = "{\"data\":{\"status\":1,\"pad\":\"" + QByteArray(50 * 1024 * 1024, 'a') + "\"}}";
    // The rows cover valid JSON of the wrong shape, text that is no JSON, an oversized answer and
    // broken connections. The array row wraps a good answer, which must not be unpacked.
    const struct
    {
        const char *name;
        kv::sim::RouteScript script;
    } cases[] = {
        {"no data", {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"code":0})")}},
        {"no status",
         {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"data":{"version":"3"}})")}},
        {"data not an object", {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"data":[1]})")}},
        {"array", {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"([{"data":{"status":1}}])")}},
        {"not JSON", {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::text("<html>oops</html>")}},
        {"null status",
         {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"data":{"status":null}})")}},
        {"object status",
         {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"data":{"status":{"a":1}}})")}},
        {"50 MB", {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(huge)}},
        {"closed", {kv::sim::RouteScript::Action::Close, {}}},
        {"garbage", {kv::sim::RouteScript::Action::Garbage, {}}},
    };
    for (const auto &c : cases) {
        // Removes the script of the previous row, so each check meets only its own answer.
        testHost.http().clearScripts();
        testHost.http().script(QStringLiteral("/ota/latestVersion"), c.script);
        const FacadeReply reply = check();
        EXPECT_EQ(reply.message(), QStringLiteral("request error")) << c.name;
    }
    // A server error that still carries the answer is read as the answer.
    testHost.http().clearScripts();
    // Two tolerances meet here: the HTTP status is 500 and the value is the text "1" instead of a
    // number, yet the answer still counts as a newer client.
    testHost.http().script(
        QStringLiteral("/ota/latestVersion"),
        {kv::sim::RouteScript::Action::Respond, kv::sim::HttpResponse::json(R"({"data":{"status":"1"}})", 500)});
    EXPECT_EQ(check().data, QByteArray(R"({"data":{"hasNewVersion":true},"error_code":0})"));
}

// The version holds a space, an ampersand and an equals sign. Without encoding, the query would
// split at the ampersand into the version "2.1.0 beta" and a separate item x=1.
TEST(UpdateAddress, ValuesArePercentEncoded)
{
    const QString previous = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("2.1.0 beta&x=1"));
    const QUrl url = KVApiTools::latestVersionURL();
    // Restored as soon as the address is built and before any check, because the version is shared
    // by the whole process.
    QCoreApplication::setApplicationVersion(previous);
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("version"), QUrl::FullyDecoded), QStringLiteral("2.1.0 beta&x=1"));
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("x")));
    EXPECT_EQ(url.path(), QStringLiteral("/ota/latestVersion"));
}

} // namespace

namespace {

// The simulated update server takes the application's check only in its whole form.
TEST(SimUpdateServerAppCheck, RefusesIncompleteOrRepeatedQueries)
{
    kv::sim::SimUpdateServer server;
    ASSERT_TRUE(server.start());
    // Parentheses are accepted both encoded and plain. Refused are a missing language or version,
    // a repeated productId, a version that decodes to "2.1.0&x" and the language "english" in
    // place of a code such as en.
    const struct
    {
        const char *query;
        int status;
    } cases[] = {
        {"productId=VUREZ-Ade%28R.08%29&version=2.1.0&language=en", 200},
        {"productId=VUREZ-Ade(R.08)&version=2.1.0&language=zh", 200},
        {"productId=VUREZ-Ade%28R.08%29&version=2.1.0", 400},
        {"productId=VUREZ-Ade%28R.08%29&language=en", 400},
        {"productId=VUREZ-Ade%28R.08%29&productId=VUREZ-Ade%28R.08%29&version=2.1.0&language=en", 400},
        {"productId=VUREZ-Ade%28R.08%29&version=2.1.0%26x&language=en", 400},
        {"productId=VUREZ-Ade%28R.08%29&version=2.1.0&language=english", 400},
    };
    for (const auto &c : cases) {
        // The query is placed in the request as written, so that repeated items and the chosen
        // encoding reach the server unchanged.
        const auto answer = kv::test::rawHttp(server.http().port(), "GET", "/ota/latestVersion?" + QByteArray(c.query),
                                              server.host().toUtf8(), {});
        EXPECT_EQ(answer.status, c.status) << c.query;
    }
}

} // namespace
