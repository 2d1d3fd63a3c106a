#pragma once

#include "sdk/core/KVFileAttribute.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVFileListResponse.h"

#include <QList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// How the peer engine's file dictionaries become the kit's file records. The engine lies
// outside the client, so every answer is read defensively: a missing or mistyped key reads
// as 0, NO or nil; a list or page in a form that cannot be read is reported as such
// (nothing) so the caller answers with an error instead of a half-made record; an item whose
// name could not be one name in a folder ("/", NUL, "." or "..") or whose path holds NUL is
// left out of its list, with a line in the system log.
namespace kv::engine {

// Which page a listing builds: the directory page carries the folder counters; only the
// folders-by-type listing carries album covers.
enum class PageForm { Full, Short, ShortWithAlbumCovers };

// One listing or search item; nullptr when its name or path is hostile.
KVFileInfoPtr fileInfoFromItem(const QVariantMap &item, bool withAlbumCovers);

// Every item of a "fileList" value, in order. Nothing when the value is not a list or one of
// its elements is not a dictionary.
std::optional<QList<KVFileInfoPtr>> fileInfosFromList(const QVariant &list, bool withAlbumCovers);

// A listing page from the engine's value. Nothing when the value is not a dictionary or its
// "fileList" is present but cannot be read; an absent "fileList" leaves the page's list
// unset (empty).
std::optional<KVFileListResponsePtr> fileListPage(const QVariant &value, PageForm form);

// The attribute record of one file; the coordinates of a picture are turned from WGS-84
// into GCJ-02.
KVFileAttributePtr fileAttribute(const QVariantMap &attr);

// One dictionary of exactly "path" and "bucketId" (all 64 bits) per file record, in order.
// Nothing when a record is missing or has no path: such a file cannot be named to the box.
std::optional<QVariantList> pathAndBucketEntries(const QList<KVFileInfoPtr> &files);

// The file records a request holds under a key: nothing when the value is present but not a
// list of file records; an absent key reads as an empty list.
std::optional<QList<KVFileInfoPtr>> fileRecords(const QVariant &value);

// A 64-bit number in the engine's 32-bit argument: nothing when it does not fit, so it is
// refused instead of being cut.
std::optional<qint32> fitInt32(qint64 value);
std::optional<qint32> fitInt32(quint64 value);

// Whether a name from the engine can be one name in a folder.
bool isPlainName(const QString &name);

} // namespace kv::engine
