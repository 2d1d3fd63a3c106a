#pragma once

#include <QVariant>

class KVDeviceManager;

// The device manager's listener. Every operation is optional: the default does nothing,
// which is what not answering it means.
class KVDeviceListenDelegate
{
public:
    virtual ~KVDeviceListenDelegate() = default;

    virtual void cacheInfoDidChanged(KVDeviceManager *, const QVariant &) {}
    virtual void USBBackupInfoChanged(KVDeviceManager *, const QVariant &) {}
    virtual void deviceAccountStatusChanged(KVDeviceManager *, qint64) {}
    virtual void deviceManagerNeedReconnectDevice(KVDeviceManager *) {}
    virtual void deviceManagerBegainLoading(KVDeviceManager *) {}
    virtual void deviceManagerEndLoading(KVDeviceManager *, bool /*connectSuccess*/) {}
    virtual void deviceManagerNetworkChange(KVDeviceManager *) {}
    virtual void updatingTaskProgress(KVDeviceManager *, const QVariant &) {}
    virtual void updatingFWProgress(KVDeviceManager *, const QVariant &) {}
    virtual void deviceManagerResponseCode(qint64 /*code*/) {}
};
