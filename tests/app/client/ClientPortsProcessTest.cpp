// kvclient as a process while another account of the computer reaches for the ports of its
// local transfer service: the ports are the client's from the world's start, so the other
// account cannot take them before the user signs in, and the sign-in starts the service. Where
// another account holds every port the system hands out, the client says so and whose they are.

#include "tests/app/client/ClientHome.h"
#include "tests/app/client/ClientSession.h"
#include "tests/support/AddressSanitizer.h"
#include "tests/support/NobodyListener.h"
#include "tests/support/Wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>

namespace {

using kv::test::NobodyListener;

const QString kToken = QStringLiteral("ports-test-token");
const QString kSocketName = QStringLiteral("kv-ports-flutter");

class ClientPortsProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(KV_ADDRESS_SANITIZER)
        GTEST_SKIP() << "QtWebEngine cannot run under AddressSanitizer";
#endif
        if (!NobodyListener::available()) {
            if (qEnvironmentVariable("CI") == QLatin1String("true"))
                FAIL() << "another user id is needed: run as root with the user nobody";
            GTEST_SKIP() << "needs root and the user nobody to run a second user id";
        }
        ASSERT_TRUE(m_home.isValid());
        QFile source(QStringLiteral(KV_SOURCE_CONFIG));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        QString settings = QString::fromUtf8(source.readAll());
        settings.replace(QStringLiteral("\nembedded=false"), QStringLiteral("\nembedded=true"));
        settings.replace(QStringLiteral("\nserviceToken=\n"), QStringLiteral("\nserviceToken=") + kToken + u'\n');
        settings.replace(QStringLiteral("\nsocket=\n"), QStringLiteral("\nsocket=") + kSocketName + u'\n');
        ASSERT_TRUE(kv::test::prepareLaunchedHome(m_home, settings.toUtf8()));
    }

    void TearDown() override
    {
        if (m_client.state() != QProcess::NotRunning) {
            m_client.kill();
            m_client.waitForFinished(5000);
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = kv::test::clientEnvironment(m_home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("KV_AUTOPILOT"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        return env;
    }

    QJsonObject flutterCall(const QString &method, const QJsonObject &arguments, int timeoutMs = 30000)
    {
        return kv::test::flutterCall(environment(), kSocketName, method, arguments, timeoutMs);
    }

    // One request of the transfer service as the user's own processes make it: the HTTP
    // status and the error code (0 and -1 when nothing answered).
    static std::pair<int, int> serviceCount(quint16 port)
    {
        QNetworkAccessManager network;
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/middleware/transfer/v1/task?opt=get_count_by_type").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = network.post(request, QByteArray("{}"));
        kv::test::waitUntil([&] { return reply->isFinished(); }, 10000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const int code = QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("error_code")).toInt(-1);
        reply->deleteLater();
        return {status, code};
    }

    QTemporaryDir m_home;
    QProcess m_client;
    QByteArray m_output;
};

// Another account tries to take every port the client prints for its transfer service (its
// HTTP ports and its WebSocket, on 127.0.0.1 and on every address) before the user signs in:
// it gets none, and the sign-in starts the service, which then answers the user.
TEST_F(ClientPortsProcess, AnotherAccountCannotTakeTheTransferPortsBeforeTheSignIn)
{
    m_client.setProcessEnvironment(environment());
    m_client.start(QStringLiteral(KV_CLIENT_BINARY), {});
    ASSERT_TRUE(m_client.waitForStarted(10000));
    ASSERT_TRUE(kv::test::waitUntil(
        [&] { return m_output.append(m_client.readAllStandardOutput()).contains("Flutter socket"); }, 60000))
        << m_output.toStdString() << m_client.readAllStandardError().toStdString();
    const QRegularExpressionMatch printed =
        QRegularExpression(QStringLiteral("transfer http://127\\.0\\.0\\.1:(\\d+)  socket ws://127\\.0\\.0\\.1:(\\d+)"))
            .match(QString::fromUtf8(m_output));
    ASSERT_TRUE(printed.hasMatch()) << m_output.toStdString();
    const int first = printed.captured(1).toInt();
    const int last = first;
    const auto socket = static_cast<quint16>(printed.captured(2).toInt());
    ASSERT_TRUE(first > 0 && first <= last && last <= 65535) << m_output.toStdString();

    std::vector<NobodyListener::Ask> asks;
    for (int port = first; port <= last; ++port) {
        asks.push_back({"127.0.0.1", static_cast<quint16>(port)});
        asks.push_back({"0.0.0.0", static_cast<quint16>(port)});
    }
    asks.push_back({"127.0.0.1", socket});
    asks.push_back({"::", socket});
    NobodyListener nobody;
    const std::vector<quint16> taken = nobody.listen(asks);
    ASSERT_EQ(taken.size(), asks.size());
    for (size_t i = 0; i < asks.size(); ++i)
        EXPECT_EQ(taken[i], 0) << "the other account took " << asks[i].address << ':' << asks[i].port;

    // The user signs in and opens the box: the service starts on its port and answers.
    flutterCall(QStringLiteral("access_token"), {{QStringLiteral("token"), kToken}, {QStringLiteral("environment"), 1}},
                1000);
    const QJsonObject list = flutterCall(QStringLiteral("nas_list"), {{QStringLiteral("token"), kToken}});
    const QJsonArray boxes = list[QStringLiteral("result")][QStringLiteral("deviceList")].toArray();
    ASSERT_EQ(boxes.size(), 1) << QJsonDocument(list).toJson().toStdString();
    flutterCall(QStringLiteral("open_nas"), {{QStringLiteral("deviceId"), boxes[0][QStringLiteral("deviceId")].toString()}},
                1000);
    std::pair<int, int> answer;
    EXPECT_TRUE(kv::test::waitUntil(
        [&] {
            answer = serviceCount(static_cast<quint16>(first));
            return answer == std::make_pair(200, 0);
        },
        60000))
        << "the service answered " << answer.first << " " << answer.second << "\n"
        << m_client.readAllStandardError().toStdString();
    EXPECT_EQ(m_client.state(), QProcess::Running);
    EXPECT_FALSE(m_client.readAllStandardError().contains("did not start"));
}

// Another account holds every port the system hands out on 127.0.0.1: the world cannot start,
// and the client says so on its console and in its log, with how many ports which user id
// holds. Tried in a network namespace of its own (its loopback and its ports apart from the
// machine's, its range of ports cut to 64), so nothing else on this machine goes without ports.
TEST_F(ClientPortsProcess, EveryPortHeldByAnotherAccountIsNamedAsTheWorldsFailure)
{
    const QString state = m_home.filePath(QStringLiteral("state"));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), state);
    // Made before the fork: the child of this threaded process only makes system calls.
    std::vector<QByteArray> envText;
    for (const QString &entry : env.toStringList())
        envText.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    QByteArray binary(KV_CLIENT_BINARY);
    char *argv[] = {binary.data(), nullptr};
    const passwd *nobody = ::getpwnam("nobody");
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    constexpr int kFirst = 40000;
    constexpr int kCount = 64;
    const char range[] = "40000 40063";

    int errors[2];
    ASSERT_EQ(::pipe(errors), 0);
    const pid_t client = ::fork();
    if (client == 0) {
        ::alarm(120);
        ::close(errors[0]);
        if (::unshare(CLONE_NEWNET) != 0)
            ::_exit(10); // no namespace of its own here
        const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0)
            ::_exit(11);
        loopback.ifr_flags |= IFF_UP;
        if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0)
            ::_exit(11);
        const int ports = ::open("/proc/sys/net/ipv4/ip_local_port_range", O_WRONLY);
        if (ports < 0 || ::write(ports, range, sizeof range - 1) != ssize_t(sizeof range - 1))
            ::_exit(12);
        ::close(ports);
        int ready[2];
        if (::pipe(ready) != 0)
            ::_exit(13);
        if (::fork() == 0) {
            // The other account, for as long as the client lives (a change of user ids clears
            // the signal at the parent's end, so it is asked for after it).
            const pid_t clientPid = ::getppid();
            ::alarm(120);
            if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(2);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != clientPid)
                ::_exit(0);
            for (int port = kFirst; port < kFirst + kCount; ++port) {
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<quint16>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
                    ::_exit(3);
            }
            (void)::write(ready[1], "L", 1);
            for (;;)
                ::pause();
        }
        char held = 0;
        ::close(ready[1]);
        if (::read(ready[0], &held, 1) != 1)
            ::_exit(14);
        ::dup2(errors[1], STDERR_FILENO);
        ::alarm(0);
        ::execve(argv[0], argv, envp.data());
        ::_exit(15);
    }
    ASSERT_GT(client, 0);
    ::close(errors[1]);
    QByteArray said;
    char buffer[4096];
    for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, got);
    ::close(errors[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    ASSERT_TRUE(WIFEXITED(status)) << said.toStdString();
    if (WEXITSTATUS(status) == 10) {
        if (qEnvironmentVariable("CI") == QLatin1String("true"))
            FAIL() << "a network namespace of its own is needed: run as root";
        GTEST_SKIP() << "no network namespace of its own can be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 3) << said.toStdString();
    const QByteArray cause = "no free port of 127.0.0.1 among the 64 the system hands out (40000-40063): 64 held by user id "
                             + QByteArray::number(uid);
    EXPECT_TRUE(said.contains("the embedded world did not start")) << said.toStdString();
    EXPECT_TRUE(said.contains(cause)) << said.toStdString();
    QFile log(state + QStringLiteral("/kvclient/kvclient.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
    EXPECT_TRUE(log.readAll().contains(cause));
}

} // namespace
