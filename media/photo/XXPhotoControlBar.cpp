/*
 * Lays out a fixed row of picture buttons and separators and forwards each click to a public
 * std::function member of the bar. Positions are plain pixel offsets that work because the size is
 * fixed. The buttons and lines are child widgets, so Qt deletes them with the bar.
 */
#include "media/photo/XXPhotoControlBar.h"

#include "media/photo/XXPhotoBtn.h"

#include <QPainter>

namespace kv::media {

namespace {
constexpr int kButton = 30;
constexpr QColor kBarColor(74, 74, 74);
constexpr QColor kLineColor(121, 121, 121);

QWidget *makeLine(QWidget *parent, int x)
{
    auto *line = new QWidget(parent);
    // From y 18 a height of 24 ends at 42, which centres the line in the bar's 60.
    line->setGeometry(x, 18, 1, 24);
    // Without this the child would not fill itself with the palette's Window colour.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, kLineColor);
    line->setPalette(palette);
    return line;
}
} // namespace

XXPhotoControlBar::XXPhotoControlBar(QWidget *parent) : QWidget(parent)
{
    setFixedSize(kWidth, kHeight);
    // previous | next || left right || save delete full screen
    m_previousBtn = addButton("picview_previous", 20, &XXPhotoControlBar::goLeft);
    m_nextBtn = addButton("picview_next", 70, &XXPhotoControlBar::goRight);
    m_lineOneView = makeLine(this, 120);
    m_leftRotationBtn = addButton("picview_left", 140, &XXPhotoControlBar::makeLeftRotation);
    m_rightRotationBtn = addButton("picview_right", 190, &XXPhotoControlBar::makeRightRotation);
    m_lineTwoView = makeLine(this, 240);
    m_downloadBtn = addButton("picview_download", 260, &XXPhotoControlBar::downloadPhoto);
    m_deleteBtn = addButton("picview_delete", 305, &XXPhotoControlBar::deletePhoto);
    m_fullScreenBtn = addButton("picview_maxsize", 350, &XXPhotoControlBar::fullScreen);
}

// Takes a pointer to the member rather than its present value: the block is looked up at each
// click, so one set or replaced after construction takes effect.
XXPhotoBtn *XXPhotoControlBar::addButton(const char *identifier, int x, std::function<void()> XXPhotoControlBar::*block)
{
    auto *button = new XXPhotoBtn(QLatin1String(identifier), this);
    button->setGeometry(x, (kHeight - kButton) / 2, kButton, kButton);
    connect(button, &QAbstractButton::clicked, this, [this, block] {
        if (const auto &action = this->*block)
            action();
    });
    return button;
}

void XXPhotoControlBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBarColor);
}

} // namespace kv::media
