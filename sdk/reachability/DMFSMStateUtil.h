#pragma once

#include <QString>

// Maps the reachability state machine's event parameters to state ids.
class DMFSMStateUtil
{
public:
    // "ParamValueUnReachable" 2, "ParamValueWWAN" 4, "ParamValueWIFI" 3; anything else -1.
    static qint32 RRStateFromValue(const QString &value);
    // A failed ping is not reachable; a successful one is read together with the shared
    // local connection watcher's status.
    static qint32 RRStateFromPingFlag(bool flag);
};
