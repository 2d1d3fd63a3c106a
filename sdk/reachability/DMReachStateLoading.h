/*
 * State 1, which a load enters and the shared started rules leave.
 */
#pragma once

#include "sdk/reachability/DMReachState.h"

class DMReachStateLoading : public DMReachState
{
public:
    static std::shared_ptr<DMReachStateLoading> state();
    qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error) override;
};
