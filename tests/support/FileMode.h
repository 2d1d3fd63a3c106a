#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace kv::test {

// The permission bits of a path itself (a link's own, never its target's), or -1 where
// nothing is there.
inline int modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

} // namespace kv::test
