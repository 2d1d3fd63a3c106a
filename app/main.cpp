// kvclient: the client. Starts the application (and, as shipped, the simulated world inside
// it), shows the main window hosting the Flutter interface and runs until it is quit.

#include "app/client/KVClientApplication.h"

#include <QApplication>

int main(int argc, char **argv)
{
    // libVLC embeds video only into X11 windows and remote input is XTest: on a Wayland
    // session the client runs on XWayland unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        && (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland")))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    int code = 0;
    {
        KVClientApplication client;
        code = client.start();
        if (code < 0)
            code = QApplication::exec();
    }
    return code;
}
