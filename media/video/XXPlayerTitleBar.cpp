/*
 * Shows a title in one centred, white, plain-text label that resizeEvent fits to the strip
 * whenever its size changes.
 */
#include "media/video/XXPlayerTitleBar.h"

#include <QLabel>

namespace kv::media {

XXPlayerTitleBar::XXPlayerTitleBar(QWidget *parent) : XXPlayerBar(parent)
{
    setBackgroundColor(QColor::fromRgbF(73 / 255.0f, 73 / 255.0f, 73 / 255.0f, 1.0f));
    // The name sits in the middle, clear of the window buttons at the left.
    m_titleLab = new QLabel(this);
    m_titleLab->setAlignment(Qt::AlignCenter);
    // A title holding markup characters is shown literally.
    m_titleLab->setTextFormat(Qt::PlainText);
    QPalette text = m_titleLab->palette();
    text.setColor(QPalette::WindowText, Qt::white);
    m_titleLab->setPalette(text);
    QFont font = m_titleLab->font();
    font.setPixelSize(13);
    m_titleLab->setFont(font);
    resize(400, kHeight);
}

void XXPlayerTitleBar::resizeEvent(QResizeEvent *event)
{
    XXPlayerBar::resizeEvent(event);
    // 80 pixels stay free on both sides, which keeps the text centred: a width of 400 leaves 240,
    // and below 160 the label is 0 wide.
    m_titleLab->setGeometry(80, 0, std::max(0, width() - 160), height());
}

void XXPlayerTitleBar::setTitleStr(const QString &title)
{
    m_titleLab->setText(title);
}

} // namespace kv::media
