/*
 * State 4, the highest id, with the same accepted events as states 1 to 3.
 */
#pragma once

#include "sdk/reachability/DMReachState.h"

class DMReachStateWWAN : public DMReachState
{
public:
    static std::shared_ptr<DMReachStateWWAN> state();
    qint32 onEvent(const QVariantMap &event, std::optional<kv::Error> *error) override;
};
