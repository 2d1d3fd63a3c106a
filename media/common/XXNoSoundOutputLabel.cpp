/*
 * Shows a notice across the top of a media window once the engine reports that it has no sound
 * output. The notification leads to say(), which sets the text, shows the label and places it. The
 * text doubles as the state: while it is empty place() does nothing, and once it is filled further
 * notifications are ignored. An event filter on the parent, which must not be null, keeps the
 * label in position.
 */
#include "media/common/XXNoSoundOutputLabel.h"

#include "media/common/MediaServices.h"
#include "platform/media/LibVlc.h"

#include <QEvent>

#include <algorithm>
#include <QPointer>

namespace kv::media {

XXNoSoundOutputLabel::XXNoSoundOutputLabel(QWidget *parent, int top) : QLabel(parent), m_top(top)
{
    setObjectName(QStringLiteral("noSoundOutput"));
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setStyleSheet(QStringLiteral("QLabel { color: white; background: rgba(0, 0, 0, 150); border-radius: 4px;"
                                 " padding: 4px 12px; font-size: 13px; }"));
    hide();
    parent->installEventFilter(this);
    const QPointer<XXNoSoundOutputLabel> self(this);
    // Posted on the main thread; the label belongs to that thread too.
    m_observer = NotificationCenter::defaultCenter().observe(LibVlc::kNoSoundOutputNotification,
                                                             [self](const Notification &) {
                                                                 if (self)
                                                                     self->say();
                                                             });
}

QString XXNoSoundOutputLabel::words()
{
    const QString key = QStringLiteral("DL_Media_No_Sound_Output");
    const auto shell = MediaServices::shellServices();
    return shell ? shell->localizedStringFromKeyString(key) : key;
}

void XXNoSoundOutputLabel::say()
{
    if (isVisible() || !text().isEmpty())
        return; // said already
    setText(words());
    show();
    place();
}

void XXNoSoundOutputLabel::place()
{
    if (text().isEmpty() || !parentWidget())
        return;
    adjustSize();
    // A narrow parent limits the width: a 400 pixel hint in a 300 pixel parent gives a label 300
    // wide at x = 0.
    const int width = std::min(sizeHint().width(), parentWidget()->width());
    setGeometry((parentWidget()->width() - width) / 2, m_top, width, sizeHint().height());
    raise();
}

bool XXNoSoundOutputLabel::eventFilter(QObject *watched, QEvent *event)
{
    // A child added later is stacked above the label, so place() has to raise it again.
    if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded))
        place();
    return QLabel::eventFilter(watched, event);
}

} // namespace kv::media
