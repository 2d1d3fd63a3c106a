// The account menu against the simulated world, with a box signed in on the real device
// center and transfer manager: the switch to a bound box (entry checks, the phase check,
// the token, each failure putting the old box back, success signing in again), the
// transfer port and leaving the account.

#include "CloudScriptSupport.h"
#include "AccountWorldFixture.h"

#include "sdk/core/KVEnumFile.h"
#include "sim/cloud/SimCloudAccount.h"
#include "sim/cloud/SimCloudBoundBox.h"
#include "tests/support/HttpFetch.h"

#include <QJsonDocument>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QUrlQuery>

namespace {

using kv::test::localizedText;
using kv::test::scriptedAnswer;
using kv::test::runFacade;
using kv::test::waitUntil;

// These cloud paths script the answers of single steps of the switch. The first two are also
// counted through cloudRequests, to show whether a step was reached at all.
const QString kFunctions = QStringLiteral("/app/api/korvi/v3/devFunc");
const QString kDeviceToken = QStringLiteral("/app/api/korvi/v3/devAccessToken");
const QString kStatus = QStringLiteral("/app/api/korvi/v3/devStatus");

// The five capability flags of the device manager, in one comparable value.
QList<bool> flags()
{
    // The order of the flags is fixed, because the lists taken before and after a switch are
    // compared position by position.
    KVDeviceManager *m = KVFunctionTools::singleDeviceManager();
    return {m->isResetApi(), m->isSupportNetworkApi(), m->isSupportNetworkApi_Two(), m->isSupportNetworkApi_Three(),
            m->isSupportUploadDownload_networkApi()};
}

// Adds to the account fixture a page entry for the first box and a snapshot of the old box. A test
// calls markOldBox before a switch it expects to fail and expectOldBoxCurrent after it.
class KVApiToolsDeviceSwitch : public kv::test::AccountWorldFixture
{
protected:
    // The page's entry of the world's box, as the cloud's bound list gives it.
    QVariantMap entry(int status = 0) const
    {
        // The box record is taken as a copy. The cast is there because this helper is const while
        // world() is needed on the non-const fixture.
        const auto box = const_cast<KVApiToolsDeviceSwitch *>(this)->world().cloud().account().box();
        // Id, name and type come from the account's box; the other values are fixed texts. The
        // nickname "nick" differs from "old box" in markOldBox, so the two records can be told
        // apart.
        return {{QStringLiteral("status"), status},          {QStringLiteral("bc"), QStringLiteral("BC01")},
                {QStringLiteral("deviceId"), box.deviceId},   {QStringLiteral("deviceName"), box.deviceName},
                {QStringLiteral("deviceType"), box.deviceType}, {QStringLiteral("mac"), QStringLiteral("00:11")},
                {QStringLiteral("uuid"), QStringLiteral("UUID1")}, {QStringLiteral("deviceNickName"), QStringLiteral("nick")}};
    }

    // Takes any QVariant rather than a map, so that a case can also pass something that is no
    // dictionary, such as the text "box".
    kv::test::FacadeReply switchTo(const QVariant &deviceInfo)
    {
        return runFacade([&](KVApiTools::ComplateBlock done) { tools.changeDeviceWithDeviceInfo(deviceInfo, done); }, 20000);
    }

    // Makes the current box one the switch can tell from the tried one: its own record,
    // source token, capability list and flags.
    void markOldBox()
    {
        // A new record object is made instead of changing the current one, so the pointer itself
        // identifies the old box later. The current device is dereferenced here, so a box must
        // already be signed in.
        oldDevice = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
        oldDevice->device_nick_name = QStringLiteral("old box");
        manager()->setCurrentConnectDevice(oldDevice);
        // The token is set as a number and read back as text: 4242 here is compared with "4242" in
        // expectOldBoxCurrent.
        KVDeviceCenter::shareDeviceCenter()->sysSrcToken(4242);
        oldJson = {{QStringLiteral("old_list"), 1}};
        KVDeviceCenter::shareDeviceCenter()->setDeviceJsonDic(oldJson);
        // The flags alternate between false and true, so a rollback that leaves them all alike or
        // exchanges two neighbours shows up in the comparison.
        manager()->setIsResetApi(false);
        manager()->setIsSupportNetworkApi(true);
        manager()->setIsSupportNetworkApi_Two(false);
        manager()->setIsSupportNetworkApi_Three(true);
        manager()->setIsSupportUploadDownload_networkApi(false);
        // The snapshot is read back from the manager after the setters, so it holds what the
        // manager really reports and not what was asked of it.
        oldFlags = flags();
    }

    // Checks the four things that make a box the current one: its record, source token, capability
    // list and flags. It compares against the fields filled by markOldBox, which must have run
    // before the switch.
    void expectOldBoxCurrent()
    {
        // Compares pointers, not contents: the very object set by markOldBox has to be back, and
        // an equal copy would fail.
        EXPECT_EQ(manager()->currentConnectDevice(), oldDevice);
        EXPECT_EQ(manager()->getSrcToken(), QStringLiteral("4242"));
        EXPECT_EQ(KVDeviceCenter::shareDeviceCenter()->deviceJsonDic(), oldJson);
        EXPECT_EQ(flags(), oldFlags);
    }

    // Written by markOldBox and read by expectOldBoxCurrent; oldDevice is also used by the token
    // test to notice that another box has become current.
    KVDeviceInfoPtr oldDevice;
    QVariantMap oldJson;
    QList<bool> oldFlags;
};

// Runs one table of failures, ordered roughly by how far the switch gets: entry check, capability
// list, phase check, token, status. Each row resets the simulated world, marks the old box,
// arranges its failure and then checks the reply, the steps reached and the rollback.
TEST_F(KVApiToolsDeviceSwitch, EachFailurePutsTheOldBoxBackAndRepliesItsText)
{
    // This list offers phases 2 and 3 but no phase 4, so the switch has to stop at the phase check
    // with the firmware update text, before any token is asked for.
    const QVariantMap phaseThreeOnly{
        {QStringLiteral("rest_api"), QVariantMap{{QStringLiteral("version"), 1}}},
        {QStringLiteral("pub_net_api"),
         QVariantMap{{QStringLiteral("opt=phase_2"), 1}, {QStringLiteral("opt=phase_3"), 1}}}};
    // Kept before any case replaces the list, because the loop puts it back ahead of every case
    // and once more at the end.
    const QVariantMap fullList = world().box().functionList();
    QVariantMap withoutNick = entry();
    withoutNick.remove(QStringLiteral("deviceNickName"));
    QVariantMap withoutStatus = entry();
    withoutStatus.remove(QStringLiteral("status"));

    // All keys are present and only the types are wrong, one value even being an empty QVariant.
    // The entry check therefore lets it pass, and the failure comes only after the capability list
    // has been asked for.
    QVariantMap wrongTypes = entry();
    wrongTypes.insert(QStringLiteral("status"), QVariantList{1});
    wrongTypes.insert(QStringLiteral("deviceId"), 7);
    wrongTypes.insert(QStringLiteral("deviceType"), QVariantMap());
    wrongTypes.insert(QStringLiteral("deviceNickName"), QVariant());

    struct Case
    {
        const char *name;
        QVariant entry;
        // Runs after the world has been reset and the old box marked, so it only needs to set up
        // what differs from a working switch.
        std::function<void()> arrange;
        QString message;
        bool contactsCloud;    // whether the capability list is asked for at all
        bool asksDeviceToken;  // whether the token step is reached
    };
    // A null message means that the exact text is not fixed for that case. The two flags tell how
    // far the switch went: false, false stops at the entry, true, false before the token, true,
    // true after it.
    const std::vector<Case> cases = {
        {"no deviceNickName", withoutNick, [] {}, localizedText("DL_Task_Params_Parse_Error"), false, false},
        {"no status", withoutStatus, [] {}, localizedText("DL_Task_Params_Parse_Error"), false, false},
        {"not a dictionary", QVariant(QStringLiteral("box")), [] {}, localizedText("DL_Task_Params_Parse_Error"), false, false},
        {"values of the wrong types", wrongTypes, [] {}, QString(), true, false},
        {"capability list refused", entry(),
         [this] { world().cloud().http().script(kFunctions, scriptedAnswer(R"({"code":28020,"msg":"no such device"})")); },
         QString(), true, false}, // the box's own list is tried next, with its own answer
        {"box without phase 4", entry(), [&] { world().box().setFunctionList(phaseThreeOnly); },
         localizedText("DL_Fw_Need_Update_Tip"), true, false},
        {"device token refused", entry(),
         [this] { world().cloud().http().script(kDeviceToken, scriptedAnswer(R"({"code":28021,"msg":"not bound"})")); },
         KVEnumFile::kv_errMsgFromErrCode(28021), true, true},
        {"status 3", entry(), [this] { world().boxState()->setStatus(3); }, localizedText("DL_Device_Status_Error_Tip"),
         true, true},
        // When the cloud refuses, the box's own status command is asked on its address; here
        // the box reports one where it does not answer.
        {"status answer refused and the box out of reach", entry(),
         [this] {
             world().cloud().http().script(kStatus, scriptedAnswer(R"({"code":28020,"msg":"offline"})"));
             auto identity = world().boxState()->identity();
             identity.wanWiredIp = QStringLiteral("127.0.0.1");
             world().boxState()->setIdentity(identity);
         },
         QString(), true, true},
    };
    // The last case changes the address the box reports, so the identity is saved here to be put
    // back.
    const auto identityBefore = world().boxState()->identity();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same world. Without these resets an earlier arrangement would
        // leak: status 3, for instance, would still be reported in the case that follows it, which
        // must fail for another reason.
        world().cloud().http().clearScripts();
        world().boxState()->setIdentity(identityBefore);
        world().box().setFunctionList(fullList);
        world().boxState()->setStatus(0);
        // Marked anew for each case, so every rollback is measured against a fresh record and not
        // against what the previous case left.
        markOldBox();
        c.arrange();
        // The requests add up over the cases, so a step counts as reached only if its number grows
        // during this switch. Both counts must be taken before the switch starts.
        const qsizetype functionsBefore = cloudRequests(kFunctions);
        const qsizetype tokensBefore = cloudRequests(kDeviceToken);
        const kv::test::FacadeReply reply = switchTo(c.entry);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.code(), -1);
        // isNull separates the cases without a fixed text from those with one; the former still
        // have to tell the user something.
        if (!c.message.isNull())
            EXPECT_EQ(reply.message(), c.message);
        else
            EXPECT_FALSE(reply.message().isEmpty());
        // Compares "grew or not" with the expected flag, so a step may ask the cloud more than
        // once without failing the case.
        EXPECT_EQ(cloudRequests(kFunctions) > functionsBefore, c.contactsCloud);
        EXPECT_EQ(cloudRequests(kDeviceToken) > tokensBefore, c.asksDeviceToken);
        expectOldBoxCurrent();
        EXPECT_TRUE(logins.isEmpty());
        EXPECT_TRUE(KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart())
            << "a failed switch leaves the old box's transfers running";
    }
    // The last case leaves a script and a changed address behind, and no further pass of the loop
    // would clear them.
    world().boxState()->setStatus(0);
    world().boxState()->setIdentity(identityBefore);
    world().cloud().http().clearScripts();
    world().box().setFunctionList(fullList);
}

// Watches the source token while the switch is under way, since the rollback has already replaced
// it with 4242 by the time the reply arrives.
TEST_F(KVApiToolsDeviceSwitch, TheTokenStepHandsKidOnAsANumber)
{
    // "kid" missing gives 0; as a text its leading digits. The box then refuses the token,
    // which also shows the rollback after the token step.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {R"({"code":0,"msg":"ok","data":{}})", QStringLiteral("0")},
        {R"({"code":0,"msg":"ok","data":{"kid":"777abc"}})", QStringLiteral("777")},
        {R"({"code":0,"msg":"ok"})", QStringLiteral("0")},
    };
    for (const auto &[answer, handed] : cases) {
        SCOPED_TRACE(answer.constData());
        // Gives oldDevice a new object in each pass, which the poll below compares with the
        // current device.
        markOldBox();
        world().cloud().http().script(kDeviceToken, scriptedAnswer(answer));
        QStringList seen;
        // The token the device manager holds while the new box is asked for its address.
        QTimer poll;
        // A timer with interval zero fires on each pass of the event loop, so it can look at the
        // manager between the steps of the switch.
        poll.setInterval(0);
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            // Takes one sample, the first one after another device has become current. Before that
            // moment and after the rollback the current device is oldDevice, so the old token 4242
            // is not recorded. With "777abc" the sample is "777".
            if (manager()->currentConnectDevice() != oldDevice && seen.isEmpty())
                seen.append(manager()->getSrcToken());
        });
        poll.start();
        const kv::test::FacadeReply reply = switchTo(entry());
        poll.stop();
        ASSERT_TRUE(reply.error);
        // Stops here if the new box was never seen as current, because first() needs a list that
        // is not empty.
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen.first(), handed);
        expectOldBoxCurrent();
    }
}

// Follows a successful switch through its order: transfers stopped, reply, sign-in, page loaded
// again, transfers running again. It does so for an offline and an online entry.
TEST_F(KVApiToolsDeviceSwitch, ASwitchStoresTheBoxStopsTransfersRepliesThenSignsIn)
{
    for (int status : {1, 0}) {
        SCOPED_TRACE(status);
        // Starts as true, so finding false afterwards proves both that the reply callback ran and
        // that the module was stopped at that moment.
        bool moduleRanAtReply = true;
        const kv::test::FacadeReply reply = runFacade(
            [&](KVApiTools::ComplateBlock done) {
                // The reply is wrapped so the state can be read at the very moment it comes; after
                // runFacade has returned the sign-in has already been recorded. done is copied
                // because the parameter belongs to the outer call, which may end before the reply.
                tools.changeDeviceWithDeviceInfo(entry(status), [&, done](const std::optional<kv::Error> &error,
                                                                         const QByteArray &data) {
                    moduleRanAtReply = KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart();
                    EXPECT_TRUE(logins.isEmpty()) << "the reply comes before the sign-in";
                    done(error, data);
                });
            },
            20000);
        ASSERT_FALSE(reply.error) << reply.message().toStdString();
        EXPECT_EQ(reply.data, QByteArray(R"({"error_code":0})"));
        EXPECT_FALSE(moduleRanAtReply);
        EXPECT_EQ(logins, QStringList{world().box().deviceId()});

        // The account's last box is the entry's, with its online state.
        KVFunctionTools::shareFunctionTools()->safeStorageQueue().waitForWrites();
        // Read only after the storage queue has been waited for, as the record might otherwise
        // still be waiting to be written.
        const KVDeviceInfoPtr last = KVFunctionTools::shareFunctionTools()->lastLoginDeviceWithAccountModel(lastLoginAccount());
        ASSERT_TRUE(last);
        EXPECT_EQ(last->device_id, world().box().deviceId());
        EXPECT_EQ(last->device_nick_name, QStringLiteral("nick"));
        // Entry status 0 is stored as online and status 1 as not online.
        EXPECT_EQ(last->online, status == 0);

        // The sign-in loads the page again and starts the transfers again.
        ASSERT_TRUE(waitUntil([&] { return host.urls.size() == 2; }, 20000)) << host.failures.join(u',').toStdString();
        EXPECT_TRUE(host.urls.last().contains(QStringLiteral("deviceId=") + world().box().deviceId()));
        EXPECT_TRUE(KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart());
        // Brings the records back to one loaded page and no sign-in, so the next pass can again
        // wait for exactly two addresses and expect a single login.
        host.urls.removeLast();
        logins.clear();
    }
}

// The page lists its folder as the box's page does: through the gateway, with the box id,
// access token and source token of its address.
QStringList pageListing(const QString &cloudBase, const QString &pageAddress)
{
    // The values are read fully decoded and encoded again for the gateway address, so a reserved
    // character such as & stays inside its value.
    const QUrlQuery page(QUrl(pageAddress).query());
    const auto value = [&page](const char *key) { return page.queryItemValue(QLatin1String(key), QUrl::FullyDecoded); };
    const QString address = cloudBase + QStringLiteral("/gateway/api/v1/basic/file/get_list?accessToken=")
        + QString::fromLatin1(QUrl::toPercentEncoding(value("ak"))) + QStringLiteral("&deviceId=")
        + QString::fromLatin1(QUrl::toPercentEncoding(value("deviceId")));
    // kid goes out as JSON text, since it is taken from the address as a string.
    const QJsonObject body{{QStringLiteral("kid"), value("kid")}, {QStringLiteral("path"), QStringLiteral("/")},
                           {QStringLiteral("offset"), 0}, {QStringLiteral("len"), 1000}, {QStringLiteral("sort_type"), 0}};
    const kv::test::Fetched fetched = kv::test::fetch(address, {}, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QStringList names;
    const QJsonObject answer = QJsonDocument::fromJson(fetched.body).object();
    // Qt gives an empty object or array for a missing or wrongly typed level, so a refused request
    // ends as an empty list. A name missing from the result therefore proves something only
    // together with a name that is found.
    for (const QJsonValue &entry : answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("file_list")).toArray())
        names.append(entry.toObject().value(QStringLiteral("name")).toString());
    return names;
}

TEST_F(KVApiToolsDeviceSwitch, SwitchingToTheSecondBoxShowsItsFolder)
{
    kv::sim::SimCloudBoundBox &second = world().secondBox();
    // Each box gets a file the other lacks, so a listing shows which box answered. The file is
    // closed at the end of each pass, before anything is listed.
    for (const auto &[root, name] : {std::pair{world().box().storageRoot(), QStringLiteral("only-on-one.txt")},
                                     std::pair{second.box().storageRoot(), QStringLiteral("only-on-two.txt")}}) {
        QFile file(QDir(root).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    const QString cloudBase = world().cloud().http().baseUrl();
    // Checks the starting point: before the switch the page's address leads to the first box.
    ASSERT_TRUE(pageListing(cloudBase, host.urls.last()).contains(QStringLiteral("only-on-one.txt")));

    const kv::sim::SimCloudAccount::Box two = second.record();
    // This local map hides the fixture's entry(), which describes the first box; all values here
    // come from the second box's own record.
    const QVariantMap entry{{QStringLiteral("status"), 0},
                            {QStringLiteral("bc"), two.bc},
                            {QStringLiteral("deviceId"), two.deviceId},
                            {QStringLiteral("deviceName"), two.deviceName},
                            {QStringLiteral("deviceType"), two.deviceType},
                            {QStringLiteral("mac"), two.mac},
                            {QStringLiteral("uuid"), two.uuid},
                            {QStringLiteral("deviceNickName"), two.deviceNickName}};
    const kv::test::FacadeReply reply = switchTo(entry);
    ASSERT_FALSE(reply.error) << reply.message().toStdString();
    EXPECT_EQ(logins, QStringList{two.deviceId});
    ASSERT_TRUE(waitUntil([&] { return host.urls.size() == 2; }, 20000)) << host.failures.join(u',').toStdString();
    EXPECT_EQ(manager()->currentConnectDevice()->device_id, two.deviceId);
    // The numeric kid of the second box has become the source token, which the manager returns as
    // text.
    EXPECT_EQ(manager()->getSrcToken(), QString::number(two.kid));
    const QStringList listed = pageListing(cloudBase, host.urls.last());
    // The second box's file must be found first; only then does the absence of the other file mean
    // more than an empty answer.
    EXPECT_TRUE(listed.contains(QStringLiteral("only-on-two.txt"))) << listed.join(u',').toStdString();
    EXPECT_FALSE(listed.contains(QStringLiteral("only-on-one.txt")));
}

// Asks for the transfer port in three states: transfers running, account left, and a running
// module with no values to report.
TEST_F(KVApiToolsDeviceSwitch, ThePortWhileTransfersRunThenLeavingTheAccount)
{
    KVNetWorkTransmitManager *transfers = KVNetWorkTransmitManager::shareNetWorkTransmitManager();
    const kv::test::FacadeReply port =
        runFacade([&](KVApiTools::ComplateBlock done) { tools.acquireUploadDownloadServerPortWithComplate(done); });
    ASSERT_FALSE(port.error);
    const QJsonObject data = port.json().value(QStringLiteral("data")).toObject();
    // The port is sent as JSON text, not as a number.
    EXPECT_TRUE(data.value(QStringLiteral("port")).isString());
    EXPECT_EQ(data.value(QStringLiteral("port")).toString(), transfers->currentPort());
    EXPECT_EQ(data.value(QStringLiteral("device_id")).toString(), world().box().deviceId());
    EXPECT_EQ(data.value(QStringLiteral("user_id")).toString(), manager()->currentDeviceAccountInfo()->userName);

    tools.switchAccount();
    EXPECT_EQ(logouts, 0) << "leaving goes through the main queue";
    // The failure text is what the test waits for; by the time it arrives the logout, the closed
    // socket and the stopped transfers must be in place.
    ASSERT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, 10000));
    EXPECT_EQ(failures, QStringList{KVApiTools::kSwitchAccountReason});
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(server.socket(), nullptr);
    EXPECT_FALSE(transfers->transmitModuleIsStart());

    const kv::test::FacadeReply stopped =
        runFacade([&](KVApiTools::ComplateBlock done) { tools.acquireUploadDownloadServerPortWithComplate(done); });
    ASSERT_TRUE(stopped.error);
    EXPECT_EQ(stopped.message(), localizedText("DL_Upload_Download_Server_Not_Open"));

    // Missing values answer empty texts.
    manager()->setCurrentConnectDevice(nullptr);
    // The module is reported as running, which gets the request past the check that refused it
    // just above, while the port is a null text and no device is set.
    account->transmitModuleIsStart = [] { return true; };
    account->currentPort = [] { return QString(); };
    tools.setAccountServices(account);
    const kv::test::FacadeReply empty =
        runFacade([&](KVApiTools::ComplateBlock done) { tools.acquireUploadDownloadServerPortWithComplate(done); });
    ASSERT_FALSE(empty.error);
    const QJsonObject emptyData = empty.json().value(QStringLiteral("data")).toObject();
    // Compared as a JSON value, because toString() would also give an empty text for a missing key
    // or a null.
    EXPECT_EQ(emptyData.value(QStringLiteral("port")), QJsonValue(QStringLiteral("")));
    EXPECT_EQ(emptyData.value(QStringLiteral("device_id")), QJsonValue(QStringLiteral("")));

    // Nothing is checked here beyond both calls, and the events they queue, running through while
    // the fixture still exists.
    tools.showDeleteAccountWindow();
    tools.closeDeleteAccountWindow();
    kv::test::drainEvents();
}

} // namespace
