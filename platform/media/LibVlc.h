#pragma once

#include <QString>
#include <QStringList>

#include <memory>

struct libvlc_instance_t;

namespace kv {

// One started libVLC: its plugins loaded, its log routed through the system log (warnings and
// errors only, redacted like every line). The process shares one (shared()); a start that fails
// leaves handle() null and says why in the log and in startError().
class LibVlc
{
public:
    explicit LibVlc(const QStringList &arguments);
    ~LibVlc();
    LibVlc(const LibVlc &) = delete;
    LibVlc &operator=(const LibVlc &) = delete;

    static std::shared_ptr<LibVlc> shared();
    // Arguments added to the shared instance's own; only before its first use (tests choose
    // the dummy outputs this way, e.g. "--vout=dummy", "--aout=dummy").
    static void setSharedArguments(const QStringList &arguments);
    // The engine's debug lines too (a setting asks for them); warnings and errors otherwise.
    static void setDebugLogging(bool on);
    static bool debugLogging();

    libvlc_instance_t *handle() const { return m_handle; }
    QString startError() const { return m_startError; }

private:
    libvlc_instance_t *m_handle = nullptr;
    QString m_startError;
};

} // namespace kv
