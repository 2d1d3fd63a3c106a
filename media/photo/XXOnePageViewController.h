#pragma once

#include "media/common/PictureCacheEntry.h"
#include "media/common/XXFileModel.h"
#include "media/photo/XXCircularIndicator.h"
#include "media/photo/XXPhotoDecoder.h"
#include "media/photo/XXPhotoLayer.h"
#include "media/photo/XXPhotoProgressView.h"
#include "media/photo/XXPhotoScrollView.h"

#include "platform/core/Error.h"
#include "sdk/core/KVResponseInfo.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QVariantAnimation;

namespace kv::media {

class XXPhotoDocumentView;
class XXPhotoDownloader;

// One page of the photo window: shows one record's picture, from a file of this computer,
// the best tier of the picture cache, or fetched from the box small first and middle after;
// the original on request with a progress ring. Decoding runs on a worker; the picture is
// fitted to the page, zoomed (up to 1 on the inner layer, above 1 by magnifying the whole
// document), turned by quarter turns and refitted on every re-layout.
//
// A box picture's cached tier shows at once; meanwhile the page asks the box what the file is
// now (its size and modification time). Nothing is fetched from the box before that answer
// (or the end of the wait for it), so every tier stored carries the box's own word on its
// source. When the answer differs from what the cached tier was made of, the record takes the
// box's word and the page loads again, fetching and showing the picture as it is now; an
// unchanged picture is never fetched again, and when the box cannot be asked the cached one
// stays.
//
// The viewer reuses its pages: every preparation starts a new load, and answers, downloads
// and decodes of an earlier one are dropped unseen, so a page never shows another record's
// picture nor tells its block about one. Everything here runs on the GUI thread.
class XXOnePageViewController : public QObject
{
public:
    using ComplateBlock = std::function<void(bool failed)>;

    explicit XXOnePageViewController(QWidget *parent = nullptr);
    ~XXOnePageViewController() override;

    XXPhotoScrollView *view() const { return m_view.data(); }
    XXPhotoDocumentView *documentView() const;

    // The fetcher and the screen's facts; the shared downloader, the primary screen's frame
    // size and backing scale unless set.
    void setDownloader(XXPhotoDownloader *downloader) { m_downloader = downloader; }
    std::function<QSizeF()> mainScreenSize;
    std::function<double()> backingScaleFactor;
    // Told when the box's word on the page's file changed its record (its size, its time).
    std::function<void(const XXFileModelPtr &model)> sourceChanged;

    // What the viewer calls.
    void setUserName(const QString &userName) { m_userName = userName; }
    QString userName() const { return m_userName; }
    XXFileModelPtr pageFileModel() const { return m_pageFileModel; }
    void prepareLoadModel(const XXFileModelPtr &model, ComplateBlock complateBlock);
    void showOriginImageWithComplateBlock(ComplateBlock complateBlock);
    void flushImageView();

    void setPageMagnification(double magnification);
    double pageMagnification() const { return m_pageMagnification; }
    void enterDefault();
    void makeLeftRotation();
    void makeRightRotation();
    void willResizeImageViewFullScreen(bool fullScreen);
    void resizeImageView();
    void showLoading();
    void hiddenLoading();
    // Kept for callers to come: turns at once by an EXIF orientation (3, 6, 8).
    void fixOrientation(int orientation);
    static bool isStream(const QString &text);

    // State, as the viewer and tests read it.
    ComplateBlock loadOverBlock() const { return m_loadOverBlock; }
    bool showProgressView() const { return m_showProgressView; }
    bool loadingOriginImg() const { return m_loadingOriginImg; }
    bool isError() const { return m_isError; }
    QImage originImg() const { return m_originImg; }
    QSizeF originImageSize() const { return m_originImageSize; }
    QSizeF originContentLayerSize() const { return m_originContentLayerSize; }
    const XXPhotoLayer &imageRotateLayer() const;
    const XXPhotoLayer &imageContentLayer() const;
    // Where the shown picture lies in `view()`, in its coordinates, as the layers paint it;
    // empty while none is shown or while it is turned. What checks of the screen look at.
    QRectF shownPictureRect() const;
    bool isGIF() const { return m_isGIF; }
    QList<QImage> gifImageArray() const { return m_gifImageArray; }
    QList<float> gifPercentageArray() const { return m_gifPercentageArray; }
    double gifTotalTime() const { return m_gifTotalTime; }
    bool isGifAnimating() const;
    qint64 imageFillingType() const { return m_imageFillingType; }
    double rotateValue() const { return m_rotateValue; }
    bool isAnimation() const { return m_isAnimation; }
    bool fullScreen() const { return m_fullScreen; }
    // Made on first use.
    XXPhotoProgressView *progressView();
    XXCircularIndicator *indicator();
    bool hasProgressView() const { return m_progressView != nullptr; }
    bool hasIndicator() const { return m_indicator != nullptr; }

    static QRectF rectForOriginImgSize(QSizeF imageSize, QSizeF deskSize)
    {
        return XXPhotoDecoder::rectForOriginImgSize(imageSize, deskSize);
    }

    static constexpr int kRotationMs = 200;
    static constexpr int kGifRepeatCount = 1000;
    // A local file larger than this is not read whole; it shows the error picture.
    static constexpr qint64 kMaxLocalFileBytes = 512LL * 1024 * 1024;
    // A file the box says changed this close to a load (or after it) may have changed after
    // its picture was fetched, the box's clock and this computer's apart by up to as much: the
    // picture stays recorded as of what was known before the box's word.
    static constexpr qint64 kRecentChangeSecs = 120;

private:
    // One load's identity: every answer carries the generation it was asked in.
    using Generation = quint64;

    void viewDidLoad();
    void viewDidLayout();
    void prepare(const XXFileModelPtr &model, ComplateBlock complateBlock, bool askSource);
    void loadImage();
    void askSourceFacts();
    void sourceFactsCame(const KVResponseInfoPtr &response);
    void acquirePhotoHttpPath(qint64 type, std::function<void()> success, std::function<void()> failure);
    void realDownloadImageComplate(ComplateBlock complateBlock);
    // `original`: the data is the original's, not a thumbnail's.
    void netWorkPictureLoadOverWithData(const QByteArray &data, const std::optional<kv::Error> &error, bool original,
                                        ComplateBlock complateBlock);
    void resolvePhotoHttpPath(bool failed);
    void tellLoadOver(bool failed);
    void decodeLocalPhotoFrames();
    void decodeDownloadedPhotoFrames(const QByteArray &data, bool original, ComplateBlock complateBlock);
    QByteArray formatHint() const;
    void storeAnimation(const XXDecodedPhoto &decoded);
    void showPicture(const XXDecodedPhoto &decoded);
    void displayDecodedPhoto(const XXDecodedPhoto &decoded);
    void displayDownloadedPhoto(const XXDecodedPhoto &decoded, const ComplateBlock &complateBlock);
    void showErrorImg();
    void placeLayers(QSizeF size, double rasterizationScale, const QImage &contents, const QImage &raster);
    void refreshRaster();
    void startGifAnimation();
    void stopGifAnimation();
    void turn(double by, int durationMs);
    void animationDidStop();
    void removeRotationAnimations();
    void applyContentScale(double scale);
    double fullScreenFitScale() const;
    double deviceScale() const;
    QSizeF documentSize() const;
    void hideProgressView();
    bool isCurrent(Generation generation) const { return generation == m_generation; }

    QPointer<XXPhotoScrollView> m_view;
    XXPhotoDownloader *m_downloader = nullptr;
    QPointer<XXPhotoProgressView> m_progressView;
    QPointer<XXCircularIndicator> m_indicator;
    QVariantAnimation *m_rotationAnimation = nullptr;
    QVariantAnimation *m_gifAnimation = nullptr;

    QString m_userName;
    XXFileModelPtr m_pageFileModel;
    ComplateBlock m_loadOverBlock;
    Generation m_generation = 0;
    Generation m_rasterGeneration = 0;
    // The box's word on the file: asked at each preparation, alongside the load, which never
    // waits for it; the picture is loaded again when the word says the file is another than
    // the one loaded. The tier shown from the cache (-1 none).
    bool m_askSource = true;
    bool m_sourceAnswered = false;
    qint64 m_cachedTier = -1;
    // When this load began (seconds since 1970), and, once the box's word said the fetched
    // file is the one the record knew less of, what the record knew: the tiers stored under
    // that are recorded again with the box's word as they land.
    qint64 m_loadStartedSecs = 0;
    std::optional<PictureCacheEntry::Source> m_knownBeforeWord;
    bool m_showProgressView = false;
    bool m_loadingOriginImg = false;
    // The user asked for this load's original (and what to tell when it is shown): when the
    // box's word then says the file is another, the original of the file as it is now is
    // fetched, rather than the user's request dropped with the old picture.
    bool m_originAsked = false;
    ComplateBlock m_originAskedBlock;
    // The load whose original is shown: a thumbnail of it that comes later is passed over.
    Generation m_originShownIn = 0;
    bool m_isError = false;
    QImage m_originImg;
    QSizeF m_originImageSize;
    QSizeF m_originContentLayerSize;
    bool m_isGIF = false;
    QList<QImage> m_gifImageArray;
    QList<QImage> m_gifRasterArray;
    QList<float> m_gifPercentageArray;
    double m_gifTotalTime = 0;
    double m_pageMagnification = 1.0;
    qint64 m_imageFillingType = 0;
    double m_rotateValue = 0;
    bool m_isAnimation = false;
    bool m_fullScreen = false;
};

} // namespace kv::media
