#pragma once

#include "sim/box/SimBoxChangeBell.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QTemporaryDir;

namespace kv::sim {

// The box's files as its peer engine serves them: a real folder on disk (the box's storage
// root, the same folder its REST interface serves), the recycle bin, the share links and the
// activity log. Box paths are slash-separated and start at the storage root ("/" is the
// root). A path from a client is taken apart into components and refused when it holds NUL,
// "." or "..", reaches into the recycle bin's own folder, leads (through a link) outside the
// root, or passes through a link on its way. Every member is safe to call from any thread.
//
// What the box keeps on its disks is bounded, in entries and in the bytes they take in its
// state file (SimBoxKeptJson), so the state file always fits what its reader takes. What the
// user made is never dropped to keep a bound: the recycle bin refuses an item past its
// bound (Result::Full, the item left where it was) and a share link past theirs is not made,
// each with its code and words. Only the activity log, which the box writes for itself,
// rotates: its oldest records go first.
class SimBoxFiles
{
public:
    static constexpr qsizetype kMostRecentRecords = 2000;
    static constexpr qsizetype kMostRecentFiles = 10000; // named by all records together
    static constexpr qsizetype kMostRecentBytes = 4LL * 1024 * 1024;
    static constexpr qsizetype kMostRecycleEntries = 5000;
    static constexpr qsizetype kMostRecycleBytes = 8LL * 1024 * 1024;
    static constexpr qsizetype kMostShareLinks = 1000;
    static constexpr qsizetype kMostSharedPaths = 10000; // named by all links together
    static constexpr qsizetype kMostShareBytes = 6LL * 1024 * 1024;

    // The answer codes of the box, on its REST interface and through its engine alike, for a
    // deletion the bin has no room for and a link past the bounds of the links.
    static constexpr int kErrorRecycleFull = 10410;
    static constexpr int kErrorShareLinksFull = 10411;
    static QString recycleFullWords();
    static QString shareLinksFullWords();

    // Full: the recycle bin holds what it keeps, and the item stays where it was.
    enum class Result { Ok, BadPath, NotFound, Exists, Failed, Full };

    // The simulation's own type codes: 0 other, 1 video, 2 audio, 3 picture, 4 document.
    static qint32 typeOfName(const QString &name);

    struct Entry
    {
        QString name;
        QString path; // box path
        bool isDir = false;
        quint64 size = 0;
        quint64 mtime = 0; // seconds since 1970
        qint32 subFileCount = 0;
    };

    struct RecycleEntry
    {
        qint64 id = 0;
        QString name;
        QString path; // the entry's place in the recycle bin, as clients name it
        QString originalPath;
        quint64 size = 0;
        quint64 mtime = 0;
        quint64 dtime = 0;
        bool isDir = false;
    };

    struct ShareLink
    {
        quint64 shareId = 0;
        quint64 shareUserId = 0;
        QString shareUrl;
        QString sharePw;
        quint64 shareExpect = 0;
        quint64 shareCreateTime = 0;
        bool shareHasPw = false;
        qint32 shareStatus = 0;
        QString shareName;
        QStringList paths;
        qint32 type = 0;
        QString shareKey; // the key the box gives every link, for its pro list
    };

    struct RecentRecord
    {
        qint64 logId = 0;
        qint32 userId = 0;
        qint32 bucketId = 0;
        qint64 recordType = 0; // 1 created, 2 renamed, 3 deleted, 4 restored
        qint64 time = 0;
        bool hidden = false;
        QList<Entry> files;
    };

    // The encrypted space's folder (".efs" under the storage root) and all in it are reached
    // only while a SpaceAccess lives on the calling thread, as the space's own routes hold one
    // after its password. To every other caller a path into it leads where no file system
    // holds anything: nothing is found, listed, served or made there, whether the space is
    // open, locked or was never made, and each route answers as for a path that is not there.
    // No listing or walk of the root shows the folder, no rename gives its name, and the
    // activity log names nothing in it.
    class SpaceAccess
    {
    public:
        SpaceAccess();
        ~SpaceAccess();
        SpaceAccess(const SpaceAccess &) = delete;
        SpaceAccess &operator=(const SpaceAccess &) = delete;
    };

    // Without a root set, the box keeps its files in a folder of its own that goes with it.
    SimBoxFiles();
    ~SimBoxFiles();
    SimBoxFiles(const SimBoxFiles &) = delete;
    SimBoxFiles &operator=(const SimBoxFiles &) = delete;

    QString storageRoot() const;
    void setStorageRoot(const QString &root);

    // The local path of a box path, or nothing when the path is refused (see above) or a link
    // stands at one of its folders (any component but the last: the box walks through no link
    // to reach an item, wherever it leads). The target need not exist.
    std::optional<QString> localPath(const QString &boxPath) const;
    // A box path taken as localPath() takes it but for a link on its way, which is told apart
    // rather than refused: `local` as the link leads (nothing when that is outside the root),
    // for a caller that refuses it in words of its own.
    struct Place
    {
        std::optional<QString> local;
        bool linkOnTheWay = false;
    };
    Place place(const QString &boxPath) const;
    // What stood in the way as a folder was opened (openFolder()).
    enum class Way { Open, Link, File, Refused };
    // The folder at `boxPath` opened from the storage root down, each component as it stands
    // and none through a link; with `make`, those missing are made on the way. Its descriptor,
    // the caller's to close, or -1 with what was in the way in `*way` (Refused for a path the
    // box refuses, or a folder that could not be opened or made).
    int openFolder(const QString &boxPath, bool make, Way *way) const;
    // The file or folder at `boxPath` opened likewise, the last component too standing as it is
    // and never a link: its descriptor (read only), the caller's to close, or -1 with what was
    // in the way in `*way` (Refused too for an item that is not there, or is neither a file nor
    // a folder). What is served from it is what stood at the path as it was opened, whatever a
    // look at the path found a moment before.
    int openItem(const QString &boxPath, Way *way) const;
    // The file or folder `relative` (slash-separated, no "." or "..") names below the open
    // folder `folder` (left open), opened as openItem() opens one below the storage root: no
    // component through a link, the last never one. "" opens `folder` again.
    static int openBelow(int folder, const QString &relative, Way *way);
    // What an open folder holds, each as it stands (a link is told as one, never followed),
    // by name; nothing when it cannot be read.
    struct Child
    {
        enum Kind { File, Folder, Link, Other };
        QByteArray name; // as the disk has it
        Kind kind = Other;
        quint64 size = 0; // of a file
        quint64 mtime = 0;
    };
    static std::optional<QList<Child>> children(int folder);
    // What stands at `name` in the open folder `folder`, looked at as it stands (a link as a
    // link); nothing when nothing does.
    static std::optional<Child> childAt(int folder, const QByteArray &name);
    // Removes what stands at `name` in the open folder `folder`, a folder with all it holds,
    // each as it stands: a link goes itself, never what it leads to. Whether it is gone.
    static bool removeAt(int folder, const QByteArray &name);

    // While one lives, `look` runs each time place() has looked at a path, after the look and
    // before its caller acts on what it found, and as a folder made, a rename, a deletion or a
    // restore has looked at its path (those with the files' lock held: `look` calls none of
    // them): a test changes the disk in that gap.
    class AfterLookForTests
    {
    public:
        explicit AfterLookForTests(std::function<void(const QString &boxPath)> look);
        ~AfterLookForTests();
        AfterLookForTests(const AfterLookForTests &) = delete;
        AfterLookForTests &operator=(const AfterLookForTests &) = delete;
    };
    // Whether a text can be one name inside a folder.
    static bool isValidName(const QString &name);
    // The box's own folder inside the storage root where unfinished uploads wait when the
    // storage is a file system of its own (SimBoxTransferConnection::partialFolder()): like the
    // recycle bin's, no client path reaches it and no listing or walk of the root tells it.
    static constexpr char kPartialsInside[] = ".box-partials";
    // Whether `name`, at the storage root, is one of the box's own folders there.
    static bool isOwnFolderName(const QString &name);

    // ---- Files
    // The file or folder at the path, opened as openItem() opens it: none for a link at its
    // name or on its way.
    std::optional<Entry> entry(const QString &boxPath) const;
    // The folder's entries, folders first, then by the sort type (0 name, 1 name descending,
    // 2 time, 3 time descending, 4 size, 5 size descending).
    std::optional<QList<Entry>> list(const QString &boxPath, qint32 sortType) const;
    // Every file and folder below a folder (not the folder itself), by path. The folder and
    // each below it are opened as openItem() opens one: nothing for a link at the folder's
    // name or on its way, and a link below is no entry and is not walked through.
    QList<Entry> walk(const QString &boxPath) const;
    // walk() of the folder open at `folder` (left open), whose box path is `boxPath` ("/" for
    // the root): each folder below is opened from it, so what is walked is what stood at the
    // path as the caller opened it, whatever came at the path since.
    static QList<Entry> walkBelow(int folder, const QString &boxPath);
    Result createFolder(const QString &boxPath, qint32 userId = 0);
    Result rename(const QString &boxPath, const QString &newName, qint32 userId = 0);
    // Moves the file or folder into the recycle bin; Full, moving nothing, when the bin has no
    // room for it.
    Result remove(const QString &boxPath, qint32 userId = 0);

    // ---- Recycle bin, newest first
    QList<RecycleEntry> recycleEntries() const;
    // Whether the bin has room now for all of these items (the paths of items that do not
    // exist take none), so a deletion of them is refused whole before it begins.
    bool recycleTakes(const QStringList &boxPaths) const;
    // How many more items the bin takes, as far as its count goes.
    qsizetype recycleRoom() const;
    Result deleteRecycled(const QString &recyclePath);
    Result restore(const QString &recyclePath, qint32 userId = 0);
    void clearRecycle();
    qint64 surviveTime() const; // days
    void setSurviveTime(qint64 days);

    // ---- Share links
    QList<ShareLink> shareLinks() const;
    // The new link; none, making nothing, when it would pass the links' bounds.
    std::optional<ShareLink> addShareLink(const QStringList &paths, const QString &name, quint64 userId, bool hasPw,
                                          quint64 expect, qint32 type = 0);
    // By the link's id (as far as the 32 bits the engine carries reach) and address.
    bool removeShareLink(qint32 shareId, const QString &shareUrl);
    // By the link's address alone, as the box's REST interface cancels.
    bool removeShareLinkByUrl(const QString &shareUrl);

    // ---- Activity log, newest first
    QList<RecentRecord> recentRecords() const;
    bool hideRecentRecord(qint64 logId, qint32 userId, qint32 bucketId);
    void addRecentRecord(qint64 recordType, qint32 userId, const QList<Entry> &files);
    // The REST interface names a record by its id alone; the box knows whose it is.
    bool hideRecentRecordById(qint64 logId);
    void clearRecentRecords();

    // ---- What the box keeps on its disks besides the files themselves
    struct Kept
    {
        QList<RecycleEntry> recycle; // newest first
        qint64 nextRecycleId = 1;
        qint64 surviveTime = 30;
        QList<ShareLink> shares;
        quint64 nextShareId = 1001;
        QList<RecentRecord> recent; // newest first
        qint64 nextLogId = 1;
        // Entries of the bin a reader left out, past its bounds: an item of the bin one names
        // is listed again with it, where the bin has room.
        QList<RecycleEntry> recycleLeftOut;
    };
    Kept kept() const;
    // Takes up what an earlier run of the box kept, over the files now in the storage root:
    // a recycled entry whose item is gone from the bin is dropped, an item in the bin that no
    // entry names gets one (its entry left out by the reader, or else one restoring it to the
    // root) while the bin has room, share links and records naming a refused path are dropped,
    // and every counter stays past the ids in use. What was dropped or added is said, a line
    // each kind. Nothing in the bin is emptied at a start: an item past the bin's bounds stays
    // in its folder, unlisted, and is said.
    QStringList restoreKept(Kept kept);
    // Goes up with every change of what kept() returns, so a keeper can tell an unchanged
    // box without looking at all of it.
    quint64 changeCount() const { return m_changes.load(std::memory_order_acquire); }
    // Rung at each change of it too (set once, before the files are used).
    void setChangeBell(std::shared_ptr<const SimBoxChangeBell> bell) { m_bell = std::move(bell); }

private:
    QString rootLocked() const;
    // The root resolved (links and all), as it was last resolved while that still names the
    // folder the root leads to, or afresh with `again`; empty when the root leads nowhere.
    QString canonicalRootLocked(bool again) const;
    std::optional<QString> localPathLocked(const QString &boxPath) const;
    Place placeLocked(const QString &boxPath) const;
    QString recycleFolderLocked() const;
    // The recycle bin's own folder, and the holder folder of its entry `id` in it, opened from
    // the storage root through no link (made when missing with `make`): the caller's to close,
    // or -1. With the mutex held.
    int openRecycleLocked(bool make) const;
    int openHolderLocked(qint64 id, bool make) const;
    // Removes the holder folder of the entry `id`, and what it holds, through no link.
    void removeHolderLocked(qint64 id) const;
    Entry entryOf(const QString &localPath, const QString &boxPath) const;
    // Opens the first `count` of `components` below `folder` (closed) as folders, each as it
    // stands and none through a link (made if missing with `make`): openFolder()'s walk.
    static int descend(int folder, const QStringList &components, qsizetype count, bool make, Way *way);
    // openBelow() of components already taken apart.
    static int openWithin(int folder, const QStringList &components, Way *way);
    // The files and folders an open folder holds, links and the rest not counted.
    static qint32 itemsIn(int folder);
    // The entry at `boxPath` of a file or folder `child` of the open folder `folder`, a
    // folder's items counted as it is opened from there through no link; nothing when the
    // folder is gone, or no folder any more, since it was listed.
    static std::optional<Entry> entryOfChild(int folder, const Child &child, const QString &boxPath);
    // The entry at `boxPath` of what stands at `name` in the open folder `folder`, looked at as
    // it stands (a link as a link); nothing when nothing stands there.
    static std::optional<Entry> entryAt(int folder, const QByteArray &name, const QString &boxPath);
    // The folder holding the item `components` names, opened from the root one folder at a time
    // through no link (those missing made with `make`), as openFolder() opens one; with the
    // mutex held.
    int openParentLocked(const QStringList &components, bool make, Way *way) const;
    // The folder holding the item at `boxPath` as a change to it opens it, after the look the
    // change made: as openParentLocked() opens it, the item's name in it put in `name`. -1 when
    // it cannot be, `failure` saying why: a path that is no path of the box, or a link on its
    // way, BadPath; a folder on its way missing, `unreached`. With the mutex held.
    int openPlaceLocked(const QString &boxPath, bool make, Result unreached, QByteArray *name, Result *failure) const;
    void addRecentLocked(qint64 recordType, qint32 userId, const QList<Entry> &files);
    // Drops the oldest records past the activity log's bounds.
    void boundRecentLocked();
    // What the lists take in the state file, counted again whole.
    void measureLocked();
    void changedLocked()
    {
        m_changes.fetch_add(1, std::memory_order_release);
        if (m_bell)
            m_bell->ring();
    }

    mutable QMutex m_mutex;
    QString m_root;
    mutable QString m_canonicalRoot; // the root resolved, as last resolved (canonicalRootLocked())
    mutable std::unique_ptr<QTemporaryDir> m_ownRoot;
    QList<RecycleEntry> m_recycle;
    qint64 m_nextRecycleId = 1;
    qint64 m_surviveTime = 30;
    QList<ShareLink> m_shares;
    quint64 m_nextShareId = 1001;
    QList<RecentRecord> m_recent;
    qint64 m_nextLogId = 1;
    // What the lists take in the state file, and what their entries name.
    qsizetype m_recycleBytes = 0;
    qsizetype m_shareBytes = 0;
    qsizetype m_sharedPaths = 0;
    qsizetype m_recentBytes = 0;
    qsizetype m_recentFiles = 0;
    std::atomic<quint64> m_changes{0};
    std::shared_ptr<const SimBoxChangeBell> m_bell;
};

} // namespace kv::sim
