// The page operations on files, transfers and media.

#include "app/webapi/KVWebJSInterface.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"

namespace {

using kv::objc::boolValue;
using kv::objc::stringValue;

// A reply is a list of three items in a fixed order: code, message, data. The data defaults to an
// empty map, so the third item is there even when an operation has nothing to report.
QVariantList success(const QVariant &data = QVariantMap())
{
    return {qint64(0), QStringLiteral(""), data};
}

// The same three-item shape as success(), with code -1 and an empty map as data, so the page can
// read both alike.
QVariantList failure(const QString &message)
{
    return {qint64(-1), message, QVariantMap()};
}

QVariantMap successCode()
{
    return {{QStringLiteral("error_code"), 0}};
}

// The list of a page key; anything that is not an array holds no entries.
QVariantList entriesOf(const QVariant &value)
{
    // The type test is exact: a QStringList, which toList() would convert, also counts as holding
    // no entries.
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

// A text the page sent; a value of another kind reads as absent.
QString textOf(const QVariantMap &arguments, const QString &key)
{
    // Without the type test toString() would turn a number such as 5 into the path "5"; here it
    // gives a null string instead.
    const QVariant value = arguments.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// "is_encrypt_task" makes a secret-space task exactly when it equals 1, as a number or as a
// numeric text.
bool isSecretTask(const QVariant &value)
{
    return kv::objc::integerValue(value) == 1;
}

// The returned block keeps its own copy of the callback, so an operation may finish long after the
// method that started it has returned.
KVWebJSInterface::ComplateBlock standardReply(const KVJSDataFunctionPtr &callback)
{
    return [callback](const std::optional<kv::Error> &error, const QByteArray &data) {
        KVWebJSInterface::answer(callback, KVWebJSInterface::answerJSCallback(error, data));
    };
}

} // namespace

QList<KVFileInfoPtr> KVWebJSInterface::parseDownloadFileEntries(const QVariant &fileList)
{
    QList<KVFileInfoPtr> files;
    for (const QVariant &item : entriesOf(fileList)) {
        const QVariantMap entry = item.toMap();
        const QString path = stringValue(entry.value(QStringLiteral("path")));
        // An entry that names no file cannot be downloaded; it is skipped, as delete does.
        if (path.isEmpty())
            continue;
        auto file = std::make_shared<KVFileInfo>();
        file->path = path;
        // The name is the last path part once closing slashes are gone: "/docs/photos//" becomes
        // "/docs/photos" and gives "photos". The loop stops at one character, so "/" stays as it
        // is and yields an empty name. The path stored in the entry keeps its slashes.
        QString trimmed = path;
        while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
            trimmed.chop(1);
        file->name = trimmed.section(u'/', -1);
        // The page's flag is tested before the name, so a folder called "trip.jpg" gets the folder
        // type 6 and not the type its ending suggests.
        if (boolValue(entry.value(QStringLiteral("is_dir"))))
            file->fileType = 6;
        else
            file->fileType = file->acquireFileTypeWithName(file->name);
        files.append(file);
    }
    return files;
}

QList<KVFileInfoPtr> KVWebJSInterface::parseDeleteFileEntries(const QVariant &fileList)
{
    QList<KVFileInfoPtr> files;
    for (const QVariant &item : entriesOf(fileList)) {
        const QVariantMap entry = item.toMap();
        if (!entry.contains(QStringLiteral("path")))
            continue;
        // Deleting goes by path alone, so the name and type that the download entries carry are
        // left at their defaults.
        auto file = std::make_shared<KVFileInfo>();
        file->path = stringValue(entry.value(QStringLiteral("path")));
        files.append(file);
    }
    return files;
}

KVWebJSInterface::PlayList KVWebJSInterface::playListWithFileList(const QVariant &fileList)
{
    PlayList list;
    // The clicked entry is kept as a value and looked up after the loop. If several entries are
    // marked, the last one wins.
    std::optional<QVariantMap> clicked;
    for (const QVariant &item : entriesOf(fileList)) {
        const QVariantMap entry = item.toMap();
        if (!entry.contains(QStringLiteral("path")))
            continue;
        // A size is passed on in whatever form the page sent it; an entry without one gets 0.
        const QVariant size = entry.value(QStringLiteral("file_size"));
        const QVariantMap built{
            {QStringLiteral("path"), entry.value(QStringLiteral("path"))},
            {QStringLiteral("is_encrypt_file"), boolValue(entry.value(QStringLiteral("is_encrypt_file")))},
            {QStringLiteral("file_size"), size.isValid() ? size : QVariant(0)},
        };
        list.entries.append(built);
        if (boolValue(entry.value(QStringLiteral("is_click"))))
            clicked = built;
    }
    // The index counts the entries that were kept, not those the page sent: for one without a
    // path, then A, then B clicked, B gets 1. The search compares by value, so of identical
    // entries the first is found. With no click showIndex keeps its default.
    if (clicked)
        list.showIndex = list.entries.indexOf(QVariant(*clicked));
    return list;
}

void KVWebJSInterface::download(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->downloadSelectedFiles(parseDownloadFileEntries(arguments.value(QStringLiteral("file_list"))),
                                      standardReply(callback));
}

void KVWebJSInterface::play(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    const PlayList list = playListWithFileList(arguments.value(QStringLiteral("file_list")));
    // The answer follows at once and says only that the list was handed over, since browsing
    // reports nothing back.
    m_services->browseFileWithFilePaths(list.entries, list.showIndex, false);
    answer(callback, success());
}

void KVWebJSInterface::deleteFiles(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    const QList<KVFileInfoPtr> files = parseDeleteFileEntries(arguments.value(QStringLiteral("file_list")));
    // The list is parsed before posting and the services are captured by copy, so the posted work
    // needs neither the arguments nor this object. The success it answers means the deletion was
    // requested; its outcome is not waited for.
    kv::MainQueue::post([services = m_services, files, callback] {
        services->dmDeleteDiskFiles(files);
        answer(callback, success());
    });
}

void KVWebJSInterface::upload(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->uploadFileToDesPath(textOf(arguments, QStringLiteral("des_path")), 0, standardReply(callback));
}

void KVWebJSInterface::uploadfolder(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // The 1 is all that sets a folder upload apart from upload(), which passes 0.
    m_services->uploadFileToDesPath(textOf(arguments, QStringLiteral("des_path")), 1, standardReply(callback));
}

void KVWebJSInterface::copy(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    // Unlike download and delete, copy and move pass the page's list on unparsed, so its entries
    // reach the service just as they were sent.
    m_services->copyFiles(arguments.value(QStringLiteral("file_list")), textOf(arguments, QStringLiteral("des_path")),
                          isSecretTask(arguments.value(QStringLiteral("is_encrypt_task"))),
                          textOf(arguments, QStringLiteral("encrypt_root_path")), standardReply(callback));
}

void KVWebJSInterface::move(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->moveFiles(arguments.value(QStringLiteral("file_list")), textOf(arguments, QStringLiteral("des_path")),
                          isSecretTask(arguments.value(QStringLiteral("is_encrypt_task"))),
                          textOf(arguments, QStringLiteral("encrypt_root_path")), standardReply(callback));
}

void KVWebJSInterface::notify(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->sysWebCurrentShowPath(textOf(arguments, QStringLiteral("dir")));
    answer(callback, success());
}

void KVWebJSInterface::share(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->openUrlUseSafari(textOf(arguments, QStringLiteral("url")), [callback](bool opened) {
        answer(callback, opened ? success() : failure(kOpenFailed));
    });
}

// The checks run from the outside in, and the first one that fails gives the only answer. A
// plugin_info that is not a map becomes an empty one and is therefore reported as lacking its
// type. Only the presence of the keys is tested, not their values.
void KVWebJSInterface::open(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    const QVariant info = arguments.value(QStringLiteral("plugin_info"));
    if (!info.isValid()) {
        answer(callback, failure(kPluginInfoMissing));
        return;
    }
    const QVariantMap plugin = info.toMap();
    if (!plugin.contains(QStringLiteral("type"))) {
        answer(callback, failure(kPluginTypeMissing));
        return;
    }
    if (!plugin.contains(QStringLiteral("src"))) {
        answer(callback, failure(kPluginSrcMissing));
        return;
    }
    const bool opened = m_services->openPluginWithType(kv::objc::integerValue(plugin.value(QStringLiteral("type"))),
                                                       stringValue(plugin.value(QStringLiteral("src"))));
    answer(callback, opened ? success(successCode()) : failure(kPluginTypeUnsupported));
}

void KVWebJSInterface::openLocalFile(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->openLocalFileFolder(textOf(arguments, QStringLiteral("file_local_path")),
                                    [callback](const QString &message) {
                                        // Null, not empty, is the sign of success: a message that
                                        // is empty but not null is still answered as a failure.
                                        answer(callback, message.isNull() ? success(successCode()) : failure(message));
                                    });
}

void KVWebJSInterface::deleteLocalFile(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    m_services->deleteLocalFiles(arguments.value(QStringLiteral("file_list")), standardReply(callback));
}

void KVWebJSInterface::localFileIsExist(const QVariantMap &arguments, const KVJSDataFunctionPtr &callback)
{
    const QString path = textOf(arguments, QStringLiteral("path"));
    // The file is shown only when the lookup gave no error, and the page is answered either way.
    // The path is captured because revealing happens in the block, after this method's own
    // variables may be gone.
    m_services->localFileIsExistWithPath(
        path, [services = m_services, path, callback](const std::optional<kv::Error> &error, const QByteArray &data) {
            if (!error)
                services->revealLocalFile(path);
            answer(callback, answerJSCallback(error, data));
        });
}
