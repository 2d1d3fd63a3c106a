/*
 * Passes the Flutter channel's box list, environment switch and box window calls on to the shared
 * device server and the shared device window, through a stateless adapter that
 * installFlutterDevices registers.
 */
#include "app/device/KVDeviceServer.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceWindow.h"

namespace {

// What the Flutter channel's box list, environment switch and box window reach.
class DeviceServerForFlutter final : public CustomRegistrantDevices
{
public:
    void acquireDeviceListWithTarnToken(const QString &tarnToken, DeviceListCompletion done) override
    {
        KVDeviceServer::shareDeviceServer()->acquireDeviceListWithTarnToken(
            tarnToken, [done = std::move(done)](qint64 code, const QString &msg, const std::optional<QVariantList> &devices) {
                // Flattened for the channel: a missing list becomes an empty one, and the text is
                // blank on success. Code 0 with "ok" gives "", code 5 with "no net" gives "no
                // net".
                if (done)
                    done(devices.value_or(QVariantList()), code == 0 || msg.isNull() ? QStringLiteral("") : msg);
            });
    }

    void updateSDKEnvironment(int environment) override { KVDeviceServer::updateSDKEnvironment(environment); }

    void connectDeviceWithId(const QString &deviceId) override
    {
        KVDeviceWindow::shareInstance()->connectDeviceWithId(deviceId);
    }
};

} // namespace

void KVDeviceServer::installFlutterDevices()
{
    CustomRegistrantDevices::install(std::make_shared<DeviceServerForFlutter>());
}
