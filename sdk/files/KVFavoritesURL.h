#pragma once

#include "sdk/core/KVHttpURL.h"
#include "sdk/files/KVTagsURL.h"

#include <QUrl>

// Addresses of the box's favourites, "%@/device/v1/users/user/favorite_files%@<op>%@", on the
// same route rules as the tag service (no "/cloud", gateway by the second gateway flag).
class KVFavoritesURL : public KVHttpURL
{
public:
    KVFavoritesURL() = default;

    QString restApiProtocalAndDomain() const override { return KVTagsURL::userFilesBase(); }
    QString optionString() const override { return KVTagsURL::userFilesOption(); }
    QString pathQueryString() const override { return KVTagsURL::userFilesQuery(); }

    QUrl getFavoritesList() const { return address(QStringLiteral("get")); }
    QUrl addFavorites() const { return address(QStringLiteral("add")); }
    QUrl cancelFavorites() const { return address(QStringLiteral("delete")); }

private:
    QUrl address(const QString &operation) const
    {
        return QUrl(restApiProtocalAndDomain() + QStringLiteral("/device/v1/users/user/favorite_files")
                    + optionString() + operation + pathQueryString());
    }
};
