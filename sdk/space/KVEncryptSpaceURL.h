#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the box's encrypted space. The REST addresses follow the current route
// (gateway, tunnel or local network) through the base's three pieces; the consume address,
// through which media windows read a file's bytes, never goes through the gateway: it uses
// the open tunnel's local end (the normal tunnel before the fast one) or the box itself on
// port 80. Every getter reads the route at the call.
class KVEncryptSpaceURL : public KVHttpURL
{
public:
    KVEncryptSpaceURL() = default;

    QUrl getEncryptSpaceStatus() const;
    QUrl openEncryptSpace() const;
    // Returned as text: the caller signs it in its query.
    QString closeEncryptSpaceSendVerify() const;
    QUrl closeEncryptSpaceVerifyCode() const;
    QUrl modifyEncryptSpacePwd() const;
    QUrl loginEncryptSpace() const;
    QUrl logoutEncryptSpace() const;
    QUrl resetEncryptSpacePwd() const;
    QUrl syncEncryptSpaceBindInfo() const;
    QUrl getEncryptSpaceFileList() const;
    QUrl createEncryptSpaceFolder() const;
    QUrl renameEncryptSpaceFile() const;
    QUrl searchEncryptSpaceFile() const;
    // "<direct base>/v1/efs/file?opt=consume", as text.
    QString consumeEncryptSpaceFile() const;

    // The direct base of the consume address.
    QString specialDomain() const;

private:
    QString address(const char *service, const char *operation) const;
};
