/*
 * Runs the subtitle side panel and the subtitle line over the video. Switching on asks the
 * delegate for files, the answer becomes a list of check boxes, and ticking one sends its text to
 * a worker for parsing; the finished cues come back to the GUI thread, where
 * playTimeChangeWithTime looks up the one for the playing time and places it. The selected index
 * counts into both the file list and the box list, so the two must stay in step. m_choice numbers
 * each change of selection, so that late parse results can be recognised.
 */
#include "media/video/XXSubtitleBar.h"

#include "media/common/SidePanelSlide.h"
#include "media/common/MediaServices.h"
#include "media/common/XXMoviePlayerDelegate.h"
#include "media/video/XXFontSizeProgressCell.h"
#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"
#include "ui/widgets/ZNProgressIndicator.h"
#include "ui/widgets/ZNSwitch.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>

#include <atomic>
#include <cmath>

namespace kv::media {

namespace {

// A frame given by its distance from the bottom of a parent of the given height, in the
// parent's own top-left coordinates.
QRect fromBottomLeft(const QRectF &frame, double parentHeight)
{
    // A 20-high frame at y 230 in a 560-high parent gets its top at 560 - 230 - 20 = 310.
    return QRectF(frame.x(), parentHeight - frame.y() - frame.height(), frame.width(), frame.height()).toRect();
}

QString localized(const QString &key)
{
    const auto shell = MediaServices::shellServices();
    return shell ? shell->localizedStringFromKeyString(key) : key;
}

void setImage(QAbstractButton *button, const QString &name)
{
    const auto shell = MediaServices::shellServices();
    const QImage image = shell ? shell->imageNamed(name) : QImage();
    button->setIcon(QIcon(QPixmap::fromImage(image)));
    // An icon does not tell which picture it came from, so the name is kept as a property.
    button->setProperty(XXSubtitleBar::kImageNameProperty, name);
}

void fillBackground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, color);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QFont systemFont(double size)
{
    QFont font = QApplication::font();
    // Pixel sizes must be above zero: 12.6 becomes 13, while 0.2 rounds to 0 and is raised to 1.
    font.setPixelSize(std::max(1, int(std::lround(size))));
    return font;
}

// A text field that is only shown: no border, no background, white text. Texts are shown
// as they are, never read as markup (file names and cue texts come from outside).
QLabel *makeLabel(QWidget *parent, const QString &text, Qt::Alignment alignment, double fontSize)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(alignment);
    label->setFont(systemFont(fontSize));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->setAttribute(Qt::WA_TranslucentBackground);
    return label;
}

// A borderless button that shows one picture, 18 points square.
QPushButton *makeCheckBox(QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(18, 18));
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; padding: 0; }"));
    return button;
}

constexpr int kListTop = 61;      // below the switch row and its line
constexpr int kListBottom = 160;  // the controls below the list take this much

} // namespace

XXSubtitleBar::XXSubtitleBar(QObject *parent)
    : QObject(parent)
    , m_view(new QWidget)
{
    // Resized before the filter is installed, so layoutView cannot run while the child pointers
    // are still unset.
    m_view->resize(260, 560);
    m_view->installEventFilter(this);

    m_subtitleLab = makeLabel(m_view, QString(), Qt::AlignLeft | Qt::AlignVCenter, 13);
    m_switchBtn = new ZNSwitch(m_view);
    m_upLineView = new QWidget(m_view);
    m_scrollView = new QScrollArea(m_view);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Scroll bars float over the list, as the desktop's overlay bars do, so they take no
    // width from the rows; the wheel scrolls.
    m_scrollView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scrollView->setAutoFillBackground(false);
    m_scrollView->viewport()->setAutoFillBackground(false);
    m_downLineView = new QWidget(m_view);
    m_subtitleFontLab = makeLabel(m_view, QString(), Qt::AlignLeft | Qt::AlignVCenter, 12);
    m_fontSlider = new XXFontSizeProgressCell(m_view);
    m_subtitlePositionLab = makeLabel(m_view, QString(), Qt::AlignLeft | Qt::AlignVCenter, 12);
    m_checkUpBtn = makeCheckBox(m_view);
    m_screenUpLab = makeLabel(m_view, QString(), Qt::AlignLeft | Qt::AlignVCenter, 12);
    m_checkBottomBtn = makeCheckBox(m_view);
    m_screenBottomLab = makeLabel(m_view, QString(), Qt::AlignLeft | Qt::AlignVCenter, 12);
    connect(m_checkUpBtn, &QAbstractButton::clicked, this, [this] { checkScreenUp(m_checkUpBtn); });
    connect(m_checkBottomBtn, &QAbstractButton::clicked, this, [this] { checkScreenBottom(m_checkBottomBtn); });
    layoutView();
    viewDidLoad();
}

XXSubtitleBar::~XXSubtitleBar()
{
    // While it is on show the label is a child of the video view and is destroyed with it; the
    // guarded pointer is then null and the delete does nothing.
    delete m_subTitleView.data();
    delete m_view.data();
}

ZNProgressIndicator *XXSubtitleBar::indcator() const
{
    return m_indcator.data();
}

QLabel *XXSubtitleBar::subTitleView() const
{
    return m_subTitleView.data();
}

void XXSubtitleBar::viewDidLoad()
{
    m_subtitleLab->setText(localized(QStringLiteral("DL_External_Subtitles")));
    m_subtitleFontLab->setText(localized(QStringLiteral("DL_Display_Subtitle_Font_Size")));
    m_subtitlePositionLab->setText(localized(QStringLiteral("DL_Display_Subtitle_location")));
    m_screenUpLab->setText(localized(QStringLiteral("DL_Screen_Up")));
    m_screenBottomLab->setText(localized(QStringLiteral("DL_Screen_Down")));

    m_timePoint = 0;
    m_fontSlider->setMaximum(kMaxFont);
    m_fontSlider->setMinimum(kMinFont);
    m_fontSlider->setValue(int(kDefaultFont));
    // Connected after setValue, so the starting value does not run fontSliderChange; m_currentFont
    // is set by hand on the next line, before the label is made with it.
    connect(m_fontSlider, &QSlider::valueChanged, this, [this] { fontSliderChange(m_fontSlider); });
    m_currentFont = kDefaultFont;

    m_sutitleBtns.clear();
    fillBackground(m_view, QColor(73, 73, 73));
    fillBackground(m_upLineView, QColor(121, 121, 121));
    fillBackground(m_downLineView, QColor(121, 121, 121));

    setSubTitleLocationIndex(0);
    m_view->hide();
    m_isHidden = true;
    m_isAnimation = false;
    m_isLoadingSubTitle = false;
    m_selectedSubtitleIndex = -1;

    m_switchBtn->setTarget(this);
    // The method is named by a string, which the compiler does not check, so the two must be
    // renamed together.
    m_switchBtn->setAction("changeSwitch");

    m_subTitleView = makeLabel(nullptr, QString(), Qt::AlignCenter, m_currentFont);
    m_subTitleView->setWordWrap(true);
}

void XXSubtitleBar::layoutView()
{
    // The size is recorded so that visibleListSize can tell when this layout is out of date. The
    // lower controls are placed from the bottom edge and the list takes what is left: at 260 x 560
    // it is 560 - 61 - 160 = 339 high, and in a view under 221 high it is 0.
    m_laidOutSize = m_view->size();
    const int w = m_laidOutSize.width();
    const int h = m_laidOutSize.height();
    m_subtitleLab->setGeometry(20, 20, std::max(0, w - 100), 24);
    m_switchBtn->setGeometry(w - 64, 20, 44, 24);
    m_upLineView->setGeometry(0, kListTop - 1, w, 1);
    m_scrollView->setGeometry(0, kListTop, w, std::max(0, h - kListTop - kListBottom));
    m_downLineView->setGeometry(0, h - kListBottom, w, 1);
    m_subtitleFontLab->setGeometry(20, h - 145, std::max(0, w - 40), 18);
    m_fontSlider->setGeometry(20, h - 120, std::max(0, w - 40), 20);
    m_subtitlePositionLab->setGeometry(20, h - 85, std::max(0, w - 40), 18);
    m_checkUpBtn->setGeometry(20, h - 60, 18, 18);
    m_screenUpLab->setGeometry(44, h - 60, std::max(0, w - 64), 18);
    m_checkBottomBtn->setGeometry(20, h - 34, 18, 18);
    m_screenBottomLab->setGeometry(44, h - 34, std::max(0, w - 64), 18);
}

bool XXSubtitleBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_view && event->type() == QEvent::Resize)
        layoutView();
    return QObject::eventFilter(watched, event);
}

QSize XXSubtitleBar::visibleListSize()
{
    // A hidden view gets its resize event only when shown; lay out for the size it has now.
    if (m_laidOutSize != m_view->size())
        layoutView();
    // The scroll bars never take room, so the visible rectangle is the whole inside of the
    // scroll view, laid out or not (a hidden panel has not laid out its viewport yet).
    return m_scrollView->maximumViewportSize();
}

QFont XXSubtitleBar::subtitleFont() const
{
    return systemFont(m_currentFont);
}

void XXSubtitleBar::fontSliderChange(QObject *)
{
    m_currentFont = m_fontSlider->value();
    // Only the font changes here; the label's rectangle follows at the next
    // playTimeChangeWithTime.
    if (m_subTitleView)
        m_subTitleView->setFont(subtitleFont());
}

void XXSubtitleBar::setSubTitleLocationIndex(qint64 index)
{
    // 0 puts the line at the top of the video, and playTimeChangeWithTime treats other values as
    // the bottom. Both boxes are set together, so clicking the one already ticked leaves it
    // ticked.
    if (index == 0) {
        setImage(m_checkUpBtn, kCheckboxChecked);
        setImage(m_checkBottomBtn, kCheckboxNormal);
    } else if (index == 1) {
        setImage(m_checkUpBtn, kCheckboxNormal);
        setImage(m_checkBottomBtn, kCheckboxChecked);
    }
    m_subTitleLocationIndex = index;
}

void XXSubtitleBar::checkScreenUp(QObject *)
{
    setSubTitleLocationIndex(0);
}

void XXSubtitleBar::checkScreenBottom(QObject *)
{
    setSubTitleLocationIndex(1);
}

// ---- the switch and the list ---------------------------------------------------------

void XXSubtitleBar::changeSwitch(QObject *sender)
{
    auto *sw = qobject_cast<ZNSwitch *>(sender);
    if (!sw)
        sw = m_switchBtn;
    m_timePoint = 0;
    if (sw->checked()) {
        showLoadSubtitleAnimation();
        // Switching off and on again during a request brings the spinner back but sends no second
        // request; the answer still on its way serves the new state.
        if (m_isLoadingSubTitle)
            return;
        if (m_subtitleDelegate) {
            // Set before the call, as a delegate may answer at once on this thread.
            // subtitlesArrived would then clear the flag first, and setting it afterwards would
            // block later requests.
            m_isLoadingSubTitle = true;
            requestSubtitles();
        }
        return;
    }
    hiddenLoadSubtitleAnimation();
    // The check boxes go with the list they lived in.
    m_sutitleBtns.clear();
    auto *empty = new QWidget;
    empty->resize(visibleListSize());
    m_scrollView->setWidget(empty);
    // setWidget turns background filling on, so it is turned off again after that call; this lets
    // the panel's colour show through.
    empty->setAutoFillBackground(false);
    detachSubTitleView();
}

void XXSubtitleBar::closeSwitchBtn()
{
    m_switchBtn->setChecked(false);
    changeSwitch(m_switchBtn);
}

void XXSubtitleBar::requestSubtitles()
{
    // The answer is taken once, on the GUI thread, and only while the panel lives: a
    // delegate may answer from a worker or more than once.
    auto answered = std::make_shared<std::atomic_bool>(false);
    const QPointer<XXSubtitleBar> self(this);
    m_subtitleDelegate->moviePlayerRequestSubtitleWithModel(
        m_movieModel, [self, answered](bool success, const QList<XXSubtitleModelPtr> &subtitles) {
            // Copies of the callback share this flag, and exchange lets just the first caller
            // through even when two threads answer together.
            if (answered->exchange(true)) {
                SystemLog::write(QStringLiteral("Subtitle list answered twice; the second answer is ignored"));
                return;
            }
            auto deliver = [self, success, subtitles] {
                if (self)
                    self->subtitlesArrived(success, subtitles);
            };
            if (MainQueue::isMainThread())
                deliver();
            else
                MainQueue::post(deliver);
        });
}

void XXSubtitleBar::subtitlesArrived(bool success, const QList<XXSubtitleModelPtr> &subtitles)
{
    // This part runs even if the switch has gone off meanwhile, so that the next switching on can
    // send a request. Raising m_choice drops a parse still running for the old list.
    m_isLoadingSubTitle = false;
    m_selectedSubtitleIndex = -1;
    ++m_choice;
    hiddenLoadSubtitleAnimation();
    if (!m_switchBtn->checked())
        return;
    QList<XXSubtitleModelPtr> files;
    for (const XXSubtitleModelPtr &file : subtitles) {
        // Null entries are left out because showSubtitleList dereferences each one. Tags count the
        // kept files: from {a, null, b}, b gets 1.
        if (file)
            files.append(file);
    }
    if (success && !files.isEmpty()) {
        m_sutitleBtns.clear();
        m_mySubtitles = files;
        showSubtitleList();
    } else {
        showNoSubtitle();
    }
}

void XXSubtitleBar::showSubtitleList()
{
    const QSize visible = visibleListSize();
    const double w = visible.width();
    const double h = visible.height();
    const double rows = double(kRowHeight) * double(m_mySubtitles.size());
    const double containerHeight = rows <= h ? h : rows;
    // Coordinates here run upwards from the bottom, so file 0 is the lowest row and the last file
    // the highest. A short list is lifted to the top: with 339 visible and three rows of, say, 30,
    // start is 249, file 2 has its top at 0 and file 0 at 60. A longer list starts at 0 in a
    // container as tall as all its rows, which then scrolls.
    const double start = rows <= h ? h - rows : 0;

    auto *container = new QWidget;
    container->resize(int(w), int(containerHeight));
    for (qsizetype i = 0; i < m_mySubtitles.size(); ++i) {
        auto *row = new QWidget(container);
        row->setGeometry(fromBottomLeft(QRectF(0, start + double(kRowHeight) * double(i), w, kRowHeight), containerHeight));

        QPushButton *box = makeCheckBox(row);
        setImage(box, kCheckboxNormal);
        // The tag is the index into m_mySubtitles and m_sutitleBtns alike; this holds only if the
        // box list is empty when the loop starts.
        box->setProperty("tag", qint64(i));
        box->setGeometry(fromBottomLeft(QRectF(20, (kRowHeight - 18) / 2, 18, 18), kRowHeight));
        connect(box, &QAbstractButton::clicked, this, [this, box] { selectedSubtitle(box); });
        m_sutitleBtns.append(box);

        QLabel *name = makeLabel(row, m_mySubtitles[i]->name, Qt::AlignLeft | Qt::AlignVCenter, 11);
        name->setGeometry(fromBottomLeft(QRectF(20 + 18 + 6, (kRowHeight - 14) / 2, w - 44, 14), kRowHeight));
    }
    m_scrollView->setWidget(container);
    container->setAutoFillBackground(false);
}

void XXSubtitleBar::showNoSubtitle()
{
    m_sutitleBtns.clear();
    const QSize visible = visibleListSize();
    auto *document = new QWidget;
    document->resize(visible);
    QLabel *text = makeLabel(document, localized(QStringLiteral("DL_Display_Subtitle_Null")), Qt::AlignCenter, 12);
    // The text sits 20 above the middle: with 339 visible its top is 339 - 174.5 - 30 = 134.5
    // instead of 154.5.
    text->setGeometry(
        fromBottomLeft(QRectF(0, (visible.height() - 30) / 2.0 + 20, visible.width(), 30), visible.height()));
    m_scrollView->setWidget(document);
    document->setAutoFillBackground(false);
}

// ---- choosing and showing a file -----------------------------------------------------

void XXSubtitleBar::selectedSubtitle(QObject *sender)
{
    // Without a video view the click changes nothing, not even the tick. A box outside the current
    // list is ignored too, as its tag could point at another file.
    QWidget *video = m_displayMovieView ? m_displayMovieView() : nullptr;
    auto *box = qobject_cast<QAbstractButton *>(sender);
    if (!video || !box || !m_sutitleBtns.contains(box))
        return;
    const qint64 tag = box->property("tag").toLongLong();
    // At most one box is ticked: with file 2 selected, clicking 0 unticks 2 and ticks 0, and
    // clicking 0 again leaves none, with index -1.
    if (tag == m_selectedSubtitleIndex) {
        setImage(box, kCheckboxNormal);
        m_selectedSubtitleIndex = -1;
    } else {
        if (m_selectedSubtitleIndex >= 0 && m_selectedSubtitleIndex < m_sutitleBtns.size())
            setImage(m_sutitleBtns[m_selectedSubtitleIndex], kCheckboxNormal);
        setImage(box, kCheckboxChecked);
        m_selectedSubtitleIndex = tag;
    }
    m_timePoint = 0;
    // Raised before parseChosenSubtitle copies it. When a choice has just been taken back, this
    // also makes the result of a running parse be dropped.
    ++m_choice;
    if (m_selectedSubtitleIndex < 0) {
        detachSubTitleView();
        return;
    }
    parseChosenSubtitle();
    // The label may have been destroyed together with an earlier video view.
    if (!m_subTitleView) {
        m_subTitleView = makeLabel(nullptr, QString(), Qt::AlignCenter, m_currentFont);
        m_subTitleView->setWordWrap(true);
    }
    if (!m_subTitleView->parentWidget()) {
        m_subTitleView->setParent(video);
        // setParent hides a widget, so it has to be shown again; raise puts it above the video
        // view's other children.
        m_subTitleView->show();
        m_subTitleView->raise();
    }
}

void XXSubtitleBar::parseChosenSubtitle()
{
    // The whole file is parsed on a worker; until its cues arrive nothing shows, and cues
    // that arrive after the choice changed are dropped.
    m_subtitleInfoDic.reset();
    const XXSubtitleModelPtr file = m_mySubtitles.value(m_selectedSubtitleIndex);
    const QString text = file ? file->subtitleStr : QString();
    const quint64 type = file ? file->type : 0;
    const quint64 choice = m_choice;
    const QPointer<XXSubtitleBar> self(this);
    // The worker gets copies of the text and type and does not look into the panel. m_choice is
    // compared back on the GUI thread: a parse started as choice 4 is dropped once another click
    // has made it 5.
    QThreadPool::globalInstance()->start([self, choice, text, type] {
        auto cues = std::make_shared<const DMSubtitleResult>(DMSubtitleParser::parseWithString(text, type));
        MainQueue::post([self, choice, cues] {
            if (self && self->m_choice == choice)
                self->m_subtitleInfoDic = cues;
        });
    });
}

// Having a parent is what marks the label as on show. Taking it away also keeps the label from
// being destroyed with the video view, and selectedSubtitle can attach it again.
void XXSubtitleBar::detachSubTitleView()
{
    if (!m_subTitleView || !m_subTitleView->parentWidget())
        return;
    m_subTitleView->hide();
    m_subTitleView->setParent(nullptr);
}

void XXSubtitleBar::playTimeChangeWithTime(qint64 t)
{
    if (!m_switchBtn->checked() || !m_subtitleInfoDic || !m_subTitleView)
        return;
    QWidget *video = m_displayMovieView ? m_displayMovieView() : nullptr;
    if (!video)
        return;
    const DMSubtitleResult &cues = *m_subtitleInfoDic;
    const float time = float(t);
    QString text = QStringLiteral("");
    // The search starts at the last cue found, so earlier cues are not walked through again on
    // each call. Both ends count: a cue from 1000 to 3000 matches at 1000 and at 3000, and where
    // two cues touch, the earlier in the list wins. The text is looked up by begin time, so cues
    // with an equal begin time share one text.
    for (qint64 i = std::max<qint64>(m_timePoint, 0); i < cues.beginTimeArray.size(); ++i) {
        if (cues.beginTimeArray[i] <= time && time <= cues.endTimeArray.value(i)) {
            text = cues.subtitlesDict.value(cues.beginTimeArray[i]).subtitle;
            m_timePoint = i;
            break;
        }
    }
    m_subTitleView->setText(text);

    const double w = video->width();
    const double h = video->height();
    const double textHeight = std::ceil(
        QFontMetricsF(subtitleFont()).boundingRect(QRectF(0, 0, w, 1000), Qt::TextWordWrap | Qt::AlignHCenter, text).height());
    // y runs upwards here. With h 600 and a text height of 40, y 560 gives a top of 0, and y 0
    // gives a top of 560.
    const double y = m_subTitleLocationIndex == 0 ? h - textHeight : 0;
    m_subTitleView->setGeometry(fromBottomLeft(QRectF(0, y, w, textHeight), h));
}

// ---- spinner and slides --------------------------------------------------------------

void XXSubtitleBar::showLoadSubtitleAnimation()
{
    hiddenLoadSubtitleAnimation();
    auto *spinner = new ZNProgressIndicator(m_view);
    spinner->setGeometry(fromBottomLeft(QRectF((m_view->width() - 20) / 2.0, 230, 20, 20), m_view->height()));
    spinner->setLengthOfLine(6);
    spinner->setWidthOfLine(2);
    spinner->setNumberOfLines(11);
    spinner->setInnerMargin(4);
    spinner->setColor(QColor::fromRgbF(1, 1, 1, 1));
    spinner->setAnimates(true);
    spinner->show();
    spinner->raise();
    m_indcator = spinner;
}

void XXSubtitleBar::hiddenLoadSubtitleAnimation()
{
    if (!m_indcator)
        return;
    m_indcator->setAnimates(false);
    m_indcator->hide();
    // The event loop deletes the spinner later; it leaves the view at once, and the cleared
    // pointer makes a second call do nothing.
    m_indcator->deleteLater();
    m_indcator->setParent(nullptr);
    m_indcator = nullptr;
}

void XXSubtitleBar::showWithAnimation(bool animated)
{
    present(true, animated);
}

void XXSubtitleBar::hiddenWithAnimation(bool animated)
{
    present(false, animated);
}

void XXSubtitleBar::present(bool shown, bool animated)
{
    // m_isHidden holds the latest wish, even when no slide is started for it. If hiding is asked
    // for during a show slide, the slide runs to its end and animationDidStop then hides the
    // panel.
    m_isHidden = !shown;
    if (!animated) {
        m_view->setVisible(shown);
        return;
    }
    // A request during a slide only records the wish; the slide's end acts on it.
    if (m_isAnimation)
        return;
    slide(shown, shown ? "show" : "hidden");
}

void XXSubtitleBar::slide(bool in, const QByteArray &key)
{
    // The panel rests where it was placed once the slide is over.
    m_restingPosition = m_view->pos();
    m_slide = startSidePanelSlide(
        m_view, this, in, m_restingPosition, key, [this] { animationDidStart(); }, [this] { animationDidStop(true); });
}

void XXSubtitleBar::animationDidStart()
{
    m_view->show();
    m_isAnimation = true;
}

void XXSubtitleBar::animationDidStop(bool)
{
    m_isAnimation = false;
    if (m_isHidden)
        m_view->hide();
    if (m_slide) {
        // Disconnected first, so that stopping does not call back into the panel.
        m_slide->disconnect(this);
        m_slide->stop();
    }
    // A hidden panel is moved back as well, so the next slide reads the same resting position.
    m_view->move(m_restingPosition);
}

} // namespace kv::media
