/*
 * State 3, which an unload, a connection value or a ping result can change.
 */
#pragma once

#include "sdk/reachability/DMReachState.h"

class DMReachStateWIFI : public DMReachState
{
public:
    static std::shared_ptr<DMReachStateWIFI> state();
    qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error) override;
};
