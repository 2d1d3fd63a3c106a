#pragma once

#include "media/common/XXFileModel.h"
#include "media/common/XXSubtitleModel.h"
#include "media/video/DMSubtitleParser.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSize>

#include <functional>
#include <memory>

class QAbstractButton;
class QLabel;
class QPropertyAnimation;
class QScrollArea;
class QWidget;
class ZNProgressIndicator;
class ZNSwitch;

namespace kv::media {

class XXFontSizeProgressCell;
class XXMoviePlayerDelegate;

// The subtitle side panel of the video window. Its switch asks the player's delegate for the
// subtitle files of the current video and lists them as check boxes; the chosen file is
// parsed off the GUI thread, and on every play-time tick the cue of that second is laid over
// the video view, at the top or the bottom of the picture, in a font size set with the slider.
//
// A controller with a view of its own (view()), which its owner places in the window and
// drives with plain calls. Frames follow one rule throughout: where the panel places a thing
// by its distance from the bottom (the list rows, the spinner, the cue text), the distance is
// kept and turned into the view's own top-left coordinates. GUI thread only.
class XXSubtitleBar : public QObject
{
    Q_OBJECT

public:
    static constexpr int kRowHeight = 40;
    static constexpr int kSlideDurationMs = 250;
    static constexpr double kDefaultFont = 25;
    static constexpr int kMinFont = 20;
    static constexpr int kMaxFont = 30;
    static inline const QString kCheckboxNormal = QStringLiteral("checkbox_normal");
    static inline const QString kCheckboxChecked = QStringLiteral("checkbox_s_checked_normal");
    // The dynamic property of a check box that names the picture it shows.
    static constexpr const char *kImageNameProperty = "kvImageName";

    using DisplayMovieViewBlock = std::function<QWidget *()>;

    explicit XXSubtitleBar(QObject *parent = nullptr);
    ~XXSubtitleBar() override;

    QWidget *view() const { return m_view; }

    // Not retained: the delegate outlives the panel.
    void setSubtitleDelegate(XXMoviePlayerDelegate *delegate) { m_subtitleDelegate = delegate; }
    XXMoviePlayerDelegate *subtitleDelegate() const { return m_subtitleDelegate; }
    void setMovieModel(XXFileModelPtr model) { m_movieModel = std::move(model); }
    const XXFileModelPtr &movieModel() const { return m_movieModel; }
    void setDisplayMovieView(DisplayMovieViewBlock block) { m_displayMovieView = std::move(block); }

    void showWithAnimation(bool animated);
    void hiddenWithAnimation(bool animated);
    // t: whole seconds of play time.
    void playTimeChangeWithTime(qint64 t);
    void resetTimePoint() { m_timePoint = 0; }
    void closeSwitchBtn();
    bool isHidden() const { return m_isHidden; }

    void setSubTitleLocationIndex(qint64 index);
    qint64 subTitleLocationIndex() const { return m_subTitleLocationIndex; }
    void showLoadSubtitleAnimation();
    void hiddenLoadSubtitleAnimation();

    // Outlets and state, for the owner and for tests.
    QWidget *upLineView() const { return m_upLineView; }
    QWidget *downLineView() const { return m_downLineView; }
    QLabel *subtitleLab() const { return m_subtitleLab; }
    QLabel *subtitleFontLab() const { return m_subtitleFontLab; }
    QLabel *subtitlePositionLab() const { return m_subtitlePositionLab; }
    QLabel *screenUpLab() const { return m_screenUpLab; }
    QLabel *screenBottomLab() const { return m_screenBottomLab; }
    XXFontSizeProgressCell *fontSlider() const { return m_fontSlider; }
    QScrollArea *scrollView() const { return m_scrollView; }
    ZNSwitch *switchBtn() const { return m_switchBtn; }
    QAbstractButton *checkUpBtn() const { return m_checkUpBtn; }
    QAbstractButton *checkBottomBtn() const { return m_checkBottomBtn; }
    ZNProgressIndicator *indcator() const;
    const QList<XXSubtitleModelPtr> &mySubtitles() const { return m_mySubtitles; }
    const QList<QAbstractButton *> &sutitleBtns() const { return m_sutitleBtns; }
    qint64 selectedSubtitleIndex() const { return m_selectedSubtitleIndex; }
    QLabel *subTitleView() const;
    // Null until a chosen file has been parsed.
    const DMSubtitleResultPtr &subtitleInfoDic() const { return m_subtitleInfoDic; }
    bool isAnimation() const { return m_isAnimation; }
    bool isLoadingSubTitle() const { return m_isLoadingSubTitle; }
    QPointF defaultPosition() const { return m_defaultPosition; }
    void setDefaultPosition(QPointF position) { m_defaultPosition = position; }
    double currentFont() const { return m_currentFont; }
    qint64 timePoint() const { return m_timePoint; }

public slots:
    // Target actions: each takes its sender.
    void changeSwitch(QObject *sender);
    void selectedSubtitle(QObject *sender);
    void fontSliderChange(QObject *sender);
    void checkScreenUp(QObject *sender);
    void checkScreenBottom(QObject *sender);

    void animationDidStart();
    void animationDidStop(bool finished);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void viewDidLoad();
    void layoutView();
    void requestSubtitles();
    void subtitlesArrived(bool success, const QList<XXSubtitleModelPtr> &subtitles);
    void showSubtitleList();
    void showNoSubtitle();
    void parseChosenSubtitle();
    void detachSubTitleView();
    void present(bool shown, bool animated);
    void slide(bool in, const QByteArray &key);
    QFont subtitleFont() const;
    QSize visibleListSize();

    QPointer<QWidget> m_view;
    QWidget *m_upLineView = nullptr;
    QWidget *m_downLineView = nullptr;
    QLabel *m_subtitleLab = nullptr;
    QLabel *m_subtitleFontLab = nullptr;
    QLabel *m_subtitlePositionLab = nullptr;
    QLabel *m_screenUpLab = nullptr;
    QLabel *m_screenBottomLab = nullptr;
    XXFontSizeProgressCell *m_fontSlider = nullptr;
    QScrollArea *m_scrollView = nullptr;
    ZNSwitch *m_switchBtn = nullptr;
    QAbstractButton *m_checkUpBtn = nullptr;
    QAbstractButton *m_checkBottomBtn = nullptr;

    XXMoviePlayerDelegate *m_subtitleDelegate = nullptr;
    XXFileModelPtr m_movieModel;
    DisplayMovieViewBlock m_displayMovieView;
    QPointer<ZNProgressIndicator> m_indcator;
    qint64 m_subTitleLocationIndex = 0;
    QList<XXSubtitleModelPtr> m_mySubtitles;
    QList<QAbstractButton *> m_sutitleBtns;
    qint64 m_selectedSubtitleIndex = -1;
    // Lives in the panel or, while a file is chosen, on the video view; a video view that
    // goes away takes it along, and the next use makes a new one.
    QPointer<QLabel> m_subTitleView;
    DMSubtitleResultPtr m_subtitleInfoDic;
    bool m_isAnimation = false;
    bool m_isLoadingSubTitle = false;
    bool m_isHidden = true;
    QPointF m_defaultPosition;
    double m_currentFont = kDefaultFont;
    qint64 m_timePoint = 0;

    // Counts choices, so that a parse finishing after the choice changed is dropped.
    quint64 m_choice = 0;
    QPointer<QPropertyAnimation> m_slide;
    QPoint m_restingPosition;
    QSize m_laidOutSize;
};

} // namespace kv::media
