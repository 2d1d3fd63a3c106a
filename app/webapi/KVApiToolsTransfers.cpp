/*
 * Takes the page's upload, copy, move, download and open requests and turns them into calls on the
 * services the page was given. Requests are checked first, then posted to the main queue, where
 * panels are shown and tasks are inserted; the closures that insert tasks carry copies of the
 * services and arguments. insertionReply turns the bool an insertion answers with into the page's
 * success or failure reply. Downloads go either straight to the current download folder or through
 * a folder panel, whose choice then becomes the download folder.
 */
#include "app/webapi/KVApiTools.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"

#include <QDir>
#include <QFileInfo>
#include <QThreadPool>

namespace {

QString localized(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b" as "/a/b" does. A lone "/" is kept by
// the length test and gives an empty name, and a path without a slash comes back whole, because
// lastIndexOf answers -1 and the cut then starts at 0.
QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

// One copy or move entry of the page; null when it is no dictionary with a text "path".
KVFileInfoPtr copyMoveRecord(const QVariant &entry)
{
    if (!kv::objc::isDictionary(entry))
        return nullptr;
    const QVariantMap map = entry.toMap();
    const QVariant path = map.value(QStringLiteral("path"));
    if (!kv::objc::isString(path))
        return nullptr;
    auto record = std::make_shared<KVFileInfo>();
    record->path = path.toString();
    record->name = lastPathComponent(record->path);
    const quint64 kind = record->acquireFileTypeWithName(record->name);
    // The page's "is_dir" flag wins over the kind found from the name: a folder called "trip.mp4"
    // gets 6, not the video kind its extension suggests.
    record->fileType = kv::objc::boolValue(map.value(QStringLiteral("is_dir"))) ? 6 : kind;
    return record;
}

// The answer of a task insertion, as the facade replies it.
std::function<void(bool)> insertionReply(KVApiTools::ComplateBlock complateBlock, const QString &failureKey,
                                         qint64 failureCode = -1)
{
    // The block and the key are held by value because the insertion may answer after the caller
    // has returned. The failure text is looked up only when the answer is false.
    return [complateBlock = std::move(complateBlock), failureKey, failureCode](bool added) {
        if (added)
            KVApiReply::replySuccess(complateBlock);
        else
            KVApiReply::replyFailure(complateBlock, localized(failureKey), failureCode);
    };
}

// The page's own source of the download path comes first; the application-wide setting is used
// only when the page supplies none.
QString currentDownloadPath(const KVApiTools::PageServices &services)
{
    return services.downloadPath ? services.downloadPath() : KVFunctionTools::downloadPath();
}

// A panel that starts in the home folder and picks files or folders (never both).
kv::OpenPanelOptions panelOptions(bool folders, bool several, bool createFolders, const QString &promptKey)
{
    kv::OpenPanelOptions options;
    options.canChooseFiles = !folders;
    options.canChooseDirectories = folders;
    options.allowsMultipleSelection = several;
    options.canCreateDirectories = createFolders;
    options.prompt = localized(promptKey);
    options.directory = QDir::homePath();
    return options;
}

// Null, when the page names no window, leaves the panel without one to attach to.
QWidget *panelWindow(const KVApiTools::PageServices &services)
{
    return services.openPanelAttachWindow ? services.openPanelAttachWindow() : nullptr;
}

} // namespace

// Runs in stages: panel on the main queue, bookmarks on a pool thread, insertion on the main queue
// again. Each early exit replies before it returns, so the page isn't left waiting. Only a null
// destination is refused here; an empty but non-null one is passed on to insertUploadTasks.
void KVApiTools::uploadFileToDesPath(const QString &desPath, qint64 selecteFileType, ComplateBlock complateBlock)
{
    if (desPath.isNull()) {
        KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Task_Path_Not_Exist")));
        return;
    }
    // The closures below hold this copy and not the object, so nothing in them depends on the
    // object still being there when the user closes the panel.
    const PageServices services = pageServices();
    kv::MainQueue::post([services, desPath, selecteFileType, complateBlock = std::move(complateBlock)] {
        if (!services.dialogs) {
            KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                     KVApiReply::kUserCancelledCode);
            return;
        }
        // Type 0 asks for files and any other value for folders; several items may be picked, but
        // no folder can be created from this panel.
        const kv::OpenPanelOptions options =
            panelOptions(selecteFileType != 0, true, false, QStringLiteral("DL_Button_Upload"));
        services.dialogs->runOpenPanel(
            options, panelWindow(services), [services, desPath, complateBlock](bool ok, const QStringList &chosen) {
                if (!ok) {
                    KVApiReply::replyFailure(complateBlock,
                                             localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                             KVApiReply::kUserCancelledCode);
                    return;
                }
                // The limit is on everything picked, counted before empty paths are dropped.
                // Exactly kMaxUploadCount items still pass.
                if (chosen.size() > kMaxUploadCount) {
                    KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Upload_Max_File_Count")));
                    return;
                }
                QStringList paths;
                for (const QString &path : chosen) {
                    if (!path.isEmpty())
                        paths.append(path);
                }
                if (paths.isEmpty()) {
                    KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Selecte_Need_Upload_Files")));
                    return;
                }
                // Writing one bookmark for each item could hold up the GUI with a long selection,
                // so it is done on a pool thread. The insertion is posted from inside this job,
                // after the loop, so no upload task is added before the bookmarks have been dealt
                // with.
                QThreadPool::globalInstance()->start([services, desPath, paths, complateBlock] {
                    // Every picked item keeps its own access for this box user.
                    for (const QString &path : paths)
                        KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(path), false);
                    kv::MainQueue::post([services, desPath, paths, complateBlock] {
                        // Exactly one branch uses the reply: it is moved into the service, or
                        // answered with false here when the page has no such service, so the page
                        // hears back either way.
                        auto reply = insertionReply(complateBlock, QStringLiteral("DL_Upload_Download_Task_Add_Error"));
                        if (services.insertUploadTasks)
                            services.insertUploadTasks(paths, desPath, std::move(reply));
                        else
                            reply(false);
                    });
                });
            });
    });
}

// Task type 4 is a move. The two unnamed parameters are accepted but have no effect; a move
// differs from a copy only in the task type and in the code replied for an empty destination.
void KVApiTools::moveFiles(const QVariant &files, const QString &desPath, bool, const QString &,
                           ComplateBlock complateBlock)
{
    addCopyMoveTasks(files, desPath, 4, kMoveEmptyDestinationCode, std::move(complateBlock));
}

void KVApiTools::copyFiles(const QVariant &files, const QString &desPath, bool, const QString &,
                           ComplateBlock complateBlock)
{
    addCopyMoveTasks(files, desPath, 3, kCopyEmptyDestinationCode, std::move(complateBlock));
}

// Shared by copy (3) and move (4). A value that is no array is answered at once on the calling
// thread, while later replies come by way of the main queue. The records are built before posting,
// so the closure needs nothing from the page's own values.
void KVApiTools::addCopyMoveTasks(const QVariant &files, const QString &desPath, qint64 taskType,
                                  qint64 emptyDestinationCode, ComplateBlock complateBlock)
{
    if (!kv::objc::isArray(files)) {
        KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Least_Selete_One")));
        return;
    }
    QList<KVFileInfoPtr> records;
    const QVariantList entries = files.toList();
    for (const QVariant &entry : entries) {
        // An entry that names no box path has nothing to copy; the others still go.
        if (KVFileInfoPtr record = copyMoveRecord(entry))
            records.append(record);
    }
    const PageServices services = pageServices();
    kv::MainQueue::post(
        [services, records, desPath, taskType, emptyDestinationCode, complateBlock = std::move(complateBlock)] {
            // Covers a null destination as well as an empty one. The code comes from the caller,
            // which lets the page tell a failed move from a failed copy.
            if (desPath.isEmpty()) {
                KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Copy_Move_Task_Add_Error")),
                                         emptyDestinationCode);
                return;
            }
            auto reply = insertionReply(complateBlock, QStringLiteral("DL_Copy_Move_Task_Add_Error"));
            if (services.insertFileTasks)
                services.insertFileTasks(records, taskType, desPath, std::move(reply));
            else
                reply(false);
        });
}

// The path is set on the main queue, not at once, so a caller reading it back directly may still
// see the old one. The closure uses this object, which has to exist until it has run.
void KVApiTools::sysWebCurrentShowPath(const QString &path)
{
    kv::MainQueue::post([this, path] { setCurrentWebShowPath(path); });
}

// Chooses between two routes once the count is within kMaxDownloadCount: the folder panel when
// defalutlDownloadPathIsClose() is true, otherwise the current download folder. Failures here are
// posted too, so the block isn't called from inside this method.
void KVApiTools::downloadSelectedFiles(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock,
                                       QWidget *askingWindow)
{
    if (files.size() > kMaxDownloadCount) {
        kv::MainQueue::post([complateBlock = std::move(complateBlock)] {
            KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Download_Max_File_Count")));
        });
        return;
    }
    if (KVFunctionTools::defalutlDownloadPathIsClose()) {
        // The asking window may close while the panel is up; then nothing comes forward.
        const QPointer<QWidget> asking(askingWindow);
        kv::MainQueue::post([this, files, complateBlock = std::move(complateBlock), asking] {
            downloadIntoPickedFolder(files, complateBlock, asking);
        });
        return;
    }
    const PageServices services = pageServices();
    // Read now and not in the closure, so a download path changed in the meantime does not
    // redirect this request.
    const QString folder = currentDownloadPath(services);
    kv::MainQueue::post([services, files, folder, complateBlock = std::move(complateBlock)] {
        if (folder.isEmpty()) {
            KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Computer_Disk_Cannot_Read")));
            return;
        }
        // A folder that takes no file is named, instead of a task that could not be added.
        if (const QString problem = KVFunctionTools::unwritableDownloadFolder(folder); !problem.isEmpty()) {
            KVApiReply::replyFailure(complateBlock, problem);
            return;
        }
        auto reply = insertionReply(complateBlock, QStringLiteral("DL_Upload_Download_Task_Add_Error"));
        if (services.insertFileTasks)
            services.insertFileTasks(files, 0, folder, std::move(reply));
        else
            reply(false);
    });
}

// Called from the main queue, so it opens the panel directly without posting again. The order
// after the pick matters: bookmark and access first, then the folder is made and checked, and only
// then is it stored as the download path and given its tasks.
void KVApiTools::downloadIntoPickedFolder(const QList<KVFileInfoPtr> &files, ComplateBlock complateBlock,
                                          const QPointer<QWidget> &asking)
{
    const PageServices services = pageServices();
    if (!services.dialogs) {
        KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                 KVApiReply::kUserCancelledCode);
        return;
    }
    const kv::OpenPanelOptions options = panelOptions(true, false, true, QStringLiteral("DL_Button_Confirm"));
    services.dialogs->runOpenPanel(
        options, panelWindow(services), [services, files, complateBlock, asking](bool ok, const QStringList &chosen) {
            // Window managers bring the page's window forward with its panel, over the window
            // the user asked from; that window comes back to the front before the reply, so
            // the word it says on the reply is not hidden behind the page.
            if (asking && asking->isVisible()) {
                asking->raise();
                asking->activateWindow();
            }
            // The list is tested for being empty before first() is called on it, since first()
            // needs an element. An empty path counts as a cancelled panel.
            if (!ok || chosen.isEmpty() || chosen.first().isEmpty()) {
                KVApiReply::replyFailure(complateBlock, localized(QStringLiteral("DL_Toast_Operation_Been_Cancelled")),
                                         KVApiReply::kUserCancelledCode);
                return;
            }
            const QString picked = chosen.first();
            // The picked folder is kept for all users wherever it lies: only the default
            // download folder is open to the client without the user's choice.
            if (KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(picked), true))
                KVFunctionTools::accessFileWithFilePaths({picked}, true);
            // The last name of the current download path is kept under the picked folder: with
            // "/home/u/Downloads/Box" as the current path, picking "/data" gives "/data/Box".
            const QString target =
                QStringLiteral("%1/%2").arg(picked, lastPathComponent(currentDownloadPath(services)));
            if (!QFileInfo::exists(target))
                QDir().mkpath(target);
            if (const QString problem = KVFunctionTools::unwritableDownloadFolder(target); !problem.isEmpty()) {
                KVApiReply::replyFailure(complateBlock, problem);
                return;
            }
            // Stored only after the check has passed, so a refused folder leaves the former
            // download path in place. It stays stored even if the insertion then fails.
            KVFunctionTools::setDownloadPath(target);
            auto reply = insertionReply(complateBlock, QStringLiteral("DL_Upload_Download_Task_Add_Error"));
            if (services.insertFileTasks)
                services.insertFileTasks(files, 0, target, std::move(reply));
            else
                reply(false);
        });
}

// The result is decided by the number alone, 0 to 6 inclusive; it does not report whether the
// plugin was opened, since that call is only posted.
bool KVApiTools::openPluginWithType(qint64 pluginType, const QString &srcPath)
{
    const PageServices services = pageServices();
    kv::MainQueue::post([services, pluginType, srcPath] {
        if (services.openPlugin)
            services.openPlugin(pluginType, srcPath);
    });
    return pluginType >= 0 && pluginType <= 6;
}

// Answers with a message, where an empty one means the path was opened. Refusals are answered on
// the calling thread, the outcome of opening on the main queue.
void KVApiTools::openLocalFileFolder(const QString &path, MessageBlock complateBlock)
{
    const auto answer = [complateBlock](const QString &message) {
        if (complateBlock)
            complateBlock(message);
    };
    if (path.isEmpty()) {
        answer(localized(QStringLiteral("DL_Task_Path_Not_Exist")));
        return;
    }
    // An embedded null character would end the path early in system calls, and a name that does
    // not survive the trip through the file system's encoding would reach the disk as another one.
    // Either way the path checked would not be the path asked for.
    const bool plain = !path.contains(QChar(0)) && QFile::decodeName(QFile::encodeName(path)) == path;
    // Only what the client itself put on this computer, or what the user chose to upload, is
    // opened for the page; anything else answers as a missing path does.
    if (!plain || !QFileInfo::exists(path) || !KVFunctionTools::isInsideAllowedRoots(path)) {
        answer(localized(QStringLiteral("DL_File_Not_Exist")));
        return;
    }
    const PageServices services = pageServices();
    kv::MainQueue::post([services, path, answer] {
        // A page without an opening service takes the same failure answer as an open that was
        // refused.
        const bool opened = services.openLocalPath && services.openLocalPath(path);
        // One text for both: a file no application takes, or a folder on a desktop without a
        // file manager.
        answer(opened ? QString() : localized(QStringLiteral("DL_File_Folder_Open_Failed")));
    });
}
