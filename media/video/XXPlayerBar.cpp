/*
 * Keeps a strip's shown state in its own flag, which direct setVisible() calls do not update.
 */
#include "media/video/XXPlayerBar.h"

namespace kv::media {

void XXPlayerBar::hiddenWithAnimation()
{
    if (m_isHidden)
        return;
    m_isHidden = true;
    setVisible(false);
}

void XXPlayerBar::showWithAnimation()
{
    if (!m_isHidden)
        return;
    m_isHidden = false;
    setVisible(true);
}

void XXPlayerBar::setBackgroundColor(const QColor &color)
{
    // Without this the palette's Window colour might not be filled in.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color);
    setPalette(palette);
}

} // namespace kv::media
