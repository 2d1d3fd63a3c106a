// The page operations through the real bridge in a QtWebEngine page of the box's origin,
// over recording services: what each operation calls, what the page's callback gets, and
// when (before the operation returns, in a later main-loop turn, when the service
// completes, or never).

#include "WebJSInterfaceTestSupport.h"

#include "tests/app/bridge/BridgeTestSupport.h"

#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSBridge.h"
#include "app/bridge/KVJSWireFormat.h"
#include "config/KVConfig.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sim/common/SimHttpServer.h"
#include "tests/support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineView>

#include <gtest/gtest.h>

namespace {

using kv::test::RecordingWebServices;

// The moment of an operation's reply, as found by observeTiming. The tests also use it to decide
// how long to wait and whether held completions must be released first.
enum class Timing { AtOnce, Later, OnCompletion, Never };

// Gives words for comparing timings, so that a failed expectation prints "later" and not a number.
// The last return covers a value outside the enumeration.
const char *timingName(Timing timing)
{
    switch (timing) {
    case Timing::AtOnce:
        return "at once";
    case Timing::Later:
        return "later";
    case Timing::OnCompletion:
        return "on completion";
    case Timing::Never:
        return "never";
    }
    return "?";
}

// One operation call with all that is expected of it. The same rows drive the browser test and the
// direct test, so a row must hold for both.
struct Row
{
    // The colons give the number of arguments: two mean the text and a callback, one means the
    // text alone. An operation with one colon therefore has no way to reply, and its rows are
    // marked Never.
    const char *selector;
    const char *json;
    Timing timing;
    // What the services were asked, one line per call.
    QStringList calls;
    // The reply as compact JSON of [code, message, data]; "" for none. "$DL" stands for the
    // download folder, "$V" for the version text, "$C" for the copyright line, "$E" for the
    // text of -10001.
    const char *reply;
    // Runs after the services are reset and before the operation is called, to set up the
    // accounts, errors or data that the row needs.
    std::function<void(RecordingWebServices &)> script = {};
    // Runs after the reply and the calls are compared, for effects that show in neither, such as a
    // stored setting.
    std::function<void()> check = {};
};

QString q(const char *text)
{
    return QString::fromUtf8(text);
}

// Each text is derived from the name, so a reply shows which account was taken: for "b" the
// nickname is b-nick and the user id b-id.
KVCloudAccountModelPtr cloudAccount(const QString &name, bool last)
{
    auto account = std::make_shared<KVCloudAccountModel>();
    account->accountName = name;
    account->isLastLoginAccount = last;
    account->areaCode = QStringLiteral("86");
    account->nickName = name + QStringLiteral("-nick");
    account->refreshToken = name + QStringLiteral("-refresh");
    account->userId = name + QStringLiteral("-id");
    account->userHeaderPath = QStringLiteral("/h/") + name;
    return account;
}

// Puts a device and a signed-in account in place. The values box-1 and alice come back in the
// serverPort:: reply and in the task requests, while the device name appears in the settings
// reply.
void connectBox(RecordingWebServices &services)
{
    services.device = std::make_shared<KVDeviceInfo>();
    services.device->device_id = QStringLiteral("box-1");
    services.device->dev_name = QStringLiteral("客厅");
    services.account = std::make_shared<KVDeviceAccountModel>();
    services.account->userName = QStringLiteral("alice");
}

// The message starts as the standard text for the code. Task rows that expect another text, or an
// empty one, overwrite it afterwards.
KVResponseInfoPtr record(qint64 code, const QVariant &data = {})
{
    auto response = std::make_shared<KVResponseInfo>();
    response->responseCode = code;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(code);
    response->responseData = data;
    return response;
}

// The firmware version is filled in even when the code is a failure. The -10006 row relies on
// this: it supplies 9.9 and expects an empty fwversion, so the code has to decide and not the
// presence of data.
KVResponseInfoPtr detail(qint64 code, const QString &firmware)
{
    auto info = std::make_shared<KVDeviceDetailInfo>();
    info->fw_version = firmware;
    return record(code, QVariant::fromValue(info));
}

// Sets the error and empties the data, so a row using it expects code -1, the given text and an
// empty object.
void failWith(RecordingWebServices &services, const QString &text)
{
    services.error = KVApiReply::failure(text);
    services.data = QByteArray();
}

// The start of each recorded task request; the operation name and its JSON follow. The port 4321
// must match the one the task rows set on the services. The del:: row sets no port, and it expects
// code -10001 at once with no request recorded.
const QString kTask = QStringLiteral("request http://127.0.0.1:4321/middleware/transfer/v1/task?opt=");

// Builds the table anew on each call, so the tests share no row. Rows for the same operation
// differ in input or in the prepared services, and each stands by itself because everything is
// reset in between.
std::vector<Row> rows()
{
    // The first place takes the file list, the second the index of the clicked file. With /a and
    // /b both marked clicked, the index is 1, so the later mark wins. In the row with two equal /x
    // entries the entry without a path is dropped, and the click on the second /x is expected as
    // 0, the position of the first equal entry.
    const QString click = QStringLiteral("browse %1 %2 0");
    // Several rows pin down how loosely typed values are read. For is_encrypt_task, 1 and "1"
    // switch it on while 2 does not. For deleteResult::, 1 and "1" close the window, 2 is an
    // error, and a missing key or "gone" succeeds without a call. With openbrowser: the https
    // address is passed on, while the file and javascript ones lead to no call.
    return {
        // ---- files, transfers and media
        {"download::", R"({"file_list":[{"path":"/m/a.mp4","is_dir":0},{"path":"/m/d/","is_dir":true},{"is_dir":1}]})",
         Timing::OnCompletion, {q("download /m/a.mp4(a.mp4),/m/d/(d)dir")}, R"([0,"",{"error_code":0}])"},
        {"download::", R"({"file_list":[{"is_dir":1}]})", Timing::OnCompletion, {q("download ")},
         R"([-1,"DL_Upload_Download_Task_Add_Error",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("DL_Upload_Download_Task_Add_Error")); }},
        {"play::", R"({"file_list":[{"path":"/a.jpg","file_size":3},{"path":"/b.jpg","file_size":4}]})", Timing::AtOnce,
         {click.arg(q(R"([{"file_size":3,"is_encrypt_file":false,"path":"/a.jpg"},{"file_size":4,"is_encrypt_file":false,"path":"/b.jpg"}])")).arg(0)},
         R"([0,"",{}])"},
        {"play::",
         R"({"file_list":[{"path":"/a","is_click":true,"file_size":1},{"path":"/b","is_click":1,"file_size":1,"is_encrypt_file":"1"},{"path":"/c"}]})",
         Timing::AtOnce,
         {click.arg(q(R"([{"file_size":1,"is_encrypt_file":false,"path":"/a"},{"file_size":1,"is_encrypt_file":true,"path":"/b"},{"file_size":0,"is_encrypt_file":false,"path":"/c"}])")).arg(1)},
         R"([0,"",{}])"},
        {"play::", R"({"file_list":[{"path":"/x","file_size":2},{"name":"no path"},{"path":"/x","file_size":2,"is_click":true}]})",
         Timing::AtOnce,
         {click.arg(q(R"([{"file_size":2,"is_encrypt_file":false,"path":"/x"},{"file_size":2,"is_encrypt_file":false,"path":"/x"}])")).arg(0)},
         R"([0,"",{}])"},
        {"play::", R"({"file_list":[{"name":"no path"}]})", Timing::AtOnce, {click.arg(q("[]")).arg(0)}, R"([0,"",{}])"},
        {"delete::", R"({"file_list":[{"path":"/old.txt"},{"name":"skipped"}]})", Timing::Later,
         {q("deleteDisk /old.txt()")}, R"([0,"",{}])"},
        {"upload::", R"({"des_path":"/up"})", Timing::OnCompletion, {q("upload /up 0")}, R"([0,"",{"error_code":0}])"},
        {"uploadfolder::", R"({"des_path":"/up"})", Timing::OnCompletion, {q("upload /up 1")},
         R"([-1,"DL_Toast_Operation_Been_Cancelled",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("DL_Toast_Operation_Been_Cancelled")); }},
        {"copy::", R"({"file_list":[{"path":"/a","is_dir":0}],"des_path":"/to","is_encrypt_task":1,"encrypt_root_path":"/s"})",
         Timing::OnCompletion, {q(R"(copy [{"is_dir":0,"path":"/a"}] /to 1 /s)")}, R"([0,"",{"error_code":0}])"},
        {"copy::", R"({"file_list":[],"des_path":"/to","is_encrypt_task":"1"})", Timing::OnCompletion, {q("copy [] /to 1 ")},
         R"([0,"",{"error_code":0}])"},
        {"copy::", R"({"file_list":[],"des_path":"/to","is_encrypt_task":2})", Timing::OnCompletion, {q("copy [] /to 0 ")},
         R"([0,"",{"error_code":0}])"},
        {"move::", R"({"file_list":[{"path":"/a"}],"des_path":"/to"})", Timing::OnCompletion,
         {q(R"(move [{"path":"/a"}] /to 0 )")}, R"([0,"",{"error_code":0}])"},
        {"notify::", R"({"dir":"/photos"})", Timing::AtOnce, {q("showPath /photos")}, R"([0,"",{}])"},
        {"share::", R"({"url":"https://s.example/x"})", Timing::OnCompletion, {q("openUrl https://s.example/x")},
         R"([0,"",{}])"},
        {"share::", R"({"url":"file:///etc/passwd"})", Timing::OnCompletion, {q("openUrl file:///etc/passwd")},
         R"([-1,"打开失败",{}])", [](RecordingWebServices &s) { s.flag = false; }},
        {"open::", R"({})", Timing::AtOnce, {}, R"([-1,"插件信息获取失败:plugin_info字段不存在",{}])"},
        {"open::", R"({"plugin_info":{}})", Timing::AtOnce, {}, R"([-1,"插件类型获取失败:plugin_info.type 不存在",{}])"},
        {"open::", R"({"plugin_info":{"type":3}})", Timing::AtOnce, {}, R"([-1,"插件类型获取失败:plugin_info.src 不存在",{}])"},
        {"open::", R"({"plugin_info":{"type":3,"src":"/p"}})", Timing::AtOnce, {q("plugin 3 /p")},
         R"([0,"",{"error_code":0}])"},
        {"open::", R"({"plugin_info":{"type":99,"src":"/p"}})", Timing::AtOnce, {q("plugin 99 /p")},
         R"([-1,"插件类型不支持:plugin_info.type 错误",{}])", [](RecordingWebServices &s) { s.pluginSupported = false; }},
        {"openLocalFile::", R"({"file_local_path":"/d/a.txt"})", Timing::OnCompletion, {q("openLocal /d/a.txt")},
         R"([0,"",{"error_code":0}])"},
        {"openLocalFile::", R"({"file_local_path":"/d/a.txt"})", Timing::OnCompletion, {q("openLocal /d/a.txt")},
         R"([-1,"DL_File_Not_Exist",{}])", [](RecordingWebServices &s) { s.message = QStringLiteral("DL_File_Not_Exist"); }},
        {"deleteLocalFile::", R"({"file_list":["/d/a.txt"]})", Timing::OnCompletion, {q(R"(deleteLocal ["/d/a.txt"])")},
         R"([0,"",{"error_code":0}])"},
        {"localFileIsExist::", R"({"path":"/d/gone.txt"})", Timing::OnCompletion,
         {q("exists /d/gone.txt"), q("reveal /d/gone.txt")}, R"([0,"",{"error_code":0,"data":{"is_exist":false}}])",
         [](RecordingWebServices &s) { s.data = QByteArrayLiteral(R"({"error_code":0,"data":{"is_exist":false}})"); }},
        {"localFileIsExist::", R"({})", Timing::OnCompletion, {q("exists ")}, R"([-1,"DL_Least_Selete_One",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("DL_Least_Selete_One")); }},

        // ---- account, device, settings and the rest
        {"acquireCloudAccountInfo::", "not even JSON", Timing::AtOnce, {},
         R"([0,"",{"error_code":0,"data":{"area":"86","nickName":"b-nick","phone":"b","refreshToken":"b-refresh","userId":"b-id","userImage":"/h/b"}}])",
         [](RecordingWebServices &s) {
             // Two accounts are marked as last used, and the reply must describe b, the first of
             // them in list order. The row's argument is not JSON at all, which shows that this
             // operation does not depend on it.
             s.accounts = {cloudAccount(QStringLiteral("a"), false), cloudAccount(QStringLiteral("b"), true),
                           cloudAccount(QStringLiteral("c"), true)};
         }},
        {"acquireCloudAccountInfo::", "{}", Timing::AtOnce, {}, R"([-1,"云账号信息获取失败",{}])",
         [](RecordingWebServices &s) { s.accounts = {cloudAccount(QStringLiteral("a"), false)}; }},
        {"switch::", "{}", Timing::AtOnce, {q("switchAccount")}, R"([0,"",{"error_code":0}])"},
        {"deleteAccount::", "{}", Timing::AtOnce, {q("showDeleteAccountWindow")}, R"([0,"",{"error_code":0}])"},
        {"deleteResult::", "{}", Timing::AtOnce, {}, R"([0,"",{"error_code":0}])"},
        {"deleteResult::", R"({"result":1})", Timing::AtOnce, {q("closeDeleteAccountWindow")}, R"([0,"",{"error_code":0}])"},
        {"deleteResult::", R"({"result":"1"})", Timing::AtOnce, {q("closeDeleteAccountWindow")},
         R"([0,"",{"error_code":0}])"},
        {"deleteResult::", R"({"result":2})", Timing::AtOnce, {}, R"([-1,"result值未定义",{}])"},
        {"deleteResult::", R"({"result":"gone"})", Timing::AtOnce, {}, R"([0,"",{"error_code":0}])"},
        {"changeAvatar::", "{}", Timing::OnCompletion, {q("changeAccountHeader")},
         R"([0,"",{"error_code":0,"data":{"path":"/h/new.png"}}])",
         [](RecordingWebServices &s) { s.data = QByteArrayLiteral(R"({"error_code":0,"data":{"path":"/h/new.png"}})"); }},
        {"switchDevice::", R"({"device_info":{"deviceId":"box-2","status":1}})", Timing::OnCompletion,
         {q(R"(changeDevice {"deviceId":"box-2","status":1})")}, R"([-1,"DL_Device_Status_Error_Tip",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("DL_Device_Status_Error_Tip")); }},
        {"switchDevice::", R"({"device_info":"box-2"})", Timing::OnCompletion, {q(R"(changeDevice "box-2")")},
         R"([-1,"DL_Task_Params_Parse_Error",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("DL_Task_Params_Parse_Error")); }},
        {"tokenExpired::", "{}", Timing::OnCompletion, {q("reloadAccount")}, R"([-1,"",{}])",
         [](RecordingWebServices &s) {
             // A failure that carries no text of its own.
             s.error = KVApiReply::failure(QString());
             // Without this the error would still carry its text entry. Clearing it leaves a bare
             // failure, which must reach the page as code -1 with an empty message.
             s.error->userInfo.clear();
             s.data = QByteArray();
         }},
        {"showSettingView::", "{}", Timing::OnCompletion, {q("showSettingView")}, R"([0,"",{"error_code":0}])"},
        {"jumpToDeviceList::", "{}", Timing::OnCompletion, {q("jumpToDeviceList")}, R"([-1,"主动跳转设备列表页面",{}])",
         [](RecordingWebServices &s) { failWith(s, QStringLiteral("主动跳转设备列表页面")); }},
        {"getValueByKey::", R"({"key":"theme"})", Timing::OnCompletion, {q("getValue theme")},
         R"([0,"",{"error_code":0,"data":{"value":"dark"}}])",
         [](RecordingWebServices &s) { s.data = QByteArrayLiteral(R"({"error_code":0,"data":{"value":"dark"}})"); }},
        {"saveKeyAndValue::", R"({"key":"theme","value":"dark"})", Timing::OnCompletion, {q(R"(saveValue theme ["dark"])")},
         R"([0,"",{"error_code":0}])"},
        {"weatherHasNewApp::", "{}", Timing::OnCompletion, {q("updateCheck")},
         R"([0,"",{"error_code":0,"data":{"hasNewVersion":true}}])",
         [](RecordingWebServices &s) { s.data = QByteArrayLiteral(R"({"error_code":0,"data":{"hasNewVersion":true}})"); }},
        {"getsettinginfo::", "{}", Timing::OnCompletion, {q("deviceInfo")},
         R"([0,"",{"setdefault":1,"fwversion":"2.1.0","name":"客厅","version":"$V","copyright":"$C","downloadpath":"$DL"}])",
         [](RecordingWebServices &s) {
             // The device name in the reply comes from this connection and the firmware from the
             // detail response. The next row connects no box and expects both to be empty, yet
             // still code 0.
             connectBox(s);
             s.response = detail(0, QStringLiteral("2.1.0"));
         }},
        {"getsettinginfo::", "{}", Timing::OnCompletion, {q("deviceInfo")},
         R"([0,"",{"setdefault":1,"fwversion":"","name":"","version":"$V","copyright":"$C","downloadpath":"$DL"}])",
         [](RecordingWebServices &s) { s.response = detail(-10006, QStringLiteral("9.9")); }},
        {"setdefaultdownloadpath::", R"({"default":true})", Timing::AtOnce, {}, R"([0,"",{}])", {},
         [] { EXPECT_FALSE(KVFunctionTools::defalutlDownloadPathIsClose()); }},
        {"setdefaultdownloadpath::", R"({})", Timing::AtOnce, {}, R"([0,"",{}])", {},
         [] { EXPECT_TRUE(KVFunctionTools::defalutlDownloadPathIsClose()); }},
        {"setdefaultdownloadpath::", R"({"default":false})", Timing::AtOnce, {}, R"([0,"",{}])", {},
         [] { EXPECT_TRUE(KVFunctionTools::defalutlDownloadPathIsClose()); }},
        {"getdownloadpath::", "{}", Timing::Later, {q("panel files=0 folders=1 multiple=0 create=1")}, R"([0,"",{}])",
         [](RecordingWebServices &s) { s.panelOk = false; }},
        {"serverPort::", "{}", Timing::AtOnce, {}, R"([0,"",{"port":"1987","device_id":"box-1","user_id":"alice"}])",
         connectBox},
        {"serverPort::", "{}", Timing::AtOnce, {}, R"([0,"",{"port":"1987","device_id":"","user_id":""}])"},
        {"openbrowser:", "https://www.example.com/help?a=1", Timing::Never, {q("browser https://www.example.com/help?a=1")},
         ""},
        {"openbrowser:", "file:///etc/passwd", Timing::Never, {}, ""},
        {"openbrowser:", "javascript:alert(1)", Timing::Never, {}, ""},
        {"selectdevice:", "box-2", Timing::Never, {}, ""},
        {"loadFinsh:", "", Timing::Never, {}, ""},
        {"dataStatistics:", "page=home&n=1", Timing::Never, {q("statistics page=home&n=1")}, ""},

        // ---- the task list
        {"get_count_by_type::", R"({"device_id":"page-box","task_status":1,"task_type":2})", Timing::OnCompletion,
         {kTask + q(R"(get_count_by_type {"device_id":"page-box","task_status":1,"task_type":2,"user_id":"alice"})")},
         R"([0,"成功",{"count":2}])",
         [](RecordingWebServices &s) {
             // The request keeps the page's own device_id, page-box, and gains user_id alice from
             // the connected account. The get_list:: row differs here.
             connectBox(s);
             s.port = QStringLiteral("4321");
             s.response = record(0, QVariantMap{{QStringLiteral("count"), 2}});
             // A message other than the standard text shows that the service's own message is
             // passed to the page, even on success.
             s.response->responseMessage = QStringLiteral("成功");
         }},
        {"get_list::", R"({"device_id":"page-box","task_status":2,"task_type":2,"offset":0,"len":20})",
         Timing::OnCompletion,
         {kTask + q(R"(get_list {"device_id":"box-1","len":20,"offset":0,"task_status":2,"task_type":2,"user_id":"alice"})")},
         R"([0,"",{"task_list":[]}])",
         [](RecordingWebServices &s) {
             // For this operation the page's page-box is replaced by the connected box-1, and the
             // user is added as well.
             connectBox(s);
             s.port = QStringLiteral("4321");
             s.response = record(0, QVariantMap{{QStringLiteral("task_list"), QVariantList()}});
             s.response->responseMessage = QString();
         }},
        {"stop::", "{}", Timing::OnCompletion, {kTask + q(R"(stop {"task_list":[]})")}, R"([0,"",{}])",
         [](RecordingWebServices &s) {
             // No box is connected here and the request still goes out, so the port is enough. The
             // page named no tasks, so the request carries an empty task_list, and no user is
             // added.
             s.port = QStringLiteral("4321");
             s.response = record(0);
             s.response->responseMessage = QString();
         }},
        {"start::", R"({"task_list":[7,8]})", Timing::OnCompletion, {kTask + q(R"(start {"task_list":[7,8]})")},
         R"([-10005,"$E5",{}])",
         [](RecordingWebServices &s) {
             s.port = QStringLiteral("4321");
             // The message stays the standard text for this code, which the expected reply writes
             // as "$E5". The response holds no data, and the page gets an empty object in its
             // place.
             s.response = record(-10005);
         }},
        {"clear::", R"({"task_type":2})", Timing::OnCompletion, {kTask + q(R"(clear {"task_type":2})")}, R"([0,"",{}])",
         [](RecordingWebServices &s) {
             s.port = QStringLiteral("4321");
             // A response without data reaches the page as an empty object, not as null.
             s.response = record(0);
             s.response->responseMessage = QString();
         }},
        // Signed in to the box, its transfer service not started yet.
        {"del::", R"({"task_list":[3]})", Timing::AtOnce, {}, R"([-10001,"$E",{}])",
         [](RecordingWebServices &s) { s.account = std::make_shared<KVDeviceAccountModel>(); }},
    };
}

// These settings outlive a test, so they are removed before each row and at the end. The rows for
// the default download path depend on it: true must leave the path not closed, while false or a
// missing key must leave it closed, whatever the row before stored.
void clearDownloadSettings()
{
    auto &defaults = kv::UserDefaults::standard();
    defaults.remove(KVFunctionTools::kDownloadPathKey);
    defaults.remove(KVFunctionTools::kNeedAccessDownloadPathsKey);
    defaults.remove(KVFunctionTools::kDefaultDownloadStateKey);
}

// The placeholders are filled in when a reply is compared, because the download folder, version
// and texts depend on the machine, the settings and the build. Parsing the result makes key order
// and spacing irrelevant.
QJsonDocument expectedReply(const Row &row)
{
    QString text = QString::fromUtf8(row.reply);
    text.replace(QStringLiteral("$DL"), KVFunctionTools::downloadPath());
    const QString version = KVFunctionTools::appInfoWithType(1);
    // An empty version stays empty and does not turn into a lone "V".
    text.replace(QStringLiteral("$V"), version.isEmpty() ? QString() : QStringLiteral("V") + version);
    text.replace(QStringLiteral("$C"), KVConfig::instance().string(QStringLiteral("about/copyright")));
    // This must come before the plain "$E". In the other order "$E5" would turn into the text of
    // -10001 followed by a 5.
    text.replace(QStringLiteral("$E5"), KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(-10005));
    text.replace(QStringLiteral("$E"), KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(-10001));
    return QJsonDocument::fromJson(text.toUtf8());
}

// Fixture with a local server, a page loaded from it and two bridge objects over one recording
// service. A test prepares the services, calls an operation from the page or directly, and then
// compares the recorded calls and the reply.
class PageOperationsInWebEngine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        KV_REQUIRE_WEBENGINE();
        // The server has to run first, since its address is used for the site and for the page.
        ASSERT_TRUE(box.start());
        site = std::make_unique<kv::test::BoxSite>(box.baseUrl());
        box.route("GET", QStringLiteral("/page"), [](const kv::sim::HttpRequest &) {
            kv::sim::HttpResponse response;
            response.contentType = "text/html; charset=utf-8";
            // The page's helper stores each reply under the caller's id as the JSON text of code,
            // message and data. Data that is itself JSON is parsed, and other text is kept as it
            // is. With oneArgument set, the operation is called without a callback and no reply is
            // stored.
            response.body = QByteArrayLiteral(R"(<!doctype html><html><head><meta charset="utf-8"><script>
                window.replies = {};
                window.callOp = function (id, object, name, text, oneArgument) {
                    if (oneArgument) { window[object][name](text); return 0; }
                    window[object][name](text, function () {
                        var a = Array.prototype.slice.call(arguments);
                        var data = a[2];
                        try { data = JSON.parse(data); } catch (e) {}
                        window.replies[id] = JSON.stringify([Number(a[0]), a[1], data]);
                    });
                    return 0;
                };
                </script></head><body>page</body></html>)");
            return response;
        });
        services = std::make_shared<RecordingWebServices>();
        // Both objects share one recorder, so the calls made through either name land in the same
        // list and can be compared with the same row.
        native = std::make_shared<KVWebJSInterface>(services);
        callbackObj = std::make_shared<KVWebJSInterface>(services);
        // The view is the page's parent and deletes it, so the raw pointer is valid for as long as
        // the view lives.
        page = new QWebEnginePage(&view);
        view.setPage(page);
        // The bridge is installed before the page is loaded, so that the page has both objects
        // from the start.
        KVJSBridge::install(page, {{QStringLiteral("Native"), native}, {QStringLiteral("callbackObj"), callbackObj}});
        view.resize(640, 480);
        view.show();
        ASSERT_TRUE(load(box.baseUrl() + QStringLiteral("/page")));
        clearDownloadSettings();
    }

    void TearDown() override
    {
        clearDownloadSettings();
        site.reset();
    }

    bool load(const QString &url) { return kv::test::loadPage(page, QUrl(url)); }

    QVariant run(const QString &script) { return kv::test::runInPage(page, script); }

    // Calls the operation from the page; the reply as the page's callback got it, or null
    // when none came within the wait.
    QString callFromPage(const QString &object, const Row &row, int id, int waitMs)
    {
        const QString selector = QString::fromLatin1(row.selector);
        // One colon means that the page passes no callback; the flag picks that branch in callOp.
        const bool oneArgument = selector.count(u':') == 1;
        QString name = selector;
        // The page knows the functions without colons, so get_list:: is called as get_list.
        name.remove(u':');
        // The row's text is turned into a script string literal. Quotes, and input that is not
        // valid JSON, thus arrive as the operation's text and do not break the script around them.
        run(QStringLiteral("callOp(") + QString::number(id) + QStringLiteral(", '") + object + QStringLiteral("', '")
            + name + QStringLiteral("', ") + KVJSWireFormat::scriptStringLiteral(QString::fromUtf8(row.json))
            + (oneArgument ? QStringLiteral(", true)") : QStringLiteral(", false)")));
        return waitReply(id, waitMs);
    }

    QString waitReply(int id, int waitMs)
    {
        // A missing entry is turned into null, which becomes a null string here and keeps the wait
        // going. A stored reply is the text of an array, so it cannot be mistaken for that.
        const QString probe = QStringLiteral("window.replies[%1] === undefined ? null : window.replies[%1]").arg(id);
        QString reply;
        kv::test::waitUntil(
            [&] {
                reply = run(probe).toString();
                return !reply.isNull();
            },
            waitMs);
        return reply;
    }

    // When the operation answers, called directly on a recording view: before it returns, in
    // a later turn of the main loop, when the held completion runs, or never.
    Timing observeTiming(const Row &row)
    {
        // A reply shows up as a script on this host, so the stages below need only look at whether
        // the list is still empty.
        auto host = std::make_shared<kv::test::RecordingScriptHost>(QUrl(box.baseUrl() + QStringLiteral("/page")));
        const QString selector = QString::fromLatin1(row.selector);
        const KVJSOperation *operation = native->operation(selector);
        EXPECT_NE(operation, nullptr) << row.selector;
        // The expectation above does not end the function, so this return keeps a missing
        // operation from being used.
        if (!operation)
            return Timing::Never;
        KVJSArguments arguments{KVJSArgument::text(QString::fromUtf8(row.json))};
        // The callback is added only for two parameters. Without one the operation has nothing to
        // answer to, and the result is Never.
        if (operation->parameterCount == 2)
            arguments.append(KVJSArgument::function(std::make_shared<KVJSDataFunction>(QStringLiteral("cb"), host)));
        // std::get throws if the handler holds another kind than an action, so this relies on the
        // page operations returning no value. The table test checks that.
        std::get<KVJSOperation::Action>(operation->handler)(arguments);
        // The three checks go from earliest to latest, each after one more step: the call itself,
        // the queued events, then the held completions. The first one that finds a script names
        // the timing, so the steps must not be swapped or joined.
        if (!host->scripts.isEmpty())
            return Timing::AtOnce;
        kv::test::drainEvents();
        if (!host->scripts.isEmpty())
            return Timing::Later;
        services->answerHeld();
        kv::test::drainEvents();
        return host->scripts.isEmpty() ? Timing::Never : Timing::OnCompletion;
    }

    // Reset comes before the row's script, since the script changes the services from their
    // resting state. It is called again before each run because the run before has already
    // recorded calls and may have changed the settings.
    void prepare(const Row &row)
    {
        services->reset();
        clearDownloadSettings();
        if (row.script)
            row.script(*services);
    }

    kv::sim::SimHttpServer box;
    std::unique_ptr<kv::test::BoxSite> site;
    QWebEngineView view;
    QWebEnginePage *page = nullptr;
    std::shared_ptr<RecordingWebServices> services;
    std::shared_ptr<KVWebJSInterface> native;
    std::shared_ptr<KVWebJSInterface> callbackObj;
};

TEST_F(PageOperationsInWebEngine, EveryOperationCallsAnswersAndAnswersWhenItShould)
{
    // The number goes up for each call and is not reset per row, so a late reply is stored under
    // its own id and cannot pass for the next one.
    int id = 0;
    for (const Row &row : rows()) {
        SCOPED_TRACE(std::string(row.selector) + " " + row.json);
        prepare(row);
        // This run calls the operation without the page and releases held completions itself. The
        // prepare call in the loop below wipes its traces.
        EXPECT_STREQ(timingName(observeTiming(row)), timingName(row.timing));

        // Through the page, both objects alike.
        for (const QString &object : {QStringLiteral("Native"), QStringLiteral("callbackObj")}) {
            SCOPED_TRACE(object.toStdString());
            prepare(row);
            // When no reply may come yet, the full 300 ms are spent listening for one. Otherwise
            // 10000 ms is an upper limit, and the wait ends with the reply.
            const int quiet = row.timing == Timing::OnCompletion || row.timing == Timing::Never ? 300 : 10000;
            QString reply = callFromPage(object, row, ++id, quiet);
            if (row.timing == Timing::OnCompletion) {
                // The silence must be checked before the held completion is released, or an early
                // answer could not be told from a correct one.
                EXPECT_TRUE(reply.isNull()) << "answered before the service completed: " << reply.toStdString();
                services->answerHeld();
                reply = waitReply(id, 10000);
            }
            if (row.timing == Timing::Never) {
                EXPECT_TRUE(reply.isNull()) << reply.toStdString();
            } else {
                ASSERT_FALSE(reply.isNull()) << "no reply";
                EXPECT_EQ(QJsonDocument::fromJson(reply.toUtf8()), expectedReply(row)) << reply.toStdString();
            }
            // Compared after the reply, when the operation has made its calls. The whole list must
            // match, so an extra call fails the row as well as a missing one.
            EXPECT_EQ(services->calls, row.calls);
            if (row.check)
                row.check();
        }
    }
}

TEST_F(PageOperationsInWebEngine, TheTableIsThePagesOrderAndNothingElse)
{
    // The order counts as well as the names. Adding an operation means extending this list at the
    // right place and raising the count of 39 below.
    const QStringList expected{
        QStringLiteral("download::"), QStringLiteral("play::"), QStringLiteral("delete::"),
        QStringLiteral("upload::"), QStringLiteral("uploadfolder::"), QStringLiteral("copy::"),
        QStringLiteral("move::"), QStringLiteral("notify::"), QStringLiteral("share::"),
        QStringLiteral("open::"), QStringLiteral("openLocalFile::"), QStringLiteral("deleteLocalFile::"),
        QStringLiteral("localFileIsExist::"), QStringLiteral("acquireCloudAccountInfo::"), QStringLiteral("switch::"),
        QStringLiteral("deleteAccount::"), QStringLiteral("deleteResult::"), QStringLiteral("changeAvatar::"),
        QStringLiteral("switchDevice::"), QStringLiteral("tokenExpired::"), QStringLiteral("showSettingView::"),
        QStringLiteral("jumpToDeviceList::"), QStringLiteral("getValueByKey::"), QStringLiteral("saveKeyAndValue::"),
        QStringLiteral("weatherHasNewApp::"), QStringLiteral("getsettinginfo::"),
        QStringLiteral("setdefaultdownloadpath::"), QStringLiteral("getdownloadpath::"), QStringLiteral("serverPort::"),
        QStringLiteral("openbrowser:"), QStringLiteral("selectdevice:"), QStringLiteral("loadFinsh:"),
        QStringLiteral("dataStatistics:"), QStringLiteral("get_count_by_type::"), QStringLiteral("get_list::"),
        QStringLiteral("stop::"), QStringLiteral("start::"), QStringLiteral("clear::"), QStringLiteral("del::")};
    EXPECT_EQ(native->selectors(), expected);
    for (const KVJSOperation &operation : native->operations())
        EXPECT_FALSE(operation.returnsValue()) << operation.selector.toStdString();
    // The page object has exactly these functions.
    EXPECT_EQ(run(QStringLiteral("Object.keys(Native).length")).toInt(), 39);
    // Checks a function on each object: both typeof results must be "function", which joined give
    // the expected text.
    EXPECT_EQ(run(QStringLiteral("typeof Native.uploadfolder + typeof callbackObj['switch']")).toString(),
              QStringLiteral("functionfunction"));
}

TEST_F(PageOperationsInWebEngine, LongListsAreDecodedWithoutStallingThePage)
{
    for (const int count : {501, 10000}) {
        SCOPED_TRACE(count);
        // Clears the calls of the round before; otherwise the wait for two calls would be met at
        // once by old entries.
        services->reset();
        // Both operations are called in one script, one straight after the other, with the entry
        // at index 7 marked as clicked. The old "long" entry is removed first, so the second round
        // cannot take the first round's answer for its own.
        const QString script = QStringLiteral(R"(
            var list = [];
            for (var i = 0; i < %1; i++) list.push({path: '/many/f' + i + '.jpg', is_dir: 0, file_size: i, is_click: i === 7});
            window.replies.long = undefined;
            Native.download(JSON.stringify({file_list: list}), function () { window.replies.long = 'download'; });
            Native.play(JSON.stringify({file_list: list}), function () { window.replies.play = arguments[0]; });
            0)")
                                   .arg(count);
        run(script);
        // The bounded wait guards against a page that stalls; how fast the lists are
        // decoded is measured by the page-reply benchmark.
        ASSERT_TRUE(kv::test::waitUntil([&] { return services->calls.size() == 2; }, 20000));
        // Recorded files are separated by commas and these names contain none, so 501 files give
        // 500 commas. This proves that no entry was lost without comparing the whole text.
        EXPECT_EQ(services->calls[0].count(u','), count - 1);
        // The 7 is the index of the clicked entry, which must survive the decoding of the long
        // list.
        EXPECT_TRUE(services->calls[1].endsWith(QStringLiteral(" 7 0"))) << services->calls[1].right(20).toStdString();
        // The page stays responsive and the held download answers when the facade does.
        EXPECT_EQ(run(QStringLiteral("1 + 1")).toInt(), 2);
        // The download callback is held until now. Its answer is looked for only after the page
        // has shown that it still runs scripts.
        services->answerHeld();
        EXPECT_TRUE(kv::test::waitUntil([&] { return run(QStringLiteral("window.replies.long")).toString() == u"download"; }));
    }
}

TEST_F(PageOperationsInWebEngine, KeysOfTheWrongTypeReadAsAbsent)
{
    // Only the recorded call matters here; for the reply it is enough that one comes.
    struct Case
    {
        const char *selector;
        const char *json;
        QString call;
    };
    // A wrong type mostly reads as empty: a number for dir gives an empty path, and an object for
    // file_list gives no files. Two cases differ. In the mixed list 7, "x" and null are dropped,
    // but the path 5 is read as the text 5. And copy:: hands its file_list on unchanged, so the 1
    // appears in the call.
    const QList<Case> cases{
        {"download::", R"({"file_list":{"path":"/a"}})", QStringLiteral("download ")},
        {"download::", R"({"file_list":[7,"x",null,{"path":5}]})", QStringLiteral("download 5(5)")},
        {"play::", R"({"file_list":"x"})", QStringLiteral("browse [] 0 0")},
        {"upload::", R"({"des_path":["/a"]})", QStringLiteral("upload  0")},
        {"copy::", R"({"file_list":1,"des_path":{},"is_encrypt_task":[1]})", QStringLiteral("copy 1  0 ")},
        {"notify::", R"({"dir":3})", QStringLiteral("showPath ")},
        {"share::", R"({"url":false})", QStringLiteral("openUrl ")},
        {"openLocalFile::", R"({"file_local_path":{}})", QStringLiteral("openLocal ")},
        {"getValueByKey::", R"({"key":null})", QStringLiteral("getValue ")},
        {"download::", "[1,2]", QStringLiteral("download ")},
        {"upload::", "{\"des_path\":", QStringLiteral("upload  0")},
    };
    int id = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.selector) + " " + c.json);
        services->reset();
        // callFromPage reads just the selector and the text from this row. The timing and the
        // empty reply are fillers and are not checked.
        const Row row{c.selector, c.json, Timing::OnCompletion, {}, ""};
        // The zero wait serves to send the call. Some of these operations reply at once and others
        // when released, so the reply is collected further down, where both kinds have arrived.
        callFromPage(QStringLiteral("Native"), row, ++id, 0);
        ASSERT_TRUE(kv::test::waitUntil([&] { return !services->calls.isEmpty(); }));
        EXPECT_EQ(services->calls.value(0), c.call);
        services->answerHeld();
        EXPECT_FALSE(waitReply(id, 10000).isNull());
    }
}

// The same table without a browser, so that it runs under the sanitizers too: the reply as
// the texts the page's callback would get.
TEST(PageOperationsDirect, EveryOperationAnswersAsThroughThePage)
{
    // One recorder and one object serve all the rows, so each round must start with a reset and
    // cleared settings.
    auto services = std::make_shared<RecordingWebServices>();
    KVWebJSInterface object(services);
    kv::test::DirectPage page;
    for (const Row &row : rows()) {
        SCOPED_TRACE(std::string(row.selector) + " " + row.json);
        services->reset();
        clearDownloadSettings();
        if (row.script)
            row.script(*services);
        page.start(object, QString::fromLatin1(row.selector), QString::fromUtf8(row.json));
        kv::test::drainEvents();
        // After the queued events have run, the reply must be missing for exactly these two
        // timings. "At once" and "later" are not told apart here; the browser test does that.
        EXPECT_EQ(page.reply().isEmpty(), row.timing == Timing::OnCompletion || row.timing == Timing::Never);
        // Called for each row, also when nothing is held. For a Never row it shows that even a
        // released completion brings no reply.
        services->answerHeld();
        kv::test::drainEvents();
        const QStringList texts = page.reply();
        if (row.timing == Timing::Never) {
            EXPECT_TRUE(texts.isEmpty());
        } else {
            // The three texts are code, message and data. The assertion guards the indexing below.
            ASSERT_EQ(texts.size(), 3);
            QJsonParseError error;
            const QJsonDocument data = QJsonDocument::fromJson(texts[2].toUtf8(), &error);
            // Mirrors the page's callback: the code becomes a number, and data that does not parse
            // stays text. The result can thus be compared with the same expected reply.
            const QJsonArray got{texts[0].toDouble(), texts[1],
                                 error.error == QJsonParseError::NoError ? QJsonValue(data.object()) : QJsonValue(texts[2])};
            EXPECT_EQ(QJsonDocument(got), expectedReply(row)) << QJsonDocument(got).toJson().toStdString();
        }
        EXPECT_EQ(services->calls, row.calls);
        if (row.check)
            row.check();
    }
    // This test has no fixture to clean up after it, so the last row's settings are removed here.
    clearDownloadSettings();
}

} // namespace
