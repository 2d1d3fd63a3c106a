#pragma once

#include <QString>

namespace kv::sim {

// Where the simulated engine may write on the computer: only under the folder the client
// named for a transfer. A relative name that is absolute, empty, holds "." or ".." or a NUL,
// or passes through a link (a link in the folder, or a link at the target itself) is refused,
// as is anything but a regular file at the target unless the caller writes only beside it;
// missing folders on the way are made. Targets are given under the folder's path as it was
// named (the folder itself may be a link the user chose), never where that path leads now.
class SimLocalTarget
{
public:
    // Why no target was given: each has words of its own for the user, and only `Outside`
    // says the name would lead out of the folder.
    enum class Refusal {
        None,
        Outside,   // a name that is not plainly below the folder, or a link on its way
        NoFolder,  // the folder itself is not there (or is no folder)
        InTheWay,  // something other than a folder stands where a folder must be made
        NotMade,   // a folder on the way could not be made, or the target itself is a folder
                   // (or a fifo, ...) where the caller would write: `error` says why (errno)
    };

    // A target, or why there is none; used like an optional path.
    struct Target
    {
        QString path;
        Refusal refusal = Refusal::None;
        int error = 0;

        explicit operator bool() const { return refusal == Refusal::None; }
        const QString &operator*() const { return path; }
        const QString *operator->() const { return &path; }
    };

    // The local file to write for `relative` (components joined by "/") under `folder`, an
    // absolute, existing folder; refused as said above. With `besideOthers`, something other
    // than a file or a link at the target's own name (a folder) is taken too: the caller
    // writes nothing at that name, only beside it under a name of its own.
    static Target resolve(const QString &folder, const QString &relative, bool besideOthers = false);
    // Makes the folder `relative` under `folder` with the same checks.
    static Target makeFolder(const QString &folder, const QString &relative);
};

} // namespace kv::sim
