// The music controller's record player: the layers, the chained turning of the disc and
// swaying of the arm, and the cover pictures.

#include "media/music/XXMusicController.h"

#include "media/common/MediaServices.h"
#include "media/music/KVMusicViewTools.h"
#include "media/music/XXMusicCoverDeskView.h"
#include "platform/core/MainQueue.h"
#include "platform/gui/WebImageDownloader.h"

#include <QThreadPool>
#include <QVariantAnimation>

#include <numbers>

namespace kv::media {

using namespace musicview;

namespace {

constexpr double kPi = std::numbers::pi;
// Both the disc and the arm use this key. They don't clash, because each lookup goes through one
// layer.
const QString kRotationAnimation = QStringLiteral("rotationAnimation");
// One disc step turns kPi / 8, so a full turn takes 16 steps, or 8 seconds.
constexpr int kCoverStepMs = 500;
constexpr int kArmStepMs = 2000;
constexpr std::chrono::milliseconds kArmDelay{2000};

// The median thumbnails' addresses (type 4), from the encrypted space for its files (as the
// signed-in user, public consumption allowed), else from the box's file service.
void askThumbnailAddresses(MediaBoxFileServices &addresses, const QStringList &paths, bool secret,
                           KVResponseBlock answered)
{
    // One call serves one kind of file only, so the caller picks the source for the whole batch.
    // Without device services the request still goes out, with an empty user name.
    if (secret) {
        const auto device = MediaServices::deviceServices();
        addresses.getEncryptSpaceHttpPathWithOriginPaths(paths, device ? device->userName() : QString(), 4, true,
                                                         std::move(answered));
    } else {
        addresses.acquireFileHttpPathsWithOriginPaths(paths, 4, std::move(answered));
    }
}

} // namespace

// Has to run before any other method here that touches the disc or the arm, since they use both
// layers without a null check. A second call makes no new layers: it sets the backdrop again and
// restarts the motion.
void XXMusicController::createLayerOnCoverDeskView()
{
    m_coverDeskView->setBackdrop(image(QStringLiteral("music_cover_backImage")));
    if (!m_coverImgLayer) {
        // The disc and the foreground share one centre: 87 + 234 / 2 = 204 and -145 + 698 / 2 =
        // 204, on both axes. Changing one frame alone would make the disc turn off-centre under
        // its foreground.
        m_coverImgLayer = m_coverDeskView->addSublayer({87, 87, 234, 234});
        m_coverImgLayer->setCornerRadius(119);
        m_coverImgLayer->setContents(image(QStringLiteral("music_default_cover")));
        XXCoverLayer *foreground = m_coverDeskView->addSublayer({-145, -145, 698, 698});
        foreground->setContents(image(QStringLiteral("music_cover_forgroundImage")));
        // Bounds 155 x 250 with the anchor (0.63, 0.94) at (306, 310).
        const QPointF anchor(0.63, 0.94);
        // The frame is worked back from the pivot: x = 306 - 0.63 * 155 = 208.35 and y = 310 -
        // 0.94 * 250 = 75. A new arm size must go into both the offset and the size, or the pivot
        // moves.
        m_swingArmLayer = m_coverDeskView->addSublayer(
            {306 - anchor.x() * 155, 310 - anchor.y() * 250, 155, 250}, anchor);
        m_swingArmLayer->setContents(image(QStringLiteral("music_switch_swingArm")));
        m_swingArmLayer->setTransform(kPi / 8);
        XXCoverLayer *axis = m_coverDeskView->addSublayer({248, 235, 120, 120});
        axis->setContents(image(QStringLiteral("music_switch_axis")));
    }
    // The disc already turns while the first track opens.
    startCoverRotation();
}

// Puts the arm at its playing angle 0 at once, starts the disc now and the sway after kArmDelay.
// The disc keeps its angle, so playback resumed after a stop without restore goes on from where
// the last step was heading.
void XXMusicController::startCoverRotation()
{
    // Set before any step starts, because animationDidStop chains the next step only while this is
    // true.
    m_needShowAnimation = true;
    m_swingArmLayer->setTransform(0);
    m_swingArmRotateValue = 0;
    m_swingArmLayer->removeAllAnimations();
    const QPointer<XXMusicController> weakSelf(this);
    m_pendingSwingArm = Timers::after(kArmDelay, [weakSelf] {
        if (weakSelf)
            weakSelf->makeSwingArmFlutter();
    });
    makeCoverRotation();
}

// Runs one step of the turn; animationDidStop calls it again for the next. m_rotateValue is the
// angle the current step ends at, not the one on screen, and it keeps falling without wrapping: 0,
// -kPi / 8, -kPi / 4 and so on.
void XXMusicController::makeCoverRotation()
{
    // A step is already running and will chain the next one itself, so a repeated start neither
    // restarts it nor skips an angle.
    if (m_inRotating)
        return;
    m_inRotating = true;
    // Brings the layer to the end of the previous step, or to 0 after a restore, so that the new
    // step starts without a jump.
    if (m_coverImgLayer->transform() != m_rotateValue)
        m_coverImgLayer->setTransform(m_rotateValue);
    m_coverImgLayer->removeAllAnimations();
    const double from = m_rotateValue;
    m_rotateValue -= kPi / 8;
    const QPointer<XXMusicController> weakSelf(this);
    m_coverImgLayer->addRotationAnimation(kRotationAnimation, from, m_rotateValue, kCoverStepMs,
                                          [weakSelf](QVariantAnimation *animation, bool finished) {
                                              if (weakSelf)
                                                  weakSelf->animationDidStop(animation, finished);
                                          });
}

// Runs one half of the sway, chained like the disc. m_swingArmRotateValue is the angle this half
// ends at.
void XXMusicController::makeSwingArmFlutter()
{
    if (m_inSwingArm)
        return;
    m_inSwingArm = true;
    if (m_swingArmLayer->transform() != m_swingArmRotateValue)
        m_swingArmLayer->setTransform(m_swingArmRotateValue);
    m_swingArmLayer->removeAllAnimations();
    const double from = m_swingArmRotateValue;
    // The sign picks the direction: from 0 the arm goes to -kPi / 32, and from there, being
    // negative, back to 0. One full sway takes two steps, 4 seconds.
    m_swingArmRotateValue = m_swingArmRotateValue < 0 ? 0 : -kPi / 32;
    const QPointer<XXMusicController> weakSelf(this);
    m_swingArmLayer->addRotationAnimation(kRotationAnimation, from, m_swingArmRotateValue, kArmStepMs,
                                          [weakSelf](QVariantAnimation *animation, bool finished) {
                                              if (weakSelf)
                                                  weakSelf->animationDidStop(animation, finished);
                                          });
}

// The link of both chains: clears the flag of the part whose step ended, then starts its next
// step. Whether the step finished or was cut short makes no difference.
void XXMusicController::animationDidStop(QObject *animation, bool)
{
    // Playback has stopped, so the chain ends here, and a sway still waiting for its delay is
    // dropped too.
    if (!m_needShowAnimation) {
        m_pendingSwingArm.cancel();
        return;
    }
    // The disc's step is known by being the animation its layer holds under the key; anything else
    // is taken for the arm's.
    if (animation == m_coverImgLayer->animationForKey(kRotationAnimation)) {
        m_inRotating = false;
        makeCoverRotation();
    } else {
        m_inSwingArm = false;
        makeSwingArmFlutter();
    }
}

// Ends both chains and puts the arm back to its resting angle, kPi / 8. Without restore the disc's
// running step is not removed here, and m_rotateValue stays for the next start.
void XXMusicController::stopCoverRotationWithRestoreDefaultState(bool restore)
{
    m_pendingSwingArm.cancel();
    m_swingArmLayer->removeAllAnimations();
    m_needShowAnimation = false;
    m_inRotating = false;
    m_inSwingArm = false;
    m_swingArmRotateValue = kPi / 8;
    m_swingArmLayer->setTransform(kPi / 8);
    if (restore) {
        // Only the stored angle is reset here; the next makeCoverRotation compares it with the
        // layer's transform and turns the disc back to 0.
        m_rotateValue = 0;
        m_coverImgLayer->removeAnimationForKey(kRotationAnimation);
    }
}

// ---- cover pictures -----------------------------------------------------------------------

void XXMusicController::showDefaultCover()
{
    ++m_coverSerial; // an answer still on its way is for an entry no longer shown
    m_coverImgLayer->setContents(image(QStringLiteral("music_default_cover")));
}

// Takes one of two routes: a local file's thumbnail is read on a pool thread, a box file's address
// is asked for first and then downloaded. Both end in show, where a null picture means the default
// cover. A null entry returns before the serial is raised, so a request under way stays valid.
void XXMusicController::updateCoverImageWithFile(const XXFileModelPtr &music)
{
    if (!music)
        return;
    const quint64 serial = ++m_coverSerial;
    const QPointer<XXMusicController> weakSelf(this);
    // Only the answer for the entry still shown changes the picture.
    const auto show = [weakSelf, serial](const QImage &picture) {
        if (!weakSelf || weakSelf->m_coverSerial != serial)
            return;
        weakSelf->m_coverImgLayer->setContents(picture.isNull() ? image(QStringLiteral("music_default_cover"))
                                                                : picture);
    };
    if (!isStream(music->path)) {
        const auto facade = MediaServices::facadeServices();
        if (!facade) {
            show({});
            return;
        }
        const QString path = music->path;
        // The facade is captured by value so it outlives this call. The worker only builds a
        // QImage, which may be used off the GUI thread; the controller is touched only after the
        // post to the main queue.
        QThreadPool::globalInstance()->start([facade, path, show] {
            const QByteArray data = facade->acquireLocalFileThumbImgWithPath(path, true);
            const QImage picture = data.isEmpty() ? QImage() : QImage::fromData(data);
            kv::MainQueue::post([show, picture] { show(picture); });
        });
        return;
    }
    if (music->diskPath.isEmpty()) {
        show({});
        return;
    }
    const auto addresses = MediaServices::boxFileServices();
    if (!addresses) {
        show({});
        return;
    }
    const QString diskPath = music->diskPath;
    const auto answered = [weakSelf, serial, diskPath, show](const KVResponseInfoPtr &response) {
        // Checked here as well as in show, so that a late address starts no download.
        if (!weakSelf || weakSelf->m_coverSerial != serial)
            return;
        if (!response || response->responseCode != 0) {
            show({});
            return;
        }
        // The answer maps each disk path to its address. A path it lacks gives an empty string,
        // hence an empty URL, and the default cover is shown.
        const QUrl address(response->responseData.toMap().value(diskPath).toString());
        const auto shell = MediaServices::shellServices();
        if (!shell || !address.isValid() || address.isEmpty()) {
            show({});
            return;
        }
        // The shared downloader bounds the wait and the size; the picture is decoded off the
        // GUI thread and answered on it.
        shell->webImageDownloader().downloadImageWithURL(
            address, [show](const QImage &picture, const QByteArray &, const std::optional<kv::Error> &, bool) {
                show(picture);
            });
    };
    askThumbnailAddresses(*addresses, {diskPath}, music->isSecretFile, answered);
}

// Asks in one request for the thumbnail addresses of every list entry with a disk path, and stores
// them in the entries. The current entry decides for all: if it is local or has no disk path,
// nothing is asked, and its isSecretFile picks the source for the whole list.
void XXMusicController::acquireThumbImgPath()
{
    const XXFileModelPtr current = currentMusic();
    if (!current || !isStream(current->path) || current->diskPath.isEmpty())
        return;
    QStringList paths;
    for (const XXFileModelPtr &music : *m_playMusics) {
        if (!music->diskPath.isEmpty())
            paths.append(music->diskPath);
    }
    const auto addresses = MediaServices::boxFileServices();
    if (!addresses)
        return;
    const QPointer<XXMusicController> weakSelf(this);
    // Holds the list that was asked about, so the answer fills those entries even if setPlayMusics
    // has put another list in place meanwhile.
    const XXFileModelListPtr list = m_playMusics;
    const auto answered = [weakSelf, list](const KVResponseInfoPtr &response) {
        if (!weakSelf || !response || response->responseCode != 0)
            return;
        const QVariantMap map = response->responseData.toMap();
        for (const XXFileModelPtr &music : *list) {
            const QVariant address = map.value(music->diskPath);
            // An entry the answer doesn't cover loses its old address. A failed answer returns
            // earlier and leaves every entry as it was.
            music->thumbImgPath = address.isValid() ? address.toString() : QString();
        }
        // Reads the member rather than calling musicListBar(), which would create the panel just
        // to refresh it.
        if (weakSelf->m_musicListBar && !weakSelf->m_musicListBar->isHidden())
            weakSelf->m_musicListBar->reloadCollectionViewWithModels({});
    };
    askThumbnailAddresses(*addresses, paths, current->isSecretFile, answered);
}

} // namespace kv::media
