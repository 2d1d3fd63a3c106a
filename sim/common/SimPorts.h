#pragma once

#include <QtGlobal>

#include <utility>

namespace kv::sim {

// A run of `count` consecutive ports of 127.0.0.1 that were free a moment ago, away from the
// ports the system hands out on its own, so worlds (and test runs) side by side do not meet.
// 0 when none was found.
quint16 freeLocalPortRun(int count);

// Where such a run may start: [first, end). Below the system's range of ephemeral ports where
// there is room, else above it.
std::pair<int, int> localPortRunRange(int count);

} // namespace kv::sim
