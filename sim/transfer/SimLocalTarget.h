#pragma once

#include <QString>

#include <optional>

namespace kv::sim {

// Where the simulated engine may write on the computer: only under the folder the client
// named for a transfer. A relative name that is absolute, empty, holds "." or ".." or a NUL,
// or passes through a link (a link in the folder, or a link or anything but a regular file
// at the target itself) is refused; missing folders on the way are made.
class SimLocalTarget
{
public:
    // The local file to write for `relative` (components joined by "/") under `folder`, an
    // absolute, existing folder; none when refused.
    static std::optional<QString> resolve(const QString &folder, const QString &relative);
    // Makes the folder `relative` under `folder` with the same checks.
    static std::optional<QString> makeFolder(const QString &folder, const QString &relative);
};

} // namespace kv::sim
