#pragma once

#include "sdk/core/KVResponseInfo.h"

#include <QString>
#include <QStringList>

namespace kv::media {

// The box's files as the media windows reach them: HTTP addresses for box paths, of the files
// themselves or their thumbnails, and what the box says of a file now. Each answer is one
// KVResponseInfo on the GUI thread: code 0 with a map from box path to address (a path may be
// missing), or another code. Without the box's file service (no box connected yet) the answer
// is -10001 at once, so a page shows its error picture instead of waiting for an answer that
// never comes.
class MediaBoxFileServices
{
public:
    // Address types: 0 the file, 1 small thumbnail, 2 median, 4 and 6 median, 3 and 5 the file.
    virtual ~MediaBoxFileServices() = default;

    virtual void acquireFileHttpPathsWithOriginPaths(const QStringList &paths, qint64 type,
                                                     KVResponseBlock completion) = 0;
    // Paths in the box's encrypted space; an empty list or user name answers -10001.
    virtual void getEncryptSpaceHttpPathWithOriginPaths(const QStringList &paths, const QString &username,
                                                        qint64 type, bool isSupportEfsPublicConsumption,
                                                        KVResponseBlock responseBlock) = 0;
    // What the box says of one file now, through the kit's attribute call: code 0 with a
    // `KVFileAttributePtr` (its `size`, and in `ctime` the modification time the box reports),
    // or another code when the box could not be asked.
    virtual void getFileAttributeWithPath(const QString &path, bool isSecretFile, KVResponseBlock completion) = 0;
};

} // namespace kv::media
