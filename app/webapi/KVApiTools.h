#pragma once

#include <QByteArray>
#include <QImage>
#include <QSemaphore>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

// The web page API facade: one shared instance that carries out what the box's page and the
// media windows ask of the application. Each feature has its own source file.
class KVApiTools
{
public:
    // What the facade uses of the application utilities. The shared instance gets the
    // utilities' own (defaultShellServices); a facade made by a test gets its own.
    struct ShellServices
    {
        // The small-picture cache folder, created when missing; empty: nothing is cached.
        std::function<QString()> smallImageCacheFolderPath;
        // Opening and releasing access to local files (one-element lists, all-users NO here).
        std::function<bool(const QStringList &paths, bool isForAllUser)> accessFileWithFilePaths;
        std::function<void(const QStringList &paths, bool isForAllUser)> stopFileAccessWithFilePaths;
        // "<name>@2x.png" of the resources; a null image when missing.
        std::function<QImage(const QString &name)> imageNamed;
    };

    static KVApiTools *shareApiTool();
    static ShellServices defaultShellServices();

    explicit KVApiTools(ShellServices shell = defaultShellServices());
    KVApiTools(const KVApiTools &) = delete;
    KVApiTools &operator=(const KVApiTools &) = delete;

    // Made with the facade, value 3: bounds the local thumbnail work.
    std::shared_ptr<QSemaphore> thumbImg_semaphore() const;
    void setThumbImg_semaphore(std::shared_ptr<QSemaphore> semaphore);

    // --- local thumbnails (KVApiToolsThumbnails.cpp)
    // A small picture of a file on this computer: a picture brought to at most
    // kThumbImgSizeLimit bytes as JPEG, a kVideoFrameBox frame a third into a video, the
    // artwork bytes of a song as stored, else the kind's default cover "<cover>_big" as JPEG.
    // Answered from, and stored into, the small-picture cache file named by the lower-case
    // MD5 of the path; a cached entry is never checked against its source again. Null when
    // the path names no file (or a folder) or nothing could be made. Blocks the calling thread
    // (at most three conversions run at once; callers beyond wait): never call it on the GUI
    // thread.
    QByteArray acquireLocalFileThumbImgWithPath(const QString &path, bool needAccessFile);

    // The JPEG form of a picture at quality 100; null for a null picture.
    static QByteArray jpegRepresentation(const QImage &image);
    // A picture decoded from memory; null when it cannot be, or when its decoded form would
    // pass kDecodeLimitBytes (a picture claiming a huge size counts as undecodable).
    static QImage decodePicture(const QByteArray &data);
    // The shrink passes: each scales both sides by sqrt(limit / length) and re-encodes, until
    // the data is at most `limit` bytes or a pass leaves its length unchanged. Null when a
    // pass cannot decode what it got.
    static QByteArray shrinkPicture(QByteArray data, qsizetype limit = kThumbImgSizeLimit);

    static constexpr qsizetype kThumbImgSizeLimit = 102400;
    static constexpr int kVideoFrameBox = 400;
    static constexpr qint64 kDecodeLimitBytes = 256LL * 1024 * 1024;
    static constexpr int kVideoFrameTimeLimitMs = 5000;

private:
    QByteArray makePictureThumb(const QString &path, bool needAccessFile);
    QByteArray makeVideoThumb(const QString &path, bool needAccessFile);
    QByteArray makeAudioThumb(const QString &path, bool needAccessFile);
    void openAccess(const QString &path, bool needAccessFile);
    void releaseAccess(const QString &path, bool needAccessFile);

    ShellServices m_shell;
    std::shared_ptr<QSemaphore> m_thumbImg_semaphore;
    mutable std::mutex m_mutex; // guards the semaphore pointer
};
