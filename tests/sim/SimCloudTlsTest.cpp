// The cloud's TLS listener: the same routes as its plain port, recorded on their own, and a
// certificate only a client that trusts the world's authority accepts.

#include "sim/SimWorld.h"
#include "sim/common/SimTls.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Fetches one page over the cloud's plain and TLS addresses and compares the results, then repeats
// the TLS fetch with a different set of trusted certificates. Trust is passed in with each
// request, so one test can act as both a trusting and a distrusting client without changing the
// process default.
struct Fetched
{
    int status = 0;
    QByteArray body;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

Fetched fetch(const QUrl &url, const QSslConfiguration &tls)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setSslConfiguration(tls);
    QNetworkReply *reply = network.get(request);
    kv::test::waitUntil([&] { return reply->isFinished(); }, 10000);
    // A reply that got no HTTP answer has no status attribute, which converts to 0.
    Fetched fetched{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), reply->error()};
    reply->deleteLater();
    return fetched;
}

TEST(SimCloudTls, ServesTheCloudsRoutesToClientsThatTrustTheAuthority)
{
    // Declared before the world so that the directory outlives it.
    QTemporaryDir scratch;
    kv::sim::SimWorld world(scratch.path(), kv::test::testApplication());
    ASSERT_TRUE(world.start());
    ASSERT_TRUE(world.cloudTls().baseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));

    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.addCaCertificate(kv::sim::SimTls::authority());
    const QString page = QStringLiteral("/pcweb/web/myspace");
    const Fetched plain = fetch(QUrl(world.cloud().http().baseUrl() + page), QSslConfiguration::defaultConfiguration());
    const Fetched secure = fetch(QUrl(world.cloudTls().baseUrl() + page), trusting);
    // Checked against 200 first, because two failed fetches would also have equal statuses and
    // bodies.
    EXPECT_EQ(secure.status, 200);
    EXPECT_EQ(secure.status, plain.status);
    EXPECT_EQ(secure.body, plain.body);
    // One fetch went to each address, so a record shared between the listeners would show 2 here.
    EXPECT_EQ(world.cloudTls().requests(page).size(), 1);
    EXPECT_EQ(world.cloud().http().requests(page).size(), 1);
    // An unknown path is as unknown there.
    EXPECT_EQ(fetch(QUrl(world.cloudTls().baseUrl() + QStringLiteral("/no/such/route")), trusting).status, 404);

    // A client without the authority refuses the certificate.
    QSslConfiguration plainTrust = QSslConfiguration::defaultConfiguration();
    // Replaces the whole list instead of keeping the default's, which other code in the process
    // may have extended with the authority.
    plainTrust.setCaCertificates(QSslConfiguration::systemCaCertificates());
    const Fetched refused = fetch(QUrl(world.cloudTls().baseUrl() + page), plainTrust);
    EXPECT_EQ(refused.error, QNetworkReply::SslHandshakeFailedError);
    world.stop();
}

} // namespace
