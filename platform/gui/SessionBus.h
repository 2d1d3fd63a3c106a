#pragma once

#include <QDBusConnection>
#include <QProcessEnvironment>

namespace kv {

// The user's session bus, asked for only where the session says where it is: its address in
// DBUS_SESSION_BUS_ADDRESS, or the user's own bus socket in XDG_RUNTIME_DIR (where the bus
// library looks next). A session that says neither has no bus a desktop service could be on,
// and gets a connection that is not connected, rather than one the bus library would start by
// itself: that forks this process to run dbus-launch and waits on the calling thread for the
// child's answer, and starts a bus that outlives the client. A child forked while another
// thread (the media engine's) held a lock it then needs before its exec, as the allocator's
// under the sanitizers, never answers, and the window that asked hangs.
class SessionBus
{
public:
    static QDBusConnection user();
    // Whether a session with this environment says where its bus is.
    static bool named(const QProcessEnvironment &environment);
};

} // namespace kv
