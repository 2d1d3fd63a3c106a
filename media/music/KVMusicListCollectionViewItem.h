#pragma once

#include "media/common/XXFileModel.h"

#include <QImage>
#include <QList>
#include <QWidget>

#include <functional>
#include <memory>

class KVHoverImgBtn;
class QLabel;

namespace kv {
class WebImageDownloadToken;
}

namespace kv::media {

// One row of the music play list: the cover thumbnail, the track's name, a mark for the
// current track, and play/pause and delete buttons while the pointer is over the row. It
// fetches its own cover: from the small-picture cache, from the box through the shared
// downloader, or from the facade for a file on this computer. The list reuses rows for
// other tracks; a reused row cancels the downloads of its earlier track, and a late answer
// for a track the row no longer shows changes nothing. The row is its own view. GUI thread
// only; cache files and local thumbnails are read and written on workers.
class KVMusicListCollectionViewItem : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHeight = 50;
    static constexpr int kWidth = 288;
    static constexpr int kNameWidth = 210;
    static constexpr int kHoverNameWidth = 162;
    static inline const QString kIdentifier = QStringLiteral("KVMusicListCollectionViewItem");
    static inline const QString kDefaultIcon = QStringLiteral("music_list_defalut_icon");

    using RowBlock = std::function<void(KVMusicListCollectionViewItem *item)>;

    explicit KVMusicListCollectionViewItem(QWidget *parent = nullptr);
    ~KVMusicListCollectionViewItem() override;

    const XXFileModelPtr &fileInfo() const { return m_fileInfo; }
    void setFileInfo(const XXFileModelPtr &fileInfo);
    void setControlMusicBlock(RowBlock block) { m_controlMusicBlock = std::move(block); }
    void setDeleteMusicBlock(RowBlock block) { m_deleteMusicBlock = std::move(block); }

    void updateControlState(bool playing);
    // Shows the cover of fileInfo; the list calls it each time it gives the row a record.
    void startDownloadFileThumbImg();
    static bool isStream(const QString &path);
    void realDownloadImgFromNetWorkWithFileModel(const XXFileModelPtr &fileModel, const QString &cachePath,
                                                 const QString &downloadPath);
    // The list is about to give the row another record: the downloads of the record it
    // showed stop.
    void prepareForReuse();

    // Outlets and state, for the list and for tests.
    QLabel *musicIconImgView() const { return m_musicIconImgView; }
    // The picture the cover shows (null: none).
    QImage musicIcon() const { return m_musicIcon; }
    QLabel *musicNameLab() const { return m_musicNameLab; }
    int musicNameWidthConstraint() const { return m_nameWidth; }
    KVHoverImgBtn *controlBtn() const { return m_controlBtn; }
    KVHoverImgBtn *deleteBtn() const { return m_deleteBtn; }
    QWidget *underLineView() const { return m_underLineView; }
    QWidget *playingFlagView() const { return m_playingFlagView; }
    const QList<std::shared_ptr<kv::WebImageDownloadToken>> &tokenArray() const { return m_tokenArray; }
    bool isHovered() const { return m_hovered; }

public slots:
    void controlMusicAction(QObject *sender);
    void deleteAction(QObject *sender);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void viewDidLoad();
    void setHovered(bool hovered);
    void setNameWidth(int width);
    void showIcon(const QImage &image);
    void showDefaultIcon();
    void cancelDownloads();
    void layoutName();

    QLabel *m_musicIconImgView = nullptr;
    QImage m_musicIcon;
    QLabel *m_musicNameLab = nullptr;
    QString m_name;
    int m_nameWidth = kNameWidth;
    KVHoverImgBtn *m_controlBtn = nullptr;
    KVHoverImgBtn *m_deleteBtn = nullptr;
    QWidget *m_underLineView = nullptr;
    QWidget *m_playingFlagView = nullptr;
    bool m_hovered = false;

    XXFileModelPtr m_fileInfo;
    RowBlock m_controlMusicBlock;
    RowBlock m_deleteMusicBlock;
    QList<std::shared_ptr<kv::WebImageDownloadToken>> m_tokenArray;
};

} // namespace kv::media
