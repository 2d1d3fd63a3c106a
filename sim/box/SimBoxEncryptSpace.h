#pragma once

#include <QString>

#include <memory>

namespace kv::sim {

class SimBox;

// The box's encrypted space ("/v1/efs/…"): a password-protected subtree of the box's folder
// (".efs" under the storage root), with its status, open, close by verification code,
// password change and reset, login, logout and binding; folder listing with paging, folder
// creation, renaming and search while logged in; and the consume address
// "/v1/efs/file?opt=consume&user=…&path=…&kid=…&ssig=…" (GET or HEAD, with ranges), which
// serves a file after checking the box's source token and the user. These routes alone reach
// the space's folder: to every other route of the box it is a path that is not there
// (SimBoxFiles::SpaceAccess), whether the space is open, locked or was never made.
//
// Passwords arrive in the peer engine's encrypted form; encryptedPassword() gives the form
// of a plain password, so tests and the engine agree on what the box accepts. The
// verification-code request ("/v1/users/user?opt=send_verify") must carry one signature in
// its query and none in its body, as every box-signed call; its code is verificationCode().
class SimBoxEncryptSpace
{
public:
    explicit SimBoxEncryptSpace(SimBox &box);

    // The user the consume address must name ("" accepts any).
    void setUser(const QString &user);
    // Opens the space with this plain password (as if the client had opened it).
    void openWithPassword(const QString &plainPassword);
    bool isOpen() const;
    bool isLoggedIn() const;
    QString verificationCode() const;
    // The local folder of the space.
    QString localRoot() const;

    static QString encryptedPassword(const QString &plainPassword);

    // What the box keeps of the space on its disks: the salted digest of its password (empty
    // while the space is not open). A digest taken up opens the space, logged out; false when
    // the text is no such digest.
    QString keptPassword() const;
    bool restorePassword(const QString &digest);

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorSignature = 10403;
    static constexpr int kErrorNotFound = 10405;
    static constexpr int kErrorExists = 10408;
    static constexpr int kErrorState = 12101;    // not open, already open, not logged in
    static constexpr int kErrorPassword = 12102; // wrong password or code

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
