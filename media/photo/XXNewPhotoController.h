#pragma once

#include "media/common/XXFileModel.h"
#include "media/photo/XXAnimation.h"
#include "ui/widgets/KVBaseViewController.h"

#include <QPointer>

#include <memory>

class KVHoverTitleBtn;
class QKeyEvent;
#include <QMessageBox>

namespace kv::media {

class PhotoBrowser;
class XXListenMousePicView;
class XXNewPhotoVCDelegate;
class XXOnePageViewController;
class XXPhotoControlBar;
class XXPhotoDownloader;

// The photo window's content: one picture of a list it does not own (the delegate's; every
// count and record is asked at the moment of use), three reusable pages (the shown one and
// its preloaded neighbours), the input view, the bottom bar and the show-original button.
// It keeps only the shown index.
class XXNewPhotoController : public KVBaseViewController, public XXAnimationDelegate
{
    Q_OBJECT
public:
    static constexpr double kMinMagnification = 0.25;
    static constexpr double kMaxMagnification = 4.0;
    static constexpr double kKeyMagnificationStep = 0.1;
    static constexpr int kSlideMs = 240;
    static constexpr int kBarPeriodMs = 3000;
    static constexpr int kCloseDelayMs = 1000;
    static constexpr int kShowAfterDeleteMs = 500;
    static constexpr double kToastOffset = 120;
    static constexpr int kConfirmAnswer = 1000;

    // viewer: what the delegate is handed as the viewer.
    explicit XXNewPhotoController(PhotoBrowser *viewer, XXPhotoDownloader *downloader = nullptr,
                                  QWidget *parent = nullptr);
    ~XXNewPhotoController() override;

    // Held weakly: a delegate that is a QObject and goes away counts as none.
    void setPhotoVCDelegate(XXNewPhotoVCDelegate *delegate);
    XXNewPhotoVCDelegate *photoVCDelegate() const;

    void showWithIndex(qint64 index, const QString &userName);
    // Every page lets go of its record and picture and nothing more is fetched: what shows
    // next starts from an empty window.
    void forgetPhotos();
    void showPhotoWithIndex(qint64 index);
    void setCurrentShowIndex(qint64 index);
    qint64 currentShowIndex() const { return m_currentShowIndex; }
    QString userName() const { return m_userName; }
    qint64 allPhotoNumber() const;

    Q_INVOKABLE void showOriginAction(QObject *sender = nullptr);
    void loadControlBar();
    void listenAction();
    void showBar();
    void hiddenBar();
    void setDeleting(bool deleting);

    // The bar's flows.
    void deletePhoto();
    void downloadPhoto();
    void goLeft() { previousPhoto(false); }
    void goRight() { nextPhoto(false); }
    bool keyDown(QKeyEvent *event);
    void magnify(qint32 phase, double magnification);

    // Window notices.
    void windowWillCloseMethed();
    void windowWillEnterFullScreen() { windowWillChangeFullScreen(true); }
    void windowDidEnterFullScreen() { windowDidChangeFullScreen(true); }
    void windowWillExistFullScreen() { windowWillChangeFullScreen(false); }
    void windowDidExistFullScreen() { windowDidChangeFullScreen(false); }
    void viewDidAppear();
    void viewDidDisappear();
    void viewWillLayout();

    // XXAnimationDelegate
    bool animationShouldStart(XXAnimation *animation) override;
    void animationProgressDidChanged(XXAnimation *animation, float progress) override;
    void animationDidEnd(XXAnimation *animation) override;

    XXPhotoControlBar *controlBar() const { return m_controlBar; }
    KVHoverTitleBtn *showOriginBtn() const { return m_showOriginBtn; }
    XXListenMousePicView *listenActionView() const { return m_listenActionView; }
    XXOnePageViewController *currentShowPageVC() const { return m_current.get(); }
    XXOnePageViewController *leftPreloadPageVC() const { return m_left.get(); }
    XXOnePageViewController *rightPreloadPageVC() const { return m_right.get(); }
    XXAnimation *animation() const { return m_animation; }
    qint64 aniType() const { return m_aniType; }
    bool animating() const { return m_animating; }
    bool canHiddenControllBar() const { return m_canHiddenControllBar; }
    bool autoHiddenBar() const { return m_autoHiddenBar; }
    // The open confirmation sheet of a deletion, if any.
    QMessageBox *deleteSheet() const { return m_deleteSheet; }

    // Zoom keys and the previous/next requests: false when refused.
    bool previousPhoto(bool bySwipe);
    bool nextPhoto(bool bySwipe);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    XXFileModelPtr recordAt(qint64 index, qint64 count) const;
    XXPhotoDownloader &downloader() const;
    bool originCanBeShown(const XXFileModelPtr &record) const;
    void showWindowTitleOf(const XXFileModelPtr &record);
    void setShowOriginFor(const XXFileModelPtr &record, bool rebuildTitle);
    void handleDeleteResult(bool deleted);
    void placeBar();
    void windowWillChangeFullScreen(bool fullScreen);
    void windowDidChangeFullScreen(bool fullScreen);
    std::unique_ptr<XXOnePageViewController> makePage();

    PhotoBrowser *m_viewer;
    XXPhotoDownloader *m_downloader;
    XXNewPhotoVCDelegate *m_delegate = nullptr;
    QPointer<QObject> m_delegateObject;
    bool m_delegateIsObject = false;
    qint64 m_currentShowIndex = -1;
    QString m_userName;
    std::unique_ptr<XXOnePageViewController> m_current, m_left, m_right;
    XXListenMousePicView *m_listenActionView = nullptr;
    XXPhotoControlBar *m_controlBar = nullptr;
    KVHoverTitleBtn *m_showOriginBtn = nullptr;
    XXAnimation *m_animation = nullptr;
    qint64 m_aniType = 0;
    bool m_animating = false;
    bool m_canHiddenControllBar = false;
    bool m_autoHiddenBar = true;
    double m_pinchStart = 0.0;
    QPointer<QMessageBox> m_deleteSheet;
};

} // namespace kv::media
