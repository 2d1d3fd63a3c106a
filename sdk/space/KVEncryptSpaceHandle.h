#pragma once

#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/space/KVEncryptSpaceURL.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

// The REST client of the box's encrypted space, and the addresses through which the media
// windows read its files.
//
// Passwords leave only as the device manager's encrypted form; an empty result refuses
// the call (-10001) before anything is sent. A call to a gateway box goes out at once;
// otherwise the route to the box is prepared first and the call goes out whatever the
// preparation said, its address built afterwards so it names the route then in force. The
// signed send-verify address is built and signed before the preparation. Completions may be
// empty and run on the main queue.
class KVEncryptSpaceHandle : public KVHttpHandle
{
public:
    static KVEncryptSpaceHandle *encryptSpaceHandle();

    KVEncryptSpaceURL *encryptSpaceURL() const { return m_encryptSpaceURL.get(); }

    void getEncryptSpaceStatusWithResponseBlock(KVResponseBlock responseBlock);
    void openEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock);
    // Asks the box to send a verification code; signed in the query.
    void closeEncryptSpaceWithArea(const QString &area, const QString &phone, KVResponseBlock responseBlock);
    // Closes the space with the code received; sent at once.
    void closeEncryptSpaceWithArea(const QString &area, const QString &phone, const QString &code,
                                   KVResponseBlock responseBlock);
    void modifyEncryptSpaceWithOldPwd(const QString &oldPwd, const QString &newPwd, KVResponseBlock responseBlock);
    void loginEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock);
    void logoutEncryptSpaceWithResponseBlock(KVResponseBlock responseBlock);
    // Answer data on code 0: QList<KVFileInfoPtr>; a first page is kept in the page cache.
    void getEncryptSpaceFileListWithPath(const QString &path, quint32 sortType, qint32 offset, qint32 len,
                                         KVResponseBlock responseBlock);
    // The kept first page, or -10001 without a message.
    void getEncryptSpaceFileListFromCacheWithPath(const QString &path, quint32 sortType, qint32 offset, qint32 len,
                                                  KVResponseBlock responseBlock);
    void createEncryptSpaceFolderWithPath(const QString &path, KVResponseBlock responseBlock);
    void renameEncryptSpaceFileWithSrcPath(const QString &srcPath, const QString &desPath,
                                           KVResponseBlock responseBlock);
    // Answer data on code 0: QList<KVFileInfoPtr>.
    void searchEncryptSpaceWithPath(const QString &path, const QString &searchKey, qint32 searchType,
                                    KVResponseBlock responseBlock);
    void resetEncryptSpaceWithPwd(const QString &pwd, KVResponseBlock responseBlock);
    void syncEncryptSpaceBindInfoWithResponseBlock(KVResponseBlock responseBlock);

    static QString cacheEncryptSpaceListKeyWithParam(const QVariantMap &param);
    // The secret files of a "file_list"; search rows carry no duration. Entries that are not
    // dictionaries, or whose path holds NUL or a ".." component, are left out.
    static QList<KVFileInfoPtr> parserEncryptSpaceListDir(const QVariant &fileList, bool withDuration = true);
    static qint64 realTypeWithType(qint64 type);

    // Each box path to the HTTP address a media window opens (answer data, a dictionary).
    // A null user name is missing; an empty one is accepted.
    void getEncryptSpaceHttpPathWithOriginPaths(const std::optional<QStringList> &originPaths, const QString &username,
                                                qint64 type, bool isSupportEfsPublicConsumption,
                                                KVResponseBlock responseBlock);
    // The consume address of one box path for the user.
    QString consumeAddressWithPath(const QString &path, const QString &username) const;

private:
    KVEncryptSpaceHandle();

    using Address = std::function<QUrl()>;
    void sendRouted(qint64 code, Address address, const QVariantMap &body, KVResponseBlock responseBlock);
    QUrl signedSendVerifyAddress() const;
    void normalFileAddresses(const QStringList &paths, qint64 type, KVResponseBlock responseBlock);
    void consumeAddresses(const QStringList &paths, const QString &username, KVResponseBlock responseBlock);

    std::unique_ptr<KVEncryptSpaceURL> m_encryptSpaceURL;
};
