/*
 * Keeps a centred title label fitted to a translucent bar as the bar is resized.
 */
#include "media/music/XXMusicPlayerTitleBar.h"

#include "media/music/KVMusicViewTools.h"

#include <QLabel>

namespace kv::media {

XXMusicPlayerTitleBar::XXMusicPlayerTitleBar(QWidget *parent) : XXPlayerBar(parent)
{
    setBackgroundColor(QColor::fromRgbF(0, 0, 0, 0.4f));
    // Centred, clear of the window buttons at the left.
    m_titleLab = musicview::makeLabel(this, 14, musicview::white(1.0), Qt::AlignCenter);
    resize(720, kHeight);
}

void XXMusicPlayerTitleBar::resizeEvent(QResizeEvent *event)
{
    XXPlayerBar::resizeEvent(event);
    // Equal margins of 90 keep the title centred in the bar: at width 720 the label is 540 wide.
    // Below 180 its width stays at 0.
    m_titleLab->setGeometry(90, 0, std::max(0, width() - 180), height());
}

void XXMusicPlayerTitleBar::updateTitleWithString(const QString &title)
{
    m_titleLab->setText(title.isNull() ? QStringLiteral("") : title);
}

} // namespace kv::media
