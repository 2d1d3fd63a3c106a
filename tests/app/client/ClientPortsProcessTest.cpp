// kvclient as a process while another account of the computer reaches for the ports of its
// local transfer service: the ports are the client's from the world's start, so the other
// account cannot take them before the user signs in, and the sign-in starts the service.

#include "tests/app/client/ClientHome.h"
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

#include <vector>

namespace {

using kv::test::NobodyListener;

const QString kToken = QStringLiteral("ports-test-token");
const QString kSocketName = QStringLiteral("kv-ports-flutter");

class ClientPortsProcess : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if defined(__SANITIZE_ADDRESS__)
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
        QProcess call;
        call.setProcessEnvironment(environment());
        call.start(QStringLiteral(KV_FLUTTER_CALL),
                   {kSocketName, QStringLiteral("tarn_method_channel"), method,
                    QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact)), QStringLiteral("--timeout"),
                    QString::number(timeoutMs)});
        EXPECT_TRUE(call.waitForFinished(40000));
        for (const QByteArray &line : call.readAllStandardOutput().split('\n')) {
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (object.contains(QStringLiteral("result")) || object.contains(QStringLiteral("error"))
                || object.contains(QStringLiteral("noAnswer")))
                return object;
        }
        return {};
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
        QRegularExpression(QStringLiteral("transfer http://127\\.0\\.0\\.1:(\\d+)-(\\d+)  socket ws://127\\.0\\.0\\.1:(\\d+)"))
            .match(QString::fromUtf8(m_output));
    ASSERT_TRUE(printed.hasMatch()) << m_output.toStdString();
    const int first = printed.captured(1).toInt();
    const int last = printed.captured(2).toInt();
    const auto socket = static_cast<quint16>(printed.captured(3).toInt());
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

} // namespace
