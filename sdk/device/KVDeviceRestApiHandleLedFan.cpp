// The LED and the fan.

#include "sdk/device/KVDeviceRestApiHandle.h"

void KVDeviceRestApiHandle::getLedStatus(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getLedStatus(), 0, {}, std::move(complation));
}

// The value goes into the body as given, with no range check and no parser, so the caller must
// keep to values the box accepts and read the reply itself.
void KVDeviceRestApiHandle::setLedStatus(qint32 value, KVResponseBlock complation)
{
    send(deviceRestApiURL()->setLedStatus(), 0, {{QStringLiteral("led_control_status"), value}},
         std::move(complation));
}

void KVDeviceRestApiHandle::getFanStartTemperature(KVResponseBlock complation)
{
    send(deviceRestApiURL()->getFanStartTemperature(), 0, {}, std::move(complation));
}

// Hands the number on unchecked, as the LED setter does; the key fan_start_temperature is the only
// thing that tells the box what it means.
void KVDeviceRestApiHandle::setFanStartTemperature(qint32 value, KVResponseBlock complation)
{
    send(deviceRestApiURL()->setFanStartTemperature(), 0, {{QStringLiteral("fan_start_temperature"), value}},
         std::move(complation));
}
