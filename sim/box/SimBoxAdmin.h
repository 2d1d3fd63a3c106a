#pragma once

#include <QString>

#include <memory>

namespace kv::sim {

class SimBox;

// The box's administration interface: details and nickname, monitoring, reboot and
// shutdown, LED and fan, firmware, network state, disks, SMB, login history, the token
// refresh, users and spaces, answered from the box's state. Settings that exist only here
// (LED, fan, SMB, reboots) live in this object.
class SimBoxAdmin
{
public:
    explicit SimBoxAdmin(SimBox &box);

    struct Settings
    {
        qint32 ledStatus = 1;
        qint32 fanStartTemperature = 45;
        qint32 smbStatus = 0;
        QString smbUser;
        int reboots = 0;
        int shutdowns = 0;
        int tokenRefreshes = 0;
    };
    Settings settings() const;
    // Takes up the settings a box keeps on its disks (LED, fan, SMB) from an earlier run.
    void restoreKept(const Settings &kept);

    // Answer codes of the administration checks.
    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorNotSigned = 10403;  // a signed call without "ssig" in its query, or with one in the body
    static constexpr int kErrorNotFound = 10405;   // no such disk or user
    static constexpr int kErrorPassword = 10406;   // SMB user name and password do not match
    static constexpr int kErrorForbidden = 10407;  // the administrator cannot be deleted

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
