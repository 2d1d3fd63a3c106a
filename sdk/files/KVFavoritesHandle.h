#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/files/KVFavoritesURL.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

// The user's favourite files on the box over REST: the sorted list (first page cached, data
// QList<KVFileInfoPtr> on success), marking and unmarking. Routed like the tag service
// (KVTagsHandle::routeUserFiles): at once behind the second gateway, else after the route
// switch whatever it answered.
//
// Add sends only the items not yet favourites (`isFavorites` 0), cancel only the favourites
// (`isFavorites` exactly 1), in batches of 100 paths, one in flight; the items themselves
// are left as they are. Nothing to send: -10001 at once, on the thread that runs that step.
class KVFavoritesHandle : public KVHttpHandle
{
public:
    static KVFavoritesHandle *favoritesHandle();

    KVFavoritesURL *favoritesURL() const { return m_favoritesURL.get(); }

    void getFavoritesListWithSortType(quint32 sortType, qint32 offset, qint32 len, KVResponseBlock responseBlock);
    void getFavoritesListFromCacheWithSortType(quint32 sortType, qint32 offset, qint32 len,
                                               KVResponseBlock responseBlock);
    // A nil list is an empty one.
    void addFavoritesWithFileList(const std::optional<QList<KVFileInfoPtr>> &fileList, KVResponseBlock responseBlock);
    void cancelFavoritesWithFileList(const std::optional<QList<KVFileInfoPtr>> &fileList,
                                     KVResponseBlock responseBlock);

    static QString cacheFavoritesListKeyWithParam(const QVariantMap &param);
    static QList<KVFileInfoPtr> parserFavoritesListDir(const QVariant &list);
    static QList<QStringList> getPathList(const QList<KVFileInfoPtr> &fileList, bool isFavorites);

private:
    KVFavoritesHandle();

    void sendMarks(qint64 command, const std::optional<QList<KVFileInfoPtr>> &fileList, bool isFavorites,
                   KVResponseBlock responseBlock);

    std::unique_ptr<KVFavoritesURL> m_favoritesURL;
};
