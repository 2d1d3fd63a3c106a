#pragma once

#include <QWidget>

namespace kv::media {

// A strip the input overlay shows and hides over the picture (the control and the title bar):
// each of the two operations acts only when the state changes.
class XXPlayerBar : public QWidget
{
    Q_OBJECT

public:
    explicit XXPlayerBar(QWidget *parent = nullptr) : QWidget(parent) {}

    bool isHidden() const { return m_isHidden; }
    void hiddenWithAnimation();
    void showWithAnimation();

    // The strip's background, as a colour the palette paints.
    void setBackgroundColor(const QColor &color);

private:
    bool m_isHidden = false;
};

} // namespace kv::media
