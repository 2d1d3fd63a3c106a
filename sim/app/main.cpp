// kv-sim: the simulated world on its own. Starts the simulated box (on 127.0.0.2) and cloud
// (on 127.0.0.1) on free ports, prints where they listen and runs until it is interrupted.
// The world knows the application of the settings files, laid over each other as the client
// lays its own and read with the world's own reader.
// Like the client's embedded world it serves only its own user's processes: a connection from
// another account of the computer is closed at once, unless --any-user says otherwise.

#include "config/KVConfig.h"
#include "sim/SimWorld.h"
#include "sim/common/SimPeerOwner.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kv-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The simulated box world on 127.0.0.1."));
    parser.addHelpOption();
    QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("Folder for the box's storage."),
                                  QStringLiteral("folder"));
    parser.addOption(dataOption);
    QCommandLineOption configOption(QStringLiteral("config"),
                                    QStringLiteral("Settings file laid over the built-in one and kvclient.conf beside "
                                                   "kv-sim, key by key (default: the one KV_CONFIG names)."),
                                    QStringLiteral("file"));
    parser.addOption(configOption);
    QCommandLineOption anyUserOption(QStringLiteral("any-user"),
                                     QStringLiteral("Serve every account of this computer, as a real engine's local "
                                                    "service does (default: only processes of the user running kv-sim)."));
    parser.addOption(anyUserOption);
    parser.process(app);
    kv::sim::SimPeerOwner::setOwnUserOnly(!parser.isSet(anyUserOption));

    // A file that names only the keys it changes leaves the rest to the shipped ones, as it
    // does for the client; a named file that cannot be read is said, never passed over.
    QString named = parser.value(configOption);
    if (named.isEmpty())
        named = qEnvironmentVariable("KV_CONFIG");
    if (!named.isEmpty()) {
        QFile file(named);
        if (!QFileInfo(named).isFile() || !file.open(QIODevice::ReadOnly)) {
            QTextStream(stderr) << "kv-sim: the settings file " << named << " cannot be read\n";
            return 1;
        }
    }
    const QStringList settingsFiles = KVConfig::files(named);
    const auto application = kv::sim::SimWorld::readCredentials(settingsFiles);
    if (!application) {
        QTextStream(stderr) << "kv-sim: no application id and key in " << settingsFiles.join(QStringLiteral(", ")) << '\n';
        return 1;
    }

    // Whoever starts kv-sim may stop it as soon as it says where it listens: the handlers are
    // in place before anything is said. A signal before the loop runs ends it at its start.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return 1;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    QTemporaryDir scratch;
    const QString dataRoot = parser.isSet(dataOption) ? parser.value(dataOption) : scratch.path();
    QDir().mkpath(dataRoot);

    kv::sim::SimWorld world(dataRoot, *application);
    world.peer().transfer().setSocketPort(kv::sim::SimWorld::readTransferSocketPort(settingsFiles));
    world.setWechatApps(kv::sim::SimWorld::readWechatApps(settingsFiles));
    QTextStream out(stdout);
    if (!world.start()) {
        QTextStream(stderr) << "kv-sim: could not listen on 127.0.0.1 and 127.0.0.2\n";
        return 1;
    }
    out << "box   " << world.box().http().baseUrl() << "/cloud  storage " << world.box().storageRoot() << '\n';
    out << "cloud " << world.cloud().http().baseUrl() << '\n';
    out << "page  " << world.cloud().http().baseUrl() << "/pcweb/web/myspace\n";
    out << "wechat " << world.wechat().baseUrl() << '\n';
    out << "cloud (TLS) " << world.cloudTls().baseUrl() << '\n';
    out << "ready" << Qt::endl;

    const int code = app.exec();
    world.stop();
    out << "stopped" << Qt::endl;
    return code;
}
