#include "platform/media/LibVlc.h"

#include "platform/core/SystemLog.h"

#include <vlc/vlc.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace kv {

namespace {

std::mutex g_sharedMutex;
QStringList g_sharedArguments;
// Never released: the engine lives as long as the process. Releasing it from a static
// destructor would unload its plugins after the toolkit is gone, while their own exit
// handlers may still run.
std::shared_ptr<LibVlc> *g_shared = nullptr;
std::atomic<int> g_lowestLevel{LIBVLC_WARNING};

// Called on libVLC's threads; touches nothing of libVLC's, only formats and hands the line on.
void logLine(void *, int level, const libvlc_log_t *, const char *format, va_list args)
{
    if (level < g_lowestLevel.load())
        return;
    char buffer[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0)
        return;
    SystemLog::write((level >= LIBVLC_ERROR     ? QStringLiteral("libVLC error: ")
                      : level >= LIBVLC_WARNING ? QStringLiteral("libVLC warning: ")
                                                : QStringLiteral("libVLC: "))
                     + QString::fromUtf8(buffer));
}

} // namespace

LibVlc::LibVlc(const QStringList &arguments)
{
    // No title text over the picture; no Xlib-based output, which would need the whole
    // process to have called XInitThreads before the toolkit connected.
    // Its video windows take no keys or clicks: the windows' input overlay does.
    QStringList all{QStringLiteral("--no-video-title-show"), QStringLiteral("--no-xlib"),
                    QStringLiteral("--no-mouse-events"), QStringLiteral("--no-keyboard-events")};
    all += arguments;
    std::vector<QByteArray> bytes;
    std::vector<const char *> argv;
    for (const QString &argument : all)
        bytes.push_back(argument.toUtf8());
    for (const QByteArray &argument : bytes)
        argv.push_back(argument.constData());
    m_handle = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!m_handle) {
        const char *reason = libvlc_errmsg();
        m_startError = reason ? QString::fromUtf8(reason) : QStringLiteral("libVLC could not start");
        SystemLog::write(QStringLiteral("libVLC error: cannot start the media engine (") + m_startError
                         + QStringLiteral(")"));
        return;
    }
    libvlc_log_set(m_handle, logLine, nullptr);
}

LibVlc::~LibVlc()
{
    if (m_handle) {
        libvlc_log_unset(m_handle);
        libvlc_release(m_handle);
    }
}

void LibVlc::setDebugLogging(bool on)
{
    g_lowestLevel.store(on ? LIBVLC_DEBUG : LIBVLC_WARNING);
}

bool LibVlc::debugLogging()
{
    return g_lowestLevel.load() == LIBVLC_DEBUG;
}

std::shared_ptr<LibVlc> LibVlc::shared()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = new std::shared_ptr<LibVlc>(std::make_shared<LibVlc>(g_sharedArguments));
    return *g_shared;
}

void LibVlc::setSharedArguments(const QStringList &arguments)
{
    std::lock_guard lock(g_sharedMutex);
    g_sharedArguments = arguments;
}

} // namespace kv
