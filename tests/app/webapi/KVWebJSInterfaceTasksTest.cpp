// The page's task operations against the simulated local transfer service, through the
// kit's real send layer; and the operations' own services where they guard the desktop.

#include "WebJSInterfaceTestSupport.h"

#include "tests/app/bridge/BridgeTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVDesktopOpener.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVEnumFile.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Wait.h"

#include <QDBusConnection>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimBoxState;
using kv::sim::SimTransferModule;
using kv::test::RecordingWebServices;

using kv::test::DirectPage;

QJsonDocument jsonOf(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8());
}

class TaskOperationsOnTheTransferService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = kv::test::freePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_EQ(module.initHttpServer(port, dir.path() + QStringLiteral("/transfer.db")), 0);
        services->forwardRequests = true;
        services->port = QString::number(port);
        services->device = std::make_shared<KVDeviceInfo>();
        services->device->device_id = QStringLiteral("box-1");
        services->account = std::make_shared<KVDeviceAccountModel>();
        services->account->userName = QStringLiteral("alice");
    }

    QString address(const QString &operation) const
    {
        return QStringLiteral("request http://127.0.0.1:%1/middleware/transfer/v1/task?opt=%2").arg(port).arg(operation);
    }

    static QString text(qint64 code) { return KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(code); }

    QTemporaryDir dir;
    SimTransferModule module{std::make_shared<SimBoxState>()};
    quint16 port = 0;
    std::shared_ptr<RecordingWebServices> services = std::make_shared<RecordingWebServices>();
    KVWebJSInterface object{services};
    DirectPage page;
};

TEST_F(TaskOperationsOnTheTransferService, BodiesAndRepliesAreTheServicesOwn)
{
    struct Case
    {
        const char *selector;
        const char *json;
        const char *operation;
        const char *body;
        qint64 code;
        const char *data;
    };
    const QList<Case> cases{
        // An empty page text stops everything; the service's answer has no "data", so the page
        // gets the whole answer.
        {"stop::", "{}", "stop", R"({"task_list":[]})", 0, R"({"error_code":0})"},
        {"start::", "not json", "start", R"({"task_list":[]})", 0, R"({"error_code":0})"},
        {"del::", R"({"task_list":[]})", "del", R"({"task_list":[]})", 0, R"({"error_code":0})"},
        // The box and account are the application's for get_list, the page's box for the count.
        {"get_list::", R"({"device_id":"page-box","task_status":1,"task_type":2,"offset":0,"len":50})", "get_list",
         R"({"device_id":"box-1","len":50,"offset":0,"task_status":1,"task_type":2,"user_id":"alice"})", 0,
         R"({"task_list":[]})"},
        {"get_count_by_type::", R"({"device_id":"page-box","task_status":2,"task_type":2})", "get_count_by_type",
         R"({"device_id":"page-box","task_status":2,"task_type":2,"user_id":"alice"})", 0, R"({"count":0})"},
        {"get_count_by_type::", R"({})", "get_count_by_type", R"({"user_id":"alice"})", 0, R"({"count":0})"},
        {"clear::", R"({"task_status":2,"task_type":2,"other":1})", "clear", R"({"task_status":2,"task_type":2})", 0,
         R"({"error_code":0})"},
        // The service's own refusals reach the page with their code and the code's text.
        {"stop::", R"({"task_list":[4242]})", "stop", R"({"task_list":[4242]})", SimTransferModule::kNoSuchTask,
         nullptr},
        {"clear::", R"({"task_status":"all"})", "clear", R"({"task_status":"all"})", SimTransferModule::kBadArgument,
         nullptr},
        {"start::", R"({"task_list":"7"})", "start", R"({"task_list":"7"})", SimTransferModule::kBadArgument, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + c.json);
        services->calls.clear();
        const QStringList reply = page.call(object, QString::fromLatin1(c.selector), QString::fromUtf8(c.json));
        ASSERT_EQ(reply.size(), 3);
        EXPECT_EQ(services->calls, QStringList{address(QString::fromLatin1(c.operation)) + u' ' + QString::fromUtf8(c.body)});
        EXPECT_EQ(reply[0].toLongLong(), c.code);
        EXPECT_EQ(reply[1], text(c.code));
        if (c.data)
            EXPECT_EQ(jsonOf(reply[2]), jsonOf(QString::fromUtf8(c.data))) << reply[2].toStdString();
        else
            EXPECT_EQ(jsonOf(reply[2]).object().value(QStringLiteral("error_code")).toInteger(), c.code)
                << reply[2].toStdString();
    }
}

TEST_F(TaskOperationsOnTheTransferService, WithoutAServiceNothingIsSentAndThePageHearsWhy)
{
    // Before the transfer module has started, the manager holds no port.
    for (const QString &noPort : {QString(), QStringLiteral("0"), QStringLiteral("x"), QStringLiteral("70000")}) {
        SCOPED_TRACE(noPort.toStdString());
        services->port = noPort;
        services->calls.clear();
        const QStringList reply = page.call(object, QStringLiteral("get_list::"), QStringLiteral("{}"));
        EXPECT_TRUE(services->calls.isEmpty());
        EXPECT_EQ(reply, (QStringList{QStringLiteral("-10001"), text(-10001), QStringLiteral("{}")}));
    }

    // Signed out of the box (no box account, the transfer module gone with it): every task
    // operation answers with the sign-in text, never as a failed transfer.
    services->account = nullptr;
    services->port = QString();
    const QString signIn = KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Sign_In_First"));
    EXPECT_NE(signIn, QStringLiteral("DL_Sign_In_First"));
    for (const char *selector : {"get_list::", "get_count_by_type::", "start::", "stop::", "del::", "clear::"}) {
        SCOPED_TRACE(selector);
        services->calls.clear();
        EXPECT_EQ(page.call(object, QLatin1String(selector), QStringLiteral("{}")),
                  (QStringList{QStringLiteral("-1"), signIn, QStringLiteral("{}")}));
        EXPECT_TRUE(services->calls.isEmpty());
    }
    services->account = std::make_shared<KVDeviceAccountModel>();

    // A service that went away: the send layer's own code, and no data becomes "{}".
    services->port = QString::number(port);
    module.destroyHttpServer();
    const QStringList reply = page.call(object, QStringLiteral("stop::"), QStringLiteral("{}"));
    ASSERT_EQ(reply.size(), 3);
    EXPECT_LT(reply[0].toLongLong(), 0);
    EXPECT_EQ(reply[1], text(reply[0].toLongLong()));
    EXPECT_EQ(reply[2], QStringLiteral("{}"));
}

// The download folder the page picks: inside Downloads nothing is bookmarked, elsewhere the
// folder is bookmarked for every user; either way the new folder keeps the old one's name.
class DownloadFolderFromThePage : public ::testing::Test
{
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear()
    {
        auto &defaults = kv::UserDefaults::standard();
        defaults.remove(KVFunctionTools::kDownloadPathKey);
        defaults.remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
        defaults.remove(KVFunctionTools::kDefaultDownloadStateKey);
    }
    static QString bookmarkOf(const QString &path)
    {
        return KVFunctionTools::bookMarkFolderPath(true) + u'/'
            + QString::fromLatin1(QCryptographicHash::hash(QFileInfo(path).canonicalFilePath().toUtf8(),
                                                           QCryptographicHash::Md5)
                                      .toHex());
    }

    std::shared_ptr<RecordingWebServices> services = std::make_shared<RecordingWebServices>();
    KVWebJSInterface object{services};
    DirectPage page;
};

TEST_F(DownloadFolderFromThePage, ChosenCancelledAndBookmarked)
{
    const QString name = QFileInfo(KVFunctionTools::downloadPath()).fileName();
    const QString inside = KVFunctionTools::userDownloadsFolder() + QStringLiteral("/movies");
    ASSERT_TRUE(QDir().mkpath(inside));
    QTemporaryDir elsewhere(kv::test::TestEnvironment::home() + QStringLiteral("/disk-XXXXXX"));
    const QString outside = QFileInfo(elsewhere.path()).canonicalFilePath();
    // A sibling whose name only begins like the Downloads folder lies outside it.
    const QString lookalike = KVFunctionTools::userDownloadsFolder() + QStringLiteral("Old");
    ASSERT_TRUE(QDir().mkpath(lookalike));

    services->panelOk = false;
    const QStringList cancelled = page.call(object, QStringLiteral("getdownloadpath::"), QStringLiteral("{}"));
    ASSERT_EQ(cancelled.size(), 3);
    EXPECT_EQ(cancelled[0], QStringLiteral("0"));
    EXPECT_EQ(cancelled[1], QString());
    EXPECT_EQ(jsonOf(cancelled[2]), jsonOf(QStringLiteral("{}")));

    struct Case
    {
        QString chosen;
        bool bookmarked;
    };
    // Every chosen folder is kept for all users: only the default download folder is open to
    // the client without the user's choice.
    for (const Case &c : {Case{inside, true}, Case{outside, true}, Case{lookalike, true}}) {
        SCOPED_TRACE(c.chosen.toStdString());
        services->panelOk = true;
        services->panelPaths = {c.chosen};
        const QStringList reply = page.call(object, QStringLiteral("getdownloadpath::"), QStringLiteral("{}"));
        ASSERT_EQ(reply.size(), 3);
        EXPECT_EQ(reply[0], QStringLiteral("0"));
        const QString folder = c.chosen + u'/' + name;
        EXPECT_EQ(jsonOf(reply[2]).object().value(QStringLiteral("downloadpath")).toString(), folder);
        EXPECT_EQ(kv::UserDefaults::standard().value(KVFunctionTools::kDownloadPathKey).toString(), folder);
        EXPECT_EQ(QFileInfo::exists(bookmarkOf(c.chosen)), c.bookmarked);
    }
    EXPECT_TRUE(services->calls.contains(QStringLiteral("panel files=0 folders=1 multiple=0 create=1")));
}

// The application's services reveal a file only inside the folders the page's file actions
// belong to, and hand the browser only web addresses.
TEST(PageOperationServices, RevealOnlyInsideTheAllowedRoots)
{
    QList<QUrl> opened;
    auto desktop = std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")), [&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    KVDesktopOpener::install(desktop);
    const QString downloaded = KVFunctionTools::downloadPath() + QStringLiteral("/seen.txt");
    {
        QFile file(downloaded);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    KVWebJSInterface::Services services;
    services.revealLocalFile(QStringLiteral("/etc/passwd"));
    services.revealLocalFile(downloaded);
    kv::test::waitUntil([&] { return !opened.isEmpty(); }, 3000);
    kv::test::drainEvents();
    // Without a file manager the folder is opened.
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(KVFunctionTools::downloadPath()));
    KVDesktopOpener::install(nullptr);
    QFile::remove(downloaded);
}

// The application's own services reach the shared facade: a "device_info" that is no
// dictionary is refused there, and the page hears the facade's text.
TEST(PageOperationServices, ASwitchWithoutADictionaryIsRefusedByTheFacade)
{
    KVWebJSInterface object;
    DirectPage page;
    const QString expected =
        KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Task_Params_Parse_Error"));
    for (const QString &json : {QStringLiteral(R"({"device_info":"box-2"})"), QStringLiteral(R"({"device_info":[1]})"),
                                QStringLiteral("{}")}) {
        SCOPED_TRACE(json.toStdString());
        const QStringList reply = page.call(object, QStringLiteral("switchDevice::"), json);
        ASSERT_EQ(reply.size(), 3);
        EXPECT_EQ(reply[0], QStringLiteral("-1"));
        EXPECT_EQ(reply[1], expected);
        EXPECT_EQ(jsonOf(reply[2]), jsonOf(QStringLiteral("{}")));
    }
}

} // namespace
