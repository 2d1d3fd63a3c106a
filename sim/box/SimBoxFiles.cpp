#include "sim/box/SimBoxFiles.h"

#include "sim/box/SimBoxKeptJson.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMutexLocker>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <climits>
#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

namespace {

// The recycle bin's own folder inside the storage root; no client path reaches it.
const QString kRecycleFolder = QStringLiteral(".recycle");
// The encrypted space's own folder inside the storage root; only the space's own routes reach
// it (SimBoxFiles::SpaceAccess).
const QString kSpaceFolder = QStringLiteral(".efs");
// How many SpaceAccess objects live on this thread.
thread_local int t_spaceAccess = 0;
// What a path into the space names to every other caller: a folder name longer than any path
// the kernel takes, so no file system holds it, whatever it is. Nothing is found there, and
// nothing can be made there, by any route however it reaches the disk (descriptors, local
// paths): each answers as it answers for a path that is not there.
const QString &nowhere()
{
    static const QString name = QStringLiteral(".efs-") + QString(PATH_MAX, u'x');
    return name;
}

// Names at the root that are the box's own, listed and walked by none and taken by nothing.
bool boxOwnName(const QString &name)
{
    return SimBoxFiles::isOwnFolderName(name) || name == kSpaceFolder;
}

// Whether a box path leads into the encrypted space (its folder, or anything in it).
bool intoSpace(const QString &boxPath)
{
    const QStringList components = boxPath.split(u'/', Qt::SkipEmptyParts);
    return !components.isEmpty() && components.first() == kSpaceFolder;
}

// The storage folder inside the temporary folder of a box given no root: the files a box keeps
// beside its root (its upload tokens' key, its partial uploads) go with that folder too.
const QString kOwnStorage = QStringLiteral("storage");

quint64 secondsOf(const QDateTime &time)
{
    const qint64 seconds = time.toSecsSinceEpoch();
    return seconds > 0 ? static_cast<quint64>(seconds) : 0;
}

QString joinBox(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? QString(folder + name) : QString(folder + u'/' + name);
}

QString parentOfBox(const QString &boxPath)
{
    const qsizetype slash = boxPath.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : boxPath.left(slash);
}

bool insideRoot(const QString &canonical, const QString &canonicalRoot)
{
    if (canonical.isEmpty() || canonicalRoot.isEmpty())
        return false;
    return canonical == canonicalRoot || canonical.startsWith(canonicalRoot + u'/');
}

// The components of a box path; nothing for one the box refuses whatever its disk holds.
std::optional<QStringList> componentsOf(const QString &boxPath)
{
    if (boxPath.contains(QChar(0)))
        return std::nullopt;
    const QStringList components = boxPath.split(u'/', Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (component == u'.' || component == QStringLiteral(".."))
            return std::nullopt;
    }
    if (!components.isEmpty() && SimBoxFiles::isOwnFolderName(components.first()))
        return std::nullopt;
    if (!components.isEmpty() && components.first() == kSpaceFolder && t_spaceAccess == 0) {
        QStringList elsewhere = components;
        elsewhere.first() = nowhere();
        return elsewhere;
    }
    return components;
}

// Whether a link stands at one of the folders on the way to the item `components` names under
// `root` (any component but the last), each looked at as it stands. The walk ends at the first
// missing or not a folder: nothing on the disk lies below it.
bool linkBefore(const QString &root, const QStringList &components)
{
    QByteArray path = QFile::encodeName(root);
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        path += '/' + QFile::encodeName(components.at(i));
        struct stat status {};
        if (::lstat(path.constData(), &status) != 0)
            return false;
        if (S_ISLNK(status.st_mode))
            return true;
        if (!S_ISDIR(status.st_mode))
            return false;
    }
    return false;
}

// AfterLookForTests' hook.
QMutex g_lookMutex;
std::function<void(const QString &)> g_afterLook;
std::atomic<bool> g_looking{false};

// Runs AfterLookForTests' hook, if one lives, once a path was looked at.
void afterLook(const QString &boxPath)
{
    if (!g_looking.load(std::memory_order_acquire))
        return;
    std::function<void(const QString &)> look;
    {
        QMutexLocker locker(&g_lookMutex);
        look = g_afterLook;
    }
    if (look)
        look(boxPath);
}

} // namespace

qint32 SimBoxFiles::typeOfName(const QString &name)
{
    static const QStringList video = {QStringLiteral("mp4"), QStringLiteral("mkv"), QStringLiteral("mov"),
                                      QStringLiteral("avi")};
    static const QStringList audio = {QStringLiteral("mp3"), QStringLiteral("flac"), QStringLiteral("wav"),
                                      QStringLiteral("m4a")};
    static const QStringList picture = {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"),
                                        QStringLiteral("heic"), QStringLiteral("gif")};
    static const QStringList document = {QStringLiteral("pdf"), QStringLiteral("txt"), QStringLiteral("doc"),
                                         QStringLiteral("docx")};
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (video.contains(suffix))
        return 1;
    if (audio.contains(suffix))
        return 2;
    if (picture.contains(suffix))
        return 3;
    if (document.contains(suffix))
        return 4;
    return 0;
}

QString SimBoxFiles::recycleFullWords()
{
    // Said to whichever client asked, which may offer no way into the bin: what happened, not
    // what to do in a page the box does not know.
    return QStringLiteral("the recycle bin is full (it keeps %1 items), so nothing was deleted")
        .arg(QLocale(QLocale::English).toString(kMostRecycleEntries));
}

QString SimBoxFiles::shareLinksFullWords()
{
    return QStringLiteral("the box keeps at most %1 share links naming %2 files: cancel a link to make another")
        .arg(QLocale(QLocale::English).toString(kMostShareLinks), QLocale(QLocale::English).toString(kMostSharedPaths));
}

SimBoxFiles::SimBoxFiles() = default;
SimBoxFiles::~SimBoxFiles() = default;

QString SimBoxFiles::storageRoot() const
{
    QMutexLocker locker(&m_mutex);
    return rootLocked();
}

void SimBoxFiles::setStorageRoot(const QString &root)
{
    QDir().mkpath(root);
    QMutexLocker locker(&m_mutex);
    m_root = root;
    m_canonicalRoot.clear();
}

QString SimBoxFiles::rootLocked() const
{
    if (!m_root.isEmpty())
        return m_root;
    if (!m_ownRoot) {
        m_ownRoot = std::make_unique<QTemporaryDir>();
        if (m_ownRoot->isValid())
            QDir(m_ownRoot->path()).mkdir(kOwnStorage);
    }
    return m_ownRoot->isValid() ? m_ownRoot->filePath(kOwnStorage) : QString();
}

int SimBoxFiles::openRecycleLocked(bool make) const
{
    const int root = ::open(QFile::encodeName(rootLocked()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Way way = Way::Refused;
    return descend(root, {kRecycleFolder}, 1, make, &way);
}

int SimBoxFiles::openHolderLocked(qint64 id, bool make) const
{
    Way way = Way::Refused;
    return descend(openRecycleLocked(make), {QString::number(id)}, 1, make, &way);
}

void SimBoxFiles::removeHolderLocked(qint64 id) const
{
    const int bin = openRecycleLocked(false);
    if (bin < 0)
        return;
    removeAt(bin, QFile::encodeName(QString::number(id)));
    ::close(bin);
}

QString SimBoxFiles::recycleFolderLocked() const
{
    return QDir(rootLocked()).filePath(kRecycleFolder);
}

SimBoxFiles::SpaceAccess::SpaceAccess()
{
    ++t_spaceAccess;
}

SimBoxFiles::SpaceAccess::~SpaceAccess()
{
    --t_spaceAccess;
}

bool SimBoxFiles::isValidName(const QString &name)
{
    return !name.isEmpty() && name != u'.' && name != QStringLiteral("..") && !name.contains(u'/')
        && !name.contains(QChar(0)) && name.size() <= 255;
}

bool SimBoxFiles::isOwnFolderName(const QString &name)
{
    return name == kRecycleFolder || name == QLatin1String(kPartialsInside);
}

std::optional<QString> SimBoxFiles::localPath(const QString &boxPath) const
{
    QMutexLocker locker(&m_mutex);
    return localPathLocked(boxPath);
}

std::optional<QString> SimBoxFiles::localPathLocked(const QString &boxPath) const
{
    Place place = placeLocked(boxPath);
    return place.linkOnTheWay ? std::nullopt : std::move(place.local);
}

SimBoxFiles::Place SimBoxFiles::place(const QString &boxPath) const
{
    Place found;
    {
        QMutexLocker locker(&m_mutex);
        found = placeLocked(boxPath);
    }
    afterLook(boxPath);
    return found;
}

SimBoxFiles::AfterLookForTests::AfterLookForTests(std::function<void(const QString &boxPath)> look)
{
    QMutexLocker locker(&g_lookMutex);
    g_afterLook = std::move(look);
    g_looking.store(true, std::memory_order_release);
}

SimBoxFiles::AfterLookForTests::~AfterLookForTests()
{
    QMutexLocker locker(&g_lookMutex);
    g_looking.store(false, std::memory_order_release);
    g_afterLook = nullptr;
}

SimBoxFiles::Place SimBoxFiles::placeLocked(const QString &boxPath) const
{
    const std::optional<QStringList> components = componentsOf(boxPath);
    if (!components)
        return {};
    const QString root = rootLocked();
    QString local = root;
    for (const QString &component : *components)
        local += u'/' + component;
    Place place;
    place.linkOnTheWay = linkBefore(root, *components);
    // A link inside the root may lead anywhere: the nearest existing ancestor, resolved,
    // must still lie inside the root. A dangling link counts as existing: resolving it gives
    // nothing, so it is refused rather than written through to wherever it points.
    QString probe = local;
    while (!QFileInfo::exists(probe) && !QFileInfo(probe).isSymLink() && probe.size() > root.size())
        probe = QFileInfo(probe).path();
    const QString canonical = QFileInfo(probe).canonicalFilePath();
    if (insideRoot(canonical, canonicalRootLocked(false)) || insideRoot(canonical, canonicalRootLocked(true)))
        place.local = local;
    return place;
}

QString SimBoxFiles::canonicalRootLocked(bool again) const
{
    // The root resolved is kept, for a start takes up thousands of kept paths; it holds while
    // it still names the folder the root leads to. The storage moved while the box runs, a
    // link left at its name (or at a folder above it), leads the root elsewhere: a path found
    // outside the root kept is looked at again against the root resolved afresh.
    const QByteArray root = QFile::encodeName(rootLocked());
    struct stat now {};
    if (::stat(root.constData(), &now) != 0) {
        m_canonicalRoot.clear();
        return {};
    }
    struct stat kept {};
    if (again || m_canonicalRoot.isEmpty() || ::stat(QFile::encodeName(m_canonicalRoot).constData(), &kept) != 0
        || kept.st_dev != now.st_dev || kept.st_ino != now.st_ino)
        m_canonicalRoot = QFileInfo(rootLocked()).canonicalFilePath();
    return m_canonicalRoot;
}

int SimBoxFiles::openFolder(const QString &boxPath, bool make, Way *way) const
{
    *way = Way::Refused;
    const std::optional<QStringList> components = componentsOf(boxPath);
    if (!components)
        return -1;
    const QString root = storageRoot();
    const int folder = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return descend(folder, *components, components->size(), make, way);
}

int SimBoxFiles::descend(int folder, const QStringList &components, qsizetype count, bool make, Way *way)
{
    *way = Way::Refused;
    for (qsizetype i = 0; folder >= 0 && i < count; ++i) {
        const QByteArray name = QFile::encodeName(components.at(i));
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(folder, name.constData(), kFlags);
        if (next < 0 && errno == ENOENT && make && (::mkdirat(folder, name.constData(), 0777) == 0 || errno == EEXIST))
            next = ::openat(folder, name.constData(), kFlags);
        if (next < 0) {
            struct stat status {};
            if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
                *way = S_ISLNK(status.st_mode) ? Way::Link : !S_ISDIR(status.st_mode) ? Way::File : Way::Refused;
        }
        ::close(folder);
        folder = next;
    }
    if (folder >= 0)
        *way = Way::Open;
    return folder;
}

int SimBoxFiles::openItem(const QString &boxPath, Way *way) const
{
    *way = Way::Refused;
    const std::optional<QStringList> components = componentsOf(boxPath);
    if (!components)
        return -1;
    const int root = ::open(QFile::encodeName(storageRoot()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return -1;
    const int item = openWithin(root, *components, way);
    ::close(root);
    return item;
}

int SimBoxFiles::openBelow(int folder, const QString &relative, Way *way)
{
    *way = Way::Refused;
    const QStringList components = relative.split(u'/', Qt::SkipEmptyParts);
    for (const QString &component : components) {
        if (component == u'.' || component == QStringLiteral("..") || component.contains(QChar(0)))
            return -1;
    }
    return openWithin(folder, components, way);
}

int SimBoxFiles::openWithin(int folder, const QStringList &components, Way *way)
{
    *way = Way::Refused;
    if (components.isEmpty()) {
        const int again = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (again >= 0)
            *way = Way::Open;
        return again;
    }
    const int parent = descend(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), components,
                               components.size() - 1, false, way);
    if (parent < 0)
        return -1;
    *way = Way::Refused;
    const QByteArray name = QFile::encodeName(components.last());
    // Only a file or a folder is opened: a pipe or a device standing at the name is looked at,
    // never opened (an open of either may wait, or do something of its own).
    struct stat status {};
    int item = -1;
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode))
            *way = Way::Link;
        else if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
            item = ::openat(parent, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            // A link that came at the name since the look is told by the open itself.
            if (item < 0 && errno == ELOOP)
                *way = Way::Link;
        }
    }
    ::close(parent);
    if (item < 0)
        return -1;
    if (::fstat(item, &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        || ::fcntl(item, F_SETFL, ::fcntl(item, F_GETFL) & ~O_NONBLOCK) != 0) {
        ::close(item);
        return -1;
    }
    *way = Way::Open;
    return item;
}

std::optional<SimBoxFiles::Child> SimBoxFiles::childAt(int folder, const QByteArray &name)
{
    struct stat status {};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Child child;
    child.name = name;
    child.kind = S_ISLNK(status.st_mode)   ? Child::Link
                 : S_ISDIR(status.st_mode) ? Child::Folder
                 : S_ISREG(status.st_mode) ? Child::File
                                           : Child::Other;
    child.size = child.kind == Child::File ? static_cast<quint64>(status.st_size) : 0;
    child.mtime = status.st_mtim.tv_sec > 0 ? static_cast<quint64>(status.st_mtim.tv_sec) : 0;
    return child;
}

bool SimBoxFiles::removeAt(int folder, const QByteArray &name)
{
    struct stat status {};
    if (::fstatat(folder, name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(status.st_mode))
        return ::unlinkat(folder, name.constData(), 0) == 0;
    const int inner = ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0)
        return false;
    const auto found = children(inner);
    bool emptied = found.has_value();
    for (const Child &child : found.value_or(QList<Child>()))
        emptied = removeAt(inner, child.name) && emptied;
    ::close(inner);
    return emptied && ::unlinkat(folder, name.constData(), AT_REMOVEDIR) == 0;
}

std::optional<QList<SimBoxFiles::Child>> SimBoxFiles::children(int folder)
{
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return std::nullopt;
    DIR *listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return std::nullopt;
    }
    QList<Child> found;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        if (const std::optional<Child> child = childAt(listed, name))
            found.append(*child); // else gone since it was listed
    }
    ::closedir(listing);
    std::sort(found.begin(), found.end(), [](const Child &a, const Child &b) {
        return QFile::decodeName(a.name) < QFile::decodeName(b.name);
    });
    return found;
}

SimBoxFiles::Entry SimBoxFiles::entryOf(const QString &localPath, const QString &boxPath) const
{
    const QFileInfo info(localPath);
    Entry entry;
    entry.name = boxPath == u'/' ? QStringLiteral("/") : info.fileName();
    entry.path = boxPath;
    entry.isDir = info.isDir();
    entry.size = entry.isDir ? 0 : static_cast<quint64>(info.size());
    entry.mtime = secondsOf(info.lastModified());
    if (entry.isDir)
        entry.subFileCount = static_cast<qint32>(
            QDir(localPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size());
    return entry;
}

std::optional<SimBoxFiles::Entry> SimBoxFiles::entry(const QString &boxPath) const
{
    // What stands at the path as it is opened, through no link: a link at the name is no item
    // of the box, as the transfer port serves none.
    const std::optional<QStringList> components = componentsOf(boxPath);
    Way way = Way::Refused;
    const int item = components ? openItem(boxPath, &way) : -1;
    if (item < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<Entry> found;
    if (::fstat(item, &status) == 0) {
        Entry entry;
        entry.name = components->isEmpty() ? QStringLiteral("/") : components->last();
        entry.path = boxPath.isEmpty() ? QStringLiteral("/") : boxPath;
        entry.isDir = S_ISDIR(status.st_mode);
        entry.size = entry.isDir ? 0 : static_cast<quint64>(status.st_size);
        entry.mtime = status.st_mtim.tv_sec > 0 ? static_cast<quint64>(status.st_mtim.tv_sec) : 0;
        if (entry.isDir)
            entry.subFileCount = itemsIn(item);
        found = entry;
    }
    ::close(item);
    return found;
}

qint32 SimBoxFiles::itemsIn(int folder)
{
    const auto found = children(folder);
    if (!found)
        return 0;
    return static_cast<qint32>(std::count_if(found->cbegin(), found->cend(), [](const Child &child) {
        return child.kind == Child::File || child.kind == Child::Folder;
    }));
}

std::optional<SimBoxFiles::Entry> SimBoxFiles::entryOfChild(int folder, const Child &child, const QString &boxPath)
{
    Entry entry;
    entry.name = QFile::decodeName(child.name);
    entry.path = boxPath;
    entry.isDir = child.kind == Child::Folder;
    entry.size = child.size;
    entry.mtime = child.mtime;
    if (entry.isDir) {
        const int inner = ::openat(folder, child.name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            return std::nullopt;
        entry.subFileCount = itemsIn(inner);
        ::close(inner);
    }
    return entry;
}

std::optional<QList<SimBoxFiles::Entry>> SimBoxFiles::list(const QString &boxPath, qint32 sortType) const
{
    // The folder as it is opened, through no link: a link at its own name (or on its way) is
    // listed as no folder, as the transfer port's listing refuses it, and a link inside it is
    // no entry. The box lists nothing of where a link leads.
    const std::optional<QStringList> components = componentsOf(boxPath);
    Way way = Way::Refused;
    const int opened = components ? openItem(boxPath, &way) : -1;
    if (opened < 0)
        return std::nullopt;
    const auto found = children(opened);
    if (!found) {
        ::close(opened);
        return std::nullopt;
    }
    const bool atRoot = components->isEmpty();
    const QString folder = atRoot ? QStringLiteral("/") : boxPath;
    QList<Entry> entries;
    for (const Child &child : *found) {
        const QString name = QFile::decodeName(child.name);
        if (child.kind == Child::Link || (atRoot && boxOwnName(name)))
            continue;
        if (const std::optional<Entry> entry = entryOfChild(opened, child, joinBox(folder, name)))
            entries.append(*entry);
    }
    ::close(opened);
    std::stable_sort(entries.begin(), entries.end(), [sortType](const Entry &a, const Entry &b) {
        if (a.isDir != b.isDir)
            return a.isDir;
        switch (sortType) {
        case 1: return a.name > b.name;
        case 2: return a.mtime < b.mtime;
        case 3: return a.mtime > b.mtime;
        case 4: return a.size < b.size;
        case 5: return a.size > b.size;
        default: return a.name < b.name;
        }
    });
    return entries;
}

QList<SimBoxFiles::Entry> SimBoxFiles::walk(const QString &boxPath) const
{
    const std::optional<QStringList> components = componentsOf(boxPath);
    Way way = Way::Refused;
    const int top = components ? openItem(boxPath, &way) : -1;
    if (top < 0)
        return {};
    QList<Entry> entries = walkBelow(top, components->isEmpty() ? QStringLiteral("/") : u'/' + components->join(u'/'));
    ::close(top);
    return entries;
}

QList<SimBoxFiles::Entry> SimBoxFiles::walkBelow(int top, const QString &boxPath)
{
    QList<Entry> entries;
    SimBoxFiles::Way way = Way::Refused;
    // Each folder below is opened from the top one as it stands, through no link, and a link
    // below is passed over: the walk reaches nothing but the box's own files and folders, even
    // as folders on its way are swapped for links while it goes. Only the top stays open, so a
    // folder of many folders takes no more descriptors than a deep one.
    const QString topPath = boxPath == u'/' ? QString() : boxPath;
    QStringList pending{QString()}; // below the top
    while (!pending.isEmpty()) {
        const QString relative = pending.takeLast();
        const int folder = openBelow(top, relative, &way);
        if (folder < 0)
            continue; // gone, or no folder any more, since it was listed
        const auto found = children(folder);
        for (const Child &child : found.value_or(QList<Child>())) {
            if (child.kind != Child::File && child.kind != Child::Folder)
                continue;
            const QString name = QFile::decodeName(child.name);
            if (topPath.isEmpty() && relative.isEmpty() && boxOwnName(name))
                continue;
            const QString inner = relative.isEmpty() ? name : relative + u'/' + name;
            const std::optional<Entry> entry = entryOfChild(folder, child, topPath + u'/' + inner);
            if (!entry)
                continue;
            if (entry->isDir)
                pending.append(inner);
            entries.append(*entry);
        }
        ::close(folder);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    return entries;
}

int SimBoxFiles::openParentLocked(const QStringList &components, bool make, Way *way) const
{
    *way = Way::Refused;
    if (components.isEmpty())
        return -1;
    const int root = ::open(QFile::encodeName(rootLocked()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return descend(root, components, components.size() - 1, make, way);
}

int SimBoxFiles::openPlaceLocked(const QString &boxPath, bool make, Result unreached, QByteArray *name,
                                 Result *failure) const
{
    const auto local = localPathLocked(boxPath);
    const std::optional<QStringList> components = componentsOf(boxPath);
    if (!local || !components || components->isEmpty()) {
        *failure = Result::BadPath;
        return -1;
    }
    afterLook(boxPath);
    Way way = Way::Refused;
    const int parent = openParentLocked(*components, make, &way);
    if (parent < 0) {
        *failure = way == Way::Link ? Result::BadPath : unreached;
        return -1;
    }
    *name = QFile::encodeName(components->last());
    return parent;
}

std::optional<SimBoxFiles::Entry> SimBoxFiles::entryAt(int folder, const QByteArray &name, const QString &boxPath)
{
    const std::optional<Child> child = childAt(folder, name);
    if (!child)
        return std::nullopt;
    return entryOfChild(folder, *child, boxPath);
}

// Each change below acts in the folder that holds its item as that is opened from the root, one
// folder at a time through no link, never by the path it looked at: a link come on the way
// since the look is refused as one found by it would be, and nothing where it leads is made,
// renamed or moved.

SimBoxFiles::Result SimBoxFiles::createFolder(const QString &boxPath, qint32 userId)
{
    QMutexLocker locker(&m_mutex);
    Result failure = Result::Failed;
    QByteArray name;
    const int parent = openPlaceLocked(boxPath, false, Result::NotFound, &name, &failure);
    if (parent < 0)
        return failure;
    const auto closeParent = qScopeGuard([parent] { ::close(parent); });
    if (::mkdirat(parent, name.constData(), 0777) != 0)
        return errno == EEXIST ? Result::Exists : Result::Failed;
    if (const std::optional<Entry> made = entryAt(parent, name, boxPath))
        addRecentLocked(1, userId, {*made});
    return Result::Ok;
}

SimBoxFiles::Result SimBoxFiles::rename(const QString &boxPath, const QString &newName, qint32 userId)
{
    QMutexLocker locker(&m_mutex);
    if (!isValidName(newName) || (parentOfBox(boxPath) == u'/' && boxOwnName(newName)))
        return Result::BadPath;
    Result failure = Result::Failed;
    QByteArray from;
    const int parent = openPlaceLocked(boxPath, false, Result::NotFound, &from, &failure);
    if (parent < 0)
        return failure;
    const auto closeParent = qScopeGuard([parent] { ::close(parent); });
    const QByteArray to = QFile::encodeName(newName);
    struct stat status {};
    if (::fstatat(parent, from.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return Result::NotFound;
    // In one step that replaces nothing; a file system that cannot looks first.
    if (::renameat2(parent, from.constData(), parent, to.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return Result::Exists;
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return Result::Failed;
        if (::fstatat(parent, to.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            return Result::Exists;
        if (::renameat(parent, from.constData(), parent, to.constData()) != 0)
            return Result::Failed;
    }
    if (const std::optional<Entry> renamed = entryAt(parent, to, joinBox(parentOfBox(boxPath), newName)))
        addRecentLocked(2, userId, {*renamed});
    return Result::Ok;
}

SimBoxFiles::Result SimBoxFiles::remove(const QString &boxPath, qint32 userId)
{
    QMutexLocker locker(&m_mutex);
    Result failure = Result::Failed;
    QByteArray name;
    const int parent = openPlaceLocked(boxPath, false, Result::NotFound, &name, &failure);
    if (parent < 0)
        return failure;
    const auto closeParent = qScopeGuard([parent] { ::close(parent); });
    const std::optional<Entry> removed = entryAt(parent, name, boxPath);
    if (!removed)
        return Result::NotFound;
    RecycleEntry recycled;
    recycled.id = m_nextRecycleId;
    recycled.name = removed->name;
    recycled.path = QStringLiteral("/%1/%2/%3").arg(kRecycleFolder).arg(recycled.id).arg(removed->name);
    recycled.originalPath = boxPath;
    recycled.size = removed->size;
    recycled.mtime = removed->mtime;
    recycled.dtime = secondsOf(QDateTime::currentDateTimeUtc());
    recycled.isDir = removed->isDir;
    // A full bin takes nothing: the user's item stays where it is rather than an older one
    // being emptied from the bin.
    const qsizetype bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(recycled));
    if (m_recycle.size() >= kMostRecycleEntries || m_recycleBytes + bytes > kMostRecycleBytes)
        return Result::Full;
    // The bin's folders are made and opened from the root through no link, as the item's own
    // folder is: a link standing at one never takes the item where it leads.
    const int held = openHolderLocked(recycled.id, true);
    const bool moved = held >= 0 && ::renameat(parent, name.constData(), held, name.constData()) == 0;
    if (held >= 0)
        ::close(held);
    if (!moved)
        return Result::Failed;
    ++m_nextRecycleId;
    m_recycle.prepend(recycled);
    m_recycleBytes += bytes;
    addRecentLocked(3, userId, {*removed});
    return Result::Ok;
}

QList<SimBoxFiles::RecycleEntry> SimBoxFiles::recycleEntries() const
{
    QMutexLocker locker(&m_mutex);
    return m_recycle;
}

bool SimBoxFiles::recycleTakes(const QStringList &boxPaths) const
{
    QMutexLocker locker(&m_mutex);
    qsizetype entries = m_recycle.size();
    qsizetype bytes = m_recycleBytes;
    qint64 id = m_nextRecycleId;
    for (const QString &boxPath : boxPaths) {
        const auto local = localPathLocked(boxPath);
        if (!local || !QFileInfo::exists(*local))
            continue;
        RecycleEntry entry;
        entry.id = id++;
        entry.name = QFileInfo(*local).fileName();
        entry.path = QStringLiteral("/%1/%2/%3").arg(kRecycleFolder).arg(entry.id).arg(entry.name);
        entry.originalPath = boxPath;
        entry.size = quint64(QFileInfo(*local).size());
        entry.mtime = secondsOf(QFileInfo(*local).lastModified());
        entry.dtime = secondsOf(QDateTime::currentDateTimeUtc());
        bytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(entry));
        if (++entries > kMostRecycleEntries || bytes > kMostRecycleBytes)
            return false;
    }
    return true;
}

qsizetype SimBoxFiles::recycleRoom() const
{
    QMutexLocker locker(&m_mutex);
    return std::max<qsizetype>(0, kMostRecycleEntries - m_recycle.size());
}

SimBoxFiles::Result SimBoxFiles::deleteRecycled(const QString &recyclePath)
{
    QMutexLocker locker(&m_mutex);
    // Entries are found by the exact text the bin gave out; nothing of the text reaches the
    // disk.
    const auto it = std::find_if(m_recycle.begin(), m_recycle.end(),
                                 [&](const RecycleEntry &entry) { return entry.path == recyclePath; });
    if (it == m_recycle.end())
        return Result::NotFound;
    removeHolderLocked(it->id);
    m_recycleBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(*it));
    m_recycle.erase(it);
    changedLocked();
    return Result::Ok;
}

SimBoxFiles::Result SimBoxFiles::restore(const QString &recyclePath, qint32 userId)
{
    QMutexLocker locker(&m_mutex);
    const auto it = std::find_if(m_recycle.begin(), m_recycle.end(),
                                 [&](const RecycleEntry &entry) { return entry.path == recyclePath; });
    if (it == m_recycle.end())
        return Result::NotFound;
    Result failure = Result::Failed;
    QByteArray name;
    const int parent = openPlaceLocked(it->originalPath, true, Result::Failed, &name, &failure);
    if (parent < 0)
        return failure;
    const auto closeParent = qScopeGuard([parent] { ::close(parent); });
    struct stat status {};
    if (::fstatat(parent, name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return Result::Exists;
    const int held = openHolderLocked(it->id, false);
    if (held < 0)
        return Result::Failed;
    const QByteArray binned = QFile::encodeName(it->name);
    int moved = ::renameat2(held, binned.constData(), parent, name.constData(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
        moved = ::renameat(held, binned.constData(), parent, name.constData());
    const int error = errno;
    ::close(held);
    if (moved != 0)
        return error == EEXIST ? Result::Exists : Result::Failed;
    removeHolderLocked(it->id);
    const QString originalPath = it->originalPath;
    m_recycleBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(*it));
    m_recycle.erase(it);
    if (const std::optional<Entry> restored = entryAt(parent, name, originalPath))
        addRecentLocked(4, userId, {*restored});
    return Result::Ok;
}

SimBoxFiles::Kept SimBoxFiles::kept() const
{
    QMutexLocker locker(&m_mutex);
    return {m_recycle, m_nextRecycleId, m_surviveTime, m_shares, m_nextShareId, m_recent, m_nextLogId, {}};
}

QStringList SimBoxFiles::restoreKept(Kept kept)
{
    QMutexLocker locker(&m_mutex);
    QStringList said;
    const QString bin = recycleFolderLocked();
    // Each entry by the item it holds in the bin; the bin's own folders are named by the ids.
    // Paths are taken as the box names them, a link on their way and all: what the user kept
    // stays kept, though nothing is reached through the link.
    QSet<qint64> ids;
    const qsizetype listed = kept.recycle.size();
    kept.recycle.removeIf([&](const RecycleEntry &entry) {
        const QString holder = bin + u'/' + QString::number(entry.id);
        const bool sound = entry.id > 0 && !ids.contains(entry.id) && isValidName(entry.name)
                           && entry.path == QStringLiteral("/%1/%2/%3").arg(kRecycleFolder).arg(entry.id).arg(entry.name)
                           && placeLocked(entry.originalPath).local.has_value()
                           && QFileInfo::exists(holder + u'/' + entry.name) && !QFileInfo(holder).isSymLink();
        if (sound)
            ids.insert(entry.id);
        return !sound;
    });
    if (kept.recycle.size() < listed)
        said << (listed - kept.recycle.size() == 1
                     ? QStringLiteral("1 recycle bin entry whose item is gone was dropped")
                     : QStringLiteral("%1 recycle bin entries whose items are gone were dropped").arg(listed - kept.recycle.size()));
    // The entries the reader left out, by their item's holder: an item one names is listed
    // with it, where it was deleted from.
    QHash<qint64, RecycleEntry> leftOut;
    for (const RecycleEntry &entry : std::as_const(kept.recycleLeftOut)) {
        if (entry.id > 0 && placeLocked(entry.originalPath).local.has_value())
            leftOut.insert(entry.id, entry);
    }
    QList<RecycleEntry> found;
    const QStringList holders = QDir(bin).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &holder : holders) {
        bool number = false;
        const qint64 id = holder.toLongLong(&number);
        if (!number || id <= 0 || ids.contains(id) || QString::number(id) != holder
            || QFileInfo(bin + u'/' + holder).isSymLink())
            continue;
        const QStringList items = QDir(bin + u'/' + holder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        if (items.size() != 1 || !isValidName(items.first()))
            continue;
        // An item the bin holds though no entry taken up names it: its entry left out past the
        // bin's bounds, or never written (a write cut short), when it stays restorable to the root.
        const QString local = bin + u'/' + holder + u'/' + items.first();
        const Entry item = entryOf(local, u'/' + items.first());
        RecycleEntry entry;
        entry.id = id;
        entry.name = items.first();
        entry.path = QStringLiteral("/%1/%2/%3").arg(kRecycleFolder).arg(id).arg(entry.name);
        entry.originalPath = u'/' + entry.name;
        entry.size = item.size;
        entry.mtime = item.mtime;
        entry.dtime = item.mtime;
        entry.isDir = item.isDir;
        if (const auto named = leftOut.constFind(id); named != leftOut.cend() && named->name == entry.name) {
            entry.originalPath = named->originalPath;
            entry.dtime = named->dtime;
        }
        found.append(entry);
        ids.insert(id);
    }
    // Listed again only within the bin's bounds, the latest deleted first: a bin written past
    // them would be taken up in part at the next start, and its items left out there listed
    // again in place of others, each time fewer of them where they came from.
    std::stable_sort(found.begin(), found.end(),
                     [](const RecycleEntry &a, const RecycleEntry &b) { return a.dtime > b.dtime; });
    qsizetype binBytes = 0;
    for (const RecycleEntry &entry : std::as_const(kept.recycle))
        binBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(entry));
    qsizetype relisted = 0;
    qsizetype unlisted = 0;
    for (const RecycleEntry &entry : std::as_const(found)) {
        const qsizetype bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(entry));
        if (unlisted > 0 || kept.recycle.size() >= kMostRecycleEntries || binBytes + bytes > kMostRecycleBytes) {
            ++unlisted;
            continue;
        }
        kept.recycle.append(entry);
        binBytes += bytes;
        ++relisted;
    }
    if (relisted > 0)
        said << (relisted == 1 ? QStringLiteral("1 item found in the recycle bin without its entry was listed in it again")
                               : QStringLiteral("%1 items found in the recycle bin without their entry were listed in it again")
                                     .arg(relisted));
    if (unlisted > 0)
        said << (unlisted == 1 ? QStringLiteral("1 item in the recycle bin past what it lists (%2 items, %3 MiB) stays in "
                                                "its folder, unlisted")
                                     .arg(QLocale(QLocale::English).toString(kMostRecycleEntries))
                                     .arg(kMostRecycleBytes >> 20)
                               : QStringLiteral("%1 items in the recycle bin past what it lists (%2 items, %3 MiB) stay in "
                                                "its folder, unlisted")
                                     .arg(unlisted)
                                     .arg(QLocale(QLocale::English).toString(kMostRecycleEntries))
                                     .arg(kMostRecycleBytes >> 20));
    std::stable_sort(kept.recycle.begin(), kept.recycle.end(),
                     [](const RecycleEntry &a, const RecycleEntry &b) { return a.dtime > b.dtime; });

    const qsizetype shares = kept.shares.size();
    QSet<quint64> shareIds;
    kept.shares.removeIf([&](const ShareLink &link) {
        const bool sound = link.shareId > 0 && !shareIds.contains(link.shareId) && !link.paths.isEmpty()
                           && std::all_of(link.paths.cbegin(), link.paths.cend(), [&](const QString &path) {
                                  return placeLocked(path).local.has_value() && !intoSpace(path);
                              });
        if (sound)
            shareIds.insert(link.shareId);
        return !sound;
    });
    if (kept.shares.size() < shares)
        said << (shares - kept.shares.size() == 1
                     ? QStringLiteral("1 share link naming no path of the box was dropped")
                     : QStringLiteral("%1 share links naming no path of the box were dropped").arg(shares - kept.shares.size()));

    // An earlier box logged what the encrypted space's routes made and renamed: none of it is
    // shown beside the box's files.
    for (RecentRecord &record : kept.recent)
        record.files.removeIf([](const Entry &file) { return intoSpace(file.path); });
    kept.recent.removeIf([](const RecentRecord &record) { return record.files.isEmpty(); });

    m_recycle = kept.recycle;
    m_shares = kept.shares;
    m_recent = kept.recent;
    m_surviveTime = kept.surviveTime > 0 ? kept.surviveTime : m_surviveTime;
    m_nextRecycleId = std::max<qint64>(kept.nextRecycleId, 1);
    for (const RecycleEntry &entry : std::as_const(m_recycle))
        m_nextRecycleId = std::max(m_nextRecycleId, entry.id + 1);
    m_nextShareId = std::max<quint64>(kept.nextShareId, 1001);
    for (const ShareLink &link : std::as_const(m_shares))
        m_nextShareId = std::max(m_nextShareId, link.shareId + 1);
    m_nextLogId = std::max<qint64>(kept.nextLogId, 1);
    for (const RecentRecord &record : std::as_const(m_recent))
        m_nextLogId = std::max(m_nextLogId, record.logId + 1);
    // The reader took the user's lists within their bounds, and the bin's items found without
    // their entry are listed within them too. The box's own log rotates.
    measureLocked();
    boundRecentLocked();
    changedLocked();
    return said;
}

void SimBoxFiles::measureLocked()
{
    m_recycleBytes = 0;
    for (const RecycleEntry &entry : std::as_const(m_recycle))
        m_recycleBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recycleEntry(entry));
    m_shareBytes = 0;
    m_sharedPaths = 0;
    for (const ShareLink &link : std::as_const(m_shares)) {
        m_shareBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::shareLink(link));
        m_sharedPaths += link.paths.size();
    }
    m_recentBytes = 0;
    m_recentFiles = 0;
    for (const RecentRecord &record : std::as_const(m_recent)) {
        m_recentBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
        m_recentFiles += record.files.size();
    }
}

void SimBoxFiles::clearRecycle()
{
    QMutexLocker locker(&m_mutex);
    // A link standing in the bin's place goes itself, never what it leads to.
    const int root = ::open(QFile::encodeName(rootLocked()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root >= 0) {
        removeAt(root, QFile::encodeName(kRecycleFolder));
        ::close(root);
    }
    m_recycle.clear();
    m_recycleBytes = 0;
    changedLocked();
}

qint64 SimBoxFiles::surviveTime() const
{
    QMutexLocker locker(&m_mutex);
    return m_surviveTime;
}

void SimBoxFiles::setSurviveTime(qint64 days)
{
    QMutexLocker locker(&m_mutex);
    m_surviveTime = days;
    changedLocked();
}

QList<SimBoxFiles::ShareLink> SimBoxFiles::shareLinks() const
{
    QMutexLocker locker(&m_mutex);
    return m_shares;
}

std::optional<SimBoxFiles::ShareLink> SimBoxFiles::addShareLink(const QStringList &paths, const QString &name,
                                                                quint64 userId, bool hasPw, quint64 expect, qint32 type)
{
    QMutexLocker locker(&m_mutex);
    ShareLink link;
    link.shareId = m_nextShareId;
    link.shareUserId = userId;
    link.shareUrl = QStringLiteral("https://share.simbox.invalid/s/%1").arg(link.shareId);
    link.sharePw = hasPw ? QStringLiteral("%1").arg(link.shareId % 10000, 4, 10, QLatin1Char('0')) : QString();
    link.shareExpect = expect;
    link.shareCreateTime = secondsOf(QDateTime::currentDateTimeUtc());
    link.shareHasPw = hasPw;
    link.shareStatus = 1;
    link.shareName = name;
    link.paths = paths;
    link.type = type;
    link.shareKey = QStringLiteral("sbk%1").arg(link.shareId);
    // Past the bounds the link is not made; every earlier link stays as its maker left it.
    const qsizetype bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::shareLink(link));
    if (m_shares.size() >= kMostShareLinks || m_sharedPaths + paths.size() > kMostSharedPaths
        || m_shareBytes + bytes > kMostShareBytes)
        return std::nullopt;
    ++m_nextShareId;
    m_shares.prepend(link);
    m_shareBytes += bytes;
    m_sharedPaths += paths.size();
    changedLocked();
    return link;
}

bool SimBoxFiles::removeShareLink(qint32 shareId, const QString &shareUrl)
{
    QMutexLocker locker(&m_mutex);
    const bool removed = m_shares.removeIf([&](const ShareLink &link) {
        const bool named = static_cast<qint32>(link.shareId) == shareId && link.shareUrl == shareUrl;
        if (named) {
            m_shareBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::shareLink(link));
            m_sharedPaths -= link.paths.size();
        }
        return named;
    }) > 0;
    if (removed)
        changedLocked();
    return removed;
}

bool SimBoxFiles::removeShareLinkByUrl(const QString &shareUrl)
{
    QMutexLocker locker(&m_mutex);
    const bool removed = m_shares.removeIf([&](const ShareLink &link) {
        const bool named = link.shareUrl == shareUrl;
        if (named) {
            m_shareBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::shareLink(link));
            m_sharedPaths -= link.paths.size();
        }
        return named;
    }) > 0;
    if (removed)
        changedLocked();
    return removed;
}

QList<SimBoxFiles::RecentRecord> SimBoxFiles::recentRecords() const
{
    QMutexLocker locker(&m_mutex);
    return m_recent;
}

bool SimBoxFiles::hideRecentRecord(qint64 logId, qint32 userId, qint32 bucketId)
{
    QMutexLocker locker(&m_mutex);
    for (RecentRecord &record : m_recent) {
        if (record.logId == logId && record.userId == userId && record.bucketId == bucketId) {
            m_recentBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
            record.hidden = true;
            m_recentBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
            boundRecentLocked();
            changedLocked();
            return true;
        }
    }
    return false;
}

bool SimBoxFiles::hideRecentRecordById(qint64 logId)
{
    QMutexLocker locker(&m_mutex);
    for (RecentRecord &record : m_recent) {
        if (record.logId == logId && !record.hidden) {
            m_recentBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
            record.hidden = true;
            m_recentBytes += SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
            boundRecentLocked();
            changedLocked();
            return true;
        }
    }
    return false;
}

void SimBoxFiles::clearRecentRecords()
{
    QMutexLocker locker(&m_mutex);
    m_recent.clear();
    m_recentBytes = 0;
    m_recentFiles = 0;
    changedLocked();
}

void SimBoxFiles::addRecentRecord(qint64 recordType, qint32 userId, const QList<Entry> &files)
{
    QMutexLocker locker(&m_mutex);
    addRecentLocked(recordType, userId, files);
}

void SimBoxFiles::addRecentLocked(qint64 recordType, qint32 userId, const QList<Entry> &named)
{
    // What the encrypted space's own routes change is no activity of the box's files.
    QList<Entry> files = named;
    files.removeIf([](const Entry &file) { return intoSpace(file.path); });
    if (files.isEmpty())
        return;
    RecentRecord record;
    record.logId = m_nextLogId++;
    record.userId = userId;
    record.bucketId = 1;
    record.recordType = recordType;
    record.time = QDateTime::currentSecsSinceEpoch();
    record.files = files.first(std::min(files.size(), kMostRecentFiles));
    // A record naming more than the log takes in bytes keeps the first of its files that fit.
    qsizetype bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
    if (bytes > kMostRecentBytes) {
        const QList<Entry> named = record.files;
        record.files.clear();
        bytes = SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(record));
        for (const Entry &file : named) {
            const qsizetype more = SimBoxKeptJson::bytes(SimBoxKeptJson::fileEntry(file));
            if (bytes + more > kMostRecentBytes)
                break;
            record.files.append(file);
            bytes += more;
        }
    }
    m_recent.prepend(record);
    m_recentBytes += bytes;
    m_recentFiles += record.files.size();
    boundRecentLocked();
    changedLocked();
}

void SimBoxFiles::boundRecentLocked()
{
    // Newest first: the log keeps the longest run from the front within its bounds, its
    // oldest records going first.
    while (!m_recent.isEmpty()
           && (m_recent.size() > kMostRecentRecords || m_recentFiles > kMostRecentFiles || m_recentBytes > kMostRecentBytes)) {
        m_recentBytes -= SimBoxKeptJson::bytes(SimBoxKeptJson::recentRecord(m_recent.constLast()));
        m_recentFiles -= m_recent.constLast().files.size();
        m_recent.removeLast();
    }
}

} // namespace kv::sim
