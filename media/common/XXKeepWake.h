#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

namespace kv {
class ScreenSaverInhibitor;
}

namespace kv::media {

// Knows whether a video is playing (the player sets keepWake on media begin and end) and
// hears the computer's sleep notices. It logs them and takes no assertion: a sleep notice
// that took and released one at once would hold nothing off. The lasting display-sleep
// assertion of an open video window is the shell's (computerKeepWake).
class XXKeepWake : public QObject
{
    Q_OBJECT
public:
    // The one instance, made once, hearing the shared inhibitor's notices.
    static XXKeepWake &shareManager();

    // An instance hearing the given notice source (tests use their own).
    explicit XXKeepWake(std::shared_ptr<kv::ScreenSaverInhibitor> notices, QObject *parent = nullptr);
    ~XXKeepWake() override;

    bool keepWake() const { return m_keepWake.load(); }
    void setKeepWake(bool keepWake) { m_keepWake.store(keepWake); }

    void receiveSleepNote(const QString &notificationName);
    void receiveWakeNote(const QString &notificationName);

private:
    void addNotifications();

    std::shared_ptr<kv::ScreenSaverInhibitor> m_notices;
    std::atomic<bool> m_keepWake{false};
};

} // namespace kv::media
