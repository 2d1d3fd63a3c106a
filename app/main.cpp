// kvclient: the client. Starts the application (and, as shipped, the simulated world inside
// it), shows the main window hosting the Flutter interface and runs until it is quit.

#include "app/client/KVClientApplication.h"
#include "app/client/KVClientRoad.h"
#include "app/client/KVRoadHome.h"
#include "app/client/KVStartupCheck.h"
#include "config/KVConfig.h"

#include <QApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <memory>

namespace {

// Where the details go unless KV_VERBOSE=1: the user's state folder.
QString detailsLogFile(const QProcessEnvironment &environment)
{
    QString state = environment.value(QStringLiteral("XDG_STATE_HOME"));
    if (state.isEmpty() || !QDir::isAbsolutePath(state)) {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (home.isEmpty())
            return QString();
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/kvclient/kvclient.log");
}

// Where they go when that cannot be written: the session's runtime folder, the user's own.
QString fallbackLogFile(const QProcessEnvironment &environment)
{
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return QDir::isAbsolutePath(runtime) ? runtime + QStringLiteral("/kvclient/kvclient.log") : QString();
}

} // namespace

int main(int argc, char **argv)
{
    // Before the first word: whoever starts the client may stop it from then on.
    KVClientApplication::installSignalHandlers();
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Without a display the toolkit would abort with advice that does not apply here.
    if (const auto problem = KVStartupCheck::displayProblem(environment)) {
        std::fprintf(stderr, "%s\n", problem->toLocal8Bit().constData());
        return KVStartupCheck::kExitNoDisplay;
    }
    if (const auto problem = KVStartupCheck::configProblem(environment)) {
        std::fprintf(stderr, "%s\n", problem->toLocal8Bit().constData());
        return KVStartupCheck::kExitBadConfig;
    }
    // libVLC embeds video only into X11 windows and remote input is XTest: on a Wayland
    // session the client runs on XWayland unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")))
        qputenv("QT_QPA_PLATFORM", "xcb");
    // An X display that does not answer would make the toolkit abort with the same advice.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (const auto problem = KVStartupCheck::unreachableDisplay(QProcessEnvironment::systemEnvironment(), arguments)) {
        std::fprintf(stderr, "%s\n", problem->toLocal8Bit().constData());
        return KVStartupCheck::kExitNoDisplay;
    }
    const KVStartupCheck::Details details =
        KVStartupCheck::routeDetails(environment, detailsLogFile(environment), fallbackLogFile(environment));
    // A road of the client's own runs in a home of its own, whatever the settings and the
    // environment say: the user's box, folders, settings and transfers are never its own.
    // Before the application object, which reads the environment as it is made.
    const KVClientRoad::Asked road = KVClientRoad::asked(environment.value(QStringLiteral("KV_AUTOPILOT")));
    if (road == KVClientRoad::Asked::Unknown) {
        std::fprintf(stderr, "kvclient: KV_AUTOPILOT=%s names no road (1: the demo's, failures: the failure road)\n",
                     environment.value(QStringLiteral("KV_AUTOPILOT")).toLocal8Bit().constData());
        return 1;
    }
    std::unique_ptr<KVRoadHome> roadHome;
    if (road != KVClientRoad::Asked::None) {
        QString why;
        roadHome = KVRoadHome::enter(&why);
        if (!roadHome) {
            std::fprintf(stderr, "kvclient: the road has no home of its own: %s\n", why.toLocal8Bit().constData());
            return KVClientApplication::kExitWorldCannotListen;
        }
    }
    KVStartupCheck::beginConnecting();
    QApplication app(argc, argv);
    KVStartupCheck::connected();
    KVStartupCheck::endTheStartIfTheDisplayGoes();
    KVStartupCheck::limitLog();
    QApplication::setQuitOnLastWindowClosed(false);
    // Without OpenGL a window holding a Qt Quick surface (the page's view) would fail the
    // first time it is drawn; there the windows draw in software.
    const bool software = KVStartupCheck::drawInSoftwareWithoutOpenGl();
    if (!details.line.isEmpty()) {
        QTextStream console(details.problem ? stderr : stdout);
        console << details.line << Qt::endl;
    }
    if (software)
        QTextStream(stdout) << "kvclient: no OpenGL context can be made on this display; the windows draw in software"
                            << Qt::endl;
    // An empty box for this run only, whatever the settings say; the kept one is left alone.
    if (arguments.contains(QStringLiteral("--empty-box")) || roadHome)
        KVConfig::instance().setValue(QStringLiteral("world/emptyBox"), QStringLiteral("true"));
    if (roadHome) {
        // A road walks only the world inside the client: a box of the user's never meets it.
        KVConfig::instance().setValue(QStringLiteral("world/embedded"), QStringLiteral("true"));
        QTextStream(stdout) << "kvclient: the road runs on an empty box, a download folder, settings and transfers of "
                               "its own in "
                            << roadHome->path()
                            << ", removed at the quit; your kept box, download folder, settings and transfers are left "
                               "as they are"
                            << Qt::endl;
    }
    int code = 0;
    {
        KVClientApplication client;
        client.setAfterTheEnd([&roadHome] { roadHome.reset(); });
        code = client.start();
        if (code < 0) {
            code = QApplication::exec();
            client.endAfterTheQuit(code);
        }
    }
    KVStartupCheck::flushLog();
    return code;
}
