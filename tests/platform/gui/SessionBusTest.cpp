/*
 * Builds four runtime folders in a temporary directory and asks SessionBus::named whether an
 * environment made from each row names a session bus. The folders hold a real Unix socket, a plain
 * file, a link to that socket, and nothing. An address in the environment is enough even when
 * nothing exists at its path; without one, only a real socket called "bus" in the runtime folder
 * counts. The socket object has to live until the last row has run.
 */
#include "platform/gui/SessionBus.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A socket bound at `path`, as a bus listens; closed with the object.
struct BoundSocket
{
    explicit BoundSocket(const QString &path)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The path has to be shorter than sun_path, so that a zero from the cleared struct still
        // ends it. A longer one returns here with `bound` false, which the test asserts on.
        if (name.size() >= qsizetype(sizeof address.sun_path))
            return;
        std::copy(name.begin(), name.end(), address.sun_path);
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // bind() alone creates the socket file. There is no listen(), so the rows depend on the
        // kind of file and not on a bus that answers.
        bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    }
    ~BoundSocket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool bound = false;
};

} // namespace

TEST(SessionBus, ASessionSaysWhereItsBusIsByAddressOrByTheSocketInItsRuntimeFolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString withSocket = scratch.filePath(QStringLiteral("with-socket"));
    const QString withFile = scratch.filePath(QStringLiteral("with-file"));
    const QString withLink = scratch.filePath(QStringLiteral("with-link"));
    const QString empty = scratch.filePath(QStringLiteral("empty"));
    for (const QString &folder : {withSocket, withFile, withLink, empty})
        ASSERT_TRUE(QDir().mkpath(folder));
    const BoundSocket bus(withSocket + QStringLiteral("/bus"));
    ASSERT_TRUE(bus.bound);
    {
        QFile file(withFile + QStringLiteral("/bus"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The bus library takes no link for the socket, and so neither do we.
    ASSERT_TRUE(QFile::link(withSocket + QStringLiteral("/bus"), withLink + QStringLiteral("/bus")));
    const struct
    {
        const char *name;
        QString address;
        QString runtime;
        bool known;
    } cases[] = {
        {"an address", QStringLiteral("unix:path=/nowhere/bus"), QString(), true},
        {"an address and a runtime folder without a bus", QStringLiteral("unix:path=/nowhere/bus"), empty, true},
        {"the user's bus socket in the runtime folder", QString(), withSocket, true},
        {"a file named bus in the runtime folder", QString(), withFile, false},
        {"a link to a socket named bus in the runtime folder", QString(), withLink, false},
        {"a runtime folder without a bus", QString(), empty, false},
        {"neither", QString(), QString(), false},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.name);
        // Starts empty instead of copying the process's environment, so the bus of the desktop
        // running the test cannot change a row.
        QProcessEnvironment environment;
        if (!row.address.isEmpty())
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), row.address);
        if (!row.runtime.isEmpty())
            environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), row.runtime);
        EXPECT_EQ(kv::SessionBus::named(environment), row.known);
    }
}
