#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <utility>

#include <sys/types.h>

namespace kv::sim {

// A run of `count` consecutive ports of 127.0.0.1 that were free a moment ago, away from the
// ports the system hands out on its own, so worlds (and test runs) side by side do not meet.
// 0 when none was found.
quint16 freeLocalPortRun(int count);

// Where such a run may start: [first, end). Below the system's range of ephemeral ports where
// there is room, else above it.
std::pair<int, int> localPortRunRange(int count);

// The range of ports the system hands out on its own, [low, high] as the kernel says it.
std::pair<int, int> ephemeralPortRange();

// The user id owning a listener that holds `port` of 127.0.0.1: one on 127.0.0.1 itself, on
// every address or on the IPv6 ones that take IPv4 as well. The kernel names the owner of
// every socket in its tables; none when no listener holds the port.
std::optional<uid_t> localPortHolder(quint16 port);

// Why a listener of this process cannot have `port` of 127.0.0.1, in words for the log and
// the window: "port 7086 of 127.0.0.1 is held by user id 65534" (with "(this user)" when it is
// this process's own user), or that its holder is not known.
QString localPortTakenText(quint16 port);

// Why no listener of this process gets a port of 127.0.0.1 that the system chooses: how many
// ports of the system's range are held, by which user ids, most first.
QString localPortsExhaustedText();

} // namespace kv::sim
