#include "sim/transfer/SimLocalTarget.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <optional>

#include <sys/stat.h>

namespace kv::sim {

namespace {

using Target = SimLocalTarget::Target;
using Refusal = SimLocalTarget::Refusal;

enum class Kind { Missing, Folder, File, Link, Other };

// What is at the path itself, never following a link.
Kind kindOf(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return Kind::Missing;
    if (S_ISDIR(status.st_mode))
        return Kind::Folder;
    if (S_ISREG(status.st_mode))
        return Kind::File;
    if (S_ISLNK(status.st_mode))
        return Kind::Link;
    return Kind::Other;
}

Target refused(Refusal refusal, int error = 0)
{
    return {QString(), refusal, error};
}

std::optional<QStringList> componentsOf(const QString &relative)
{
    if (relative.isEmpty() || relative.startsWith(u'/') || relative.contains(QChar(0)))
        return std::nullopt;
    const QStringList components = relative.split(u'/', Qt::SkipEmptyParts);
    if (components.isEmpty())
        return std::nullopt;
    for (const QString &component : components) {
        if (component == u'.' || component == QStringLiteral(".."))
            return std::nullopt;
    }
    return components;
}

// The folder at the path the user chose, when it is an absolute, existing folder. The path is
// kept as chosen, not as where it leads now: a download folder that is itself a link (a
// "~/Downloads" moved elsewhere and linked back) is the user's choice, and what is made in it
// is found again through that name once the real folder is put back there. Only the folder
// itself may be a link (or lie below one); below it, none is followed.
Target baseFolder(const QString &folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || folder.contains(QChar(0)))
        return refused(Refusal::Outside);
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir())
        return refused(Refusal::NoFolder);
    const QString chosen = QDir::cleanPath(folder);
    return {chosen == u'/' ? QString() : chosen};
}

// Walks the folders of `components` below `base`, making missing ones; refused when one of
// them is a link (it may lead anywhere), is not a folder, or cannot be made.
Target walkFolders(const QString &base, const QStringList &components)
{
    QString current = base;
    for (const QString &component : components) {
        current += u'/' + component;
        switch (kindOf(current)) {
        case Kind::Folder:
            break;
        case Kind::Missing:
            if (::mkdir(QFile::encodeName(current).constData(), 0777) != 0) {
                const int error = errno;
                // Made meanwhile by another download of the same folder: taken as it is,
                // looked at again below.
                if (error != EEXIST)
                    return refused(Refusal::NotMade, error);
            }
            switch (kindOf(current)) {
            case Kind::Folder:
                break;
            case Kind::Link:
                return refused(Refusal::Outside);
            case Kind::Missing:
                return refused(Refusal::NotMade, ENOENT);
            default:
                return refused(Refusal::InTheWay);
            }
            break;
        case Kind::Link:
            return refused(Refusal::Outside);
        case Kind::File:
        case Kind::Other:
            return refused(Refusal::InTheWay);
        }
    }
    return {current};
}

} // namespace

SimLocalTarget::Target SimLocalTarget::resolve(const QString &folder, const QString &relative, bool besideOthers)
{
    const Target base = baseFolder(folder);
    const auto components = componentsOf(relative);
    if (!components)
        return refused(Refusal::Outside);
    if (!base)
        return base;
    const Target parent = walkFolders(*base, components->mid(0, components->size() - 1));
    if (!parent)
        return parent;
    const QString target = *parent + u'/' + components->constLast();
    switch (kindOf(target)) {
    case Kind::Missing:
    case Kind::File:
        break;
    case Kind::Link:
        return refused(Refusal::Outside);
    case Kind::Folder:
    case Kind::Other:
        if (!besideOthers)
            return refused(Refusal::NotMade, EISDIR);
        break;
    }
    return {target};
}

SimLocalTarget::Target SimLocalTarget::makeFolder(const QString &folder, const QString &relative)
{
    const Target base = baseFolder(folder);
    const auto components = componentsOf(relative);
    if (!components)
        return refused(Refusal::Outside);
    if (!base)
        return base;
    return walkFolders(*base, *components);
}

} // namespace kv::sim
