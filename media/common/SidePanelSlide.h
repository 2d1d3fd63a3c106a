#pragma once

#include <QByteArray>
#include <QPoint>

#include <functional>

class QPropertyAnimation;
class QObject;
class QWidget;

namespace kv::media {

// The slide of a panel at a window's right edge: from its own width to the right onto
// `resting`, or from there back out, in 0.25 s with the desktop's ease-in (in) or
// ease-in-ease-out (out) curve. `started` runs when the slide begins, `finished` when it
// ends; the animation belongs to `owner`, is named `key` and deletes itself when stopped.
QPropertyAnimation *startSidePanelSlide(QWidget *panel, QObject *owner, bool in, QPoint resting, const QByteArray &key,
                                        const std::function<void()> &started, const std::function<void()> &finished);

} // namespace kv::media
