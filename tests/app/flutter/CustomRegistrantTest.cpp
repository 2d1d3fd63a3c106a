#include "app/flutter/CustomRegistrant.h"

#include "app/utilities/KVAutostartEntry.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SecretStore.h"
#include "platform/core/UserDefaults.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/StandInDesktop.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

using kv::flutter::BinaryMessenger;
using kv::flutter::StandardMethodCodec;

namespace {

// The Flutter interface's side of one window, in encoded bytes: its calls and what came back.
struct FlutterWindow
{
    std::shared_ptr<BinaryMessenger> messenger = BinaryMessenger::create();
    std::vector<QByteArray> events;
    std::vector<std::optional<QByteArray>> answers;

    // The handler captures this, so a window has to stay at one address while its messenger can
    // still call it. Messages on channels other than the event channel are dropped, and the reply
    // handle is ignored, so events holds just what the registrant pushed to its event sink.
    FlutterWindow()
    {
        messenger->attachInterface([this](const QString &channel, const QByteArray &message, kv::flutter::BinaryReply) {
            if (channel == CustomRegistrant::kEventChannelName)
                events.push_back(message);
        });
    }

    // The index of the call's answer slot, which stays empty until it is answered.
    size_t send(const QString &channel, const QString &method, const QVariant &arguments = {})
    {
        // The slot has to exist before the message goes out, because the answer may arrive while
        // receive() is still running; several tests read it directly after the call. The reply
        // handler keeps the index and not a reference, since later calls grow the vector and may
        // move its elements.
        answers.emplace_back();
        const size_t slot = answers.size() - 1;
        messenger->receive(channel, StandardMethodCodec::encodeMethodCall({method, arguments}),
                           [this, slot](const QByteArray &answer) { answers[slot] = answer; });
        return slot;
    }
    size_t call(const QString &method, const QVariant &arguments = {})
    {
        return send(CustomRegistrant::kMethodChannelName, method, arguments);
    }
    // An error envelope gives an invalid QVariant, which looks the same as a success that carries
    // nothing. Tests that must tell these apart compare the raw bytes in answers or ask
    // errorCode(). A slot number that was never handed out makes at() throw.
    QVariant result(size_t slot) const
    {
        const auto envelope = StandardMethodCodec::decodeEnvelope(answers.at(slot).value_or(QByteArray()));
        return envelope && envelope->success ? envelope->result : QVariant();
    }
    // The counterpart of result(): the code is filled in for an error envelope, and a success
    // gives a null string.
    QString errorCode(size_t slot) const
    {
        const auto envelope = StandardMethodCodec::decodeEnvelope(answers.at(slot).value_or(QByteArray()));
        return envelope && !envelope->success ? envelope->error.code : QString();
    }
};

// Stands in for the device service. It notes what it was asked and keeps the list completion
// unanswered, so a test can check the state while the request is out and then finish it by calling
// pending. There is room for one completion: a second list request replaces the first.
class RecordingDevices : public CustomRegistrantDevices
{
public:
    void acquireDeviceListWithTarnToken(const QString &tarnToken, DeviceListCompletion done) override
    {
        tokens.append(tarnToken);
        pending = std::move(done);
    }
    void updateSDKEnvironment(int environment) override { environments.append(environment); }
    void connectDeviceWithId(const QString &deviceId) override { opened.append(deviceId); }

    QStringList tokens;
    QList<int> environments;
    QStringList opened;
    DeviceListCompletion pending;
};

// Builds the arguments of a mouse_action call. With the default sourceId the key is left out of
// the map altogether, which is a different input from a key that is present and holds a null
// object; the position test covers both.
QVariantMap mouse(const char *action, double x, double y, double vw = 1280, const QVariant &sourceId = {})
{
    QVariantMap m{{QStringLiteral("action"), QString::fromLatin1(action)}, {QStringLiteral("x"), x},
                  {QStringLiteral("y"), y}, {QStringLiteral("vw"), vw}};
    if (sourceId.isValid())
        m.insert(QStringLiteral("sourceId"), sourceId);
    return m;
}

QVariantMap key(int code, bool down)
{
    return {{QStringLiteral("value"), code}, {QStringLiteral("down"), down}};
}

// GoogleTest builds a new fixture for each test, so recorded events, answer slots and held buttons
// do not carry over. What does outlive a fixture is the global state that TearDown resets.
class CustomRegistrantTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed assertion here ends SetUp and skips the test body, yet TearDown still runs. It
        // therefore touches only the two global registrations and not registrant, which would
        // still be null.
        ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
        ASSERT_TRUE(desktop.startService());
        registrant = CustomRegistrant::create(injector, desktop.makeInhibitor());
        registrant->registerWith(window.messenger);
        // The global store points at a member of this fixture, so it must be unset before the
        // fixture is destroyed.
        kv::SecretStore::setCurrent(&secrets);
        // That is 438,000 hours. After a double click lastClickTime() reads 0, and with the clock
        // this far on, that reset value cannot be confused with the time of a real click.
        clock.advance(std::chrono::hours(24 * 365 * 50)); // a wall clock far from 1970
    }
    void TearDown() override
    {
        // Without this, later tests would reach a destroyed store. Removing the device service
        // matters too: the box list test starts by expecting that none is installed.
        kv::SecretStore::setCurrent(nullptr);
        CustomRegistrantDevices::install(nullptr);
    }

    // The injector's lines without the display wakes each mouse action starts with.
    QStringList posted() const
    {
        // Works on a copy, so the injector's own record keeps its wakes. Positions in the returned
        // list count posted events alone, which the double click test relies on when it picks
        // lines by index.
        QStringList lines = injector->events();
        lines.removeAll(QStringLiteral("wake"));
        return lines;
    }
    void mouseAction(const QVariantMap &arguments) { window.call(QStringLiteral("mouse_action"), arguments); }

    // Members are destroyed in reverse order, so the clock, declared first, outlives the
    // registrant and the window that run on its time.
    kv::test::FakeClock clock;
    kv::test::StandInDesktop desktop{QStringLiteral("kv-registrant-test")};
    kv::InMemorySecretStore secrets;
    std::shared_ptr<kv::RecordingInputInjector> injector = std::make_shared<kv::RecordingInputInjector>();
    std::shared_ptr<CustomRegistrant> registrant;
    FlutterWindow window;
};

} // namespace

TEST_F(CustomRegistrantTest, ListenSaysHelloFromMacAndCancelDropsTheSink)
{
    const size_t listen = window.send(CustomRegistrant::kEventChannelName, QStringLiteral("listen"));
    EXPECT_EQ(window.answers[listen], StandardMethodCodec::encodeSuccessEnvelope({}));
    ASSERT_EQ(window.events.size(), 1u);
    // The expected bytes are a success envelope (00) around a string (07) of length 0e, which is
    // 14, the number of characters in the greeting. Comparing hex text keeps a failure message
    // readable.
    EXPECT_EQ(window.events[0].toHex(), QByteArray(QByteArray::fromHex("00070e") + "hello from mac").toHex());
    EXPECT_TRUE(registrant->eventSink().active());

    const size_t cancel = window.send(CustomRegistrant::kEventChannelName, QStringLiteral("cancel"));
    EXPECT_EQ(window.answers[cancel], StandardMethodCodec::encodeSuccessEnvelope({}));
    EXPECT_FALSE(registrant->eventSink());
    EXPECT_EQ(window.events.size(), 1u);
}

TEST_F(CustomRegistrantTest, MouseActionsPostTheEventOfTheHeldButton)
{
    struct Case
    {
        const char *name;
        std::vector<const char *> before;
        const char *action;
        QStringList expected;
    };
    // A line reads: event number, button, point, click count. Buttons are 0 for left, 1 for right
    // and 2 for middle. A move is event 6 only while left is held; with right or middle held it
    // stays the plain move, event 5 with button 0. A release takes its button from the last press,
    // so left then right gives a single right release, "mouse 4 1".
    const std::vector<Case> cases = {
        {"move with left held drags", {"Lmouse_down"}, "mouse_move", {QStringLiteral("mouse 6 0 10,20 1")}},
        {"move with right held moves", {"Rmouse_down"}, "mouse_move", {QStringLiteral("mouse 5 0 10,20 1")}},
        {"move with middle held moves", {"Wmouse_down"}, "mouse_move", {QStringLiteral("mouse 5 0 10,20 1")}},
        {"move with none moves", {}, "mouse_move", {QStringLiteral("mouse 5 0 10,20 1")}},
        {"move after a release moves", {"Lmouse_down", "mouse_up"}, "mouse_move", {QStringLiteral("mouse 5 0 10,20 1")}},
        {"up with none posts nothing", {}, "mouse_up", {}},
        {"up after right", {"Rmouse_down"}, "mouse_up", {QStringLiteral("mouse 4 1 10,20 1")}},
        {"up after middle", {"Wmouse_down"}, "mouse_up", {QStringLiteral("mouse 26 2 10,20 1")}},
        {"up after left", {"Lmouse_down"}, "mouse_up", {QStringLiteral("mouse 2 0 10,20 1")}},
        {"second press overwrites", {"Lmouse_down", "Rmouse_down"}, "mouse_up", {QStringLiteral("mouse 4 1 10,20 1")}},
        {"left down", {}, "Lmouse_down", {QStringLiteral("mouse 1 0 10,20 1")}},
        {"right down", {}, "Rmouse_down", {QStringLiteral("mouse 3 1 10,20 1")}},
        {"middle down", {}, "Wmouse_down", {QStringLiteral("mouse 25 2 10,20 1")}},
        {"wheel up", {}, "mouse_scroll_up", {QStringLiteral("scroll 120")}},
        {"wheel down", {}, "mouse_scroll_down", {QStringLiteral("scroll -120")}},
        {"unknown action", {}, "mouse_fly", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one registrant, so a button left pressed by the row before, as after
        // "left down", would otherwise change the result of this one.
        registrant->methodChannelFunction(); // no button held
        for (const char *step : c.before)
            mouseAction(mouse(step, 10, 20));
        clock.advance(std::chrono::seconds(10)); // no double click from the steps before
        // Drops the lines of the preparing steps, so the comparison sees the action under test
        // alone.
        injector->clearEvents();
        mouseAction(mouse(c.action, 10, 20));
        EXPECT_EQ(posted(), c.expected);
        // This holds for rows that post nothing as well, such as the unknown action. value(0)
        // gives an empty string on an empty list, so a missing wake fails the check without an
        // out-of-range access.
        EXPECT_EQ(injector->events().value(0), QStringLiteral("wake")) << "every mouse action wakes the display first";
    }
    EXPECT_EQ(window.answers.back(), std::nullopt) << "mouse actions are not answered";
    EXPECT_EQ(window.messenger->pendingReplies(), 0);
}

TEST_F(CustomRegistrantTest, TwoLeftReleasesAtOnePointWithinAThirdOfASecondMakeADoubleClick)
{
    const QStringList doubleClick = {QStringLiteral("mouse 1 0 10,20 2"), QStringLiteral("mouse 2 0 10,20 2"),
                                     QStringLiteral("mouse 1 0 10,20 2"), QStringLiteral("mouse 2 0 10,20 2")};
    auto click = [&](double x, double y) {
        mouseAction(mouse("Lmouse_down", x, y));
        mouseAction(mouse("mouse_up", x, y));
    };
    // The second filter keeps lines whose click count is 2, and a double click posts four of them.
    // Integer division means that an incomplete group of fewer than four adds nothing to the
    // count.
    auto doubles = [&] { return posted().filter(QStringLiteral(" 2")).filter(QStringLiteral(",20 2")).size() / 4; };

    click(10, 20);
    clock.advance(std::chrono::milliseconds(300));
    click(10, 20);
    EXPECT_EQ(doubles(), 1);
    EXPECT_EQ(posted().mid(4, 4), doubleClick);
    // The double click wipes the remembered release. That is why the third click, only 100 ms
    // later, does not pair with the second, while the fourth pairs with the third.
    EXPECT_EQ(registrant->lastClickTime(), 0);
    EXPECT_EQ(registrant->lastClickPosition(), QPointF(0, 0));

    clock.advance(std::chrono::milliseconds(100));
    click(10, 20); // the third starts anew
    EXPECT_EQ(doubles(), 1);
    clock.advance(std::chrono::milliseconds(100));
    click(10, 20);
    EXPECT_EQ(doubles(), 2);

    clock.advance(std::chrono::seconds(5));
    injector->clearEvents();
    click(10, 20);
    // 300 ms still counted above, and 301 ms is just too late.
    clock.advance(std::chrono::milliseconds(301));
    click(10, 20);
    click(11, 20); // another point, at once
    clock.advance(std::chrono::milliseconds(10));
    // Only the latest release is compared. There was one at 10,20 a mere 10 ms ago, but the one at
    // 11,20 came after it and took its place.
    click(10, 20);
    EXPECT_EQ(doubles(), 0);
}

TEST_F(CustomRegistrantTest, PositionsScaleByThePixelWidthOfTheSharedDisplayAndAddItsOrigin)
{
    injector->setDisplay(77, QRect(1280, 100, 1920, 1080));
    struct Case
    {
        const char *name;
        QVariantMap arguments;
        const char *expected;
    };
    // Both axes are multiplied by display width / vw, then the display's origin is added; the
    // height plays no part. For display 77 the factor is 1920 / 960 = 2, so x = 10 * 2 + 1280 =
    // 1300 and y = 20 * 2 + 100 = 140. With vw 0 the factor is the width itself: 0.5 * 1280 = 640
    // and 0.25 * 1280 = 320.
    const std::vector<Case> cases = {
        {"main display, same width", mouse("mouse_move", 10, 20, 1280), "mouse 5 0 10,20 1"},
        {"main display, half width", mouse("mouse_move", 10, 20, 640), "mouse 5 0 20,40 1"},
        {"vw 0 scales by the pixel width", mouse("mouse_move", 0.5, 0.25, 0), "mouse 5 0 640,320 1"},
        {"null source is the main display", mouse("mouse_move", 10, 20, 1280, kv::objc::null()), "mouse 5 0 10,20 1"},
        {"a second display", mouse("mouse_move", 10, 20, 960, 77), "mouse 5 0 1300,140 1"},
        {"an unknown display has no size", mouse("mouse_move", 10, 20, 960, 78), "mouse 5 0 0,0 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        injector->clearEvents();
        mouseAction(c.arguments);
        EXPECT_EQ(posted(), QStringList{QString::fromLatin1(c.expected)});
    }
}

TEST_F(CustomRegistrantTest, KeysCarryTheHeldModifierMasks)
{
    struct Step
    {
        int code;
        bool down;
        const char *expected;
    };
    // The steps build on each other, so their order matters. A modifier going down adds its bit
    // before its own event is posted, and going up removes it first: 56 adds 0x20000 to the base
    // 0x100. Two codes can share one bit, so 60 up clears what 56 set, and 62, 61 and 54 clear
    // what 59, 58 and 55 set.
    const std::vector<Step> steps = {
        {56, true, "key 56 down 0x20100"}, {0, true, "key 0 down 0x20100"},   {0, false, "key 0 up 0x20100"},
        {60, false, "key 60 up 0x100"},    {0, true, "key 0 down 0x100"},     {59, true, "key 59 down 0x40100"},
        {58, true, "key 58 down 0xc0100"}, {55, true, "key 55 down 0x1c0100"}, {57, true, "key 57 down 0x1d0100"},
        {63, true, "key 63 down 0x9d0100"}, {62, false, "key 62 up 0x990100"}, {61, false, "key 61 up 0x910100"},
        {54, false, "key 54 up 0x810100"}, {57, false, "key 57 up 0x800100"}, {63, false, "key 63 up 0x100"},
    };
    for (const Step &s : steps) {
        injector->clearEvents();
        window.call(QStringLiteral("key_action"), key(s.code, s.down));
        // The whole record is compared here, so this also shows that a key action, unlike a mouse
        // action, does not wake the display.
        EXPECT_EQ(injector->events(), QStringList{QString::fromLatin1(s.expected)});
    }
    // Calls without what a key event needs are ignored.
    injector->clearEvents();
    window.call(QStringLiteral("key_action"), QVariantMap{{QStringLiteral("down"), true}});
    window.call(QStringLiteral("key_action"), QVariantMap{{QStringLiteral("value"), QStringLiteral("x")}, {QStringLiteral("down"), true}});
    window.call(QStringLiteral("key_action"));
    EXPECT_TRUE(injector->events().isEmpty());
    EXPECT_EQ(window.messenger->pendingReplies(), 0);
}

TEST_F(CustomRegistrantTest, ReturnAndEscapeDeclareUserActivityOnDownAndUp)
{
    int finished = 0;
    registrant->setCaffeinateFinished([&] { ++finished; });
    for (const int code : {36, 53}) {
        window.call(QStringLiteral("key_action"), key(code, true));
        window.call(QStringLiteral("key_action"), key(code, false));
    }
    // An ordinary key has to add nothing: two codes, each down and up, make the four declarations
    // expected below. They finish asynchronously, hence the wait.
    window.call(QStringLiteral("key_action"), key(0, true));
    ASSERT_TRUE(kv::test::waitUntil([&] { return finished == 4; }));
    EXPECT_EQ(desktop.service->calls().count(QStringLiteral("SimulateUserActivity")), 4);
    EXPECT_EQ(injector->events().count(QStringLiteral("idle")), 4);
}

TEST_F(CustomRegistrantTest, RepliesOfTheQueryMethods)
{
    injector->setKeyDown(12, true);
    CustomRegistrant::getImagePixel({}); // no picture: nothing
    EXPECT_FALSE(CustomRegistrant::getImagePixel(QImage()));

    const size_t down = window.call(QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), 12}});
    const size_t up = window.call(QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), 13}});
    const size_t noKeycode = window.call(QStringLiteral("key_state"), QVariantMap{});
    // The number sent as text is refused, not converted, although key 12 is down.
    const size_t textKeycode = window.call(QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), QStringLiteral("12")}});
    const size_t ratio = window.call(QStringLiteral("screen_ratio"));
    const size_t ratioNull = window.call(QStringLiteral("screen_ratio"), QVariantMap{{QStringLiteral("sourceId"), kv::objc::null()}});
    const size_t ratioUnknown = window.call(QStringLiteral("screen_ratio"), QVariantMap{{QStringLiteral("sourceId"), 5}});
    const size_t noCursor = window.call(QStringLiteral("cursor_data"));
    const size_t bundle = window.call(QStringLiteral("bundle_path"));
    const size_t unknown = window.call(QStringLiteral("no_such_method"), QVariantMap{});

    EXPECT_EQ(window.result(down), QVariant(QVariantMap{{QStringLiteral("state"), true}}));
    EXPECT_EQ(window.result(up), QVariant(QVariantMap{{QStringLiteral("state"), false}}));
    EXPECT_EQ(window.errorCode(noKeycode), QStringLiteral("bad_args"));
    EXPECT_EQ(window.errorCode(textKeycode), QStringLiteral("bad_args"));
    EXPECT_EQ(window.result(ratio).toMap().value(QStringLiteral("ratio")), QVariant(1.25));
    EXPECT_EQ(window.result(ratioNull).toMap().value(QStringLiteral("ratio")), QVariant(1.25));
    EXPECT_EQ(window.result(ratioUnknown).toMap().value(QStringLiteral("ratio")), QVariant(0.0));
    // With no cursor available the answer is still a success with the full set of keys, holding
    // zeros and an empty list.
    EXPECT_EQ(window.result(noCursor), QVariant(QVariantMap{{QStringLiteral("id"), 0}, {QStringLiteral("hotx"), 0},
                                                            {QStringLiteral("hoty"), 0}, {QStringLiteral("width"), 0},
                                                            {QStringLiteral("height"), 0}, {QStringLiteral("data"), QVariantList()}}));
    EXPECT_EQ(window.result(bundle).toMap().value(QStringLiteral("bundle_path")), QVariant(QCoreApplication::applicationDirPath()));
    // An unknown method is left without an answer, whereas a known one with wrong arguments gets
    // bad_args.
    EXPECT_EQ(window.answers[unknown], std::nullopt);
    EXPECT_EQ(window.messenger->pendingReplies(), 0);

    // A 2×1 cursor: premultiplied red at half alpha, then opaque blue.
    QImage picture(2, 1, QImage::Format_ARGB32_Premultiplied);
    picture.setPixel(0, 0, qRgba(0x80, 0, 0, 0x80));
    picture.setPixel(1, 0, qRgba(0, 0, 0xff, 0xff));
    injector->setCursor(kv::CursorImage{4242, 1, 0, picture});
    const size_t cursor = window.call(QStringLiteral("cursor_data"));
    // The data is a flat list of red, green, blue and alpha for each pixel. Colours stay
    // premultiplied: the half transparent red comes back as 0x80, not scaled up to 0xff.
    EXPECT_EQ(window.result(cursor), QVariant(QVariantMap{
        {QStringLiteral("id"), 4242}, {QStringLiteral("hotx"), 1}, {QStringLiteral("hoty"), 0},
        {QStringLiteral("width"), 2}, {QStringLiteral("height"), 1},
        {QStringLiteral("data"), QVariantList{0x80, 0, 0, 0x80, 0, 0, 0xff, 0xff}}}));
}

TEST_F(CustomRegistrantTest, WakeUpAnswersOneSecondLater)
{
    const size_t slot = window.call(QStringLiteral("wake_up"));
    // The display is woken at once; only the answer waits for the clock.
    EXPECT_EQ(injector->events(), QStringList{QStringLiteral("wake")});
    clock.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(window.answers[slot], std::nullopt);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(window.result(slot), QVariant(QVariantMap{{QStringLiteral("status"), 1}}));
}

TEST_F(CustomRegistrantTest, TheServiceTokenGoesToTheSecretStoreOnly)
{
    auto devices = std::make_shared<RecordingDevices>();
    CustomRegistrantDevices::install(devices);
    const QString token = QStringLiteral("svc-token-7c1e");
    window.call(QStringLiteral("access_token"), QVariantMap{{QStringLiteral("token"), token}, {QStringLiteral("environment"), 1}});
    window.call(QStringLiteral("access_token"), QVariantMap{{QStringLiteral("token"), token}, {QStringLiteral("environment"), 2}});
    window.call(QStringLiteral("access_token"), QVariantMap{{QStringLiteral("token"), token}, {QStringLiteral("environment"), 3}});
    // A token that is not text makes the whole call void: the stored token stays and no fourth
    // environment is passed on.
    window.call(QStringLiteral("access_token"), QVariantMap{{QStringLiteral("token"), 5}, {QStringLiteral("environment"), 3}});
    EXPECT_EQ(secrets.readText(CustomRegistrant::kTokenKey), token);
    // Environments 1 and 2 both reach the device service as 0, and 3 reaches it as 1.
    EXPECT_EQ(devices->environments, (QList<int>{0, 0, 1}));

    // Pending defaults are written out first, since a value still in memory would not show up in
    // the files read below.
    kv::UserDefaults::standard().synchronize();
    QDirIterator files(kv::test::TestEnvironment::home(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(token.toUtf8())) << file.fileName().toStdString();
    }
}

TEST_F(CustomRegistrantTest, TheBoxListAndTheBoxWindowGoThroughTheDeviceService)
{
    // An empty token needs no service at all.
    const size_t empty = window.call(QStringLiteral("nas_list"), QVariantMap{{QStringLiteral("token"), QString()}});
    EXPECT_EQ(window.answers[empty]->toHex(),
              StandardMethodCodec::encodeSuccessEnvelope(QVariantMap{{QStringLiteral("deviceList"), QVariantList()},
                                                                     {QStringLiteral("msg"), QStringLiteral("未获取到tarnToken")}}).toHex());
    EXPECT_EQ(window.errorCode(window.call(QStringLiteral("nas_list"), QVariantMap{})), QStringLiteral("bad_args"));
    // The checks run in a fixed order: a missing token is a bad argument, an empty one gets an
    // empty list with a message, and only a real token needs the service, which is not installed
    // yet.
    EXPECT_EQ(window.errorCode(window.call(QStringLiteral("nas_list"), QVariantMap{{QStringLiteral("token"), QStringLiteral("t")}})),
              QStringLiteral("unavailable"));

    auto devices = std::make_shared<RecordingDevices>();
    CustomRegistrantDevices::install(devices);
    const size_t list = window.call(QStringLiteral("nas_list"), QVariantMap{{QStringLiteral("token"), QStringLiteral("t-1")}});
    EXPECT_EQ(devices->tokens, QStringList{QStringLiteral("t-1")});
    EXPECT_EQ(window.answers[list], std::nullopt);
    const QVariantList boxes{QVariantMap{{QStringLiteral("deviceId"), QStringLiteral("box-1")}}};
    // The test plays the service finishing its request. The answer may come later than this call,
    // so it is waited for.
    devices->pending(boxes, QString());
    ASSERT_TRUE(kv::test::waitUntil([&] { return window.answers[list].has_value(); }));
    EXPECT_EQ(window.result(list), QVariant(QVariantMap{{QStringLiteral("deviceList"), boxes}, {QStringLiteral("msg"), QString()}}));

    window.call(QStringLiteral("open_nas"), QVariantMap{{QStringLiteral("deviceId"), QStringLiteral("box-1")}});
    // A deviceId that is not text opens nothing, and neither call is answered.
    window.call(QStringLiteral("open_nas"), QVariantMap{{QStringLiteral("deviceId"), 3}});
    EXPECT_EQ(devices->opened, QStringList{QStringLiteral("box-1")});
    EXPECT_EQ(window.messenger->pendingReplies(), 0);
}

TEST_F(CustomRegistrantTest, TheLoginItemIsTheAutostartEntry)
{
    const QString path = KVAutostartEntry::path(CustomRegistrant::kAutoLauncherIdentifier);
    EXPECT_TRUE(path.endsWith(QStringLiteral("/autostart/com.vexo.tarn.autoLauncher.desktop")));
    const size_t on = window.call(QStringLiteral("auto_lancher"), QVariantMap{{QStringLiteral("open"), true}});
    EXPECT_EQ(window.result(on), QVariant(QVariantMap{{QStringLiteral("status"), true}}));
    EXPECT_TRUE(QFile::exists(path));
    const size_t off = window.call(QStringLiteral("auto_lancher"), QVariantMap{{QStringLiteral("open"), false}});
    // The status tells that the change worked, not whether the login item is on, so switching off
    // also answers true.
    EXPECT_EQ(window.result(off), QVariant(QVariantMap{{QStringLiteral("status"), true}}));
    EXPECT_FALSE(QFile::exists(path));
    // Only a real bool is accepted; the number 1 is not read as true.
    EXPECT_EQ(window.errorCode(window.call(QStringLiteral("auto_lancher"), QVariantMap{{QStringLiteral("open"), 1}})),
              QStringLiteral("bad_args"));
}

TEST_F(CustomRegistrantTest, CombinedKeysPasteWithControlVAndLockThroughTheScreenSaver)
{
    window.call(QStringLiteral("combined_keys"), QVariantMap{{QStringLiteral("type"), QStringLiteral("Ctrl+V")}});
    // 0x40000 is the bit that key 59 sets in the modifier test. The closing release of 59 with an
    // empty mask keeps that modifier from staying held after the paste.
    EXPECT_EQ(injector->events(), (QStringList{QStringLiteral("key 9 down 0x40000"), QStringLiteral("key 9 up 0x40000"),
                                               QStringLiteral("key 59 up 0x0")}));
    injector->clearEvents();
    window.call(QStringLiteral("combined_keys"), QVariantMap{{QStringLiteral("type"), QStringLiteral("Shutdown")}});
    window.call(QStringLiteral("combined_keys"), QVariantMap{{QStringLiteral("type"), 1}});
    window.call(QStringLiteral("combined_keys"), QVariantMap{{QStringLiteral("type"), QStringLiteral("Lock")}});
    // Lock is sent after the two ignored calls, so once it has reached the desktop service, the
    // empty injector record covers all three: none of them typed a key.
    ASSERT_TRUE(kv::test::waitUntil([&] { return desktop.service->calls().contains(QStringLiteral("Lock")); }));
    EXPECT_TRUE(injector->events().isEmpty());
}

TEST_F(CustomRegistrantTest, EveryRegisteredWindowIsAnsweredAndTheNewestChannelIsKept)
{
    FlutterWindow second;
    registrant->registerWith(second.messenger);
    EXPECT_EQ(registrant->methodChannel()->messenger(), second.messenger);
    injector->setKeyDown(1, true);
    for (FlutterWindow *w : {&window, &second}) {
        // Slot numbers belong to the window that made the call, so the answer must be read from
        // that same window.
        const size_t slot = w->call(QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), 1}});
        EXPECT_EQ(w->result(slot), QVariant(QVariantMap{{QStringLiteral("state"), true}}));
    }
    // The channels hold the instance weakly: a gone instance answers nothing.
    registrant.reset();
    const size_t slot = second.call(QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), 1}});
    // The call still reaches the messenger, but with the registrant gone it gets no answer and
    // leaves no reply pending.
    EXPECT_EQ(second.answers[slot], std::nullopt);
    EXPECT_EQ(second.messenger->pendingReplies(), 0);
}
