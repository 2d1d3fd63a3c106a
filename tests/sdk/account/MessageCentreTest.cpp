// The message centre against the simulated cloud's inboxes.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sdk/account/KVMsgHandle.h"
#include "sim/cloud/SimCloudMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using kv::sim::HttpRequest;
using kv::sim::SimCloud;
using kv::sim::SimCloudMessages;
using kv::test::runLogin;

namespace {

// Drives the message handle's calls over HTTP against a simulated cloud, then checks both sides:
// the answer the caller gets and the request or stored state the cloud holds. The fixture fills
// one account's inbox before each test, and a test must sign in or set an access token before the
// cloud will serve that inbox. Calls that reach the cloud go through runLogin, which waits for the
// completion, while calls refused locally are checked straight after they return.
KVMsgHandle *messages()
{
    return KVMsgHandle::msgHandle();
}

class MessageCentreTest : public kv::test::LoginFixture
{
protected:
    // The base set-up has to run first, as it starts the cloud and points the client at it.
    // Signing in is left to each test, so one can begin with another account's token.
    void SetUp() override
    {
        LoginFixture::SetUp();
        QList<SimCloudMessages::Message> inbox;
        // Every third message goes to box xyz (m3, m6 up to m30), which gives 10 there and 20 in
        // abc. The page and count checks below depend on these numbers.
        for (int i = 1; i <= 30; ++i) {
            // The last field, false, leaves the message unread, so the first unread count is 30.
            inbox.append({QStringLiteral("m%1").arg(i), i % 3 == 0 ? QStringLiteral("xyz") : QStringLiteral("abc"),
                          QStringLiteral("message %1").arg(i), false});
        }
        cloud.messages().setInbox(account().account().userId, inbox);
    }

    // Hides the base version so that tests can pass just the last part of the path. The qualified
    // call inside is needed, since an unqualified one would call this method again without end.
    HttpRequest lastRequest(const QString &path)
    {
        return LoginFixture::lastRequest(QStringLiteral("/msg/api/v1/") + path);
    }

    QJsonObject lastBody(const QString &path) { return kv::test::jsonOf(lastRequest(path)); }

    // Asks the cloud through the client each time, so it needs a valid access token. A reply
    // without a count reads as 0.
    static qint64 unread()
    {
        return runLogin([](KVResponseBlock done) { messages()->getMessageUnReadCountResponseBlock(std::move(done)); })
            .response->responseData.toMap()
            .value(QStringLiteral("count"))
            .toLongLong();
    }

    // Keeps the order of the reply, so comparing the result also checks how the page is sorted. A
    // reply without a list gives an empty result.
    static QStringList ids(const KVResponseInfoPtr &response)
    {
        QStringList result;
        for (const QVariant &entry : response->responseData.toMap().value(QStringLiteral("list")).toList())
            result.append(entry.toMap().value(QStringLiteral("msgId")).toString());
        return result;
    }
};

TEST_F(MessageCentreTest, ListPagesAndTheirQuery)
{
    signIn();
    // Box abc holds m1, m2, m4, m5, m7, m8, m10 and so on. With 5 to a page, page 1 ends at m7 and
    // page 2 runs from m8 to m14, skipping m9 and m12 of box xyz.
    auto page = runLogin([](KVResponseBlock done) { messages()->getMessageListWithPage(2, 5, QStringLiteral("abc"), std::move(done)); });
    ASSERT_EQ(page.response->responseCode, 0);
    EXPECT_EQ(ids(page.response), (QStringList{QStringLiteral("m8"), QStringLiteral("m10"), QStringLiteral("m11"),
                                               QStringLiteral("m13"), QStringLiteral("m14")}));

    // Only the request matters here, so the reply is dropped: abc has 20 messages and a second
    // page of 20 would start past the last one.
    runLogin([](KVResponseBlock done) { messages()->getMessageListWithPage(2, 20, QStringLiteral("abc"), std::move(done)); });
    const HttpRequest request = lastRequest(QStringLiteral("list"));
    EXPECT_EQ(request.method, "GET");
    // Matching the end of the target fixes the order of the parameters and shows that the box id
    // travels as deviceId.
    EXPECT_TRUE(request.target.endsWith(QStringLiteral("page=2&limit=20&deviceId=abc"))) << request.target.toStdString();
    EXPECT_TRUE(request.target.contains(QStringLiteral("?accessToken=")));

    // Without a box id the key stays, empty, and every box's messages come.
    auto all = runLogin([](KVResponseBlock done) { messages()->getMessageListWithPage(1, 50, QString(), std::move(done)); });
    // The limit of 50 is above the 30 stored messages, so one page holds both boxes.
    EXPECT_EQ(ids(all.response).size(), 30);
    EXPECT_TRUE(lastRequest(QStringLiteral("list")).target.endsWith(QStringLiteral("page=1&limit=50&deviceId=")));

    // Without a token the key stays too, and the cloud refuses the call.
    handle()->setAccessToken({});
    auto anonymous = runLogin([](KVResponseBlock done) { messages()->getMessageListWithPage(1, 20, QStringLiteral("abc"), std::move(done)); });
    EXPECT_EQ(anonymous.response->responseCode, SimCloud::kErrorAccessToken);
    EXPECT_TRUE(lastRequest(QStringLiteral("list")).target.contains(QStringLiteral("?accessToken=&page=1")));
}

TEST_F(MessageCentreTest, ReadAndDelete)
{
    signIn();
    EXPECT_EQ(unread(), 30);
    // An invalid QVariant stands for no ids. Reading accepts it and sends an empty array, which
    // marks nothing, so the count further down is still 30.
    auto none = runLogin([](KVResponseBlock done) { messages()->readMessage(QVariant(), std::move(done)); });
    EXPECT_EQ(none.response->responseCode, 0);
    EXPECT_EQ(lastBody(QStringLiteral("read")).value(QStringLiteral("msgId")), QJsonValue(QJsonArray()));
    // The shared send names the box in these bodies.
    EXPECT_TRUE(lastBody(QStringLiteral("read")).contains(QStringLiteral("kid")));
    EXPECT_EQ(unread(), 30);

    runLogin([](KVResponseBlock done) {
        messages()->readMessage(QVariantList{QStringLiteral("m1"), QStringLiteral("m2")}, std::move(done));
    });
    EXPECT_EQ(unread(), 28);

    KVResponseInfoPtr refused;
    // Deleting without ids is refused, unlike reading. The result is asserted with no wait, so the
    // completion has to run before deleteMessage returns.
    messages()->deleteMessage(QVariant(), [&](const KVResponseInfoPtr &response) { refused = response; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->responseCode, -10001);
    // An empty target means that no delete request reached the cloud, so the refusal came from the
    // client.
    EXPECT_TRUE(lastRequest(QStringLiteral("delete")).target.isEmpty());
    auto deleted = runLogin([](KVResponseBlock done) { messages()->deleteMessage(QVariantList{QStringLiteral("m3")}, std::move(done)); });
    EXPECT_EQ(deleted.response->responseCode, 0);
    // Looks at the cloud's own inbox, where 30 messages less m3 leave 29.
    EXPECT_EQ(cloud.messages().inbox(account().account().userId).size(), 29);
}

TEST_F(MessageCentreTest, PushRegistrationAndIgnoring)
{
    signIn();
    const QString user = account().account().userId;
    runLogin([](KVResponseBlock done) { messages()->savePushOptRedId(QStringLiteral("reg-1"), QStringLiteral("me"), std::move(done)); });
    // The caller passes no platform; the handle adds the 2 itself, for saving and for removing
    // alike.
    EXPECT_EQ(lastBody(QStringLiteral("savePushOpt")).value(QStringLiteral("platform")), QJsonValue(2));
    EXPECT_EQ(cloud.messages().pushRegistrations(user), QStringList{QStringLiteral("reg-1/me")});
    auto removed = runLogin([](KVResponseBlock done) { messages()->delPushOptRedId(QStringLiteral("reg-1"), QString(), std::move(done)); });
    EXPECT_EQ(removed.response->responseCode, 0);
    EXPECT_EQ(lastBody(QStringLiteral("delPushOpt")).value(QStringLiteral("platform")), QJsonValue(2));
    // A null alias must go out as an empty string. A missing key would read as undefined and fail
    // this comparison.
    EXPECT_EQ(lastBody(QStringLiteral("delPushOpt")).value(QStringLiteral("alias")), QJsonValue(QStringLiteral("")));

    // Ignoring wraps the one id in a list; the check sends it as it is.
    runLogin([](KVResponseBlock done) { messages()->ignoreMsg(QStringLiteral("m4"), QStringLiteral("abc"), std::move(done)); });
    EXPECT_EQ(lastBody(QStringLiteral("ignore")).value(QStringLiteral("msgId")), QJsonValue(QJsonArray{QStringLiteral("m4")}));
    // Ignoring with no id and no box still sends a request, with an empty array and an empty
    // string, whereas the check below refuses a missing id.
    runLogin([](KVResponseBlock done) { messages()->ignoreMsg(QVariant(), QString(), std::move(done)); });
    EXPECT_EQ(lastBody(QStringLiteral("ignore")).value(QStringLiteral("msgId")), QJsonValue(QJsonArray()));
    EXPECT_EQ(lastBody(QStringLiteral("ignore")).value(QStringLiteral("deviceId")), QJsonValue(QStringLiteral("")));

    auto check = runLogin([](KVResponseBlock done) { messages()->checkIgnoreMsg(QStringLiteral("m4"), QStringLiteral("abc"), std::move(done)); });
    EXPECT_EQ(lastBody(QStringLiteral("checkMsgIngore")).value(QStringLiteral("msgId")), QJsonValue(QStringLiteral("m4")));
    EXPECT_EQ(check.response->responseData.toMap().value(QStringLiteral("ignore")), QVariant(true));
    // The same id asked about in another box is not ignored, so the mark belongs to the id and box
    // together.
    auto other = runLogin([](KVResponseBlock done) { messages()->checkIgnoreMsg(QStringLiteral("m4"), QStringLiteral("xyz"), std::move(done)); });
    EXPECT_EQ(other.response->responseData.toMap().value(QStringLiteral("ignore")), QVariant(false));
    KVResponseInfoPtr refused;
    messages()->checkIgnoreMsg(QVariant(), QStringLiteral("abc"), [&](const KVResponseInfoPtr &response) { refused = response; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->responseCode, -10001);
}

TEST_F(MessageCentreTest, InboxesArePerAccount)
{
    cloud.messages().addAccount(QStringLiteral("ak-second"), QStringLiteral("20002"));
    cloud.messages().setInbox(QStringLiteral("20002"), {{QStringLiteral("n1"), QStringLiteral("abc"), QStringLiteral("hi"), false}});
    // Setting the token directly switches the account without a sign-in, because the cloud now
    // links ak-second to user 20002.
    handle()->setAccessToken(QStringLiteral("ak-second"));
    auto second = runLogin([](KVResponseBlock done) { messages()->getMessageListWithPage(1, 20, QString(), std::move(done)); });
    EXPECT_EQ(ids(second.response), QStringList{QStringLiteral("n1")});
    // m1 belongs to the first account, so this call must leave it unread. After signIn replaces
    // the token, the count of 30 proves it.
    runLogin([](KVResponseBlock done) { messages()->readMessage(QVariantList{QStringLiteral("m1")}, std::move(done)); });
    signIn();
    EXPECT_EQ(unread(), 30);
}

} // namespace
