#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVDesktopOpener.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <limits>

namespace {

using kv::media::XXFileModel;
using kv::media::XXFileModelPtr;

bool isAddress(const QString &path)
{
    return path.startsWith(QLatin1String("https://")) || path.startsWith(QLatin1String("http://"));
}

// The last component of a path, as the platform's path functions give it: trailing
// separators do not count, "" stays "".
QString lastPathComponent(const QString &path)
{
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (trimmed == QLatin1String("/"))
        return trimmed;
    return trimmed.section(QLatin1Char('/'), -1);
}

QString textOf(const QVariant &value)
{
    return kv::objc::isString(value) ? value.toString() : QString();
}

// A path the page names is taken as a file on this computer only when it exists inside the
// folders the page may open; anywhere else it is a box path like any other, so the page
// can neither open nor probe the rest of the computer.
bool localFileExists(const std::shared_ptr<KVApiTools::OpenServices> &open, const QString &path)
{
    return !path.isEmpty() && QFileInfo::exists(path) && open && open->isInsideAllowedRoots
        && open->isInsideAllowedRoots(path);
}

// The address an answer gives for one box path: the entry for that path; for the file
// service's answer to a single path, its first value as well.
QString addressIn(const KVResponseInfoPtr &response, const QString &boxPath, bool firstValue)
{
    if (!response || response->responseCode != 0 || !kv::objc::isDictionary(response->responseData))
        return QString();
    const QVariantMap data = response->responseData.toMap();
    if (!firstValue)
        return textOf(data.value(boxPath));
    return data.isEmpty() ? QString() : textOf(data.first());
}

QNetworkAccessManager &documentLoader()
{
    // Made on the GUI thread on first use and kept; every document download starts there.
    static QNetworkAccessManager *const loader = new QNetworkAccessManager;
    return *loader;
}

} // namespace

qint64 KVApiTools::clampIndex(qint64 index, qint64 count)
{
    if (index >= count)
        index = count - 1;
    return index < 0 ? 0 : index;
}

KVFileInfoPtr KVApiTools::fileInfoWithEntry(const QVariantMap &entry)
{
    auto file = std::make_shared<KVFileInfo>();
    // A "path" that is not text counts as an empty one.
    QString path = textOf(entry.value(QStringLiteral("path")));
    if (path.isNull())
        path = QStringLiteral("");
    if (!isAddress(path)) {
        file->original_path = path;
        file->name = lastPathComponent(path);
        file->path = QStringLiteral("");
    } else {
        file->path = path;
        file->original_path = textOf(entry.value(QStringLiteral("origin_path")));
        file->name = textOf(entry.value(QStringLiteral("name")));
        if (file->name.isEmpty())
            file->name = file->original_path.isNull() ? QString() : lastPathComponent(file->original_path);
    }
    file->isDeviceSecretFile = kv::objc::boolValue(entry.value(QStringLiteral("is_encrypt_file")));
    // A negative size is no size; one past the unsigned range stays at its top.
    const QVariant size = entry.value(QStringLiteral("file_size"));
    file->size = kv::objc::doubleValue(size) < 0 ? 0 : kv::objc::unsignedLongLongValue(size);
    file->fileType = file->name.isEmpty() ? 7 : file->acquireFileTypeWithName(file->name);
    return file;
}

QString KVApiTools::documentCacheFileName(const QString &address, const QString &name)
{
    static const QRegularExpression plainExtension(QStringLiteral("^[A-Za-z0-9]{1,16}$"));
    // The most bytes one name of a folder entry may take on the file systems the client meets.
    constexpr qsizetype kMostNameBytes = 255;
    const QString md5 = KVSDKTools::md5ForString(address).toLower();
    QString component = lastPathComponent(name);
    // A hidden name would hide the copy from the one who opens it, and from the cache's upkeep.
    while (component.startsWith(QLatin1Char('.')))
        component.remove(0, 1);
    // The desktop's application gets the document under its own name, inside a folder of its
    // address alone, so two documents of one name never meet. A name that is not one plain
    // component of this computer's file names (a separator, a control character, too long,
    // not representable) is never used: "document" with a plain extension stands for it, so
    // no name from the page can reach outside the cache folder.
    const bool plain = !component.isEmpty() && component != QLatin1String("/")
                       && std::none_of(component.cbegin(), component.cend(),
                                       [](QChar c) { return c == QLatin1Char('/') || c.category() == QChar::Other_Control
                                                            || c.category() == QChar::Other_Format; })
                       && QFile::encodeName(component).size() <= kMostNameBytes
                       && QFile::decodeName(QFile::encodeName(component)) == component;
    if (plain)
        return md5 + QLatin1Char('/') + component;
    const QString last = lastPathComponent(name);
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? last.mid(dot + 1) : QString();
    if (!plainExtension.match(extension).hasMatch())
        return md5 + QStringLiteral("/document");
    return md5 + QStringLiteral("/document.") + extension;
}

void KVApiTools::browseFileWithFilePaths(const QVariantList &filePaths, qint64 showIndex, bool isPluginFile)
{
    if (filePaths.isEmpty())
        return;
    const qint64 index = clampIndex(showIndex, filePaths.size());
    kv::MainQueue::post([this, filePaths, index, isPluginFile] {
        QList<KVFileInfoPtr> files;
        files.reserve(filePaths.size());
        for (const QVariant &entry : filePaths)
            files.append(fileInfoWithEntry(entry.toMap()));
        dispatchOpen(files, index, isPluginFile);
    });
}

void KVApiTools::dispatchOpen(const QList<KVFileInfoPtr> &files, qint64 index, bool isPluginFile)
{
    const KVFileInfoPtr file = files.value(index);
    if (!file)
        return;
    switch (file->fileType) {
    case 3:
        openImageRecords(files, index);
        break;
    case 2:
        openAudioRecords(files, index);
        break;
    case 1:
        openVideoRecord(file);
        break;
    case 4:
        openDocumentRecord(file, isPluginFile);
        break;
    default:
        break; // archives, unknown kinds and nameless entries open nothing
    }
}

void KVApiTools::resolveAddresses(bool secret, const QStringList &boxPaths, qint64 type, KVResponseBlock block)
{
    const auto open = openServices();
    if (secret) {
        open->encryptSpaceHttpPaths(boxPaths, open->deviceAccountUserName(), type, true, std::move(block));
    } else {
        open->fileHttpPaths(boxPaths, type, std::move(block));
    }
}

void KVApiTools::openDocumentRecord(const KVFileInfoPtr &file, bool isPluginFile)
{
    if (file->original_path.isEmpty()) {
        browerDocumentFile(file, QUrl(file->path), isPluginFile);
        return;
    }
    if (localFileExists(openServices(), file->original_path)) {
        browerDocumentFile(file, QUrl::fromLocalFile(file->original_path), isPluginFile);
        return;
    }
    const bool secret = file->isDeviceSecretFile;
    resolveAddresses(secret, {file->original_path}, -1, [this, file, secret, isPluginFile](const KVResponseInfoPtr &response) {
        const QString address = addressIn(response, file->original_path, !secret);
        if (address.isEmpty())
            return;
        file->path = address;
        browerDocumentFile(file, QUrl(address), isPluginFile);
    });
}

void KVApiTools::browerDocumentFile(const KVFileInfoPtr &file, const QUrl &httpURL, bool isPluginFile)
{
    Q_UNUSED(isPluginFile) // handed along by the page; nothing here depends on it
    if (!file)
        return;
    if (httpURL.isLocalFile() && localFileExists(openServices(), httpURL.toLocalFile())) {
        const QString path = httpURL.toLocalFile();
        kv::MainQueue::post([this, path] { openLocalDocument(path); });
        return;
    }
    const QString scheme = httpURL.scheme().toLower();
    if (!httpURL.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return;
    const auto open = openServices();
    const QString folder = open->documentFileCacheFolderPath ? open->documentFileCacheFolderPath() : QString();
    if (folder.isEmpty())
        return;
    const QString cachePath = folder + QLatin1Char('/') + documentCacheFileName(file->path, file->name);
    kv::MainQueue::post([this, httpURL, cachePath] {
        // A stale copy of the same name goes first, so a failed download never opens it.
        QFile::remove(cachePath);
        if (!QDir().mkpath(QFileInfo(cachePath).path()))
            return;
        auto output = std::make_shared<QSaveFile>(cachePath);
        if (!output->open(QIODevice::WriteOnly))
            return;
        QNetworkRequest request(httpURL);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QNetworkReply *reply = documentLoader().get(request);
        // Streamed straight into a temporary file beside the cache file, renamed on success:
        // a large document never sits in memory, a broken one never shows under its name.
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, output] {
            if (output->write(reply->readAll()) < 0)
                reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, output, cachePath] {
            reply->deleteLater();
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
                output->cancelWriting();
                output->commit();
                return;
            }
            if (output->write(reply->readAll()) < 0 || output->size() == 0) {
                output->cancelWriting();
                output->commit();
                return;
            }
            if (output->commit())
                openLocalDocument(cachePath);
        });
    });
}

void KVApiTools::openLocalDocument(const QString &path)
{
    const auto open = openServices();
    // Only files in the folders the page may touch go to the desktop; a launchable one is
    // shown in its folder instead of being run.
    if (!open->isInsideAllowedRoots || !open->isInsideAllowedRoots(path) || !open->desktop)
        return;
    if (open->desktop->openLocalFile(path) || KVDesktopOpener::isLaunchable(path))
        return;
    // Nothing on this computer took the document: the user hears why nothing opened.
    if (open->noticeToPage && open->localizedStringFromKeyString)
        open->noticeToPage(open->localizedStringFromKeyString(QStringLiteral("DL_Document_No_Opener")));
}

void KVApiTools::openVideoRecord(const KVFileInfoPtr &file)
{
    auto model = std::make_shared<XXFileModel>();
    model->fileType = kv::media::kFileTypeMovie;
    model->name = file->name;
    if (file->original_path.isEmpty()) {
        model->path = file->path;
        if (!model->path.isEmpty())
            browerMovieFile(model);
        return;
    }
    if (localFileExists(openServices(), file->original_path)) {
        model->path = file->original_path;
        browerMovieFile(model);
        return;
    }
    const bool secret = file->isDeviceSecretFile;
    resolveAddresses(secret, {file->original_path}, 5, [this, file, model, secret](const KVResponseInfoPtr &response) {
        // Without an address nothing opens, whichever service answered.
        const QString address = addressIn(response, file->original_path, !secret);
        if (address.isEmpty())
            return;
        model->path = address;
        browerMovieFile(model);
    });
}

void KVApiTools::browerMovieFile(const XXFileModelPtr &model)
{
    kv::MainQueue::post([this, model] {
        const auto open = openServices();
        if (const auto music = open->musicWindowController())
            music->close();
        const QList<XXFileModelPtr> movies{model};
        auto window = open->movieWindowController();
        if (window) {
            window->playMovies(movies, 0);
        } else {
            const auto factory = open->windowFactory();
            if (!factory)
                return;
            window = factory->createMovieWindow(movies, 0);
            if (!window)
                return;
            open->setMovieWindowController(window);
        }
        window->setPlayerDelegate(&m_mediaSource);
        window->makeKeyAndOrderFront();
    });
}

void KVApiTools::openAudioRecords(const QList<KVFileInfoPtr> &files, qint64 index)
{
    const auto open = openServices();
    if (const auto movie = open->movieWindowController())
        movie->close();
    // The play list is built in two passes (the entries that need no address first, then the
    // box paths), and an entry that cannot be played is left out: each model remembers its
    // entry, so the window is handed the index of the chosen entry's model, not the page's.
    PlayList list;
    const bool secret = !files.isEmpty() && files.first()->isDeviceSecretFile;
    QStringList boxPaths;
    QList<qint64> boxEntries;
    QHash<QString, quint64> sizes;
    for (qint64 entry = 0; entry < files.size(); ++entry) {
        const KVFileInfoPtr &file = files.at(entry);
        if (file->original_path.isEmpty()) {
            auto model = std::make_shared<XXFileModel>();
            model->fileType = kv::media::kFileTypeMusic;
            model->name = file->name;
            model->path = file->path;
            model->fileSize = file->size;
            model->isSecretFile = secret;
            list.append(model, entry);
        } else {
            boxPaths.append(file->original_path);
            boxEntries.append(entry);
            sizes.insert(file->original_path, file->size);
        }
    }
    const auto modelFor = [secret, sizes](const QString &boxPath) {
        auto model = std::make_shared<XXFileModel>();
        model->fileType = kv::media::kFileTypeMusic;
        model->name = lastPathComponent(boxPath);
        model->fileSize = sizes.value(boxPath);
        model->isSecretFile = secret;
        return model;
    };
    const QString chosenName = files.value(index) ? files.value(index)->name : QString();
    if (boxPaths.isEmpty()) {
        openMusicWindow(list, index, chosenName);
        return;
    }
    if (localFileExists(open, boxPaths.first())) {
        for (qsizetype i = 0; i < boxPaths.size(); ++i) {
            // A path outside the allowed folders, or gone, is not listed.
            if (!localFileExists(open, boxPaths.at(i)))
                continue;
            auto model = modelFor(boxPaths.at(i));
            model->path = boxPaths.at(i);
            list.append(model, boxEntries.at(i));
        }
        openMusicWindow(list, index, chosenName);
        return;
    }
    resolveAddresses(secret, boxPaths, 3,
                     [this, list, boxPaths, boxEntries, modelFor, index, chosenName](const KVResponseInfoPtr &response) mutable {
        if (response && response->responseCode == 0) {
            for (qsizetype i = 0; i < boxPaths.size(); ++i) {
                // A path the answer left out cannot be played; it is not listed.
                const QString address = addressIn(response, boxPaths.at(i), false);
                if (address.isEmpty())
                    continue;
                auto model = modelFor(boxPaths.at(i));
                model->path = address;
                model->diskPath = boxPaths.at(i);
                list.append(model, boxEntries.at(i));
            }
        }
        kv::MainQueue::post([this, list, index, chosenName] { openMusicWindow(list, index, chosenName); });
    });
}

void KVApiTools::openMusicWindow(const PlayList &list, qint64 entry, const QString &entryName)
{
    const qint64 index = list.entries.indexOf(entry);
    if (index < 0) {
        // The chosen entry was left out: nothing else plays in its place. The user hears of it
        // over the music window when one is open; the log says it in any case.
        const auto open = openServices();
        kv::SystemLog::write(QStringLiteral("KVApiTools: the chosen song is missing or out of reach: %1").arg(entryName.simplified()));
        if (const auto window = open->musicWindowController()) {
            const QString text = open->localizedStringFromKeyString
                ? open->localizedStringFromKeyString(QStringLiteral("DL_File_Not_Exist"))
                : QStringLiteral("DL_File_Not_Exist");
            window->makeKeyAndOrderFront();
            window->showToastWithMessage(text, kMediaToastOffset);
        }
        return;
    }
    openMusicWindow(list.musics, index);
}

void KVApiTools::openMusicWindow(const QList<XXFileModelPtr> &musics, qint64 index)
{
    const auto open = openServices();
    auto window = open->musicWindowController();
    if (window) {
        window->playMusics(musics, index);
    } else {
        const auto factory = open->windowFactory();
        if (!factory)
            return;
        window = factory->createMusicWindow(musics, index);
        if (!window)
            return;
        open->setMusicWindowController(window);
    }
    window->makeKeyAndOrderFront();
}

void KVApiTools::openImageRecords(const QList<KVFileInfoPtr> &files, qint64 index)
{
    const auto open = openServices();
    if (open->cancelAllImageDownloads)
        open->cancelAllImageDownloads();
    const QString accountName = open->lastLoginAccountName ? open->lastLoginAccountName() : QString();
    const auto browser = open->photoBrowserWindowController();
    if (!browser)
        return;
    browser->setPhotoVCDelegate(&m_mediaSource);
    m_allPhotos = files;
    browser->makeKeyAndOrderFront();
    browser->showWithIndex(index, accountName);
}
