#pragma once

#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/EventChannel.h"
#include "platform/flutter/MethodChannel.h"

#include <QPointF>
#include <QSet>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace kv {
class InputInjector;
class ScreenSaverInhibitor;
} // namespace kv

// What the box list and the box window calls need of the device web connection: the boxes
// of the account a service token belongs to, the kit's environment, and opening a box's
// window. The device server installs its implementation at start-up.
class CustomRegistrantDevices
{
public:
    // The device records (empty when the call failed) and the failure's message ("" on
    // success).
    using DeviceListCompletion = std::function<void(const QVariantList &deviceList, const QString &msg)>;

    virtual ~CustomRegistrantDevices() = default;
    virtual void acquireDeviceListWithTarnToken(const QString &tarnToken, DeviceListCompletion done) = 0;
    virtual void updateSDKEnvironment(int environment) = 0;
    virtual void connectDeviceWithId(const QString &deviceId) = 0;

    static std::shared_ptr<CustomRegistrantDevices> installed();
    static void install(std::shared_ptr<CustomRegistrantDevices> devices);
};

// The client's side of the Flutter interface: the method channel "tarn_method_channel" and
// the event channel "tarn_event_channel" of every Flutter window, answering the interface's
// calls and carrying out remote control (keyboard, mouse, key states, display ratio, cursor,
// display wake), the login item, the service token and the box list. Used on the main thread.
class CustomRegistrant : public kv::flutter::StreamHandler, public std::enable_shared_from_this<CustomRegistrant>
{
public:
    static constexpr quint32 kNoButton = 0xFFFFFFFF;

    static inline const QString kMethodChannelName = QStringLiteral("tarn_method_channel");
    static inline const QString kEventChannelName = QStringLiteral("tarn_event_channel");
    static inline const QString kTokenKey = QStringLiteral("TARN_Token_Key");
    static inline const QString kAutoLauncherIdentifier = QStringLiteral("com.vexo.tarn.autoLauncher");

    // The instance of the process, on the installed injector and screen saver.
    static std::shared_ptr<CustomRegistrant> shareInstance();
    // An instance of its own, as tests make them.
    static std::shared_ptr<CustomRegistrant> create(std::shared_ptr<kv::InputInjector> injector,
                                                    std::shared_ptr<kv::ScreenSaverInhibitor> screenSaver);

    // A Flutter window's registration, on the messenger of its engine: the shared instance
    // answers that window's method channel and streams on its event channel.
    static void registerWithController(const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger);
    // The same for this instance.
    void registerWith(const std::shared_ptr<kv::flutter::BinaryMessenger> &messenger);
    void methodChannelFunction();

    std::optional<kv::flutter::FlutterError> onListen(const QVariant &arguments, const kv::flutter::EventSink &events) override;
    std::optional<kv::flutter::FlutterError> onCancel(const QVariant &arguments) override;

    void simulateKeyboardEvent(int keyCode, bool keyDown);
    void doubleClick(QPointF point);
    void wakeUpDisplay();
    // Declares user activity off the main thread: the idle time and the screen saver's.
    void executeCaffeinateCommandAsync();
    // The picture's red, green, blue and alpha bytes (alpha premultiplied), row by row from
    // the top; nothing for no picture.
    static std::optional<QVariantList> getImagePixel(const QImage &image);

    quint32 preButtonStatus() const { return m_preButtonStatus; }
    const kv::flutter::EventSink &eventSink() const { return m_eventSink; }
    const std::shared_ptr<kv::flutter::MethodChannel> &methodChannel() const { return m_methodChannel; }
    double lastClickTime() const { return m_lastClickTime; }
    QPointF lastClickPosition() const { return m_lastClickPosition; }
    const QSet<quint64> &keyFlags() const { return m_keyFlags; }

    // Runs on the main thread once the user-activity work has finished (tests wait on it).
    void setCaffeinateFinished(std::function<void()> finished) { m_caffeinateFinished = std::move(finished); }

private:
    CustomRegistrant(std::shared_ptr<kv::InputInjector> injector, std::shared_ptr<kv::ScreenSaverInhibitor> screenSaver);

    void handle(const kv::flutter::MethodCall &call, const kv::flutter::MethodResult &result);
    void mouseAction(const QVariantMap &arguments);
    void combinedKeys(const QString &type);
    QVariantMap cursorData();

    std::shared_ptr<kv::InputInjector> m_injector;
    std::shared_ptr<kv::ScreenSaverInhibitor> m_screenSaver;
    quint32 m_preButtonStatus = kNoButton;
    kv::flutter::EventSink m_eventSink;
    std::shared_ptr<kv::flutter::MethodChannel> m_methodChannel;
    double m_lastClickTime = 0;
    QSet<quint64> m_keyFlags;
    QPointF m_lastClickPosition;
    std::function<void()> m_caffeinateFinished;
};
