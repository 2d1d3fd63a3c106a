/*
 * Turns three signals of the notice source into log lines; the constructor does the wiring, and
 * the playing flag only adds a remark to the sleep lines.
 */
#include "media/common/XXKeepWake.h"

#include "platform/core/SystemLog.h"
#include "platform/gui/ScreenSaverInhibitor.h"

namespace kv::media {

XXKeepWake &XXKeepWake::shareManager()
{
    // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
    static XXKeepWake *instance = new XXKeepWake(kv::ScreenSaverInhibitor::shared());
    return *instance;
}

XXKeepWake::XXKeepWake(std::shared_ptr<kv::ScreenSaverInhibitor> notices, QObject *parent)
    : QObject(parent)
    , m_notices(std::move(notices))
{
    addNotifications();
}

XXKeepWake::~XXKeepWake() = default; // the connections end with this object

void XXKeepWake::addNotifications()
{
    // Without a source the object still holds its flag but hears nothing.
    if (!m_notices)
        return;
    using Inhibitor = kv::ScreenSaverInhibitor;
    // `this` as context ends the connection with the object, so the lambda cannot run on a
    // destroyed one.
    connect(m_notices.get(), &Inhibitor::willSleep, this,
            [this] { receiveSleepNote(Inhibitor::kWillSleepNotification); });
    connect(m_notices.get(), &Inhibitor::screensDidSleep, this,
            [this] { receiveSleepNote(Inhibitor::kScreensDidSleepNotification); });
    connect(m_notices.get(), &Inhibitor::didWake, this, [this] { receiveWakeNote(Inhibitor::kDidWakeNotification); });
}

void XXKeepWake::receiveSleepNote(const QString &notificationName)
{
    // The flag is read when the notice is handled, not when the signal was connected.
    kv::SystemLog::write(QStringLiteral("receiveSleepNote: ") + notificationName
                         + (keepWake() ? QStringLiteral(" (a video is playing)") : QString()));
}

void XXKeepWake::receiveWakeNote(const QString &notificationName)
{
    kv::SystemLog::write(QStringLiteral("receiveWakeNote: ") + notificationName);
}

} // namespace kv::media
