#include "platform/media/LibVlc.h"

#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SystemLog.h"

#include <vlc/vlc.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <malloc.h>

namespace kv {

namespace {

std::mutex g_sharedMutex;
QStringList g_sharedArguments;
// Never released: the engines live as long as the process. Releasing it from a static
// destructor would unload its plugins after the toolkit is gone, while their own exit
// handlers may still run.
std::shared_ptr<LibVlc> *g_shared = nullptr;
std::shared_ptr<LibVlc> *g_stills = nullptr;
std::atomic<int> g_lowestLevel{LIBVLC_WARNING};
std::atomic<bool> g_noSoundNoticeWaiting{false};
constexpr int kStillsHeapTopPad = 32 * 1024 * 1024;

void tellNoSoundOutput()
{
    if (g_noSoundNoticeWaiting.exchange(true))
        return;
    MainQueue::post([] {
        g_noSoundNoticeWaiting.store(false);
        NotificationCenter::defaultCenter().post(LibVlc::kNoSoundOutputNotification);
    });
}

// The sound library's own error lines: (file, line, function, error number, format, ...).
void soundLibraryLine(const char *file, int line, const char *function, int error, const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    va_end(args);
    if (n < 0)
        return;
    QString text = QStringLiteral("ALSA: %1:%2 (%3) %4")
                       .arg(QString::fromUtf8(file ? file : "?"))
                       .arg(line)
                       .arg(QString::fromUtf8(function ? function : "?"), QString::fromUtf8(buffer));
    if (error != 0)
        text += QStringLiteral(": ") + QString::fromUtf8(std::strerror(error < 0 ? -error : error));
    SystemLog::write(text);
}

// Called on libVLC's threads; touches nothing of libVLC's, only formats and hands the line on.
void logLine(void *, int level, const libvlc_log_t *context, const char *format, va_list args)
{
    if (context) {
        const char *module = nullptr;
        const char *file = nullptr;
        unsigned line = 0;
        libvlc_log_get_context(context, &module, &file, &line);
        const char *kind = nullptr;
        const char *header = nullptr;
        uintptr_t id = 0;
        libvlc_log_get_object(context, &kind, &header, &id);
        if (LibVlc::saysNoSoundOutput(module, kind, level))
            tellNoSoundOutput();
    }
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

bool LibVlc::saysNoSoundOutput(const char *module, const char *objectKind, int level)
{
    // The engine's core ("main") reports an audio output it could not start as an error of
    // the audio output object; a single output module failing (a sound server that does not
    // answer) is that module's own line, and the core then tries the next one.
    return level >= LIBVLC_ERROR && module && objectKind && std::strcmp(module, "main") == 0
           && std::strcmp(objectKind, "audio output") == 0;
}

bool LibVlc::routeSoundLibraryMessages()
{
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    using SetHandler = int (*)(Handler);
    // The same library the engine's audio output loads: one process, one handler. It stays
    // loaded for the life of the process, as the engine keeps it too.
    static void *const library = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        return false;
    const auto set = reinterpret_cast<SetHandler>(::dlsym(library, "snd_lib_error_set_handler"));
    return set && set(&soundLibraryLine) == 0;
}

LibVlc::LibVlc(const QStringList &arguments)
{
    routeSoundLibraryMessages();
    // No title text over the picture; no Xlib-based output, which would need the whole
    // process to have called XInitThreads before the toolkit connected.
    // Its video windows take no keys or clicks: the windows' input overlay does.
    // Quiet: nothing of the engine's own (nor of the decoders it loads, which print to the
    // console by themselves) reaches the console; its lines still come to logLine.
    QStringList all{QStringLiteral("--no-video-title-show"), QStringLiteral("--no-xlib"),
                    QStringLiteral("--no-mouse-events"), QStringLiteral("--no-keyboard-events"),
                    QStringLiteral("--quiet")};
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

std::shared_ptr<LibVlc> LibVlc::stills()
{
    std::lock_guard lock(g_sharedMutex);
    if (!g_stills) {
        // A still starts the engine's threads afresh, and what they take (the decoder's
        // pictures and tables, the output's pools) is freed at the top of the heap each
        // thread was given. The allocator handed such a top back to the system at once, so
        // the next still met every page of it again as a new, zeroed page: about 2,100 page
        // faults a still, half of its processor time on a virtual machine, and most of what
        // the machine's load added to it. Each heap now keeps up to 32 MB free at its top
        // (16 MB kept too little of it): about 650 faults a still. The process's other work
        // reuses that memory as well.
        ::mallopt(M_TOP_PAD, kStillsHeapTopPad);
        g_stills = new std::shared_ptr<LibVlc>(
            std::make_shared<LibVlc>(g_sharedArguments + QStringList{QStringLiteral("--text-renderer=tdummy")}));
    }
    return *g_stills;
}

void LibVlc::setSharedArguments(const QStringList &arguments)
{
    std::lock_guard lock(g_sharedMutex);
    g_sharedArguments = arguments;
}

} // namespace kv
