/*
 * Runs the photo window under test against a delegate whose answers the test controls. A test
 * fills `delegate.photos`, calls `open()`, then presses buttons through `bar()` or `viewer()`. The
 * window's questions and orders come back to the delegate, which answers from the list as it
 * stands at that moment and logs them for the test to check. What is on the screen is judged by
 * `showsNow()`, which leaves its grab in `shot` and `area` for `difference()` to describe.
 */
#pragma once

#include "tests/media/photo/PhotoPageFixture.h"

#include "media/common/XXNewPhotoVCDelegate.h"
#include "media/photo/XXListenMousePicView.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXPhotoBtn.h"
#include "media/photo/XXPhotoControlBar.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "platform/gui/ScreenPicture.h"
#include "ui/widgets/KVHoverTitleBtn.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace kv::test {

// The facade's side as a test scripts it: a list it edits itself, every question logged.
class ScriptedPhotoDelegate : public QObject, public kv::media::XXNewPhotoVCDelegate
{
public:
    QList<kv::media::XXFileModelPtr> photos;
    bool canDelete = true;
    // A delete stays open until the test takes its block and calls it with the result. The
    // delegate removes nothing itself, so for a success the test takes the photo out of `photos`
    // before calling the block.
    QList<kv::media::XXNewPhotoVCDelegate::DeleteResultBlock> pendingDeletes;
    QList<qint64> deleteIndices;
    QList<std::pair<qint64, kv::media::XXFileModelPtr>> saves;
    QList<qint64> asked;
    int closes = 0;
    int countQuestions = 0;

    qint64 numberOfPhotosInNewShowVC(kv::media::PhotoBrowser *) override
    {
        ++countQuestions;
        return photos.size();
    }
    kv::media::XXFileModelPtr newShowVCFileModelForIndex(kv::media::PhotoBrowser *, qint64 index) override
    {
        asked.append(index);
        // An index outside the list is logged like the others and answered with null.
        return index >= 0 && index < photos.size() ? photos.at(index) : nullptr;
    }
    bool respondsToConformDelete() const override { return canDelete; }
    void newShowVCConformDeleteBtnDidClickedWithIndex(kv::media::PhotoBrowser *, qint64 index,
                                                      DeleteResultBlock block) override
    {
        deleteIndices.append(index);
        pendingDeletes.append(std::move(block));
    }
    void newShowVCDownLoadBtnDidClickedWithIndex(kv::media::PhotoBrowser *, qint64 index,
                                                 const kv::media::XXFileModelPtr &model) override
    {
        saves.append({index, model});
    }
    void newShowVCWillClose(kv::media::PhotoBrowser *) override { ++closes; }
};

// The photo window of 1000 x 700 over the recording fakes, the simulated box and its own
// picture cache and downloader, with a delegate of local pictures in distinct colours.
class PhotoViewerFixture : public PhotoPageFixture
{
protected:
    void SetUp() override
    {
        PhotoPageFixture::SetUp();
        page.reset();
        browser = std::make_unique<kv::media::XXPhotoShowWindowController>(&downloader);
        window()->resize(1000, 700);
        browser->setPhotoVCDelegate(&delegate);
    }
    void TearDown() override
    {
        // The window was given the addresses of `downloader` and `delegate`, so it goes before the
        // base fixture takes its own things down.
        browser.reset();
        PhotoPageFixture::TearDown();
    }

    kv::media::XXPhotoShowWindow *window() const { return browser->window(); }
    kv::media::XXNewPhotoController *viewer() const { return browser->contentViewController(); }
    kv::media::XXPhotoControlBar *bar() const { return viewer()->controlBar(); }

    void localPhotos(int count)
    {
        static const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::cyan, Qt::magenta, Qt::gray};
        // Records are appended, so after five box photos two local ones get indices 5 and 6.
        // Colours repeat from the eighth photo on.
        for (int i = 0; i < count; ++i)
            delegate.photos.append(
                localRecord(scratchFile(QStringLiteral("p%1.png").arg(i), pngBytes(64, 48, colours[i % 7]))));
    }
    void open(qint64 index)
    {
        browser->showWithIndex(index, QStringLiteral("user"));
        browser->makeKeyAndOrderFront();
        drainEvents();
    }
    // The condition never holds, so the wait lasts its full time.
    void pause(int ms) { waitUntil([] { return false; }, ms); }
    bool slideEnds() { return waitUntil([&] { return !viewer()->animating(); }, 3000); }
    // Answers the open delete sheet with its first (confirm) or second button.
    void answerSheet(bool confirm)
    {
        QMessageBox *sheet = viewer()->deleteSheet();
        ASSERT_NE(sheet, nullptr);
        // The button is chosen by role, not by position: confirm takes the first with AcceptRole,
        // otherwise the first with another role is clicked.
        for (QAbstractButton *button : sheet->buttons())
            if ((sheet->buttonRole(button) == QMessageBox::AcceptRole) == confirm) {
                button->click();
                break;
            }
        drainEvents();
    }
    QString toast() const
    {
        QWidget *view = viewer()->toastView();
        QLabel *label = view ? view->findChild<QLabel *>() : nullptr;
        // A toast that is hidden counts as none, even if its label still has text.
        return label && view->isVisible() ? label->text() : QString();
    }
    QString text(const char *key) const { return services.shell->localizedStringFromKeyString(QLatin1String(key)); }

    // Whether the shown page holds a picture of the size given and its pixels on the screen are
    // the picture's; `shot` and `area` keep the grab.
    bool showsNow(const QImage &picture, QSize contents)
    {
        kv::media::XXOnePageViewController *page = viewer()->currentShowPageVC();
        // The exact size tells the tiers apart: a 1600 x 1000 original has a middle tier of 1024 x
        // 640. On a mismatch `shot` and `area` keep the previous grab.
        if (page->imageContentLayer().contents.size() != contents)
            return false;
        shot = page->view()->grab().toImage();
        const QRectF shown = page->shownPictureRect();
        const double scale = shot.devicePixelRatio();
        // The page's rectangle is in logical units and the grab in device pixels: at a ratio of 2,
        // a width of 500 becomes 1000. Rounding outwards can pass the grab's edge, hence the
        // intersection.
        area = QRectF(shown.topLeft() * scale, shown.size() * scale).toAlignedRect().intersected(shot.rect());
        return kv::showsPicture(shot, area, picture);
    }
    std::string difference(const QImage &picture) const
    {
        const kv::PictureDifference difference = kv::pictureDifference(shot, area, picture);
        return "mean " + std::to_string(difference.mean) + ", worst cell " + std::to_string(difference.worstCell)
            + " in " + std::to_string(area.width()) + " x " + std::to_string(area.height());
    }

    // Declared before `browser`, so it is destroyed after it.
    ScriptedPhotoDelegate delegate;
    std::unique_ptr<kv::media::XXPhotoShowWindowController> browser;
    QImage shot;
    QRect area;
};

} // namespace kv::test
