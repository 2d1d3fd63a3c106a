#pragma once

#include "app/webapi/KVApiTools.h"
#include "media/common/MediaBoxFileServices.h"

#include <memory>

// The media windows' box file services (addresses, a file's size and time) over the box's file
// data manager and the encrypted space, the same roads the facade opens files by. The kit's
// calls start on the GUI thread whichever thread asks; without a data manager (no box yet)
// the answer is -10001 at once.
class KVMediaBoxFileAdapter final : public kv::media::MediaBoxFileServices
{
public:
    KVMediaBoxFileAdapter();

    void acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type, KVResponseBlock completion) override;
    void getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username, qint64 type,
                                                bool isSupportEfsPublicConsumption,
                                                KVResponseBlock responseBlock) override;
    void getFileAttributeWithPath(const QString &path, bool isSecretFile, KVResponseBlock completion) override;

private:
    std::shared_ptr<KVApiTools::OpenServices> m_services;
};
