#pragma once

#include "DeviceServerTestSupport.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceWindow.h"
#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"

#include <memory>

namespace kv::test {

// The Flutter side of the device window as the suites play it: the device web connection as
// the channel's box list, and a messenger carrying "open_nas" to the registrant. `stop`
// closes the window and signs everything out again.
class DeviceWindowFlutterSide
{
public:
    void start()
    {
        KVDeviceServer::shareDeviceServer()->setServices(nullptr);
        KVDeviceServer::installFlutterDevices();
        registrant = CustomRegistrant::create(std::make_shared<kv::RecordingInputInjector>(), nullptr);
        messenger->attachInterface([](const QString &, const QByteArray &, kv::flutter::BinaryReply) {});
        registrant->registerWith(messenger);
    }

    static void stop()
    {
        KVDeviceWindow::shareInstance()->close();
        KVDeviceServer::shareDeviceServer()->deconnectWebsocket();
        signOutEverything();
        CustomRegistrantDevices::install(nullptr);
        KVDeviceServer::setWebJSInterfaceFactory(nullptr);
    }

    void openNas(const QString &deviceId)
    {
        messenger->receive(CustomRegistrant::kMethodChannelName,
                           kv::flutter::StandardMethodCodec::encodeMethodCall(
                               {QStringLiteral("open_nas"), QVariantMap{{QStringLiteral("deviceId"), deviceId}}}),
                           [](const QByteArray &) {});
    }

    std::shared_ptr<CustomRegistrant> registrant;
    std::shared_ptr<kv::flutter::BinaryMessenger> messenger = kv::flutter::BinaryMessenger::create();
};

} // namespace kv::test
