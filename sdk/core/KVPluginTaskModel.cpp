/*
 * Picks a task's icon key: folders first, then a match on the name's last component, with
 * "file_unknown" as fallback.
 */
#include "sdk/core/KVPluginTaskModel.h"

#include "sdk/core/FileTypeTable.h"

QString KVPluginTaskModel::defaultCoverImgName() const
{
    if (isDir != 0)
        return QStringLiteral("file_folder");
    const auto match = kv::filetype::match(kv::filetype::lastPathComponent(name), kv::filetype::ArchiveRow::Without7z);
    return match ? match->icon : QStringLiteral("file_unknown");
}
