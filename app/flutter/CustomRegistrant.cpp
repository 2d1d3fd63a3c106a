/*
 * Answers calls arriving on a Flutter method channel by injecting keyboard and mouse input,
 * describing the display and cursor, and passing token, login-item and device requests to other
 * services. registerWith() creates the channel and methodChannelFunction() hooks handle() to it;
 * handle() checks the argument types, then acts itself or hands over to mouseAction(),
 * combinedKeys() or cursorData(). The pressed button, the last click and the held modifiers
 * outlive a single call, so drags, double clicks and chords are pieced together from several calls
 * and depend on their order. Locking the desktop and declaring user activity run on the thread
 * pool.
 */
#include "app/flutter/CustomRegistrant.h"

#include "app/utilities/KVAutostartEntry.h"
#include "platform/core/InstalledInstance.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/Scheduler.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"
#include "platform/gui/InputInjector.h"
#include "platform/gui/ScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QImage>
#include <QThreadPool>

#include <chrono>

using kv::flutter::EventSink;
using kv::flutter::FlutterError;
using kv::flutter::MethodCall;
using kv::flutter::MethodResult;

namespace {

// Present in the flags of every event simulateKeyboardEvent() posts, even with no modifier held:
// control down gives 0x40000 | 0x100 = 0x40100.
constexpr quint64 kNotCoalesced = 0x100;

// The modifier mask each modifier key holds while down.
std::optional<quint64> modifierMask(int keyCode)
{
    // Both key codes of a pair give the same mask, so the set of held masks has one entry for the
    // two. No value means the key is not a modifier and leaves that set alone.
    switch (keyCode) {
    case 59: case 62: return 0x40000;   // control
    case 56: case 60: return 0x20000;   // shift
    case 57: return 0x10000;            // caps lock
    case 58: case 61: return 0x80000;   // option
    case 54: case 55: return 0x100000;  // command
    case 63: return 0x800000;           // function
    default: return std::nullopt;
    }
}

bool isInteger(const QVariant &v)
{
    switch (v.metaType().id()) {
    case QMetaType::Int: case QMetaType::LongLong: case QMetaType::UInt: case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Coordinates and widths may come as whole numbers or as doubles, so both pass; text holding a
// number does not.
bool isNumber(const QVariant &v)
{
    return isInteger(v) || v.metaType().id() == QMetaType::Double;
}

// An integer 1 or 0 does not pass for a boolean.
bool isBool(const QVariant &v)
{
    return v.metaType().id() == QMetaType::Bool;
}

bool isText(const QVariant &v)
{
    return v.metaType().id() == QMetaType::QString;
}

// An optional argument counts as not given both when its key is missing, where the map lookup
// yields an invalid QVariant, and when it was sent as an explicit null.
bool isNullOrAbsent(const QVariant &v)
{
    return kv::objc::isNil(v) || kv::objc::isNull(v);
}

FlutterError badArguments(const QString &why)
{
    return {QStringLiteral("bad_args"), why, {}};
}

// Reads the current scheduler's clock, not the system's directly, so the double-click interval in
// mouseAction() follows whatever time that scheduler keeps.
double secondsSince1970()
{
    return std::chrono::duration<double>(kv::Scheduler::current().now()).count();
}

} // namespace

// Callers must be ready for null: nas_list then answers with an error, while access_token and
// open_nas skip their device step.
std::shared_ptr<CustomRegistrantDevices> CustomRegistrantDevices::installed()
{
    return kv::InstalledInstance<CustomRegistrantDevices>::get();
}

void CustomRegistrantDevices::install(std::shared_ptr<CustomRegistrantDevices> devices)
{
    kv::InstalledInstance<CustomRegistrantDevices>::install(std::move(devices));
}

CustomRegistrant::CustomRegistrant(std::shared_ptr<kv::InputInjector> injector,
                                   std::shared_ptr<kv::ScreenSaverInhibitor> screenSaver)
    : m_injector(std::move(injector))
    , m_screenSaver(std::move(screenSaver))
{
}

std::shared_ptr<CustomRegistrant> CustomRegistrant::create(std::shared_ptr<kv::InputInjector> injector,
                                                           std::shared_ptr<kv::ScreenSaverInhibitor> screenSaver)
{
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    // Ownership by a shared_ptr is required, because registration uses shared_from_this() and the
    // callbacks use weak_from_this().
    return std::shared_ptr<CustomRegistrant>(new CustomRegistrant(std::move(injector), std::move(screenSaver)));
}

std::shared_ptr<CustomRegistrant> CustomRegistrant::shareInstance()
{
    // Built on the first call and kept until the process ends; the injector and screen saver are
    // fetched at that moment and not looked up again.
    static const std::shared_ptr<CustomRegistrant> instance =
        create(kv::InputInjector::shared(), kv::ScreenSaverInhibitor::shared());
    return instance;
}

void CustomRegistrant::registerWithController(const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger)
{
    shareInstance()->registerWith(messenger);
}

void CustomRegistrant::registerWith(const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger)
{
    // The member holds the channel of the latest registration only, while the button, click and
    // modifier state is common to every messenger registered on this instance.
    m_methodChannel = std::make_shared<kv::flutter::MethodChannel>(kMethodChannelName, messenger);
    methodChannelFunction();
    kv::flutter::EventChannel(kEventChannelName, messenger).setStreamHandler(shared_from_this());
}

void CustomRegistrant::methodChannelFunction()
{
    // A fresh registration starts with no button pressed, so a mouse_up that comes before any
    // press posts nothing.
    m_preButtonStatus = kNoButton;
    if (!m_methodChannel)
        return;
    // The object owns the channel and the channel's handler would own the object: a shared pointer
    // captured here would form a cycle and keep both alive.
    std::weak_ptr<CustomRegistrant> weak = weak_from_this();
    m_methodChannel->setMethodCallHandler([weak](const MethodCall &call, MethodResult result) {
        if (auto self = weak.lock())
            self->handle(call, result);
    });
}

std::optional<FlutterError> CustomRegistrant::onListen(const QVariant &, const EventSink &events)
{
    // An empty sink leaves the earlier one in place. A usable one is stored and greeted at once;
    // returning no value reports no error.
    if (events) {
        m_eventSink = events;
        m_eventSink.success(QStringLiteral("hello from mac"));
    }
    return std::nullopt;
}

std::optional<FlutterError> CustomRegistrant::onCancel(const QVariant &)
{
    m_eventSink = {};
    return std::nullopt;
}

void CustomRegistrant::handle(const MethodCall &call, const MethodResult &result)
{
    const QString &method = call.method;
    // Arguments that are not a map become an empty one, so each lookup gives an invalid QVariant
    // and the type checks below turn the call away.
    const QVariantMap arguments = call.arguments.toMap();
    auto argument = [&](const char *key) { return arguments.value(QString::fromLatin1(key)); };

    if (method == QLatin1String("key_state")) {
        kv::SystemLog::write(QStringLiteral("key_state---%1").arg(kv::objc::description(call.arguments)));
        const QVariant keycode = argument("keycode");
        if (!isInteger(keycode))
            return result.error(badArguments(QStringLiteral("keycode is not an integer")));
        result.success(QVariantMap{{QStringLiteral("state"), m_injector->keyState(keycode.toInt())}});
    } else if (method == QLatin1String("screen_ratio")) {
        kv::SystemLog::write(QStringLiteral("screen_ratio"));
        const QVariant sourceId = argument("sourceId");
        if (!isNullOrAbsent(sourceId) && !isInteger(sourceId))
            return result.error(badArguments(QStringLiteral("sourceId is not an integer")));
        // Without a sourceId the injector gets no display number and chooses the frame itself. A
        // 1920 by 1080 frame then gives a ratio of about 1.78.
        const QRect frame = m_injector->displayFrame(isNullOrAbsent(sourceId) ? std::nullopt : std::optional<quint64>(sourceId.toULongLong()));
        // A display that does not exist has no size; its ratio is 0 rather than not-a-number.
        const double ratio = frame.height() > 0 ? double(frame.width()) / frame.height() : 0.0;
        result.success(QVariantMap{{QStringLiteral("ratio"), ratio}});
    } else if (method == QLatin1String("key_action")) {
        const QVariant down = argument("down");
        const QVariant value = argument("value");
        // A malformed call is dropped without an answer; a well-formed key_action gets none
        // either.
        if (!isBool(down) || !isInteger(value))
            return;
        const int keyCode = value.toInt();
        simulateKeyboardEvent(keyCode, down.toBool());
        // These two key codes also count as user activity. The test ignores the direction, so one
        // press and its release start the work twice.
        if (keyCode == 53 || keyCode == 36)
            executeCaffeinateCommandAsync();
    } else if (method == QLatin1String("mouse_action")) {
        mouseAction(arguments);
    } else if (method == QLatin1String("cursor_data")) {
        result.success(cursorData());
    } else if (method == QLatin1String("bundle_path")) {
        kv::SystemLog::write(QStringLiteral("bundle_path"));
        result.success(QVariantMap{{QStringLiteral("bundle_path"), QCoreApplication::applicationDirPath()}});
    } else if (method == QLatin1String("auto_lancher")) {
        kv::SystemLog::write(QStringLiteral("auto_lancher"));
        const QVariant open = argument("open");
        if (!isBool(open))
            return result.error(badArguments(QStringLiteral("open is not a boolean")));
        result.success(QVariantMap{{QStringLiteral("status"), KVAutostartEntry::setEnabled(kAutoLauncherIdentifier, open.toBool())}});
    } else if (method == QLatin1String("access_token")) {
        kv::SystemLog::write(QStringLiteral("access_token"));
        const QVariant token = argument("token");
        const QVariant environment = argument("environment");
        // Both arguments are checked before either is used: a wrong type in one leaves the stored
        // token and the environment untouched.
        if (!isText(token) || !isInteger(environment))
            return;
        // The service token is a secret: it goes to the secret store, never to the settings file.
        if (!kv::SecretStore::current().write(kTokenKey, token.toString().toUtf8()))
            kv::SystemLog::write(QStringLiteral("access_token: the secret store refused the token"));
        // Environments 1 and 2 become 0 and any other number becomes 1. This happens even when the
        // secret store refused the token.
        const int env = environment.toInt();
        if (auto devices = CustomRegistrantDevices::installed())
            devices->updateSDKEnvironment(env == 1 || env == 2 ? 0 : 1);
    } else if (method == QLatin1String("nas_list")) {
        const QVariant token = argument("token");
        if (!isText(token))
            return result.error(badArguments(QStringLiteral("token is not text")));
        // An empty token is answered as a success with an empty list and a message. The check
        // precedes the service lookup, so the answer is the same with no device service installed.
        if (token.toString().isEmpty()) {
            result.success(QVariantMap{{QStringLiteral("deviceList"), QVariantList()},
                                       {QStringLiteral("msg"), QStringLiteral("未获取到tarnToken")}});
            return;
        }
        auto devices = CustomRegistrantDevices::installed();
        if (!devices)
            return result.error({QStringLiteral("unavailable"), QStringLiteral("no device service"), {}});
        devices->acquireDeviceListWithTarnToken(token.toString(), [result](const QVariantList &deviceList, const QString &msg) {
            // The reply is sent from the main queue, whichever thread the completion runs on. The
            // result is captured by value because handle() may have returned long before.
            kv::MainQueue::post([result, deviceList, msg] {
                result.success(QVariantMap{{QStringLiteral("deviceList"), deviceList},
                                           {QStringLiteral("msg"), msg.isNull() ? QStringLiteral("") : msg}});
            });
        });
    } else if (method == QLatin1String("open_nas")) {
        const QVariant deviceId = argument("deviceId");
        if (!isText(deviceId))
            return;
        if (auto devices = CustomRegistrantDevices::installed())
            devices->connectDeviceWithId(deviceId.toString());
    } else if (method == QLatin1String("combined_keys")) {
        const QVariant type = argument("type");
        if (isText(type))
            combinedKeys(type.toString());
    } else if (method == QLatin1String("wake_up")) {
        wakeUpDisplay();
        // The answer comes one second after the wake request, without blocking the main thread.
        // Its status is 1 in every case and does not tell whether the display woke.
        kv::Scheduler::current().schedule(std::chrono::seconds(1), std::chrono::milliseconds(0), [result] {
            result.success(QVariantMap{{QStringLiteral("status"), 1}});
        });
    }
    // Any other method gets no answer; its reply is dropped with the result.
}

void CustomRegistrant::mouseAction(const QVariantMap &arguments)
{
    const QVariant action = arguments.value(QStringLiteral("action"));
    const QVariant x = arguments.value(QStringLiteral("x"));
    const QVariant y = arguments.value(QStringLiteral("y"));
    const QVariant vw = arguments.value(QStringLiteral("vw"));
    const QVariant sourceId = arguments.value(QStringLiteral("sourceId"));
    // Every action needs all of these, even a scroll, which does not use the position. A call
    // failing here returns before the display is woken.
    if (!isText(action) || !isNumber(x) || !isNumber(y) || !isNumber(vw)
        || (!isNullOrAbsent(sourceId) && !isInteger(sourceId)))
        return;
    wakeUpDisplay();

    const QRect frame = m_injector->displayFrame(isNullOrAbsent(sourceId) ? std::nullopt : std::optional<quint64>(sourceId.toULongLong()));
    const float viewWidth = vw.toFloat();
    // One scale, taken from the widths, serves both axes, so the sender's view must have the
    // display's proportions. With a display 1920 wide at offset (1920, 0) and vw 960, the scale is
    // 2 and the point (100, 50) lands at (2120, 100). A zero vw divides by 1 instead.
    const double scale = double(frame.width()) / (viewWidth == 0 ? 1.0 : double(viewWidth));
    // X has one coordinate space with its origin at the top left of the whole desktop, as
    // the remote side measures: no flip, only the display's own offset.
    const QPointF at(scale * double(x.toFloat()) + frame.x(), scale * double(y.toFloat()) + frame.y());

    const QString name = action.toString();
    using I = kv::InputInjector;
    // A move is a drag only while the left button is the one remembered; with the right or middle
    // button down it stays a plain move.
    if (name == QLatin1String("mouse_move")) {
        m_injector->postMouseEvent(m_preButtonStatus == 0 ? I::LeftMouseDragged : I::MouseMoved, 0, at);
    } else if (name == QLatin1String("Lmouse_down")) {
        m_injector->postMouseEvent(I::LeftMouseDown, 0, at);
        // mouse_up does not name its button, so each press records its own number here for the
        // release to use; the latest press wins.
        m_preButtonStatus = 0;
    } else if (name == QLatin1String("Rmouse_down")) {
        m_injector->postMouseEvent(I::RightMouseDown, 1, at);
        m_preButtonStatus = 1;
    } else if (name == QLatin1String("Wmouse_down")) {
        m_injector->postMouseEvent(I::OtherMouseDown, 2, at);
        m_preButtonStatus = 2;
    } else if (name == QLatin1String("mouse_up")) {
        // Copied first, because the member is cleared before the click logic below still needs to
        // know which button it was.
        const quint32 button = m_preButtonStatus;
        if (button == 2) {
            m_injector->postMouseEvent(I::OtherMouseUp, 2, at);
        } else if (button == 1) {
            m_injector->postMouseEvent(I::RightMouseUp, 1, at);
        } else if (button == 0) {
            m_injector->postMouseEvent(I::LeftMouseUp, 0, at);
        } else {
            return;
        }
        m_preButtonStatus = kNoButton;
        // Only left releases take part in double-click detection; the others leave the recorded
        // click as it was.
        if (button != 0)
            return;
        const double now = secondsSince1970();
        // Two left releases at the same point, at most 0.3 seconds apart, make a double click:
        // 0.25 seconds apart does, 0.4 does not and becomes a new first click. Clearing the record
        // afterwards keeps a quick third click from pairing with the second.
        if (now - m_lastClickTime <= 0.3 && m_lastClickPosition == at) {
            doubleClick(at);
            m_lastClickTime = 0;
            m_lastClickPosition = QPointF(0, 0);
        } else {
            m_lastClickTime = now;
            m_lastClickPosition = at;
        }
    } else if (name == QLatin1String("mouse_scroll_up")) {
        m_injector->postScrollEvent(120);
    } else if (name == QLatin1String("mouse_scroll_down")) {
        m_injector->postScrollEvent(-120);
    }
}

void CustomRegistrant::doubleClick(QPointF point)
{
    using I = kv::InputInjector;
    // Posts both presses and releases itself and leaves m_preButtonStatus alone, so no later
    // mouse_up is needed to finish them.
    for (const int type : {I::LeftMouseDown, I::LeftMouseUp, I::LeftMouseDown, I::LeftMouseUp})
        m_injector->postMouseEvent(type, 0, point, 2);
}

void CustomRegistrant::simulateKeyboardEvent(int keyCode, bool keyDown)
{
    // The set changes before the flags are built, so a modifier's own press carries its bit and
    // its release does not. Control down, key 9 down, control up give 0x40100, 0x40100 and 0x100.
    if (const auto mask = modifierMask(keyCode)) {
        if (keyDown)
            m_keyFlags.insert(*mask);
        else
            m_keyFlags.remove(*mask);
    }
    quint64 flags = kNotCoalesced;
    // as_const keeps the range loop from detaching the implicitly shared set.
    for (const quint64 mask : std::as_const(m_keyFlags))
        flags |= mask;
    m_injector->postKeyEvent(keyCode, keyDown, flags);
}

void CustomRegistrant::combinedKeys(const QString &type)
{
    if (type == QLatin1String("Ctrl+V")) {
        // The paste shortcut of this desktop: Control+V.
        m_injector->postKeyEvent(9, true, 0x40000);
        m_injector->postKeyEvent(9, false, 0x40000);
        // Key 59 is control; its release with empty flags ends the chord. The flags here are
        // fixed, so modifiers held through key_action neither affect the chord nor change.
        m_injector->postKeyEvent(59, false, 0);
    } else if (type == QLatin1String("Lock")) {
        // The desktop locks on its screen saver's request; no key chord, and the main
        // thread does not wait for it.
        std::weak_ptr<kv::ScreenSaverInhibitor> screenSaver = m_screenSaver;
        QThreadPool::globalInstance()->start([screenSaver] {
            // The weak pointer keeps this queued job from prolonging the screen saver's life; one
            // already gone is logged just like a refused lock.
            if (auto saver = screenSaver.lock(); !saver || !saver->lock())
                kv::SystemLog::write(QStringLiteral("combined_keys: the desktop did not lock"));
        });
    }
}

void CustomRegistrant::wakeUpDisplay()
{
    m_injector->wakeDisplay();
}

void CustomRegistrant::executeCaffeinateCommandAsync()
{
    std::weak_ptr<kv::InputInjector> injector = m_injector;
    std::weak_ptr<kv::ScreenSaverInhibitor> screenSaver = m_screenSaver;
    std::weak_ptr<CustomRegistrant> weak = weak_from_this();
    // The job holds weak pointers only, so it may run after any of the three objects is destroyed
    // and then skips that part.
    QThreadPool::globalInstance()->start([injector, screenSaver, weak] {
        if (auto i = injector.lock())
            i->resetIdleTime();
        if (auto saver = screenSaver.lock())
            saver->simulateUserActivity();
        // The callback is read and run on the main thread, where the rest of this class is used,
        // so it does not race with setCaffeinateFinished().
        kv::MainQueue::post([weak] {
            if (auto self = weak.lock(); self && self->m_caffeinateFinished)
                self->m_caffeinateFinished();
        });
    });
}

std::optional<QVariantList> CustomRegistrant::getImagePixel(const QImage &image)
{
    if (image.isNull())
        return std::nullopt;
    // Fixes the layout at four bytes per pixel in red, green, blue, alpha order, whatever format
    // the picture came in; the row size below relies on it.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    const int rowBytes = rgba.width() * 4;
    QVariantList data;
    // Widened before multiplying, so a large picture does not overflow int. A 32 by 32 cursor
    // gives 4096 entries, one integer per byte.
    data.reserve(qsizetype(rowBytes) * rgba.height());
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *row = rgba.constScanLine(y);
        for (int i = 0; i < rowBytes; ++i)
            data.append(int(row[i]));
    }
    return data;
}

QVariantMap CustomRegistrant::cursorData()
{
    const auto cursor = m_injector->currentCursor();
    // No cursor and a cursor without a picture give the same answer: the usual keys, with zeros
    // and an empty list, so the receiver finds each key in either case.
    if (!cursor || cursor->image.isNull()) {
        return {{QStringLiteral("id"), 0}, {QStringLiteral("hotx"), 0}, {QStringLiteral("hoty"), 0},
                {QStringLiteral("width"), 0}, {QStringLiteral("height"), 0}, {QStringLiteral("data"), QVariantList()}};
    }
    return {{QStringLiteral("id"), qlonglong(cursor->id)},
            {QStringLiteral("hotx"), cursor->hotX},
            {QStringLiteral("hoty"), cursor->hotY},
            {QStringLiteral("width"), cursor->image.width()},
            {QStringLiteral("height"), cursor->image.height()},
            {QStringLiteral("data"), getImagePixel(cursor->image).value_or(QVariantList())}};
}
