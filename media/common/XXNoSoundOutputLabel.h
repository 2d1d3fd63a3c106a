#pragma once

#include "platform/core/NotificationCenter.h"

#include <QLabel>

namespace kv::media {

// The words a media window shows when the engine could not start any sound output (no sound
// card, no sound server): playback goes on silently, and a muted-looking volume alone would
// not say why. Hidden until the engine's first such notice; then it says so once, in the
// interface's language, and stays while the window lives, however often the engine retries.
// It lies across the top of its parent, `top` pixels down (below the parent's title bar).
class XXNoSoundOutputLabel : public QLabel
{
    Q_OBJECT
public:
    XXNoSoundOutputLabel(QWidget *parent, int top);

    // The localised words ("DL_Media_No_Sound_Output").
    static QString words();
    // Lays the label out again for the parent's size and brings it to the front.
    void place();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void say();

    int m_top;
    ObserverToken m_observer;
};

} // namespace kv::media
