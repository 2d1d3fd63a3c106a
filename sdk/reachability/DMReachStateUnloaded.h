/*
 * State 0, where the machine stays until a load moves it to 1.
 */
#pragma once

#include "sdk/reachability/DMReachState.h"

class DMReachStateUnloaded : public DMReachState
{
public:
    static std::shared_ptr<DMReachStateUnloaded> state();
    qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error) override;
};
