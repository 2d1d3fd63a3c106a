/*
 * Shows one track of the play list and finds its cover. setFileInfo() takes the record and sets
 * the name, colours and button images; startDownloadFileThumbImg() then looks for the cover in the
 * disk cache and, failing that, downloads it for a stream or asks the facade for a local file.
 * Rows are reused, so a cover that arrives late is shown only if m_fileInfo is still the record it
 * was fetched for. Work on pool threads hands its result back through the main queue, with a
 * QPointer in case the row is gone. Clicks leave through two blocks that receive the row.
 */
#include "media/music/KVMusicListCollectionViewItem.h"

#include "media/common/CrossAssistTool.h"
#include "media/common/MediaServices.h"
#include "media/common/PictureCacheEntry.h"
#include "media/music/KVMusicViewTools.h"
#include "platform/core/MainQueue.h"
#include "platform/gui/WebImageDownloader.h"
#include "sdk/core/KVSDKTools.h"
#include "ui/widgets/KVHoverImgBtn.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

namespace kv::media {

using namespace musicview;

namespace {

const QColor kSelectedRed = rgb(239, 136, 129);

} // namespace

KVMusicListCollectionViewItem::KVMusicListCollectionViewItem(QWidget *parent)
    : QWidget(parent)
{
    resize(kWidth, kHeight);
    m_playingFlagView = new QWidget(this);
    m_playingFlagView->setGeometry(0, 0, 3, kHeight);
    m_musicIconImgView = new QLabel(this);
    m_musicIconImgView->setGeometry(14, 8, 34, 34);
    m_musicIconImgView->setScaledContents(true);
    m_musicNameLab = makeLabel(this, 12, white(1.0), Qt::AlignLeft | Qt::AlignVCenter);
    m_controlBtn = new KVHoverImgBtn(this);
    m_controlBtn->setGeometry(230, 13, 24, 24);
    m_deleteBtn = new KVHoverImgBtn(this);
    m_deleteBtn->setGeometry(258, 13, 24, 24);
    m_underLineView = new QWidget(this);
    m_underLineView->setGeometry(14, kHeight - 1, kWidth - 28, 1);
    viewDidLoad();
}

KVMusicListCollectionViewItem::~KVMusicListCollectionViewItem() = default;

void KVMusicListCollectionViewItem::viewDidLoad()
{
    setAttribute(Qt::WA_TranslucentBackground);
    fillWith(m_underLineView, white(0.15));
    fillWith(m_playingFlagView, kSelectedRed);
    m_playingFlagView->hide();

    m_controlBtn->setTarget(this);
    m_controlBtn->setAction("controlMusicAction");
    updateControlState(false);
    m_controlBtn->hide();

    m_deleteBtn->setNormalImage(image(QStringLiteral("music_list_delete_normal")));
    m_deleteBtn->setDisableImage(image(QStringLiteral("music_list_delete_normal")));
    m_deleteBtn->setHoverImage(image(QStringLiteral("music_list_delete_horver")));
    m_deleteBtn->hide();
    m_deleteBtn->setTarget(this);
    m_deleteBtn->setAction("deleteAction");

    // Hover follows the pointer over the row, children included.
    setMouseTracking(true);
    setNameWidth(kNameWidth);
}

void KVMusicListCollectionViewItem::setFileInfo(const XXFileModelPtr &fileInfo)
{
    if (fileInfo != m_fileInfo)
        m_fileInfo = fileInfo;
    // The flags are read again even when the record is the same one, since its owner changes them
    // in place and then asks for a refresh of the row.
    const bool playing = m_fileInfo && m_fileInfo->isPlaying;
    const bool selected = m_fileInfo && m_fileInfo->isSelected;
    updateControlState(playing);
    m_playingFlagView->setVisible(selected);
    QPalette palette = m_musicNameLab->palette();
    palette.setColor(QPalette::WindowText, selected ? kSelectedRed : QColor(Qt::white));
    m_musicNameLab->setPalette(palette);
    m_name = m_fileInfo && !m_fileInfo->name.isNull() ? m_fileInfo->name : QStringLiteral("");
    layoutName();
}

void KVMusicListCollectionViewItem::updateControlState(bool playing)
{
    const QString normal = playing ? QStringLiteral("music_list_stop_normal") : QStringLiteral("music_list_start_normal");
    const QString hover = playing ? QStringLiteral("music_list_stop_horver") : QStringLiteral("music_list_start_horver");
    m_controlBtn->setNormalImage(image(normal));
    // The disabled button looks like the normal one.
    m_controlBtn->setDisableImage(image(normal));
    m_controlBtn->setHoverImage(image(hover));
    m_controlBtn->update();
}

// ---- the look ---------------------------------------------------------------------------

void KVMusicListCollectionViewItem::setNameWidth(int width)
{
    m_nameWidth = width;
    layoutName();
}

// Cuts the text from m_name each time, because a name already shortened for the narrow width could
// not grow back when the pointer leaves.
void KVMusicListCollectionViewItem::layoutName()
{
    m_musicNameLab->setGeometry(56, 0, m_nameWidth, kHeight);
    // The label shows what fits, cut at the end, however long the name is.
    const QFontMetrics metrics(m_musicNameLab->font());
    // Measuring stops at 4096 characters, which bounds the work for a very long name; the tooltip
    // ends at the same place.
    m_musicNameLab->setText(metrics.elidedText(m_name.left(4096), Qt::ElideRight, m_nameWidth));
    m_musicNameLab->setToolTip(m_name.left(4096));
}

void KVMusicListCollectionViewItem::setHovered(bool hovered)
{
    m_hovered = hovered;
    m_controlBtn->setVisible(hovered);
    m_deleteBtn->setVisible(hovered);
    // The name starts at x = 56 and the buttons at x = 230, so a name wider than 174 pixels would
    // run under them. That is why the width changes together with the buttons.
    setNameWidth(hovered ? kHoverNameWidth : kNameWidth);
    update();
}

void KVMusicListCollectionViewItem::paintEvent(QPaintEvent *)
{
    if (!m_hovered)
        return;
    QPainter painter(this);
    painter.fillRect(rect(), white(0.05));
}

void KVMusicListCollectionViewItem::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setNameWidth(kNameWidth);
}

void KVMusicListCollectionViewItem::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    setHovered(true);
}

void KVMusicListCollectionViewItem::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event);
    // A row can lie under the pointer without having been marked as hovered; the next move makes
    // up for it. The check spares a new layout of the name on further moves.
    if (!m_hovered)
        setHovered(true);
}

void KVMusicListCollectionViewItem::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovered(false);
}

void KVMusicListCollectionViewItem::mouseDoubleClickEvent(QMouseEvent *event)
{
    QWidget::mouseDoubleClickEvent(event);
    // A left double click that reaches the row does the same as the control button.
    if (event->button() == Qt::LeftButton)
        controlMusicAction(this);
}

void KVMusicListCollectionViewItem::controlMusicAction(QObject *)
{
    if (m_controlMusicBlock)
        m_controlMusicBlock(this);
}

void KVMusicListCollectionViewItem::deleteAction(QObject *)
{
    if (m_deleteMusicBlock)
        m_deleteMusicBlock(this);
}

// ---- the cover --------------------------------------------------------------------------

bool KVMusicListCollectionViewItem::isStream(const QString &path)
{
    return CrossAssistTool::isStream(path);
}

void KVMusicListCollectionViewItem::showIcon(const QImage &image)
{
    m_musicIcon = image;
    // A QPixmap belongs to the GUI thread, so covers travel between threads as QImage or raw bytes
    // and are converted here.
    m_musicIconImgView->setPixmap(QPixmap::fromImage(image));
}

void KVMusicListCollectionViewItem::showDefaultIcon()
{
    showIcon(image(kDefaultIcon));
}

void KVMusicListCollectionViewItem::cancelDownloads()
{
    // The list is emptied before the first cancel(), so a callback that runs inside it cannot
    // change the list being walked.
    const auto tokens = std::exchange(m_tokenArray, {});
    for (const auto &token : tokens)
        if (token)
            token->cancel();
}

// Runs when a free row is handed out again, not when it scrolls off. Until then a download may go
// on, and its cover can still reach the cache.
void KVMusicListCollectionViewItem::prepareForReuse()
{
    cancelDownloads();
}

void KVMusicListCollectionViewItem::startDownloadFileThumbImg()
{
    // The tasks below capture this pointer. It keeps the record alive, so no other record can take
    // its address and pass the comparison with m_fileInfo.
    const XXFileModelPtr record = m_fileInfo;
    const auto shell = MediaServices::shellServices();
    if (!record || !shell) {
        showDefaultIcon();
        return;
    }
    const QPointer<KVMusicListCollectionViewItem> self(this);
    if (isStream(record->path)) {
        // The downloads started for an earlier track stop, on a later turn of the queue.
        MainQueue::post([self] {
            if (self)
                self->cancelDownloads();
        });
        // Without a disk path there is nothing to name the cache entry by, so no download is
        // started either.
        if (record->diskPath.isEmpty()) {
            showDefaultIcon();
            return;
        }
        // The download further down gets this same path and writes the cover there, where the next
        // call for the track finds it.
        const QString cachePath = shell->smallImageCacheFolderPath() + u'/'
                                  + KVSDKTools::md5ForString(record->diskPath) + QStringLiteral(".jpg");
        // A cover counts only while the track is the one it was made of.
        const PictureCacheEntry::Source source = PictureCacheEntry::sourceOf(*record);
        if (PictureCacheEntry::holds(cachePath, source, PictureCacheEntry::Unrecorded::Miss)) {
            // Reading and decoding the picture happen on a pool thread, so scrolling does not wait
            // for them.
            QThreadPool::globalInstance()->start([self, record, cachePath, source] {
                const QImage cached = QImage::fromData(
                    PictureCacheEntry::read(cachePath, source, PictureCacheEntry::Unrecorded::Miss));
                MainQueue::post([self, record, cached] {
                    // A row given another track meanwhile keeps that track's cover.
                    if (self && self->m_fileInfo == record)
                        self->showIcon(cached);
                });
            });
            return;
        }
        // The default icon replaces the cover of the row's earlier track until the download ends,
        // and stays if it fails.
        showDefaultIcon();
        realDownloadImgFromNetWorkWithFileModel(record, cachePath, record->thumbImgPath);
        return;
    }

    if (record->path.isEmpty()) {
        showDefaultIcon();
        return;
    }
    // A local file is keyed by its own path and its entry has no suffix, unlike that of a stream.
    const QString cachePath = shell->smallImageCacheFolderPath() + u'/' + KVSDKTools::md5ForString(record->path);
    const QImage cached = QImage::fromData(PictureCacheEntry::read(
        cachePath, PictureCacheEntry::sourceOfLocalFile(record->path), PictureCacheEntry::Unrecorded::Miss));
    // Data that cannot be decoded gives a null image, so an empty or damaged entry is treated like
    // a missing one and the facade is asked.
    if (!cached.isNull()) {
        showIcon(cached);
        return;
    }
    showDefaultIcon();
    const auto facade = MediaServices::facadeServices();
    if (!facade)
        return;
    // Copied here so that the pool thread reads no field of the shared record.
    const QString path = record->path;
    QThreadPool::globalInstance()->start([self, record, facade, path] {
        const QByteArray data = facade->acquireLocalFileThumbImgWithPath(path, true);
        // With no data the default icon set above stays.
        if (data.isEmpty())
            return;
        MainQueue::post([self, record, data] {
            if (self && self->m_fileInfo == record)
                self->showIcon(QImage::fromData(data));
        });
    });
}

void KVMusicListCollectionViewItem::realDownloadImgFromNetWorkWithFileModel(const XXFileModelPtr &fileModel,
                                                                         const QString &cachePath,
                                                                         const QString &downloadPath)
{
    const auto shell = MediaServices::shellServices();
    if (!shell)
        return;
    const QPointer<KVMusicListCollectionViewItem> self(this);
    // The token is shared with the completion, which takes it off the row's list.
    auto holder = std::make_shared<std::shared_ptr<kv::WebImageDownloadToken>>();
    // Taken before the download starts, so the cover is stored with the source it was requested
    // for, even if the record changes in the meantime.
    const PictureCacheEntry::Source source = PictureCacheEntry::sourceOf(*fileModel);
    const auto token = shell->webImageDownloader().downloadImageWithURL(
        QUrl(downloadPath, QUrl::StrictMode),
        [self, holder, fileModel, cachePath, source](const QImage &image, const QByteArray &data,
                                             const std::optional<kv::Error> &error, bool finished) {
            const auto done = *holder;
            MainQueue::post([self, done] {
                if (self && done)
                    self->m_tokenArray.removeAll(done);
            });
            // Only a complete download of the track the row still shows is shown and kept;
            // data that is no picture counts as a failure.
            if (!self || self->m_fileInfo != fileModel || error || !finished || image.isNull())
                return;
            self->showIcon(image);
            // The bytes are written as received, without encoding the picture again. The task does
            // not refer to the row, so the write completes even if the row is deleted.
            QThreadPool::globalInstance()->start(
                [data, cachePath, source] { PictureCacheEntry::write(cachePath, data, source); });
        });
    *holder = token;
    // This relies on posts running in order: the cancel that startDownloadFileThumbImg() queued
    // earlier runs first and stops older downloads, and the new token joins the list after it.
    MainQueue::post([self, token] {
        if (self && token)
            self->m_tokenArray.append(token);
    });
}

} // namespace kv::media
