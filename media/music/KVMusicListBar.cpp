/*
 * Shows the owner's play list in a side panel and passes the user's actions back through blocks.
 * The list is shared by pointer, so an edit by the owner is in it at once, but the rows and the
 * count line change only when they are reloaded or written again. As data source of the collection
 * view, the panel fills rows from that list on demand. m_isHidden holds the wanted state and
 * m_isAnimation marks a running slide; when the slide ends, the panel settles into the wanted
 * state.
 */
#include "media/music/KVMusicListBar.h"

#include "media/common/SidePanelSlide.h"
#include "media/music/KVMusicListCollectionViewItem.h"
#include "media/music/KVMusicListScrollView.h"
#include "media/music/KVMusicViewTools.h"
#include "platform/core/SystemLog.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"

#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>

#include <cmath>

namespace kv::media {

using namespace musicview;

namespace {

constexpr int kHeaderHeight = 44;

} // namespace

KVMusicListBar::KVMusicListBar(QWidget *parent)
    : QWidget(parent)
{
    resize(kWidth, 420);
    m_totalMusicCountLab = makeLabel(this, 12, white(0.5), Qt::AlignLeft | Qt::AlignVCenter);
    m_cleanBtn = new KVHorverTitleAndImgBtn(this);
    m_scrollView = new KVMusicListScrollView(this);
    m_collectionView = new KVMusicListCollectionView(m_scrollView);
    m_emptyTipLab = makeLabel(this, 12, white(0.5), Qt::AlignCenter);
    m_emptyTipLab->setText(localized(QStringLiteral("DL_Music_List_Empty")));
    viewDidLoad();
    // A hidden widget gets its resize event only when it is shown, so the children are laid out by
    // hand here.
    layoutView();
}

KVMusicListBar::~KVMusicListBar()
{
    // The connections to the panel are cut before stop(), so nothing the animation emits while
    // stopping reaches a panel under destruction.
    if (m_slide) {
        m_slide->disconnect(this);
        m_slide->stop();
    }
}

void KVMusicListBar::viewDidLoad()
{
    fillWith(this, QColor::fromRgbF(0, 0, 0, 0.85f));
    setVisible(false);
    m_isHidden = true;

    m_cleanBtn->titleSize = 10;
    m_cleanBtn->title = localized(QStringLiteral("DL_Button_Clear"));
    m_cleanBtn->titleColor = white(0.5);
    m_cleanBtn->hoverTitleColor = white(1.0);
    m_cleanBtn->disableTitleColor = white(0.5);
    m_cleanBtn->destanceOfImgAndTitle = 4;
    m_cleanBtn->normalImage = image(QStringLiteral("music_list_clean_normal"));
    m_cleanBtn->horverImage = image(QStringLiteral("music_list_clean_horver"));
    m_cleanBtn->disableImage = image(QStringLiteral("music_list_clean_normal"));
    m_cleanBtn->alignment = 1;
    m_cleanBtn->enableSettings();
    m_cleanBtn->setTarget(this);
    m_cleanBtn->setAction("cleanListAction");

    m_collectionView->registerItemIdentifier(KVMusicListCollectionViewItem::kIdentifier);
    m_collectionView->setDataSource(this);
    m_scrollView->setAutohidesScrollers(true);
}

void KVMusicListBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutView();
}

void KVMusicListBar::layoutView()
{
    const int w = width();
    const int h = height();
    m_totalMusicCountLab->setGeometry(16, 0, w / 2, kHeaderHeight);
    m_cleanBtn->setGeometry(w - 16 - 90, 10, 90, 24);
    m_scrollView->setGeometry(0, kHeaderHeight, w, std::max(0, h - kHeaderHeight));
    // At a height of 420 the rows get 376 pixels and the tip 336, which centres the tip 20 pixels
    // above the middle of the rows. A panel lower than the header gives 0, not a negative height.
    m_emptyTipLab->setGeometry(0, kHeaderHeight, w, std::max(0, h - kHeaderHeight - 40));
}

// ---- the list ---------------------------------------------------------------------------

void KVMusicListBar::writeCountLine()
{
    const qint64 count = m_musicList ? m_musicList->size() : 0;
    m_totalMusicCountLab->setText(
        formatWithObject(localized(QStringLiteral("DL_Total_Music_Number")), QString::number(count)));
}

void KVMusicListBar::initMusicList(XXFileModelListPtr musicList)
{
    m_musicList = std::move(musicList);
    writeCountLine();
    m_emptyTipLab->setVisible(!m_musicList || m_musicList->isEmpty());
}

void KVMusicListBar::cleanMusicList()
{
    // This empties the list the owner holds too, since both share it.
    if (m_musicList)
        m_musicList->clear();
    writeCountLine();
    m_emptyTipLab->setVisible(true);
    m_collectionView->reloadData();
}

void KVMusicListBar::reloadCollectionViewWithModels(const QList<XXFileModelPtr> &models)
{
    if (models.isEmpty()) {
        m_collectionView->reloadData();
        return;
    }
    for (const XXFileModelPtr &model : models) {
        // The match is by pointer, so a copy of a record with the same contents is not found.
        const qint64 index = m_musicList && model ? m_musicList->indexOf(model) : -1;
        KVMusicListCollectionViewItem *item = index >= 0 ? m_collectionView->itemAt(index) : nullptr;
        // There is no row when the record is not in the list or its index is out of view. The
        // latter needs no refresh, as the row is filled from the list when it scrolls in.
        if (!item) {
            SystemLog::write(QStringLiteral("item 不存在"));
            continue;
        }
        SystemLog::write(QStringLiteral("item 存在"));
        item->setFileInfo(model);
        item->startDownloadFileThumbImg();
    }
}

qint64 KVMusicListBar::collectionViewNumberOfItemsInSection(KVMusicListCollectionView *, qint64)
{
    return m_musicList ? m_musicList->size() : 0;
}

KVMusicListCollectionViewItem *KVMusicListBar::collectionViewItemForRepresentedObjectAtIndexPath(
    KVMusicListCollectionView *collectionView, qint64 index)
{
    KVMusicListCollectionViewItem *item = collectionView->makeItemWithIdentifier(KVMusicListCollectionViewItem::kIdentifier);
    // The owner may shorten the shared list while the view still works with the count of its last
    // reload, so the index is checked against the list as it is now.
    if (!item || !m_musicList || index < 0 || index >= m_musicList->size())
        return item;
    item->setFileInfo(m_musicList->at(index));
    const QPointer<KVMusicListBar> weakSelf(this);
    // The record is read from the row at the time of the click, so a reused row reports the track
    // it holds then.
    item->setDeleteMusicBlock([weakSelf](KVMusicListCollectionViewItem *row) {
        if (weakSelf && weakSelf->m_deleteMusicBlock)
            weakSelf->m_deleteMusicBlock(row->fileInfo());
    });
    item->setControlMusicBlock([weakSelf](KVMusicListCollectionViewItem *row) {
        if (weakSelf && weakSelf->m_controlMusicBlock)
            weakSelf->m_controlMusicBlock(row->fileInfo());
    });
    item->startDownloadFileThumbImg();
    return item;
}

void KVMusicListBar::cleanListAction(QObject *)
{
    if (m_cleanMusicListBlock)
        m_cleanMusicListBlock();
}

// ---- slides -----------------------------------------------------------------------------

void KVMusicListBar::showWithAnimation(bool animated)
{
    // Set even while a slide is running: no second slide starts, but animationDidStop() follows
    // this flag. A hide asked for during the slide in thus takes effect when that slide ends.
    m_isHidden = false;
    if (!animated) {
        setVisible(true);
        m_collectionView->reloadData();
        return;
    }
    if (m_isAnimation)
        return;
    slide(true, "show");
}

void KVMusicListBar::hiddenWithAnimation(bool animated)
{
    m_isHidden = true;
    if (!animated) {
        setVisible(false);
        return;
    }
    if (m_isAnimation)
        return;
    slide(false, "hidden");
}

// Both callers return while m_isAnimation is set, because a position read in the middle of a slide
// would become the new resting place.
void KVMusicListBar::slide(bool in, const QByteArray &key)
{
    // The panel rests where it was placed once the slide is over.
    m_restingPosition = this->pos();
    m_slide = startSidePanelSlide(
        this, this, in, m_restingPosition, key, [this] { animationDidStart(); }, [this] { animationDidStop(true); });
}

void KVMusicListBar::animationDidStart()
{
    setVisible(true);
    m_isAnimation = true;
}

void KVMusicListBar::animationDidStop(bool)
{
    m_isAnimation = false;
    // The flag may have changed since the slide began, so it decides here, not the direction of
    // the slide.
    if (m_isHidden)
        setVisible(false);
    else
        m_collectionView->reloadData();
    if (m_slide) {
        m_slide->disconnect(this);
        m_slide->stop();
    }
    // A hidden panel goes back as well, since the next slide takes its resting place from pos().
    move(m_restingPosition);
}

} // namespace kv::media
