/*
 * Pages through a delegate's photos with three page objects that trade roles: the shown one and a
 * neighbour on each side, loaded ahead. Keys and swipes move m_currentShowIndex first; then the
 * animation slides the neighbour in, and animationDidEnd swaps the page pointers and loads new
 * neighbours. The photo list belongs to the delegate, which is asked for its count and records
 * anew, so an index is checked against the present count and -1 stands for no photo. Deleting runs
 * through a confirmation sheet and the delegate, whose answer leads to a reload of the pages.
 */
#include "media/photo/XXNewPhotoController.h"

#include "media/common/MediaServices.h"
#include "media/common/PhotoBrowser.h"
#include "media/common/XXNewPhotoVCDelegate.h"
#include "media/photo/XXListenMousePicView.h"
#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoBtn.h"
#include "media/photo/XXPhotoControlBar.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoScrollView.h"
#include "ui/widgets/KVHoverTitleBtn.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>

namespace kv::media {

namespace {

QString text(const char *key)
{
    // Without shell services the key itself is shown, so a label is never blank for lack of a
    // translation.
    const auto shell = MediaServices::shellServices();
    const QString name = QLatin1String(key);
    return shell ? shell->localizedStringFromKeyString(name) : name;
}

} // namespace

XXNewPhotoController::XXNewPhotoController(PhotoBrowser *viewer, XXPhotoDownloader *downloader, QWidget *parent)
    : KVBaseViewController(parent), m_viewer(viewer), m_downloader(downloader)
{
    // The input view lies over the pages; the bar and the button over it take their own clicks.
    m_listenActionView = new XXListenMousePicView(this);
    m_current = makePage();
    m_left = makePage();
    m_right = makePage();
    for (XXOnePageViewController *page : {m_current.get(), m_left.get(), m_right.get()})
        page->view()->stackUnder(m_listenActionView);
    // The bar must exist before setCurrentShowIndex and setDeleting run below, as both reach its
    // buttons without a null check.
    loadControlBar();
    listenAction();

    m_animation = new XXAnimation(this);
    m_animation->setXXDelegate(this);
    m_animation->setDuration(kSlideMs);

    setCurrentShowIndex(0); // no delegate yet: -1
    m_animating = false;
    setDeleting(false);
    viewWillLayout();
}

XXNewPhotoController::~XXNewPhotoController()
{
    // The animation is a child object and is destroyed only after this destructor body, so it is
    // cut off here and cannot call back into a controller that is going away.
    m_animation->setXXDelegate(nullptr);
}

std::unique_ptr<XXOnePageViewController> XXNewPhotoController::makePage()
{
    auto page = std::make_unique<XXOnePageViewController>(this);
    if (m_downloader)
        page->setDownloader(m_downloader);
    // The original's size on the button, and whether an original is left to fetch, follow
    // the box's word on the shown file.
    const QPointer<XXNewPhotoController> self(this);
    page->sourceChanged = [self](const XXFileModelPtr &model) {
        // The neighbours report here too; only news about the model on the middle page may touch
        // the button.
        if (!self || !self->m_current || self->m_current->pageFileModel() != model || !self->m_showOriginBtn)
            return;
        // setShowOriginFor shows the button whenever an original can be fetched, so the hidden
        // state of the bar is noted first and the button is hidden again to match it.
        const bool barsHidden = self->m_controlBar && self->m_controlBar->isHidden();
        self->setShowOriginFor(model, true);
        if (barsHidden)
            self->m_showOriginBtn->hide();
    };
    page->view()->show();
    return page;
}

void XXNewPhotoController::setPhotoVCDelegate(XXNewPhotoVCDelegate *delegate)
{
    m_delegate = delegate;
    // A delegate that is also a QObject can be noticed when it dies, and photoVCDelegate() then
    // answers null. Any other delegate is returned as it was set, so it must outlive its use here
    // or be replaced first.
    m_delegateObject = dynamic_cast<QObject *>(delegate);
    m_delegateIsObject = m_delegateObject != nullptr;
}

XXNewPhotoVCDelegate *XXNewPhotoController::photoVCDelegate() const
{
    if (m_delegateIsObject && !m_delegateObject)
        return nullptr; // gone
    return m_delegate;
}

qint64 XXNewPhotoController::allPhotoNumber() const
{
    XXNewPhotoVCDelegate *delegate = photoVCDelegate();
    // No delegate or a negative answer counts as 0 photos, so callers need only compare against a
    // count that is zero or more.
    return delegate ? std::max<qint64>(0, delegate->numberOfPhotosInNewShowVC(m_viewer)) : 0;
}

XXFileModelPtr XXNewPhotoController::recordAt(qint64 index, qint64 count) const
{
    XXNewPhotoVCDelegate *delegate = photoVCDelegate();
    // An index outside 0 to count - 1 gives a null record without asking the delegate. The caller
    // passes the count, so it can look up several neighbours against the same number.
    if (!delegate || index < 0 || index >= count)
        return {};
    return delegate->newShowVCFileModelForIndex(m_viewer, index);
}

void XXNewPhotoController::showWithIndex(qint64 index, const QString &userName)
{
    // An index out of range becomes -1 here, and showPhotoWithIndex then takes its closing path:
    // with 5 photos, index 5 blanks the page and closes the window after kCloseDelayMs.
    setCurrentShowIndex(index);
    m_userName = userName;
    showPhotoWithIndex(m_currentShowIndex);
}

void XXNewPhotoController::forgetPhotos()
{
    // Running downloads are cancelled before the pages are given a null record, so work for the
    // old photos is stopped first.
    downloader().cancelAll();
    for (XXOnePageViewController *page : {m_current.get(), m_left.get(), m_right.get()})
        page->prepareLoadModel(nullptr, [](bool) {});
    m_currentShowIndex = -1;
    m_userName.clear();
    m_showOriginBtn->hide();
    if (window() != this)
        window()->setWindowTitle(QString());
}

void XXNewPhotoController::setCurrentShowIndex(qint64 index)
{
    const qint64 count = allPhotoNumber();
    if (index >= 0 && index < count) {
        m_currentShowIndex = index;
        // The first photo has no previous and the last no next; with a single photo both buttons
        // go off. An index out of range leaves the buttons as they were.
        m_controlBar->previousBtn()->setMyEnabled(index != 0);
        m_controlBar->nextBtn()->setMyEnabled(index != count - 1);
    } else {
        m_currentShowIndex = -1;
    }
}

void XXNewPhotoController::showPhotoWithIndex(qint64 index)
{
    const qint64 count = allPhotoNumber();
    // A negative index means there is nothing to show, for example after the last photo was
    // deleted. The window closes after a delay instead of at once.
    if (index < 0) {
        m_current->flushImageView();
        m_showOriginBtn->hide();
        QPointer<XXNewPhotoController> self(this);
        QTimer::singleShot(kCloseDelayMs, this, [self] {
            if (self)
                self->window()->close();
        });
        return;
    }
    // This happens when the delegate's count has shrunk since the index was set. The page is
    // blanked but the window stays open.
    if (index >= count) {
        m_current->flushImageView();
        m_showOriginBtn->hide();
        return;
    }
    // A neighbour beyond either end stays null and is still handed to its page below, so all three
    // pages are told of the jump.
    XXFileModelPtr current, left, right;
    if (photoVCDelegate() && m_currentShowIndex != -1) {
        current = recordAt(index, count);
        if (index >= 1)
            left = recordAt(index - 1, count);
        if (index + 1 < count)
            right = recordAt(index + 1, count);
    }
    setShowOriginFor(current, true);
    showWindowTitleOf(current);
    // The shown page comes first, so its load is asked for before those of the neighbours.
    const std::pair<XXOnePageViewController *, XXFileModelPtr> loads[] = {
        {m_current.get(), current}, {m_left.get(), left}, {m_right.get(), right}};
    for (const auto &[page, record] : loads) {
        page->setUserName(m_userName);
        page->prepareLoadModel(record, [](bool) {});
    }
}

XXPhotoDownloader &XXNewPhotoController::downloader() const
{
    // Without a downloader of its own the controller uses the shared one, so cancelAll() then acts
    // on that shared object.
    return m_downloader ? *m_downloader : XXPhotoDownloader::shareSourceDonwnloader();
}

bool XXNewPhotoController::originCanBeShown(const XXFileModelPtr &record) const
{
    // Local pictures have no original to fetch; a cached one is already what the page shows.
    return record && !record->diskPath.isEmpty() && !downloader().fileManager().originImgDataIsExistWithFileModel(*record);
}

void XXNewPhotoController::setShowOriginFor(const XXFileModelPtr &record, bool rebuildTitle)
{
    if (!originCanBeShown(record)) {
        m_showOriginBtn->hide();
        return;
    }
    if (rebuildTitle) {
        const auto shell = MediaServices::shellServices();
        const QString size = shell ? shell->formattedFileSize(record->fileSize) : QString::number(record->fileSize);
        m_showOriginBtn->setTitle(text("DL_Image_Original_Painting") + size);
        m_showOriginBtn->drawTitle();
    }
    // An eligible record shows the button whatever the bar's state, so a caller that wants it to
    // stay hidden must hide it again afterwards.
    m_showOriginBtn->show();
    m_showOriginBtn->raise();
}

void XXNewPhotoController::showOriginAction(QObject *)
{
    QPointer<XXNewPhotoController> self(this);
    m_current->showOriginImageWithComplateBlock([self](bool failed) {
        // The button goes only on success; after a failure it stays, so the user can try again.
        if (self && !failed)
            self->m_showOriginBtn->hide();
    });
}

void XXNewPhotoController::loadControlBar()
{
    // showBar calls this each time, so everything below must run only once.
    if (m_controlBar)
        return;
    m_controlBar = new XXPhotoControlBar(this);
    m_showOriginBtn = new KVHoverTitleBtn(this);
    m_showOriginBtn->resize(150, 30);
    m_showOriginBtn->cornerRadius = 15;
    m_showOriginBtn->setNormalBackColor(QColor(74, 74, 74));
    m_showOriginBtn->setHoverBackColor(QColor(50, 50, 50));
    m_showOriginBtn->setTitleColor(Qt::white);
    m_showOriginBtn->setTextAlignment(Qt::AlignCenter);
    m_showOriginBtn->setTitle(text("DL_Show_Original_Image"));
    m_showOriginBtn->setTarget(this);
    // The action is given by name, so renaming showOriginAction means changing this string as
    // well; the compiler will not notice a mismatch.
    m_showOriginBtn->setAction("showOriginAction");
    placeBar();

    QPointer<XXNewPhotoController> self(this);
    // Wraps a member function so that a callback arriving after the controller is gone does
    // nothing.
    auto weak = [self](void (XXNewPhotoController::*method)()) {
        return [self, method] {
            if (self)
                (self.data()->*method)();
        };
    };
    m_controlBar->makeLeftRotation = [self] {
        if (self)
            self->m_current->makeLeftRotation();
    };
    m_controlBar->makeRightRotation = [self] {
        if (self)
            self->m_current->makeRightRotation();
    };
    m_controlBar->goLeft = weak(&XXNewPhotoController::goLeft);
    m_controlBar->goRight = weak(&XXNewPhotoController::goRight);
    m_controlBar->fullScreen = [self] {
        // Called by name, so this class needs no knowledge of the window's type; the window has to
        // offer an invokable toggleFullScreen.
        if (self)
            QMetaObject::invokeMethod(self->window(), "toggleFullScreen");
    };
    m_controlBar->deletePhoto = weak(&XXNewPhotoController::deletePhoto);
    m_controlBar->downloadPhoto = weak(&XXNewPhotoController::downloadPhoto);
}

void XXNewPhotoController::placeBar()
{
    // Kept centred, 20 and 100 points above the bottom edge.
    const int w = width();
    const int h = height();
    m_controlBar->move((w - m_controlBar->width()) / 2, h - 20 - m_controlBar->height());
    // In an 800 x 600 view the 150 x 30 button lands at x 325, y 470, so its lower edge is 100
    // above the bottom.
    m_showOriginBtn->move((w - 150) / 2, h - 100 - 30);
    m_controlBar->raise();
    m_showOriginBtn->raise();
}

void XXNewPhotoController::listenAction()
{
    QPointer<XXNewPhotoController> self(this);
    m_listenActionView->hideBarBlock = [self] {
        if (self && self->m_canHiddenControllBar)
            self->hiddenBar();
    };
    m_listenActionView->showBarBlock = [self] {
        if (!self)
            return;
        // A request to show the bar during the first period cancels the automatic hiding that the
        // timer in listenAction would do.
        self->m_autoHiddenBar = false;
        self->showBar();
    };
    m_listenActionView->doubleClicked = [self] {
        if (self)
            self->m_current->enterDefault();
    };
    m_listenActionView->keyDownBlock = [self](QKeyEvent *event) { return self && self->keyDown(event); };
    m_listenActionView->swipeLeft = [self] {
        if (self)
            self->nextPhoto(true);
    };
    m_listenActionView->swipeRight = [self] {
        if (self)
            self->previousPhoto(true);
    };
    m_listenActionView->magnify = [self](qint32 phase, double magnification) {
        if (self)
            self->magnify(phase, magnification);
    };

    // For the first kBarPeriodMs the bar cannot be hidden by the pointer. When the timer fires
    // hiding is allowed, and the bar goes by itself unless a show request has cleared
    // m_autoHiddenBar by then.
    m_canHiddenControllBar = false;
    m_autoHiddenBar = true;
    QTimer::singleShot(kBarPeriodMs, this, [this] {
        m_canHiddenControllBar = true;
        if (m_autoHiddenBar)
            hiddenBar();
    });
}

void XXNewPhotoController::showBar()
{
    loadControlBar();
    if (m_controlBar->isHidden())
        m_controlBar->show();
    // The cache is checked again on each showing, because the original may have been fetched while
    // the bar was hidden.
    if (!originCanBeShown(m_current->pageFileModel()))
        m_showOriginBtn->hide();
    else if (m_showOriginBtn->isHidden())
        m_showOriginBtn->show();
}

void XXNewPhotoController::hiddenBar()
{
    if (!m_controlBar->isHidden())
        m_controlBar->hide();
    if (!m_showOriginBtn->isHidden())
        m_showOriginBtn->hide();
}

void XXNewPhotoController::setDeleting(bool deleting)
{
    // Passing false enables previous and next even at the ends of the list, so handleDeleteResult
    // calls setCurrentShowIndex afterwards to set those two right again.
    for (XXPhotoBtn *button : {m_controlBar->previousBtn(), m_controlBar->nextBtn(), m_controlBar->downloadBtn(),
                               m_controlBar->deleteBtn(), m_controlBar->leftRotationBtn(),
                               m_controlBar->rightRotationBtn()})
        button->setMyEnabled(!deleting);
}

void XXNewPhotoController::deletePhoto()
{
    if (m_deleteSheet)
        return; // one sheet at a time
    auto *sheet = new QMessageBox(window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setText(text("DL_Sure_Delete_Selecte_Files"));
    QPushButton *confirm = sheet->addButton(text("DL_Button_Confirm"), QMessageBox::AcceptRole);
    sheet->addButton(text("DL_Button_Cancel"), QMessageBox::RejectRole);
    sheet->setDefaultButton(confirm);
    m_deleteSheet = sheet;
    QPointer<XXNewPhotoController> self(this);
    connect(sheet, &QMessageBox::finished, this, [self, sheet, confirm] {
        // Only the confirm button leads on; Cancel or closing the sheet gives the other answer and
        // changes nothing.
        const int answer = sheet->clickedButton() == confirm ? kConfirmAnswer : kConfirmAnswer + 1;
        if (!self || answer != kConfirmAnswer)
            return;
        XXNewPhotoVCDelegate *delegate = self->photoVCDelegate();
        if (!delegate || !delegate->respondsToConformDelete())
            return;
        // The buttons stay off and the loading sign stays up until handleDeleteResult runs, so the
        // delegate has to answer in failure too.
        self->setDeleting(true);
        self->m_current->showLoading();
        // The answer may come from any thread and more than once; the first one counts,
        // handled on the GUI thread.
        auto answered = std::make_shared<std::atomic_bool>(false);
        QPointer<XXNewPhotoController> target = self;
        delegate->newShowVCConformDeleteBtnDidClickedWithIndex(
            self->m_viewer, self->m_currentShowIndex, [target, answered](bool deleted) {
                // exchange returns the old value: the first answer reads false and goes on, later
                // ones read true and stop, even if two threads answer together.
                if (answered->exchange(true))
                    return;
                if (!target)
                    return;
                if (QThread::currentThread() == target->thread())
                    target->handleDeleteResult(deleted);
                else
                    QMetaObject::invokeMethod(target.data(), [target, deleted] {
                        // Checked again, because the controller can go while the call waits in the
                        // event queue.
                        if (target)
                            target->handleDeleteResult(deleted);
                    }, Qt::QueuedConnection);
            });
    });
    sheet->open();
}

void XXNewPhotoController::handleDeleteResult(bool deleted)
{
    setDeleting(false);
    m_current->hiddenLoading();
    if (!deleted) {
        // The index has not changed; this call only switches previous and next off again where the
        // list ends.
        setCurrentShowIndex(m_currentShowIndex);
        showToastWithMessage(text("DL_Delete_Failed_Retry"), kToastOffset);
        return;
    }
    // The delegate must have dropped the photo from its count before it answers true. Deleting the
    // last of 5 leaves index 4 against count 4, so it steps back to 3; deleting index 2 keeps 2,
    // now the photo that followed. Deleting the only photo gives -1.
    if (m_currentShowIndex >= allPhotoNumber())
        setCurrentShowIndex(m_currentShowIndex - 1);
    setCurrentShowIndex(m_currentShowIndex);
    showToastWithMessage(text(m_currentShowIndex < 0 ? "DL_All_Image_Deleted" : "DL_Delete_Success"), kToastOffset);
    QPointer<XXNewPhotoController> self(this);
    QTimer::singleShot(kShowAfterDeleteMs, this, [self] {
        // The index is read when the timer fires, not when it was set, so paging in between is
        // respected. With -1 this call leads to closing the window.
        if (self)
            self->showPhotoWithIndex(self->m_currentShowIndex);
    });
}

void XXNewPhotoController::downloadPhoto()
{
    if (XXNewPhotoVCDelegate *delegate = photoVCDelegate())
        delegate->newShowVCDownLoadBtnDidClickedWithIndex(m_viewer, m_currentShowIndex, m_current->pageFileModel());
}

bool XXNewPhotoController::previousPhoto(bool bySwipe)
{
    if (allPhotoNumber() <= 0 || m_animating || m_currentShowIndex == 0)
        return false;
    // On a magnified page a swipe does not change the photo; the arrow keys pass false and still
    // do.
    if (bySwipe && m_current->pageMagnification() > 1.0)
        return false;
    m_aniType = 0;
    // The index moves before the animation starts, because animationShouldStart already looks up
    // the record of the incoming photo with it.
    setCurrentShowIndex(m_currentShowIndex - 1);
    m_animation->startAnimation();
    return true;
}

bool XXNewPhotoController::nextPhoto(bool bySwipe)
{
    const qint64 count = allPhotoNumber();
    // While a slide runs m_animating refuses another one, so the index cannot get ahead of the
    // pages.
    if (count <= 0 || m_animating || m_currentShowIndex == count - 1)
        return false;
    if (bySwipe && m_current->pageMagnification() > 1.0)
        return false;
    m_aniType = 1;
    setCurrentShowIndex(m_currentShowIndex + 1);
    m_animation->startAnimation();
    return true;
}

bool XXNewPhotoController::keyDown(QKeyEvent *event)
{
    // The key filter covers the whole application, so keys meant for another window must be let
    // through here.
    if (!isVisible() || !window()->isActiveWindow())
        return false;
    const bool command = event->modifiers().testFlag(Qt::ControlModifier);
    // Plus and equals share a key on many keyboards, so zooming in works with or without Shift;
    // minus and underscore are paired likewise.
    if (command && (event->key() == Qt::Key_Equal || event->key() == Qt::Key_Plus)) {
        m_current->setPageMagnification(std::min(kMaxMagnification, m_current->pageMagnification() + kKeyMagnificationStep));
        return true;
    }
    if (command && (event->key() == Qt::Key_Minus || event->key() == Qt::Key_Underscore)) {
        m_current->setPageMagnification(std::max(kMinMagnification, m_current->pageMagnification() - kKeyMagnificationStep));
        return true;
    }
    if (event->key() == Qt::Key_Left) {
        previousPhoto(false);
        return true; // consumed even when refused
    }
    if (event->key() == Qt::Key_Right) {
        nextPhoto(false);
        return true;
    }
    return false;
}

void XXNewPhotoController::magnify(qint32 phase, double magnification)
{
    if (phase == 0)
        m_pinchStart = m_current->pageMagnification();
    // The magnification is the sum since the pinch began, so it is added to the starting value and
    // not to the present one. From 1.0, steps of 0.1 and 0.2 arrive as 0.1 and 0.3 and give 1.1
    // and 1.3, before the limits apply.
    if (phase >= 0 && phase <= 2)
        m_current->setPageMagnification(std::clamp(m_pinchStart + magnification, kMinMagnification, kMaxMagnification));
}

void XXNewPhotoController::viewWillLayout()
{
    const QRect bounds = rect();
    const int w = width();
    // The pages stand side by side: in a view 800 wide, left is at x -800, current at 0 and right
    // at 800, so only the middle one is visible.
    m_current->view()->setGeometry(bounds);
    m_left->view()->setGeometry(bounds.translated(-w, 0));
    m_right->view()->setGeometry(bounds.translated(w, 0));
    m_listenActionView->setGeometry(bounds);
    placeBar();
}

void XXNewPhotoController::resizeEvent(QResizeEvent *event)
{
    KVBaseViewController::resizeEvent(event);
    viewWillLayout();
}

bool XXNewPhotoController::animationShouldStart(XXAnimation *)
{
    m_animating = true;
    const int w = width();
    const QRect frame = m_current->view()->geometry();
    // The incoming page must be put on its side again, since the swap after a slide leaves pages
    // elsewhere: after going to the next photo, the old current page is now m_right but stands at
    // -w. Subtracting frame.x() makes the start exactly -w or w wherever the current page is.
    if (m_aniType == 0)
        m_left->view()->setGeometry(frame.translated(-w - frame.x(), 0));
    else
        m_right->view()->setGeometry(frame.translated(w - frame.x(), 0));
    setShowOriginFor(recordAt(m_currentShowIndex, allPhotoNumber()), true);
    return true;
}

void XXNewPhotoController::animationProgressDidChanged(XXAnimation *, float p)
{
    QWidget *current = m_current->view();
    if (m_aniType == 0) {
        QWidget *left = m_left->view();
        // At progress 0.25 and width 800 the left page is at -600 and the current one at 200, so
        // their edges keep touching. The other branch mirrors this with 600 and -200.
        left->move(qRound(left->width() * (p - 1.0)), left->y());
        current->move(qRound(current->width() * double(p)), current->y());
    } else {
        QWidget *right = m_right->view();
        right->move(qRound(right->width() * (1.0 - p)), right->y());
        current->move(qRound(-current->width() * double(p)), current->y());
    }
}

void XXNewPhotoController::showWindowTitleOf(const XXFileModelPtr &record)
{
    // The window's own title, which task bars and window lists show: the shown picture's name.
    if (record && window() != this)
        window()->setWindowTitle(record->name);
}

void XXNewPhotoController::animationDidEnd(XXAnimation *)
{
    // The page that slid in becomes the current one without loading again. Going from index 2 to
    // 3, left, current and right held 1, 2 and 3; after the swap they hold 1, 3 and 2, so the
    // loads below give left 2 and right 4.
    if (m_aniType == 0)
        std::swap(m_left, m_current);
    else
        std::swap(m_right, m_current);
    const qint64 i = m_currentShowIndex;
    if (i != -1 && photoVCDelegate()) {
        const qint64 count = allPhotoNumber();
        showWindowTitleOf(recordAt(i, count));
        if (i >= 1) {
            if (XXFileModelPtr record = recordAt(i - 1, count))
                m_left->prepareLoadModel(record, [](bool) {});
        }
        if (i + 1 < count) {
            if (XXFileModelPtr record = recordAt(i + 1, count))
                m_right->prepareLoadModel(record, [](bool) {});
        }
    }
    // Cleared last, so no new slide is accepted until the swap is done and the neighbours' loads
    // have been asked for.
    m_animating = false;
}

void XXNewPhotoController::windowWillCloseMethed()
{
    if (XXNewPhotoVCDelegate *delegate = photoVCDelegate())
        delegate->newShowVCWillClose(m_viewer);
}

void XXNewPhotoController::windowWillChangeFullScreen(bool fullScreen)
{
    m_current->willResizeImageViewFullScreen(fullScreen);
}

void XXNewPhotoController::windowDidChangeFullScreen(bool fullScreen)
{
    m_controlBar->fullScreenBtn()->setMouseState(3);
    m_controlBar->fullScreenBtn()->setIsFullScreen(fullScreen);
    // Only the shown page fits its image anew here; the neighbours get their frames from
    // viewWillLayout when the view is resized.
    m_current->resizeImageView();
}

void XXNewPhotoController::viewDidAppear()
{
    m_listenActionView->startListen();
}

void XXNewPhotoController::viewDidDisappear()
{
    downloader().cancelAll();
    // The application-wide key filter stays installed while the view is hidden; this flag is what
    // stops it from passing keys on.
    m_listenActionView->stopListen();
}

void XXNewPhotoController::showEvent(QShowEvent *event)
{
    KVBaseViewController::showEvent(event);
    viewDidAppear();
}

void XXNewPhotoController::hideEvent(QHideEvent *event)
{
    KVBaseViewController::hideEvent(event);
    viewDidDisappear();
}

} // namespace kv::media
