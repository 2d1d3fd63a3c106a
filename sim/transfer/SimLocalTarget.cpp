#include "sim/transfer/SimLocalTarget.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace kv::sim {

namespace {

enum class Kind { Missing, Folder, File, Other };

// What is at the path itself, never following a link (a link is Other).
Kind kindOf(const QString &path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return Kind::Missing;
    if (S_ISDIR(status.st_mode))
        return Kind::Folder;
    if (S_ISREG(status.st_mode))
        return Kind::File;
    return Kind::Other;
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

// The folder as its canonical path when it is an absolute, existing folder.
std::optional<QString> baseFolder(const QString &folder)
{
    if (folder.isEmpty() || !QDir::isAbsolutePath(folder) || folder.contains(QChar(0)))
        return std::nullopt;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir())
        return std::nullopt;
    return canonical;
}

// Walks the folders of `components` below `base`, making missing ones; none when one of
// them is a link or not a folder.
std::optional<QString> walkFolders(const QString &base, const QStringList &components)
{
    QString current = base;
    for (const QString &component : components) {
        current += u'/' + component;
        switch (kindOf(current)) {
        case Kind::Folder:
            break;
        case Kind::Missing:
            if (!QDir().mkdir(current) || kindOf(current) != Kind::Folder)
                return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
    }
    return current;
}

} // namespace

std::optional<QString> SimLocalTarget::resolve(const QString &folder, const QString &relative)
{
    const auto base = baseFolder(folder);
    const auto components = componentsOf(relative);
    if (!base || !components)
        return std::nullopt;
    const auto parent = walkFolders(*base, components->mid(0, components->size() - 1));
    if (!parent)
        return std::nullopt;
    const QString target = *parent + u'/' + components->constLast();
    const Kind kind = kindOf(target);
    if (kind != Kind::Missing && kind != Kind::File)
        return std::nullopt;
    return target;
}

std::optional<QString> SimLocalTarget::makeFolder(const QString &folder, const QString &relative)
{
    const auto base = baseFolder(folder);
    const auto components = componentsOf(relative);
    if (!base || !components)
        return std::nullopt;
    return walkFolders(*base, *components);
}

} // namespace kv::sim
