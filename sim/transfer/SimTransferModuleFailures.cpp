// How the transfer service's downloads fail, and what they leave behind.
//
// A failed task keeps its cause in its row ("err_no") and its dictionary ("errorCode"):
//   kRoadFailed         the box could not be reached, or broke off; the next "init" takes
//                       the task up again from the byte reached, as it does a task paused by
//                       "deinit";
//   kDiskFull           the computer's disk has no room for what is still to come;
//   kFolderNotWritable  the download folder takes no new file (read-only, no permission);
//   kSourceGone         the file went away on the box, or changed under a part file;
//   kBoxFileChanged     what was downloaded never had the digest of the box's file, in two
//                       tries (the file changed on the box while it was sent, in place or
//                       truncated and written again under an answer that then stopped short);
//   kLocalFileChanged   an upload: the local file was not the version it was before its first
//                       byte once its last was read, or what the box received never had the
//                       digest of the local file as it was read, in two tries;
//   kBoxUnproved        the box's answer proved nothing: a download's without a digest that
//                       can be read (its part, whole, dropped so a retry begins clean), or an
//                       upload's last answer that does not name the size and digest of what
//                       was read as what the box put in place.
// "start" takes up a failed task from the byte reached, "retry" begins it anew.
//
// What a download leaves on the computer while it is not whole, its part file, and the name
// it lands as: SimTransferParts. Unfinished downloads are written down in a journal
// in the service's data folder; after a kill the next start brings their tasks back (paused,
// taken up by the next "init" from the part's last byte). Unfinished uploads are written down
// there too: one cut off by the kill comes back paused and the next "init" takes it up again
// (the source through the open permission, as ever), one that had failed comes back failed
// with its cause, and a task the user stopped comes back stopped, for "start" alone. How the
// journal is written and read: SimTransferModuleJournal.cpp.

#include "sim/transfer/SimTransferModule.h"

#include "sim/transfer/SimTransferFailures.h"

#include <QMutexLocker>

namespace kv::sim {

void SimTransferModule::setFreeSpaceProbe(std::function<qint64(const QString &folder)> probe)
{
    QMutexLocker locker(&m_mutex);
    m_freeSpace = std::move(probe);
}

qint32 SimTransferModule::folderWriteCode(const QString &folder)
{
    return SimTransferFailures::folderWriteCode(folder);
}

} // namespace kv::sim
