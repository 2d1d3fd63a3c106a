#pragma once

#include <QtGlobal>

namespace kv::sim {

// A run of `count` consecutive ports of 127.0.0.1 that were free a moment ago, away from the
// ports the system uses by default, so worlds (and test runs) side by side do not meet. 0 when
// none was found.
quint16 freeLocalPortRun(int count);

} // namespace kv::sim
