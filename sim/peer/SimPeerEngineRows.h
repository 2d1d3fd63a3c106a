#pragma once

// Shared by the files of the simulated peer engine only: the rows it answers about the
// box's files, recycle bin and share links, and the names of its operations.

#include "sim/box/SimBoxFiles.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

namespace kv::sim::peer {

using Files = SimBoxFiles;

// An operation's recorded name: the member's own name.
inline QString op(const char *function)
{
    return QString::fromLatin1(function);
}

qint32 codeOf(Files::Result result);
QVariantMap itemDictionary(const Files::Entry &entry, qint32 bucketId);
QVariantMap pageDictionary(const QList<Files::Entry> &entries, qint32 startIndex, qint32 count, qint32 bucketId, bool full);
QStringList textsOf(const QVariant &value);
QList<qint32> typesOf(const QVariant &value);
bool ofType(const Files::Entry &entry, const QList<qint32> &types);
QVariantMap attributeDictionary(const Files &files, const Files::Entry &entry);
QVariantMap recycleDictionary(const Files::RecycleEntry &entry);
QVariantMap shareDictionary(const Files::ShareLink &link);
std::optional<QStringList> entryPaths(const QVariantList &files);

} // namespace kv::sim::peer
