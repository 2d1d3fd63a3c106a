#pragma once

#include <QImage>
#include <QString>

namespace kv {
class WebImageDownloader;
}

namespace kv::media {

// What the media windows use of the application shell. The application installs an
// adapter over its utilities; tests install a fake. Called on the GUI thread unless a
// member says otherwise.
class MediaShellServices
{
public:
    virtual ~MediaShellServices() = default;

    // The picture "<name>@2x.png" of the UI resources; a null image when there is none.
    virtual QImage imageNamed(const QString &name) = 0;
    // The current language's text of a "DL_" key; the key itself when it has none.
    virtual QString localizedStringFromKeyString(const QString &key) = 0;
    virtual bool isStream(const QString &path) = 0;
    virtual QString formattedFileSize(quint64 bytes) = 0;
    // The one shared image downloader (3 at once, first in first out, 6 s time-out).
    virtual kv::WebImageDownloader &webImageDownloader() = 0;
    // Holds off display sleep while a video window is open: one assertion, taken once.
    virtual void computerKeepWake() = 0;
    virtual void destoryComputerKeepWakeAssertionID() = 0;

    // Picture cache tiers 0, 1, 2 and the document cache: folders of the current box and
    // account (see tierFolderPath), created when missing. Safe from any thread.
    virtual QString orignImageCacheFolderPath() = 0;
    virtual QString middleImageCacheFolderPath() = 0;
    virtual QString smallImageCacheFolderPath() = 0;
    virtual QString documentFileCacheFolderPath() = 0;
    // The current download folder; empty when none is set.
    virtual QString downloadPath() = 0;

    // Where a cache folder of one box and account lies: the application data folder, one
    // folder named from the box identifier and one from the user id, then the tier's name
    // ("korvi.origin.image", ...). Each name is reduced to one safe component, so two boxes
    // that hold the same path never share a picture and no identifier reaches outside.
    static QString tierFolderPath(const QString &appDataArea, const QString &deviceId, const QString &userId,
                                  const QString &tierName);
    // One path component made from an outside text: never empty, ".", "..", or holding "/",
    // "\\" or control characters; different texts give different components.
    static QString safeComponent(const QString &text);

    static inline const QString kOriginTier = QStringLiteral("korvi.origin.image");
    static inline const QString kMiddleTier = QStringLiteral("korvi.middle.image");
    static inline const QString kSmallTier = QStringLiteral("korvi.small.image");
    static inline const QString kDocumentTier = QStringLiteral("korvi.origin.document");
};

} // namespace kv::media
