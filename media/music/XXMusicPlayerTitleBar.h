#pragma once

#include "media/video/XXPlayerBar.h"

class QLabel;

namespace kv::media {

// The translucent strip across the top of the music window (black at 40 %) with the current
// title in the middle; the window buttons sit over its left end. Its own view. GUI thread only.
class XXMusicPlayerTitleBar : public XXPlayerBar
{
    Q_OBJECT

public:
    static constexpr int kHeight = 46;

    explicit XXMusicPlayerTitleBar(QWidget *parent = nullptr);

    QLabel *titleLab() const { return m_titleLab; }
    // A null text shows an empty title.
    void updateTitleWithString(const QString &title);
    void showTitleBar() { showWithAnimation(); }
    void hiddenTitleBar() { hiddenWithAnimation(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_titleLab = nullptr;
};

} // namespace kv::media
