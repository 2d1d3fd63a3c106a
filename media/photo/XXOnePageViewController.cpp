/*
 * Shows one picture record on a page and keeps it fitted, zoomed, turned and, for a GIF, playing.
 * A load starts in prepare, which raises the generation number and clears the page; loadImage then
 * picks a local file, a cached tier or a fetch, a worker decodes the bytes, and the main queue
 * puts the result into two nested layers, the outer for the turn, the inner for the picture and
 * its scale. Late answers are dropped by checking the generation they began with. The box's word
 * on the file runs alongside and can restart the load.
 */
#include "media/photo/XXOnePageViewController.h"

#include "media/common/CrossAssistTool.h"
#include "media/common/MediaServices.h"
#include "media/photo/XXCircularIndicator.h"
#include "media/photo/XXPhotoDocumentView.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoProgressView.h"
#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVFileAttribute.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace kv::media {

namespace {

// Angles are in radians; a positive one is a turn to the left, as makeLeftRotation uses it.
constexpr double kQuarterTurn = std::numbers::pi / 2;

// Work given here runs off the main thread, so it must not touch the page or its widgets. The
// callers copy in what they need and post the result back through MainQueue.
void runOnWorker(std::function<void()> work)
{
    QThreadPool::globalInstance()->start(std::move(work));
}

} // namespace

XXOnePageViewController::XXOnePageViewController(QWidget *parent)
    : QObject(nullptr)
{
    m_view = new XXPhotoScrollView(parent);
    // The callback holds a bare this, which is sound because the destructor deletes the view along
    // with the page.
    m_view->onLayout = [this] { viewDidLayout(); };

    m_rotationAnimation = new QVariantAnimation(this);
    m_rotationAnimation->setEasingCurve(QEasingCurve::Linear);
    connect(m_rotationAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        documentView()->imageRotateLayer().rotation = value.toDouble();
        documentView()->update();
    });
    // The turned state is the animation's kept final value.
    connect(m_rotationAnimation, &QVariantAnimation::finished, this, [this] {
        documentView()->imageRotateLayer().rotation = m_rotationAnimation->endValue().toDouble();
        documentView()->update();
        animationDidStop();
    });

    m_gifAnimation = new QVariantAnimation(this);
    m_gifAnimation->setEasingCurve(QEasingCurve::Linear);
    m_gifAnimation->setStartValue(0.0);
    m_gifAnimation->setEndValue(1.0);
    connect(m_gifAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // Frame i shows until its fraction of the whole is reached.
        const float at = value.toFloat();
        // The last frame is the fallback for a value that no fraction exceeds. With fractions
        // 0.25, 0.5 and 1.0, a value of 0.3 gives frame 1, and a value of 1.0 matches none and
        // stays on frame 2.
        int index = int(m_gifPercentageArray.size()) - 1;
        for (int i = 0; i < m_gifPercentageArray.size(); ++i)
            if (at < m_gifPercentageArray.at(i)) {
                index = i;
                break;
            }
        XXPhotoLayer &content = documentView()->imageContentLayer();
        // Ticks come far more often than frames change, so a repaint is asked for just when the
        // index moves. The size check covers a raster list shorter than the list of fractions.
        if (index != content.frameIndex && index < content.frames.size()) {
            content.frameIndex = index;
            documentView()->update();
        }
    });
    connect(m_gifAnimation, &QVariantAnimation::finished, this, [this] {
        // Once the loops are used up the index goes back to -1, the same state stopGifAnimation
        // leaves.
        documentView()->imageContentLayer().frameIndex = -1;
        documentView()->update();
        animationDidStop();
    });

    viewDidLoad();
}

XXOnePageViewController::~XXOnePageViewController()
{
    // Both animations stop before the view is deleted, because their handlers reach into the
    // document view. As children of this object they are destroyed later than the view.
    m_rotationAnimation->stop();
    m_gifAnimation->stop();
    m_originImg = QImage();
    kv::SystemLog::write(QStringLiteral("XXOnePageViewController dealloc"));
    // The widget parent may have deleted the view already; the pointer is then null and the delete
    // does nothing.
    delete m_view.data();
}

XXPhotoDocumentView *XXOnePageViewController::documentView() const
{
    return m_view->documentView();
}

const XXPhotoLayer &XXOnePageViewController::imageRotateLayer() const
{
    return documentView()->imageRotateLayer();
}

const XXPhotoLayer &XXOnePageViewController::imageContentLayer() const
{
    return documentView()->imageContentLayer();
}

// Gives the picture's rectangle in the view's own coordinates, scrolling and zoom included. It is
// empty without a picture or while either layer is turned, since the sums below hold for upright
// layers.
QRectF XXOnePageViewController::shownPictureRect() const
{
    const XXPhotoDocumentView *document = documentView();
    const XXPhotoLayer &outer = document->imageRotateLayer();
    const XXPhotoLayer &content = document->imageContentLayer();
    if (content.contents.isNull() || outer.rotation != 0.0 || content.rotation != 0.0)
        return {};
    // The document view's painting, followed: layer positions count y up from the bottom edge.
    const QSizeF outerSize = outer.bounds;
    // With an 800 x 600 document, a 400 x 300 picture, both scales 1, the outer layer at (400,
    // 300) and the content at (200, 150), the centre is (400, 300) and the rectangle starts at
    // (200, 150). Magnification 2 makes that (400, 300), sized 800 x 600.
    const QPointF centre(outer.position.x() + outer.scale * (content.position.x() - outerSize.width() / 2),
                         document->frame().height() - outer.position.y()
                             + outer.scale * (outerSize.height() / 2 - content.position.y()));
    const QSizeF size = content.bounds * (content.scale * outer.scale);
    const double magnification = m_view->magnification();
    const QRectF inDocument(QPointF(centre.x() - size.width() / 2, centre.y() - size.height() / 2) * magnification,
                            size * magnification);
    // The document's origin as seen from the view carries the scroll offset.
    return inDocument.translated(document->mapTo(m_view.data(), QPoint(0, 0)));
}

bool XXOnePageViewController::isGifAnimating() const
{
    return m_gifAnimation->state() == QAbstractAnimation::Running;
}

double XXOnePageViewController::deviceScale() const
{
    // A caller can supply the factor through this function; otherwise the primary screen's is
    // used, and 1.0 when there is no screen.
    if (backingScaleFactor)
        return backingScaleFactor();
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

// The area pictures are fitted into. It follows the document's frame, which animationDidStop can
// make taller than the view.
QSizeF XXOnePageViewController::documentSize() const
{
    return documentView()->frame().size();
}

void XXOnePageViewController::viewDidLoad()
{
    m_imageFillingType = 0;
    flushImageView();
    setPageMagnification(1.0);
    m_isGIF = false;
    m_gifImageArray.clear();
    m_gifPercentageArray.clear();
    viewDidLayout();
}

// ---- preparation and the load decision ----

void XXOnePageViewController::prepareLoadModel(const XXFileModelPtr &model, ComplateBlock complateBlock)
{
    prepare(model, std::move(complateBlock), true);
}

void XXOnePageViewController::prepare(const XXFileModelPtr &model, ComplateBlock complateBlock, bool askSource)
{
    // A new load: whatever the previous one still has on its way is dropped when it comes.
    ++m_generation;
    // False when sourceFactsCame prepares the page again, so that the box's answer does not lead
    // to another question and another reload.
    m_askSource = askSource;
    m_sourceAnswered = false;
    m_knownBeforeWord.reset();
    m_loadStartedSecs = QDateTime::currentSecsSinceEpoch();
    // Stays -1 unless loadImage finds a stored tier; sourceFactsCame uses it to tell a cached
    // picture from a fetched one.
    m_cachedTier = -1;
    m_pageFileModel = model;
    m_loadOverBlock = std::move(complateBlock);
    m_isGIF = false;
    stopGifAnimation();
    m_gifPercentageArray.clear();
    m_gifImageArray.clear();
    m_gifRasterArray.clear();
    m_rotateValue = 0;
    removeRotationAnimations();
    // The zoom is reset before m_isError goes up on the next line, because setPageMagnification
    // refuses to work while that flag is set.
    setPageMagnification(1.0);
    m_isError = true;
    m_originContentLayerSize = QSizeF(0, 0);
    m_imageFillingType = 0;
    m_originImg = QImage();
    documentView()->imageContentLayer().clearContents();
    documentView()->update();
    hideProgressView();
    if (m_indicator) {
        m_indicator->hide();
        m_indicator->stopAnimation();
    }
    m_showProgressView = false;
    // An original requested for the previous record will never answer now.
    m_loadingOriginImg = false;
    m_originAsked = false;
    m_originAskedBlock = nullptr;
    loadImage();
}

void XXOnePageViewController::loadImage()
{
    // Tiers in downloadPhotoType are 0 for the original, 1 for the middle picture and 2 for the
    // small one. The best stored tier wins; with none stored, the small picture is fetched first
    // and the middle one follows.
    const XXFileModelPtr model = m_pageFileModel;
    // Either sign is enough: the record's type, or a name of a supported kind. Anything else
    // leaves empty layers and is reported as a failed load.
    if (!model || (model->fileType != kFileTypePhoto && !CrossAssistTool::isSupportPhotoType(model->name))) {
        flushImageView();
        hideProgressView();
        tellLoadOver(true);
        return;
    }
    XXPhotoDownloader &downloader = m_downloader ? *m_downloader : XXPhotoDownloader::shareSourceDonwnloader();
    if (model->locationType != 0) {
        downloader.cancelAll();
        hideProgressView();
        // A local file shows the circular indicator instead of the progress ring;
        // displayDecodedPhoto takes it away whether or not the decoding worked.
        indicator()->show();
        indicator()->startAnimation();
        decodeLocalPhotoFrames();
        return;
    }
    const auto nothing = [](bool) {};
    XXPhotoFileManager &cache = downloader.fileManager();
    // Without a box path there is nothing to look up or to ask the box about, so the record's own
    // address is fetched as the original.
    if (model->diskPath.isEmpty()) {
        model->downloadPhotoType = 0;
        realDownloadImageComplate(nothing);
        return;
    }
    // Asked alongside: what the cache holds, or what the box serves, shows meanwhile, and a
    // box slow to answer holds nothing back.
    if (m_askSource)
        askSourceFacts();
    if (cache.originImgDataIsExistWithFileModel(*model)) {
        model->downloadPhotoType = 0;
        m_cachedTier = 0;
        realDownloadImageComplate(nothing);
        return;
    }
    // The cache check reads the tier from the record, so the field is set before each check. On a
    // hit the download then runs with that same tier.
    model->downloadPhotoType = 1;
    if (cache.downloadImgDataIsExistWithFileModel(*model)) {
        m_cachedTier = 1;
        realDownloadImageComplate(nothing);
        return;
    }
    model->downloadPhotoType = 2;
    if (cache.downloadImgDataIsExistWithFileModel(*model)) {
        // A stored small picture is not the end of the load: resolvePhotoHttpPath sees tier 2 and
        // goes on to the middle one. A stored middle picture or original ends the chain.
        m_cachedTier = 2;
        realDownloadImageComplate(nothing);
        return;
    }
    // The record still says tier 2 here, and address type 1 is the one that goes with it.
    acquirePhotoHttpPath(
        1, [this, nothing] { realDownloadImageComplate(nothing); }, [this] { showErrorImg(); });
}

void XXOnePageViewController::tellLoadOver(bool failed)
{
    // A copy: the block may prepare the page again, which replaces the stored one.
    if (const ComplateBlock block = m_loadOverBlock)
        block(failed);
}

// ---- the box's word on the file ----

void XXOnePageViewController::askSourceFacts()
{
    const auto services = MediaServices::boxFileServices();
    const XXFileModelPtr model = m_pageFileModel;
    if (!services || !model)
        return;
    // Taken now and compared when the answer comes, so a word about an earlier record is not
    // applied to the present one.
    const Generation generation = m_generation;
    QPointer<XXOnePageViewController> self(this);
    services->getFileAttributeWithPath(model->diskPath, model->isSecretFile,
                                       [self, generation](const KVResponseInfoPtr &response) {
                                           if (self && self->isCurrent(generation))
                                               self->sourceFactsCame(response);
                                       });
}

void XXOnePageViewController::sourceFactsCame(const KVResponseInfoPtr &response)
{
    // The first answer settles the matter for this load; a repeated or null one is ignored.
    if (m_sourceAnswered || !response)
        return;
    m_sourceAnswered = true;
    const XXFileModelPtr model = m_pageFileModel;
    const KVFileAttributePtr attribute =
        response->responseCode == 0 ? response->responseData.value<KVFileAttributePtr>() : nullptr;
    if (!attribute || attribute->isFolder)
        return; // the box could not say: what shows stays
    // Copied before the record is overwritten below, since the comparison needs both what was
    // known and what the box says now. The record's mtime is matched against the box's ctime
    // throughout.
    const PictureCacheEntry::Source loaded{model->fileSize, model->mtime};
    const PictureCacheEntry::Source now{attribute->size, attribute->ctime};
    const bool changed = model->fileSize != attribute->size || model->mtime != attribute->ctime;
    model->fileSize = attribute->size;
    model->mtime = attribute->ctime;
    XXPhotoDownloader &downloader = m_downloader ? *m_downloader : XXPhotoDownloader::shareSourceDonwnloader();
    bool another = false;
    if (m_cachedTier >= 0) {
        // The cached picture is of the file as it was when it was stored.
        XXFileModel shown = *model;
        // The tier is changed on a copy, because a running download still reads downloadPhotoType
        // from the real record. The copy already has the new size and time, so the check fails
        // when the stored picture belongs to the file as it was.
        shown.downloadPhotoType = m_cachedTier;
        another = !downloader.fileManager().downloadImgDataIsExistWithFileModel(shown);
    } else {
        // Fetched from the box as the record described it: another file when what the record
        // knew disagrees with what the box says now.
        another = !PictureCacheEntry::agrees(now, loaded);
        // The same file, now known better: what is stored of it says so (now, and as each tier
        // lands), so the next showing finds it without fetching. Not for a file changed about
        // when, or after, the load began: the picture fetched may be of the file before that
        // change, and it stays recorded as what was known, so the next showing asks again.
        const bool settled = qint64(now.mtime) + kRecentChangeSecs < m_loadStartedSecs;
        if (!another && loaded != now && settled) {
            m_knownBeforeWord = loaded;
            downloader.fileManager().recordSourceOfTiers(*model, loaded);
        }
    }
    if (another) {
        // The picture changes in place: the page loads what the file is now, and the original
        // the user asked for meanwhile is the new file's.
        const bool originAsked = m_originAsked;
        // Both facts are saved first because prepare clears them.
        const ComplateBlock originBlock = m_originAskedBlock;
        // Told before the reload; the return below keeps the listener from being told a second
        // time.
        if (sourceChanged)
            sourceChanged(model);
        prepare(model, m_loadOverBlock, false);
        // This has to follow prepare, which lowers m_loadingOriginImg. With the flag still up the
        // request would be turned away as already running.
        if (originAsked)
            showOriginImageWithComplateBlock(originBlock);
        return;
    }
    // The same picture stays on screen, but the record's size or time was corrected, and the
    // listener hears of it.
    if (changed && sourceChanged)
        sourceChanged(model);
}

// ---- addresses, downloads and the tier chain ----

void XXOnePageViewController::acquirePhotoHttpPath(qint64 type, std::function<void()> success,
                                                   std::function<void()> failure)
{
    // Address types are not the record's tiers: type 0 goes with tier 0, type 1 with tier 2
    // (small), and type 2 with tier 1 (middle). Mixing them up would store one size under
    // another's tier.
    const XXFileModelPtr model = m_pageFileModel;
    const Generation generation = m_generation;
    QPointer<XXOnePageViewController> self(this);
    KVResponseBlock answer = [self, generation, model, success, failure](const KVResponseInfoPtr &response) {
        // The callers' success and failure blocks hold a bare this, and this check is what allows
        // it: they run just when the page is alive and still on the same load.
        if (!self || !self->isCurrent(generation))
            return;
        if (!response || response->responseCode != 0) {
            failure();
            return;
        }
        // A path missing from the answer leaves no address: the download then fails.
        model->path = response->responseData.toMap().value(model->diskPath).toString();
        success();
    };
    const auto services = MediaServices::boxFileServices();
    // Without services the answer block is called at once with an error code, so the caller's
    // failure path is the same as for a refused request. It then runs before this method returns.
    if (!services) {
        auto response = std::make_shared<KVResponseInfo>();
        response->responseCode = -10001;
        answer(response);
        return;
    }
    // Secret files take a separate request that also needs the user name.
    if (model->isSecretFile)
        services->getEncryptSpaceHttpPathWithOriginPaths({model->diskPath}, m_userName, type, true, answer);
    else
        services->acquireFileHttpPathsWithOriginPaths({model->diskPath}, type, answer);
}

void XXOnePageViewController::realDownloadImageComplate(ComplateBlock complateBlock)
{
    const XXFileModelPtr model = m_pageFileModel;
    // The address, or the box path if there is no address, names this download. It is kept because
    // model->path can be replaced while the download is running.
    const QString key = model->path.isEmpty() ? model->diskPath : model->path;
    if (key.isEmpty()) {
        // Nothing to fetch: the record names neither an address nor a box path.
        complateBlock(true);
        showErrorImg();
        return;
    }
    const Generation generation = m_generation;
    // Fixed at the start, since the record's tier can change before the data arrives, for instance
    // when the user asks for the original during the middle fetch.
    const bool original = model->downloadPhotoType == 0;
    QPointer<XXOnePageViewController> self(this);
    XXPhotoDownloader &downloader = m_downloader ? *m_downloader : XXPhotoDownloader::shareSourceDonwnloader();
    downloader.downLoadImageWithModel(
        model,
        [self, generation](double fraction) {
            // The ring stays away until showOriginImageWithComplateBlock raises
            // m_showProgressView, so the first pictures of a page load without one.
            if (!self || !self->isCurrent(generation) || !self->m_showProgressView)
                return;
            XXPhotoProgressView *ring = self->progressView();
            ring->show();
            ring->setProgress(fraction);
        },
        [self, generation, key, original, complateBlock](const QByteArray &data, const std::optional<kv::Error> &error,
                                                          const QString &returnedKey) {
            if (!self || !self->isCurrent(generation))
                return;
            // Stored before it is handed over: what the box's word taught is recorded on it.
            if (!error && self->m_knownBeforeWord) {
                XXPhotoDownloader &stored =
                    self->m_downloader ? *self->m_downloader : XXPhotoDownloader::shareSourceDonwnloader();
                stored.fileManager().recordSourceOfTiers(*self->m_pageFileModel, *self->m_knownBeforeWord);
            }
            // The caller's block hears how the download went, before any decoding. Whether the
            // bytes made a picture comes out later.
            complateBlock(error.has_value());
            // The block may have handed the page another record.
            if (!self || !self->isCurrent(generation))
                return;
            self->hideProgressView();
            // Data that comes back under a different key is not displayed.
            if (returnedKey == key)
                self->netWorkPictureLoadOverWithData(data, error, original, [self](bool failed) {
                    if (self)
                        self->resolvePhotoHttpPath(failed);
                });
        });
}

void XXOnePageViewController::netWorkPictureLoadOverWithData(const QByteArray &data,
                                                             const std::optional<kv::Error> &error, bool original,
                                                             ComplateBlock complateBlock)
{
    if (error) {
        // A failed small picture brings up the error picture, unless this load has already shown
        // the original. When the record is at tier 1 or 0, what is on the page stays.
        if (m_pageFileModel->downloadPhotoType == 2 && m_originShownIn != m_generation)
            showErrorImg();
        // The failure is still passed on, so a failed small picture is followed by the attempt at
        // the middle one.
        complateBlock(true);
        return;
    }
    decodeDownloadedPhotoFrames(data, original, std::move(complateBlock));
}

void XXOnePageViewController::resolvePhotoHttpPath(bool failed)
{
    // The end of the chain. After the small picture the tier is 2 and the middle one is fetched;
    // when that is done the tier is 1 and the load-over block is told. The small picture alone is
    // therefore not reported as the end.
    if (m_pageFileModel->downloadPhotoType != 2) {
        tellLoadOver(failed);
        return;
    }
    // The small picture, shown or not, is followed by the middle one.
    acquirePhotoHttpPath(
        2,
        [this] {
            m_pageFileModel->downloadPhotoType = 1;
            realDownloadImageComplate([](bool) {});
        },
        [this] { showErrorImg(); });
}

void XXOnePageViewController::showOriginImageWithComplateBlock(ComplateBlock complateBlock)
{
    // One original at a time: a request made while another is running is dropped, and its block is
    // not called.
    if (m_loadingOriginImg || !m_pageFileModel)
        return;
    m_originAsked = true;
    m_originAskedBlock = complateBlock;
    m_showProgressView = true;
    m_loadingOriginImg = true;
    // The ring appears at zero before the address is known, so the user sees an answer to the
    // click at once.
    XXPhotoProgressView *ring = progressView();
    ring->show();
    ring->setProgress(0);
    QPointer<XXOnePageViewController> self(this);
    acquirePhotoHttpPath(
        0,
        [this, self, complateBlock] {
            // The tier changes when the address has come, not at the request, so that a thumbnail
            // still on its way keeps its own tier until then.
            m_pageFileModel->downloadPhotoType = 0;
            realDownloadImageComplate([self, complateBlock](bool failed) {
                if (complateBlock)
                    complateBlock(failed);
                // The caller's block may have destroyed the page, hence the check after it.
                if (self)
                    self->m_loadingOriginImg = false;
            });
        },
        [this, complateBlock] {
            showErrorImg();
            m_loadingOriginImg = false;
            if (complateBlock)
                complateBlock(true);
        });
}

// ---- decoding and display ----

void XXOnePageViewController::decodeLocalPhotoFrames()
{
    // Everything the worker needs is copied here on the main thread; it carries the guarded page
    // pointer along but uses it in the posted block alone.
    const QString path = m_pageFileModel->path;
    const QByteArray hint = formatHint();
    const QSizeF area = documentSize();
    const double scale = deviceScale();
    const Generation generation = m_generation;
    QPointer<XXOnePageViewController> self(this);
    runOnWorker([path, hint, area, scale, generation, self] {
        QByteArray data;
        QFile file(path);
        // A file that cannot be opened or is over the limit leaves the data empty, and the decoder
        // gets that empty data.
        if (file.open(QIODevice::ReadOnly) && file.size() <= kMaxLocalFileBytes)
            data = file.readAll();
        XXDecodedPhoto decoded = XXPhotoDecoder::decode(data, area, scale, hint);
        kv::MainQueue::post([self, generation, decoded = std::move(decoded)] {
            // The page may be gone or showing another record by now; the decoded picture is then
            // dropped.
            if (self && self->isCurrent(generation))
                self->displayDecodedPhoto(decoded);
        });
    });
}

void XXOnePageViewController::decodeDownloadedPhotoFrames(const QByteArray &data, bool original,
                                                          ComplateBlock complateBlock)
{
    const QByteArray hint = formatHint();
    const QSizeF area = documentSize();
    const double scale = deviceScale();
    const Generation generation = m_generation;
    QPointer<XXOnePageViewController> self(this);
    runOnWorker([data, hint, area, scale, generation, original, self, complateBlock] {
        XXDecodedPhoto decoded = XXPhotoDecoder::decode(data, area, scale, hint);
        kv::MainQueue::post([self, generation, original, complateBlock, decoded = std::move(decoded)] {
            if (!self || !self->isCurrent(generation))
                return;
            // The original asked for early can come before a thumbnail: that one would take its
            // place, with nothing left on screen to ask for the original again.
            if (!original && self->m_originShownIn == generation) {
                // The skipped thumbnail still counts as a success, so the chain goes on to its end
                // and the load-over block is told.
                complateBlock(false);
                return;
            }
            // An original that could not be decoded is not marked as shown, so a later thumbnail
            // can still be displayed.
            if (original && !decoded.picture.isNull())
                self->m_originShownIn = generation;
            self->displayDownloadedPhoto(decoded, complateBlock);
        });
    });
}

QByteArray XXOnePageViewController::formatHint() const
{
    // The last suffix in lower case: "Trip.JPG" gives "jpg", and a name without a dot gives an
    // empty hint.
    return QFileInfo(m_pageFileModel->name).suffix().toLower().toLatin1();
}

void XXOnePageViewController::storeAnimation(const XXDecodedPhoto &decoded)
{
    // Each shown picture brings its own frames: a later tier replaces an earlier one's.
    stopGifAnimation();
    m_isGIF = decoded.isGIF;
    m_gifImageArray = decoded.frames;
    m_gifRasterArray = decoded.rasterFrames;
    m_gifPercentageArray = decoded.fractions;
    m_gifTotalTime = decoded.totalTime;
}

void XXOnePageViewController::showPicture(const XXDecodedPhoto &decoded)
{
    // The bitmap is upright already, so its own size is the size as displayed.
    m_originImageSize = QSizeF(decoded.picture.size());
    // The fitted size becomes the base for later zoom and turn sums, which read
    // m_originContentLayerSize.
    const QRectF rect = rectForOriginImgSize(m_originImageSize, documentSize());
    m_originContentLayerSize = rect.size();
    const double scale = XXPhotoDecoder::rasterizationScale(m_originImageSize.width(), rect.width(), deviceScale());
    placeLayers(m_originContentLayerSize, scale, decoded.picture, decoded.raster);
    documentView()->imageContentLayer().setFrames(m_isGIF ? m_gifRasterArray : QList<QImage>());
    // The raster was made for the page size at the start of decoding. If the page was resized
    // meanwhile, a new one is made for the present size.
    if (decoded.area != documentSize())
        refreshRaster();
}

void XXOnePageViewController::displayDownloadedPhoto(const XXDecodedPhoto &decoded, const ComplateBlock &complateBlock)
{
    // The frames are stored first because showPicture reads m_isGIF and the raster frames.
    // Playback starts after it, when the content layer has its frames.
    storeAnimation(decoded);
    m_isError = false;
    m_originImg = decoded.picture;
    showPicture(decoded);
    if (m_isGIF)
        startGifAnimation();
    complateBlock(false);
}

void XXOnePageViewController::displayDecodedPhoto(const XXDecodedPhoto &decoded)
{
    storeAnimation(decoded);
    m_originImg = decoded.picture;
    showPicture(decoded);
    if (m_isGIF)
        startGifAnimation();
    if (m_indicator) {
        m_indicator->stopAnimation();
        m_indicator->hide();
    }
    m_isError = false;
    // Telling that the load is over comes last on both ways out. The block may prepare the page
    // for another record, and any step after it would act on that new load.
    if (!decoded.picture.isNull()) {
        tellLoadOver(false);
        return;
    }
    // With the flag up, setPageMagnification refuses, so the error picture cannot be zoomed
    // through it.
    m_isError = true;
    showErrorImg();
    tellLoadOver(true);
}

void XXOnePageViewController::showErrorImg()
{
    const auto shell = MediaServices::shellServices();
    QImage picture = shell ? shell->imageNamed(QStringLiteral("loading_image_fali")) : QImage();
    stopGifAnimation();
    // The picture's pixels are turned into points: 200 pixels at a device ratio of 2 are 100
    // points wide.
    const QSizeF points = picture.isNull() ? QSizeF() : QSizeF(picture.size()) / picture.devicePixelRatio();
    const QRectF rect = rectForOriginImgSize(points, documentSize());
    const double scale = deviceScale();
    placeLayers(rect.size(), scale, picture, picture);
    documentView()->imageContentLayer().setFrames({});
    // A null m_originImg says that no real picture is shown. refreshRaster, the full-screen
    // scaling and the actual-size zoom return early on it, and viewDidLayout just recentres the
    // layer.
    m_originImg = QImage();
}

void XXOnePageViewController::placeLayers(QSizeF size, double rasterizationScale, const QImage &contents,
                                          const QImage &raster)
{
    // Centres the outer layer in the document and the content in the outer layer. For an 800 x 600
    // area and a 400 x 300 picture the positions are (400, 300) and (200, 150). Scale and rotation
    // are left alone, so a zoom or turn survives.
    XXPhotoDocumentView *document = documentView();
    const QSizeF area = documentSize();
    XXPhotoLayer &outer = document->imageRotateLayer();
    outer.bounds = size;
    outer.position = QPointF(area.width() / 2, area.height() / 2);
    XXPhotoLayer &content = document->imageContentLayer();
    content.bounds = size;
    content.position = QPointF(size.width() / 2, size.height() / 2);
    content.rasterizationScale = rasterizationScale;
    content.contents = contents;
    content.setRaster(raster);
    document->update();
}

void XXOnePageViewController::refreshRaster()
{
    // The picture is rasterised again for the new size on a worker; until it comes the old
    // raster is painted stretched.
    if (m_originImg.isNull())
        return;
    const XXPhotoLayer &content = documentView()->imageContentLayer();
    const QSizeF fitted = content.bounds;
    const double scale = content.rasterizationScale;
    // Nothing to do when the present raster already has the pixel size that the fitted size and
    // scale call for.
    if (content.raster.size() == XXPhotoDecoder::rasterSize(m_originImg.size(), fitted, scale))
        return;
    const Generation generation = m_generation;
    // During a live resize several workers can run at once and finish in any order; the number
    // lets the newest request win.
    const quint64 rasterGeneration = ++m_rasterGeneration;
    const QImage picture = m_originImg;
    // The new rasters are made from the full frames, not from the old rasters, so quality is not
    // lost with each resize.
    const QList<QImage> frames = m_gifImageArray;
    QPointer<XXOnePageViewController> self(this);
    runOnWorker([self, generation, rasterGeneration, picture, frames, fitted, scale] {
        const QImage raster = XXPhotoDecoder::rasterFor(picture, fitted, scale);
        QList<QImage> rasterFrames;
        for (const QImage &frame : frames)
            rasterFrames.append(XXPhotoDecoder::rasterFor(frame, fitted, scale));
        kv::MainQueue::post([self, generation, rasterGeneration, picture, raster, rasterFrames, fitted] {
            // The generation alone is not enough: a later tier or the error picture replaces
            // m_originImg within the same load, and the image's cache key shows that.
            if (!self || !self->isCurrent(generation) || rasterGeneration != self->m_rasterGeneration
                || self->m_originImg.cacheKey() != picture.cacheKey())
                return;
            XXPhotoLayer &content = self->documentView()->imageContentLayer();
            if (content.bounds != fitted)
                return;
            // Saved and put back around the new frames, so that a playing GIF carries on from the
            // frame it was at.
            const int frameIndex = content.frameIndex;
            content.setRaster(raster);
            if (self->m_isGIF) {
                self->m_gifRasterArray = rasterFrames;
                content.setFrames(rasterFrames);
                content.frameIndex = frameIndex;
            }
            self->documentView()->update();
        });
    });
}

void XXOnePageViewController::flushImageView()
{
    m_originImg = QImage();
    // A fresh, empty layer tree; the turn is the page's to keep.
    const double rotation = documentView()->imageRotateLayer().rotation;
    documentView()->resetLayers();
    documentView()->imageRotateLayer().rotation = rotation;
}

void XXOnePageViewController::startGifAnimation()
{
    // A single frame, or a total time that is zero, negative or not a number, leaves the picture
    // still.
    if (m_gifRasterArray.size() < 2 || !(m_gifTotalTime > 0))
        return;
    m_gifAnimation->stop();
    // Seconds become milliseconds, so 1.2 gives 1200. A total that rounds to 0 is raised to 1,
    // because an animation without duration would end at once.
    m_gifAnimation->setDuration(qMax(1, qRound(m_gifTotalTime * 1000)));
    m_gifAnimation->setLoopCount(kGifRepeatCount);
    documentView()->imageContentLayer().frameIndex = 0;
    m_gifAnimation->start();
}

void XXOnePageViewController::stopGifAnimation()
{
    m_gifAnimation->stop();
    documentView()->imageContentLayer().frameIndex = -1;
    documentView()->update();
}

XXPhotoProgressView *XXOnePageViewController::progressView()
{
    // Made on first use. A child widget added to a parent already on screen stays hidden until it
    // is shown, hence the show().
    if (!m_progressView) {
        m_progressView = new XXPhotoProgressView(m_view);
        m_progressView->setGeometry(m_view->rect());
        m_progressView->show();
    }
    return m_progressView;
}

XXCircularIndicator *XXOnePageViewController::indicator()
{
    if (!m_indicator) {
        XXPhotoDocumentView *document = documentView();
        m_indicator = new XXCircularIndicator(document);
        // Centred in the document: for 800 x 600 the 50-point square starts at (375, 275).
        m_indicator->setGeometry((document->width() - 50) / 2, (document->height() - 50) / 2, 50, 50);
        m_indicator->show();
    }
    return m_indicator;
}

void XXOnePageViewController::hideProgressView()
{
    // Works on the member, not on progressView(), which would create a ring just to hide it.
    if (m_progressView && !m_progressView->isHidden())
        m_progressView->hide();
}

// ---- zoom, turns and layout ----

void XXOnePageViewController::applyContentScale(double scale)
{
    documentView()->imageContentLayer().scale = scale;
    documentView()->update();
}

void XXOnePageViewController::setPageMagnification(double magnification)
{
    // Refused while there is no picture, and for zero, negative, infinite or not-a-number values,
    // so m_pageMagnification stays usable.
    if (m_isError || !std::isfinite(magnification) || magnification <= 0)
        return;
    // Enlarging is left to the scroll view, which can then scroll; shrinking is done by the
    // content layer with the view at 1. So 2.0 sets the view to 2.0, while 0.5 sets the view to
    // 1.0 and the layer to 0.5.
    if (magnification > 1) {
        m_view->setMagnification(magnification);
    } else {
        m_view->setMagnification(1.0);
        applyContentScale(magnification);
    }
    m_pageMagnification = magnification;
}

double XXOnePageViewController::fullScreenFitScale() const
{
    const double cw = m_originContentLayerSize.width(), ch = m_originContentLayerSize.height();
    if (!(cw > 0) || !(ch > 0))
        return 1.0;
    QSizeF screen;
    if (mainScreenSize) {
        screen = mainScreenSize();
    } else if (const QScreen *primary = QGuiApplication::primaryScreen()) {
        screen = QSizeF(primary->geometry().size());
    }
    // For a fitted size of 800 x 600 on a 1920 x 1080 screen this is the smaller of 2.4 and 1.8,
    // so 1.8, or 1440 points wide. A picture of 1200 pixels is then held to 1200 / 800 = 1.5.
    double scale = qMin(screen.width() / cw, screen.height() / ch);
    // Never past the picture's own pixels.
    const double pixelWidth = m_originImg.width();
    if (pixelWidth > 0 && scale * cw > pixelWidth)
        scale = pixelWidth / cw;
    // Without a screen the default size is negative, and so is the scale; 1.0 is returned instead.
    return scale > 0 ? scale : 1.0;
}

void XXOnePageViewController::enterDefault()
{
    // Switches between the fitted view (0) and the actual size (1).
    m_imageFillingType = m_imageFillingType == 1 ? 0 : 1;
    if (m_imageFillingType == 1) {
        // One picture pixel per point: its true width against the fitted width.
        const double fittedWidth = documentView()->imageContentLayer().bounds.width();
        if (m_originImg.isNull() || !(fittedWidth > 0))
            return;
        // A picture 3000 pixels wide fitted to 750 points gets magnification 4.
        setPageMagnification(m_originImg.width() / fittedWidth);
        return;
    }
    // The fit scale can be above 1, which setPageMagnification would hand to the scroll view, so
    // it is put on the layer directly. The page magnification is still recorded as 1.0, because
    // willResizeImageViewFullScreen takes that value to mean not zoomed.
    if (m_fullScreen) {
        m_view->setMagnification(1.0);
        applyContentScale(fullScreenFitScale());
        m_pageMagnification = 1.0;
        return;
    }
    setPageMagnification(1.0);
}

void XXOnePageViewController::makeLeftRotation()
{
    turn(kQuarterTurn, kRotationMs);
}

void XXOnePageViewController::makeRightRotation()
{
    turn(-kQuarterTurn, kRotationMs);
}

// A turn asked for while another is running is ignored.
void XXOnePageViewController::turn(double by, int durationMs)
{
    if (m_isAnimation)
        return;
    m_isAnimation = true;
    const double from = m_rotateValue;
    // The angle adds up and is not wrapped at a full circle. After three left turns the fourth
    // runs from 270 to 360 degrees rather than spinning back to 0.
    m_rotateValue += by;
    m_rotationAnimation->stop();
    m_rotationAnimation->setStartValue(from);
    m_rotationAnimation->setEndValue(m_rotateValue);
    m_rotationAnimation->setDuration(durationMs);
    m_rotationAnimation->start();
}

void XXOnePageViewController::animationDidStop()
{
    m_isAnimation = false;
    // Counts whole quarter turns in either direction; rounding removes the small error of adding
    // up fractions of pi.
    const long turns = std::labs(std::lround(m_rotateValue / kQuarterTurn));
    const double cw = m_originContentLayerSize.width();
    QRectF frame = documentView()->frame();
    // A turned picture is as tall as its fitted width. For 800 x 450 in a page 500 high, one
    // quarter turn makes the document 800 high and scrolls it to (800 - 500) / 2 = 150; the next
    // turn is even and brings the height back to 500.
    if (turns % 2 == 1 && cw > frame.height())
        frame.setHeight(cw);
    else if (turns % 2 == 0 && cw > m_view->visibleRect().height())
        frame.setHeight(m_view->visibleRect().height());
    else
        return;
    m_view->setDocumentFrame(frame);
    documentView()->imageRotateLayer().position = QPointF(frame.width() / 2, frame.height() / 2);
    m_view->setDocumentView(documentView());
    const QRectF visible = m_view->documentVisibleRect();
    m_view->scrollPoint(QPointF((frame.width() - visible.width()) / 2, (frame.height() - visible.height()) / 2));
}

void XXOnePageViewController::removeRotationAnimations()
{
    m_rotationAnimation->stop();
    m_isAnimation = false;
    // Set after the stop, so no later tick writes the old angle back. m_rotateValue is not touched
    // here; prepare resets it itself.
    documentView()->imageRotateLayer().rotation = 0;
    // Without its turn the page needs no taller document either.
    const QRectF own(QPointF(), QSizeF(m_view->size()));
    if (documentView()->frame() != own) {
        m_view->setDocumentFrame(own);
        documentView()->imageRotateLayer().position = own.center();
    }
    documentView()->update();
}

void XXOnePageViewController::willResizeImageViewFullScreen(bool fullScreen)
{
    // The state is recorded even when the method returns early below, because enterDefault reads
    // it later. A zoomed page keeps its zoom through the change.
    m_fullScreen = fullScreen;
    if (m_pageMagnification != 1.0 || m_originImg.isNull())
        return;
    applyContentScale(fullScreen ? fullScreenFitScale() : 1.0);
}

void XXOnePageViewController::resizeImageView()
{
    if (!(m_pageMagnification > 1))
        return;
    const QRectF frame = documentView()->frame();
    const QRectF visible = m_view->documentVisibleRect();
    // Centres the visible part: a frame of 800 x 600 with 400 x 300 visible scrolls to (200, 150).
    m_view->scrollPoint(QPointF((frame.width() - visible.width()) / 2, (frame.height() - visible.height()) / 2));
}

void XXOnePageViewController::viewDidLayout()
{
    // Runs on each layout of the view. The document goes back to the view's size, and the picture
    // is fitted afresh from its full size.
    const QRectF own(QPointF(), QSizeF(m_view->size()));
    m_view->setDocumentFrame(own);
    if (m_progressView)
        m_progressView->setGeometry(m_view->rect());
    XXPhotoLayer &outer = documentView()->imageRotateLayer();
    if (m_originImg.isNull()) {
        outer.position = own.center();
        documentView()->update();
        return;
    }
    const QRectF rect = rectForOriginImgSize(m_originImageSize, own.size());
    m_originContentLayerSize = rect.size();
    const double scale = XXPhotoDecoder::rasterizationScale(m_originImageSize.width(), rect.width(), deviceScale());
    const XXPhotoLayer &content = documentView()->imageContentLayer();
    // The old raster is handed over as a stand-by for the new size. The layers have to be placed
    // before refreshRaster, which reads the new bounds and scale from them.
    placeLayers(rect.size(), scale, m_originImg, content.raster);
    refreshRaster();
    // enterDefault switches the type, so setting it to 1 first makes it land on 0, the fitted
    // view, or the full-screen fit when the page is in full screen.
    m_imageFillingType = 1;
    enterDefault();
}

void XXOnePageViewController::showLoading()
{
    indicator()->show();
    indicator()->startAnimation();
}

void XXOnePageViewController::hiddenLoading()
{
    // The accessor creates the indicator if there is none yet, so this may be called without
    // showLoading before it.
    indicator()->stopAnimation();
    indicator()->hide();
}

void XXOnePageViewController::fixOrientation(int orientation)
{
    // Checked here as well as in turn, so that the scaling further down is not applied when the
    // turn itself would be ignored.
    if (m_isAnimation)
        return;
    constexpr int kQuickMs = 10;
    if (orientation == 3) {
        turn(std::numbers::pi, kQuickMs);
        return;
    }
    // 3 is half a turn, 6 a quarter to the right and 8 a quarter to the left; any other value
    // leaves the picture as it is.
    if (orientation != 6 && orientation != 8)
        return;
    turn(orientation == 6 ? -kQuarterTurn : kQuarterTurn, kQuickMs);
    const double cw = m_originContentLayerSize.width();
    const double height = documentView()->frame().height();
    // After a quarter turn the fitted width stands upright and may not fit. A width of 800 in a
    // document 600 high is scaled by 600 / 800 = 0.75. The height is read before the short
    // animation ends, since animationDidStop may make the document taller.
    if (cw > 0 && height < cw) {
        m_view->setMagnification(1.0);
        applyContentScale(height / cw);
        m_pageMagnification = height / cw;
    }
}

bool XXOnePageViewController::isStream(const QString &text)
{
    return CrossAssistTool::isStream(text);
}

} // namespace kv::media
