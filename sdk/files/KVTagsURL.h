#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the box's tag service. Unlike the other box addresses they carry no "/cloud"
// after a tunnel or local base, and the gateway is chosen by the box's second gateway flag
// (`isSupportNetworkApi_Two`) alone. Every getter reads the route at the moment of the call.
// The favourites addresses follow the same three rules (the static parts below).
class KVTagsURL : public KVHttpURL
{
public:
    KVTagsURL() = default;

    // The gateway ("<cloud>/gateway/api"), the normal tunnel, the fast tunnel, or the box on
    // the local network, first match wins.
    QString restApiProtocalAndDomain() const override { return userFilesBase(); }
    // "/" on the gateway route, else "?opt=".
    QString optionString() const override { return userFilesOption(); }
    // On the gateway route "?accessToken=…&deviceId=…", else "". The values are
    // percent-encoded so a token holding "&" or "#" cannot end the query early.
    QString pathQueryString() const override { return userFilesQuery(); }

    static bool throughUserFilesGateway();
    static QString userFilesBase();
    static QString userFilesOption();
    static QString userFilesQuery();

    QUrl getTagsList() const;
    QUrl getTagsFileList() const;
    QUrl addFilesTagsList() const;
    QUrl addFileTagsList() const;
    QUrl deleteFileTagsList() const;
    QUrl getFileTagsList() const;
    QUrl getFileUnTagsList() const;
    QUrl addTag() const;
    QUrl delTag() const;
    // The second family, under "/v1/device/" where the others have "/device/v1/".
    QUrl getTags2List() const;
    QUrl editTags2() const;
    QUrl getFileTags2List() const;
    QUrl getFileUnTags2List() const;

private:
    QUrl address(const QString &path, const QString &operation) const;
};
