#pragma once

#include "media/common/XXFileModel.h"
#include "media/music/KVMusicListCollectionView.h"

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class KVHorverTitleAndImgBtn;
class QLabel;
class QPropertyAnimation;

namespace kv::media {

class KVMusicListScrollView;

// The play list the owner holds and edits; the panel shows this very list, never a copy.
using XXFileModelList = QList<XXFileModelPtr>;
using XXFileModelListPtr = std::shared_ptr<XXFileModelList>;

// The music window's play list: a dark panel that slides in from the right edge, one row
// per track (KVMusicListCollectionViewItem), the number of tracks, a tip when the list is
// empty and a clear button. Every user action goes to the owner through a block (one not
// set is skipped); the owner tells the panel when the list or a row changed. The panel is
// its own view. GUI thread only.
class KVMusicListBar : public QWidget, public KVMusicListCollectionViewDataSource
{
    Q_OBJECT

public:
    static constexpr int kWidth = 288;
    static constexpr int kSlideDurationMs = 250;

    using MusicBlock = std::function<void(const XXFileModelPtr &fileInfo)>;
    using VoidBlock = std::function<void()>;

    explicit KVMusicListBar(QWidget *parent = nullptr);
    ~KVMusicListBar() override;

    void setControlMusicBlock(MusicBlock block) { m_controlMusicBlock = std::move(block); }
    void setDeleteMusicBlock(MusicBlock block) { m_deleteMusicBlock = std::move(block); }
    void setCleanMusicListBlock(VoidBlock block) { m_cleanMusicListBlock = std::move(block); }

    // Keeps the list, writes the count line and shows or hides the tip; the rows are not
    // reloaded.
    void initMusicList(XXFileModelListPtr musicList);
    // Refreshes the rows of these records in place; none reloads every row.
    void reloadCollectionViewWithModels(const QList<XXFileModelPtr> &models);
    void cleanMusicList();
    void showWithAnimation(bool animated);
    void hiddenWithAnimation(bool animated);
    bool isHidden() const { return m_isHidden; }
    bool isAnimation() const { return m_isAnimation; }

    const XXFileModelListPtr &musicList() const { return m_musicList; }
    KVMusicListCollectionView *collectionView() const { return m_collectionView; }
    KVMusicListScrollView *scrollView() const { return m_scrollView; }
    QLabel *totalMusicCountLab() const { return m_totalMusicCountLab; }
    KVHorverTitleAndImgBtn *cleanBtn() const { return m_cleanBtn; }
    QLabel *emptyTipLab() const { return m_emptyTipLab; }

    // The list's data source.
    qint64 collectionViewNumberOfItemsInSection(KVMusicListCollectionView *collectionView, qint64 section) override;
    KVMusicListCollectionViewItem *collectionViewItemForRepresentedObjectAtIndexPath(
        KVMusicListCollectionView *collectionView, qint64 index) override;

public slots:
    void cleanListAction(QObject *sender);
    void animationDidStart();
    void animationDidStop(bool finished);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void viewDidLoad();
    void layoutView();
    void writeCountLine();
    void slide(bool in, const QByteArray &key);

    KVMusicListScrollView *m_scrollView = nullptr;
    KVMusicListCollectionView *m_collectionView = nullptr;
    QLabel *m_totalMusicCountLab = nullptr;
    KVHorverTitleAndImgBtn *m_cleanBtn = nullptr;
    QLabel *m_emptyTipLab = nullptr;

    XXFileModelListPtr m_musicList;
    MusicBlock m_controlMusicBlock;
    MusicBlock m_deleteMusicBlock;
    VoidBlock m_cleanMusicListBlock;
    bool m_isHidden = true;
    bool m_isAnimation = false;
    QPointer<QPropertyAnimation> m_slide;
    QPoint m_restingPosition;
};

} // namespace kv::media
