#pragma once

// Where a download's bytes wait on the computer, and the name it lands as.
//
// A download is written to a part file beside its target and renamed only when whole. The
// part is always one the service made itself, created exclusively under a hidden name no user
// picks, ".<name>.<random>.kvpart" (older runs named theirs "<name>.kvpart", or when that was
// taken "<name>(n).ext.kvpart", and those are still read); a run takes up only the part its
// task recorded, while it is still that very file (its identity and proof as recorded), and
// otherwise begins a new part, leaving whatever now has the name as it is.
// A file already there is never replaced: the download takes "name(1).ext", "name(2).ext", …
// (a name at the folder's limit giving up the end of its stem), the whole part moved there in
// one step that replaces nothing, so a move that fails leaves nothing at the name; a single
// file chooses that name as its first bytes come (passing over names other downloads into the
// folder chose), so its row names the file it becomes while it comes. Deleting or clearing a
// task removes its part files (each only while it is still the file the service made); one
// that cannot be removed then (its folder takes no change, or went away with it) is owed to
// the next "init", and kept in the journal until it is removed.
//
// A part file's identity is its device, inode and birth time (where the file system keeps
// one). A disk mounted again can come back under another device number (a disk image on
// another loop device, a removable disk, a btrfs subvolume, NFS, FUSE) with every file as it
// was: a part still at its path, whose inode and birth time are as recorded and whose
// device is now that of the folder it lies in, is the same part.
//
// Where the file system gives no birth time (ext2, ext4 with 128-byte inodes, NFS, many FUSE
// homes), a file saved after the part was deleted can get the part's freed inode and pass for
// it. There the identity alone shows nothing: the part is proved by the mark the service sets
// on every part it makes (an extended attribute holding a random token the journal records),
// and on a file system that takes no extended attributes either, by the digest of its first
// bytes, recorded as they are written, which a file of other bytes does not match. A part
// that cannot be proved is neither taken up, cut nor removed. While the service holds a part
// open the inode cannot go to another file, so within a run the identity is enough.

#include "sim/transfer/SimTransferNames.h"
#include "sim/transfer/SimTransferTask.h"

#include <QHash>
#include <QLatin1String>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace kv::sim {

// The part files of the service's downloads on the computer: how they are made, named,
// recognised again and removed, and the name each download lands as. What it records of a
// task's parts it records in the task's fields, under the mutex that guards them.
class SimTransferParts
{
public:
    // What the parts need of the service that keeps the tasks.
    struct Ties
    {
        QMutex *mutex = nullptr;                  // guards the tasks' fields
        std::function<void(const SimTransferTaskPtr &task)> journalChanged; // with the mutex held: the task's record changed
        // The part and landing names the service's tasks hold, by name (used with the mutex held).
        SimTransferNames *names = nullptr;
        std::function<bool(std::function<void()>)> runAside; // runs disk work on a worker; false while closing
        // Without the mutex, from a worker: parts of deleted tasks (owed from their deletion on)
        // whose removal is settled: removed, gone, or no longer the file the service made, with
        // the identity each was made with. Those a later try may remove stay owed.
        std::function<void(const QStringList &parts, const QHash<QString, QString> &ids)> settled;
    };
    explicit SimTransferParts(Ties ties);

    // What a download is written as until it is whole; a file so named is the service's own.
    static constexpr QLatin1String kPartSuffix{".kvpart"};
    // How many of a part file's first bytes prove it where no mark can be set on it.
    static constexpr qint64 kPartProofBytes = 64 * 1024;

    // The identity of a plain file while it lives (device, inode, birth time where the file
    // system keeps one), as the journal records a part file's; empty when there is none.
    // Looked at by its name in its folder, as every file of a download is (below): a part's
    // path may be longer than the limit on a path where its folder's is not.
    static QString fileIdentity(const QString &path);
    // The size of the plain file at `path`, looked at so; -1 when there is none.
    static qint64 fileSize(const QString &path);
    // Opens the part file at `path` to read and write, by its name in its folder, never
    // following a link at that name; -1 with errno set when it cannot be.
    static int openPart(const QString &part);
    // Tests: read every file system as one that gives no birth times (ext2, ext4 with small
    // inodes, NFS, FUSE) and, with `noExtendedAttributes`, takes no extended attributes either,
    // as a part file's proof has to hold on those too.
    static void setFileSystemLimits(bool noBirthTimes, bool noExtendedAttributes);
    // Tests: called before the service looks at a part file it removes, on the thread that does
    // it, as a disk that stopped answering would hold that look there; none: nothing.
    static void setPartRemovalProbe(std::function<void(const QString &part)> probe);
    // Tests: called as the service removes a part file, once it found a file at the part's name
    // (`proved` false) and again once that file is proved the part (`proved` true), on the
    // thread that does it, as a user who acts at that moment; none: nothing.
    static void setPartLookProbe(std::function<void(const QString &part, bool proved)> probe);
    // The name a download takes in `folder`: `name` itself when nothing is there, else the
    // first free "name(1).ext", "name(2).ext", …; created empty and exclusively, so that no
    // file already there is ever replaced. None when no name could be created.
    static std::optional<QString> claimFreeName(const QString &folder, const QString &name);

    // Records a part file the service holds open to write: its path, the identity of the open
    // file with its proof (partRecord()) and the file (relative to the task's folder) it becomes.
    void notePart(const SimTransferTaskPtr &task, const QString &part, const QString &identity, const QString &relative);
    // Records the version of the box's file the bytes of a part come from.
    void notePartSource(const SimTransferTaskPtr &task, const QString &part, const QString &validator);
    void forgetPart(const SimTransferTaskPtr &task, const QString &part);
    // The part file this task recorded for `relative` (`target` under its folder) and the
    // identity it was made with; none when it recorded none.
    std::optional<std::pair<QString, QString>> recordedPart(const SimTransferTaskPtr &task, const QString &relative,
                                                            const QString &target) const;
    // The part files this task recorded for files (relative to the task's folder, whose
    // canonical path is `folder`) other than `relatives`. A part an older run recorded names no
    // file of its own: it is "<folder>/<relative>.kvpart", and counts as that file's.
    QStringList partsNotFor(const SimTransferTaskPtr &task, const QSet<QString> &relatives, const QString &folder) const;
    // Makes a new part file for `target`: ".<name>.<random>.kvpart" beside it, a hidden name
    // no user picks, that nothing occupies and no task of the service records, created
    // exclusively so that no file it did not make is ever written into, and marked as the
    // service's. It is made by its name in its folder, opened below `within` (the folder the
    // user chose) through no link. Its open descriptor (the path in `part`, its record in
    // `record`), or -1 with errno set.
    int makePart(const QString &target, const QString &within, QString &part, QString &record) const;
    // The identity of the plain file an open descriptor refers to, as fileIdentity() gives it.
    static QString openFileIdentity(int fd);
    // Whether the file an open descriptor refers to has no name left in any folder.
    static bool isRemoved(int fd);
    // What the journal records of a part file: its identity, and where the file system gives
    // no birth time to tell a file made again under a freed inode, a proof besides: the mark
    // the service set on it, or (a file system taking no marks) a digest of its first bytes.
    // The proof of an open part whose first bytes changed, kept up to date as they are written.
    static QString partRecordNow(int fd, const QString &record);
    // Removes the service's mark from a part put in place as its file.
    static void unmarkPart(int fd);
    // Whether the open descriptor is the part file recorded as `record`, proof included.
    static bool isRecordedPart(int fd, const QString &record);
    // The record `part` has now when it is the file recorded as `recorded` (the device number
    // alone may have changed, with the disk holding its folder), proof included; empty when it
    // is not shown to be.
    // With `landed`, a file the part became, put in place: it no longer carries the mark.
    static QString partIdentityNow(const QString &part, const QString &recorded, bool landed = false);
    // Whether `landed` is the part file recorded as `record`, put in place whole (`total`
    // bytes) under the name it lands as: renamed, it kept its identity and proof.
    static bool isLandedPart(const QString &part, const QString &landed, const QString &record, qint64 total);
    // Where the part recorded as `record`, gone from its path, landed for `target`: the name
    // itself or one of the "name(n).ext" beside it, taken in turn, that is that very file;
    // empty when none is.
    static QString landedAs(const QString &part, const QString &target, const QString &record);
    // A name a download may land as: one plain component that is no part file's.
    static bool isLandingName(const QString &name);
    // The name a download lands as, the first free one in its folder that no other unfinished
    // download there chose (its row names it). A single file's is chosen as its first bytes
    // come (putInPlace() takes it, unless something took it meanwhile). With `folder`, the
    // folder a folder's download makes for its files, as its first run begins: beside a file
    // or folder of the user's as a file lands ("name(1)"), the number at the end of the name.
    void chooseLanding(const SimTransferTaskPtr &task, const QString &target, bool folder = false);
    // With the mutex held: the task's landing name was set (it landed under it).
    void landingNoted(const SimTransferTaskPtr &task);
    // What became of a whole part the service went to put in place (putInPlace()).
    struct Landing
    {
        enum class Outcome {
            Placed,   // it landed as `path`
            NotThere, // the part is not in the folder that is at its folder's path now (that
                      // folder removed, moved away, or swapped for another): nothing moved
            Failed,   // it could not be moved: `error` (an errno) says why
            LetGo,    // its run was let go as it landed: it went back to being the part, or,
                      // where it no longer could, stays as it landed (the log says so)
        };
        Outcome outcome = Outcome::Failed;
        QString path;
        int error = 0;
    };
    // Moves the whole part, the file open as `held`, within its folder as `chosen` (when
    // given), else as `name` itself or the first free "name(n).ext" (shortened to the folder's
    // limit), replacing nothing, and making nothing at a name the file did not reach. The
    // folder is opened once, and the part looked for, proved and moved in the folder so
    // opened, only while that folder is still the one at its path: a folder swapped for
    // another meanwhile never has a file of its own moved in place as the download. When
    // `stillWanted` says no once it is moved (its run let go meanwhile), it is moved back to
    // the part's name in that same folder, and only while the file at the name it landed as is
    // still the one that landed.
    static Landing putInPlace(int held, const QString &part, const QString &name, const QString &chosen,
                              const std::function<bool()> &stillWanted);
    // Tests: called as a download is about to be put in place in `folder` (its part proved
    // there), on the thread that does it, as a user who acts at that moment; none: nothing.
    static void setLandingProbe(std::function<void(const QString &folder)> probe);
    // The other moments of putInPlace() a test may act at.
    enum class LandingStep {
        Opened, // its folder opened, the part not yet looked for in it
        Moved,  // moved in place, not yet known to stay there
        // Where the disk cannot move without replacing: the name taken by a second link to the
        // part, the part's own name not yet gone
        NameTaken,
    };
    // Tests: called at those moments, on the thread that lands the download; none: nothing.
    static void setLandingStepProbe(std::function<void(const QString &folder, LandingStep step)> probe);
    // Tests: moves that refuse to replace fail with EINVAL, as on a disk that has none (NFS,
    // some FUSE homes), so the road taken there is played.
    static void setNoReplaceMoveMissing(bool missing);
    // What became of a part file the service went to remove (removePart()).
    enum class Removal {
        Removed,
        Gone,    // nothing is at its path, in a folder that is there: nothing to remove
        NotOurs, // something else has its name now, or it grew past what its task could write
        Later,   // the service's, and it could not be removed now (its folder takes no change),
                 // or not at its path while its folder is not there either (renamed away, on a
                 // disk not mounted now): a later try may remove it
    };
    // Removes the part file when it is still the file recorded as `made` (its identity and
    // proof) and holds no more than `most` bytes (negative: any).
    static Removal removePart(const QString &part, const QString &made, qint64 most = -1);
    // Removes the part file while it is still the file open as `fd` (a run's own part).
    static Removal removeHeldPart(const QString &part, int fd);
    // Removes the part files, each only while it is still the one recorded; those a later try
    // may remove are given back.
    static QStringList removeParts(const QStringList &parts, const QHash<QString, QString> &ids);
    // The same, done by a worker of the module: called without the mutex, from any thread. Those
    // whose removal is settled go to the settled tie; the others stay owed.
    void dropParts(const QStringList &parts, const QHash<QString, QString> &ids);

private:
    Ties m_ties;
};

} // namespace kv::sim
