#pragma once

#include "platform/gui/ScreenSaverInhibitor.h"
#include "tests/support/gui/PrivateSessionBus.h"
#include "tests/support/gui/StandInScreenSaver.h"

#include <memory>
#include <vector>

namespace kv::test {

// A private bus, the stand-in screen saver and login manager on it (once started) and
// inhibitors that speak to it for both of their buses.
class StandInDesktop
{
public:
    explicit StandInDesktop(QString connectionName);
    ~StandInDesktop();
    StandInDesktop(const StandInDesktop &) = delete;
    StandInDesktop &operator=(const StandInDesktop &) = delete;

    // Whether the bus runs and this side is connected; `error` says why not.
    bool isReady() const;
    QString error() const;
    bool startService();
    std::shared_ptr<kv::ScreenSaverInhibitor> makeInhibitor();

    PrivateSessionBus bus;
    std::unique_ptr<StandInScreenSaver> service;

private:
    QString m_connectionName;
    std::unique_ptr<QDBusConnection> m_connection;
    std::vector<std::shared_ptr<kv::ScreenSaverInhibitor>> m_inhibitors;
};

} // namespace kv::test
