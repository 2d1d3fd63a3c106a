// The adapter's instance, its engine accessor with the callbacks it installs, and the
// conventions every command operation follows.

#include "tests/support/SimTunnelState.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "platform/core/NotificationCenter.h"
#include "tests/support/WorldFixture.h"

#include <QThread>

#include <thread>

namespace {

// Opens the adapter's conventions to the tests.
struct Conventions : KVConnectImplementation
{
    using KVConnectImplementation::boolParameter;
    using KVConnectImplementation::boolResponse;
    using KVConnectImplementation::codeResponse;
    using KVConnectImplementation::doubleParameter;
    using KVConnectImplementation::failureResponse;
    using KVConnectImplementation::intParameter;
    using KVConnectImplementation::Message;
    using KVConnectImplementation::notifyingEventBlock;
    using KVConnectImplementation::taskFlag;
    using KVConnectImplementation::textParameter;
};

// A request built with defaults carries an empty parameter map and a null flag string, so each
// test names only what it exercises. The by-value arguments are moved into the record, which
// spares a second copy of the map.
KVRequestInfo request(qint64 command, QVariantMap parameters = {}, QString flag = {})
{
    KVRequestInfo info;
    info.requestCommand = command;
    info.parameterDic = std::move(parameters);
    info.taskFlagString = std::move(flag);
    return info;
}

class AdapterCoreTest : public kv::test::WorldFixture
{
};

// Two adapters are alive at once here and are given opposite HEIC answers, so the value the
// engine's callback returns tells which adapter it consulted.
TEST_F(AdapterCoreTest, CurrentImplementationIsTheLastMadeAndForgetsReleasedOnes)
{
    auto first = KVConnectImplementation::create();
    auto second = KVConnectImplementation::create();
    EXPECT_EQ(KVConnectImplementation::currentImplementation(), second);

    // The engine's callbacks read the current adapter's properties.
    first->setAutoChangeHEICToJpgBlock([] { return false; });
    second->setAutoChangeHEICToJpgBlock([] { return true; });
    // This is called for its side effect: the accessor installs the adapter's callbacks on the
    // engine. Without it the simulator might hold no HEIC callback, and calling an empty function
    // object throws.
    second->ppcEngine();
    EXPECT_TRUE(sim->autoChangeHEICToJpgBlock()());

    // Once its command engine lets the adapter go, the callbacks no longer reach it.
    second.reset();
    // The first adapter is still alive at this point, so a null answer also shows that releasing
    // the newest one does not bring back an earlier one.
    EXPECT_EQ(KVConnectImplementation::currentImplementation(), nullptr);
    // The callback stays installed on the engine after its adapter is gone and must still be
    // callable. It then falls back to false, although both the released adapter's answer and the
    // earlier check were true.
    EXPECT_FALSE(sim->autoChangeHEICToJpgBlock()());
}

TEST_F(AdapterCoreTest, EngineAccessorInstallsOnlyMissingCallbacks)
{
    // The address callback is set before any adapter exists, so the accessor meets one slot
    // already filled. Its odd text makes an overwrite visible in the check below.
    sim->setAcquireDeviceIpBlock([] { return QStringLiteral("engine's own"); });
    auto adapter = KVConnectImplementation::create();

    EXPECT_EQ(adapter->ppcEngine(), sim);
    EXPECT_EQ(sim->acquireDeviceIpBlock()(), QStringLiteral("engine's own"));
    // These checks test only that each slot holds a callable. None of the callbacks is run, so no
    // device or adapter data is needed yet.
    EXPECT_TRUE(sim->acquireNormalTutkOpenStateBlock());
    EXPECT_TRUE(sim->openFilePermission());
    EXPECT_TRUE(sim->acquireTcpNormalPort());
    EXPECT_TRUE(sim->acquireTcpFastPort());
    EXPECT_TRUE(sim->allBackupAssetsBlock());
    EXPECT_TRUE(sim->autoChangeHEICToJpgBlock());
    EXPECT_TRUE(sim->acquireBackupIdentifyBlock());
    EXPECT_TRUE(sim->emptyBackupAssetsBlock());

    // Reading again replaces nothing.
    sim->setEmptyBackupAssetsBlock([] {});
    // Function objects cannot be compared with one another, so the type of the stored callable
    // stands in for its identity. Every lambda has a type of its own, so a replacement by the
    // adapter's callback would change the hash.
    const auto before = sim->emptyBackupAssetsBlock().target_type().hash_code();
    adapter->ppcEngine();
    EXPECT_EQ(sim->emptyBackupAssetsBlock().target_type().hash_code(), before);
}

// With no engine installed, an operation still returns a response object instead of null. It
// echoes the request's command, 465, and carries -10001, so callers can read the answer without a
// separate engine check.
TEST_F(AdapterCoreTest, NoEngineMeansNoEngineAndFailureAnswers)
{
    KVPPCEngine::install(nullptr);
    auto adapter = KVConnectImplementation::create();
    EXPECT_EQ(adapter->ppcEngine(), nullptr);
    const auto response = adapter->startMacScanQRcodeModule(request(465));
    EXPECT_EQ(response->requestCommand, 465);
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_TRUE(adapter->getSrcToken().isNull());
}

TEST_F(AdapterCoreTest, CallbacksAnswerFromTheCurrentAdapterAndTheDeviceManager)
{
    auto adapter = KVConnectImplementation::create();
    adapter->ppcEngine();

    // Without an adapter callback the HEIC question is NO and the permission does nothing.
    EXPECT_FALSE(sim->autoChangeHEICToJpgBlock()());
    sim->openFilePermission()(QStringLiteral("/tmp/a"));
    QString asked;
    adapter->setOpenFilePermission([&](const QString &path) {
        asked = path;
        return true;
    });
    // The engine's callback was installed before the adapter got this permission handler, yet it
    // reaches it. The callback must therefore look up the adapter's property at call time rather
    // than keep a copy from installation.
    sim->openFilePermission()(QStringLiteral("/tmp/b"));
    EXPECT_EQ(asked, QStringLiteral("/tmp/b"));

    adapter->setAllBackupAssets(QVariantList{QStringLiteral("a"), QStringLiteral("b")});
    EXPECT_EQ(sim->allBackupAssetsBlock()().size(), 2);
    // Clearing the optional property gives the engine an empty list, so the engine side has no
    // separate "not set" case to handle.
    adapter->setAllBackupAssets(std::nullopt);
    EXPECT_TRUE(sim->allBackupAssetsBlock()().isEmpty());

    EXPECT_EQ(sim->acquireBackupIdentifyBlock()(QStringLiteral("id1"), QStringLiteral("n.jpg")),
              KVSDKTools::srcPathWithBackupTaskAssetIdentifier(QStringLiteral("id1"), QStringLiteral("n.jpg")));

    // The manager is shared state that outlives this test, which is why the connected box and the
    // tunnel state are put back at the end. The assertion stops the test before a null manager is
    // used.
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    ASSERT_NE(manager, nullptr);
    auto box = std::make_shared<KVDeviceInfo>();
    box->ip = QStringLiteral("10.1.2.3");
    manager->setCurrentConnectDevice(box);
    kv::test::TunnelState tunnels;
    // The two ports differ so that swapped callbacks would fail the checks.
    tunnels.tcpNormalPort = 4100;
    tunnels.tcpFastPort = 4200;
    kv::test::setTunnelState(tunnels);
    EXPECT_EQ(sim->acquireDeviceIpBlock()(), QStringLiteral("10.1.2.3"));
    EXPECT_FALSE(sim->acquireNormalTutkOpenStateBlock()());
    EXPECT_EQ(sim->acquireTcpNormalPort()(), 4100);
    EXPECT_EQ(sim->acquireTcpFastPort()(), 4200);
    tunnels.isOpenNormalTutk = true;
    kv::test::setTunnelState(tunnels);
    EXPECT_EQ(sim->acquireDeviceIpBlock()(), QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(sim->acquireNormalTutkOpenStateBlock()());

    kv::test::setTunnelState({});
    manager->setCurrentConnectDevice(nullptr);
}

// The response helpers are called without an adapter object, so a plain test is enough. Each case
// states the code and whether a message is present; the message's wording is left open.
TEST(AdapterConventionsTest, ResponseShapesAndMessageRules)
{
    using M = Conventions::Message;
    struct Case
    {
        const char *name;
        KVResponseInfoPtr response;
        qint64 code;
        bool hasMessage;
    };
    const KVRequestInfo r = request(77);
    // The code passes through unchanged, and the rule alone decides on the message. 15000 has a
    // message under Always and none under UnlessBusy, while 3 keeps its message under UnlessBusy.
    // Code 0 can carry one too, so a message does not imply failure.
    const Case cases[] = {
        {"YES of the boolean shape", Conventions::boolResponse(r, true, M::None), 0, false},
        {"NO of the boolean shape", Conventions::boolResponse(r, false, M::None), -10001, false},
        {"code, message always", Conventions::codeResponse(r, 7, M::Always), 7, true},
        {"0, message always", Conventions::codeResponse(r, 0, M::Always), 0, true},
        {"busy, message always", Conventions::codeResponse(r, 15000, M::Always), 15000, true},
        {"busy, message unless busy", Conventions::codeResponse(r, 15000, M::UnlessBusy), 15000, false},
        {"other code, message unless busy", Conventions::codeResponse(r, 3, M::UnlessBusy), 3, true},
        {"negative code, no message", Conventions::codeResponse(r, -5, M::None), -5, false},
        {"the adapter's own failure", Conventions::failureResponse(r), -10001, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.response->requestCommand, 77);
        EXPECT_EQ(c.response->responseCode, c.code);
        // Null is tested rather than empty: a message that is present but has no characters would
        // still count as a message.
        EXPECT_EQ(!c.response->responseMessage.isNull(), c.hasMessage);
        EXPECT_FALSE(c.response->responseData.isValid());
        EXPECT_FALSE(c.response->isResponseFromDelete);
        EXPECT_TRUE(c.response->taskFlagString.isNull());
    }
}

TEST(AdapterConventionsTest, ParametersOfTheWrongTypeReadSafely)
{
    const KVRequestInfo r = request(1,
                                    {{QStringLiteral("textNumber"), QStringLiteral("12abc")},
                                     {QStringLiteral("word"), QStringLiteral("abc")},
                                     {QStringLiteral("number"), 5},
                                     {QStringLiteral("map"), QVariantMap{{QStringLiteral("a"), 1}}},
                                     {QStringLiteral("yes"), QStringLiteral("YES")},
                                     {QStringLiteral("time"), QStringLiteral("2.5")}},
                                    QStringLiteral("not a number"));
    // Leading digits are enough: "12abc" reads as 12, where Qt's own text conversion would refuse
    // the whole string and give 0.
    EXPECT_EQ(Conventions::intParameter(r, QStringLiteral("textNumber")), 12);
    EXPECT_EQ(Conventions::intParameter(r, QStringLiteral("word")), 0);
    EXPECT_EQ(Conventions::intParameter(r, QStringLiteral("map")), 0);
    // An absent key reads as 0, just like "abc" or a map, so a caller cannot tell a missing number
    // from a real zero.
    EXPECT_EQ(Conventions::intParameter(r, QStringLiteral("absent")), 0);
    EXPECT_EQ(Conventions::textParameter(r, QStringLiteral("number")), QStringLiteral("5"));
    // A number has a text form and becomes "5", but a map has none and reads as a null string, the
    // same as an absent key.
    EXPECT_TRUE(Conventions::textParameter(r, QStringLiteral("map")).isNull());
    EXPECT_TRUE(Conventions::textParameter(r, QStringLiteral("absent")).isNull());
    EXPECT_TRUE(Conventions::boolParameter(r, QStringLiteral("yes")));
    EXPECT_FALSE(Conventions::boolParameter(r, QStringLiteral("absent")));
    EXPECT_DOUBLE_EQ(Conventions::doubleParameter(r, QStringLiteral("time")), 2.5);
    EXPECT_EQ(Conventions::taskFlag(r), 0);
    EXPECT_EQ(Conventions::taskFlag(request(1, {}, QStringLiteral("12"))), 12);
}

TEST(AdapterConventionsTest, EventBlocksPostTheEventUnchangedOnTheEngineThread)
{
    const QString name = QStringLiteral("KVFramework_TestProgressNotifi");
    std::thread::id postedOn;
    QVariant object;
    auto token = kv::NotificationCenter::defaultCenter().observe(name, [&](const kv::Notification &n) {
        postedOn = std::this_thread::get_id();
        object = n.object;
    });
    const KVPPCEventBlock block = Conventions::notifyingEventBlock(name);
    const QVariantMap event{{QStringLiteral("status"), 1}, {QStringLiteral("extra"), QStringLiteral("x")}};
    std::thread engineThread([&] { block(event); });
    // The id has to be taken before the join, because a joined thread object reports the default
    // id that belongs to no thread.
    const std::thread::id engineId = engineThread.get_id();
    // The join also orders memory access: the observer writes postedOn and object on the other
    // thread, and they may be read here only once that thread has ended.
    engineThread.join();
    // Equal ids show that the event is delivered within the block's own call and not handed to
    // another thread. If nothing were posted, postedOn would keep its default value and the check
    // would fail. Observers must therefore expect to run on the engine's thread.
    EXPECT_EQ(postedOn, engineId);
    EXPECT_EQ(object.toMap(), event);
}

} // namespace
