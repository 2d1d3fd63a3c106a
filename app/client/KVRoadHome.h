#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;

// The home a road of the client's own (the demo, the failure road, any road KV_AUTOPILOT
// names) runs in: a new folder of this run's own, closed to other accounts, removed when the
// road's client ends. A road puts sample files on its box, downloads over names it chose and
// signs in, so it must never meet what the user keeps: the kept box, the download folder, the
// settings, the transfer list and its caches. Entered before the application object exists,
// the process's home and its XDG data, settings and cache folders point into it, so every one
// of those (and whatever the libraries below keep in a home) is the road's own, whatever the
// settings file and the environment said; the box is an empty one of the run's own; secrets
// stay in memory. Only the log stays where the user's log is, where the road's lines are read.
class KVRoadHome
{
public:
    ~KVRoadHome();

    KVRoadHome(const KVRoadHome &) = delete;
    KVRoadHome &operator=(const KVRoadHome &) = delete;

    // A new home in the client's private temporary folder ("road-<pid>-…" in "kvclient-<uid>",
    // left ones of runs that were killed removed first), the process pointed at it; null,
    // with the reason, when none can be made. Call before the application object exists and
    // before any thread starts: it changes the process's environment.
    static std::unique_ptr<KVRoadHome> enter(QString *why);

    // Whether this process runs in a road's home (its client keeps out of the user's session:
    // no single-instance socket, no messenger socket, no keyring).
    static bool active();

    const QString &path() const { return m_path; }

private:
    KVRoadHome() = default;

    std::unique_ptr<QTemporaryDir> m_folder;
    QString m_path;
};
