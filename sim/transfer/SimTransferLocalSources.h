#pragma once

#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxFiles.h"
#include "sim/common/SimFileVersion.h"
#include "sim/transfer/SimTransferCodes.h"
#include "sim/transfer/SimTransferLocalStreams.h"
#include "sim/transfer/SimTransferTask.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <optional>

namespace kv::sim {

// The local side of uploads: the user's files, read only as the box's engine reads them,
// through the C callbacks the client registered with the engine's framework. A file is
// described by the child-information callback and believed no further than that description
// fits it, opened, read and closed through the stream callbacks; a folder met in a walk is
// walked only as far as the client describes it. The transfer service asks the application's
// permission callbacks before it touches a local item and gives the access back after.
//
// Task fields it changes are guarded by the module's mutex, which it is given.
class SimTransferLocalSources : public SimTransferCodes
{
public:
    // The C callbacks of one machinery (the transfer service's, or the task modules').
    using Streams = SimTransferLocalStreams;
    static Streams streams(bool transferService);

    explicit SimTransferLocalSources(QMutex &taskMutex);

    // The service asks the application for a local item (a source it reads, a folder it
    // downloads into) before it touches it; a refusal ends the task. When the run is over it
    // gives the access back: closed once the task has finished, paused while the task may
    // still take the item up again (stopped, cut off by "deinit", or failed, which "init",
    // "start" and "retry" take up); what is still held paused is closed when the task is
    // deleted or cleared.
    bool openItem(SimTransferTask &task, const Streams &streams, const QByteArray &path);
    void releaseItem(SimTransferTask &task, const Streams &streams, const QByteArray &path, bool finished);
    static void closeItems(const QStringList &paths);

    // What the client says of a file it serves: none when it says nothing, or something that
    // does not fit the file (another form, another name).
    static std::optional<KVPPCEngine::ChildInfo> describeFile(const Streams &streams, const QString &localPath);
    // Asks the client about a folder met in a folder walk: 0 to walk it, a failure code when
    // the description does not fit it, none when the client leaves it out.
    static std::optional<qint32> describeFolder(const Streams &streams, const QString &localFolder);

    // The version of a local file before a byte of it is read: waited for until it is settled
    // (a clock step old and no writer holding it open, SimFileVersion::ofSource), so that any
    // write after it is sure to show, looked at again after 50 ms, 250 ms, 1 s, 2.1 s and
    // 2.1 s, and as soon as `cancel` is raised given as it is. One still not settled (a file
    // written all the while, or held open by its writer) is given as it is: its upload fails.
    // Not valid when the file cannot be looked at.
    static SimFileVersion sourceVersion(const QString &path, const std::atomic<bool> &cancel);

    // Reads the open stream `key` of a local source into the box's file `boxTarget` (a box
    // path of `box`; no road), counted in the task's completedBytes. `size`: what the child
    // information said; `version`: what the source was before its stream was opened; `afresh`:
    // the last try, so a change is said as the upload failing. kLocalFileChanged when the
    // source is not that version once its last byte was read, or gave more or fewer bytes than
    // `size` as it changed; nothing lands unless it is whole. The file is written beside its
    // name in its folder, opened (made) through no link, and put in place by one rename into
    // the folder opened so once more: a link that came at any folder on the way, or at the
    // name, meanwhile is kLinkInTheWay, and nothing lands where it leads.
    qint32 copyFile(SimTransferTask &task, const Streams &streams, const QByteArray &key, quint64 size,
                    const QString &localPath, const SimFileVersion &version, const SimBoxFiles &box,
                    const QString &boxTarget, bool afresh);

private:
    QMutex &m_taskMutex;
};

} // namespace kv::sim
