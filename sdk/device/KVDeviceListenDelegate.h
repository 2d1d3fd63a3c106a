#pragma once

#include <QVariant>

#include <initializer_list>

class KVDeviceManager;

// The device manager's listener. Every operation is optional: a listener says which ones it
// answers, and the manager calls no other (nor logs what it would have done with them).
// The defaults do nothing.
class KVDeviceListenDelegate
{
public:
    enum class Operation : quint32 {
        cacheInfoDidChanged,
        USBBackupInfoChanged,
        deviceAccountStatusChanged,
        deviceManagerNeedReconnectDevice,
        deviceManagerBegainLoading,
        deviceManagerEndLoading,
        deviceManagerNetworkChange,
        updatingTaskProgress,
        updatingFWProgress,
        deviceManagerResponseCode,
    };

    virtual ~KVDeviceListenDelegate() = default;

    // Whether the listener answers the operation; by default, those named at construction.
    virtual bool respondsToOperation(Operation operation) const { return (m_answered & bit(operation)) != 0; }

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

protected:
    KVDeviceListenDelegate() = default;
    explicit KVDeviceListenDelegate(std::initializer_list<Operation> answered)
    {
        for (const Operation operation : answered)
            m_answered |= bit(operation);
    }

private:
    static constexpr quint32 bit(Operation operation) { return 1u << quint32(operation); }
    quint32 m_answered = 0;
};
