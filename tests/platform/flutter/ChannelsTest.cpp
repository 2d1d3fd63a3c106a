/*
 * Drives the messenger and the two channel types from the interface's side, with no real interface
 * attached. Encoded calls go in through receive, the handlers under test answer them, and Answers
 * collects the replies, while InterfaceRecorder collects what the client sends by itself. Together
 * the tests pin down the reply rules: at most one answer per call, delivery on the main thread,
 * and nothing left pending once a reply is dropped.
 */
#include "platform/flutter/BinaryMessenger.h"
#include "platform/flutter/EventChannel.h"
#include "platform/flutter/MethodChannel.h"
#include "platform/core/MainQueue.h"
#include "tests/support/Wait.h"

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

using namespace kv::flutter;

namespace {

// The interface's side of a messenger, as the tests play it: records what the client sends.
struct InterfaceRecorder
{
    struct Sent
    {
        QString channel;
        QByteArray message;
    };
    std::vector<Sent> sent;

    // The callback captures this, so the recorder must stay at the same address for as long as the
    // messenger may send. The reply argument is ignored, so messages from the client get no answer
    // here.
    void attach(BinaryMessenger &messenger)
    {
        messenger.attachInterface([this](const QString &channel, const QByteArray &message, BinaryReply) {
            sent.push_back({channel, message});
        });
    }
};

// Each reply made here appends to the same list, so an index in got is the order of arrival across
// all calls of a test. The list has no lock and relies on answers being delivered on the main
// thread.
struct Answers
{
    std::vector<std::pair<QByteArray, bool>> got; // the answer and whether it came on the main thread
    BinaryReply reply()
    {
        return [this](const QByteArray &answer) { got.emplace_back(answer, kv::MainQueue::isMainThread()); };
    }
};

class Counting : public StreamHandler
{
public:
    // The arguments and the sink are stored even when the listen is refused, which lets a test try
    // to send through the sink of a stream that never started.
    std::optional<FlutterError> onListen(const QVariant &arguments, const EventSink &events) override
    {
        listens.push_back(arguments);
        sink = events;
        return failListen ? std::optional<FlutterError>(FlutterError{QStringLiteral("no"), QStringLiteral("refused"), {}}) : std::nullopt;
    }
    std::optional<FlutterError> onCancel(const QVariant &) override
    {
        ++cancels;
        return std::nullopt;
    }
    std::vector<QVariant> listens;
    EventSink sink;
    int cancels = 0;
    bool failListen = false;
};

// Builds the same bytes the interface would send for a method call, and also serves as the
// expected value for calls going the other way.
QByteArray call(const char *method, const QVariant &arguments = {})
{
    return StandardMethodCodec::encodeMethodCall({QString::fromLatin1(method), arguments});
}

} // namespace

TEST(BinaryMessenger, RepliesAtMostOnceOnTheMainThreadAndDroppedRepliesLeaveNothingPending)
{
    auto messenger = BinaryMessenger::create();
    BinaryReply kept;
    messenger->setMessageHandler(QStringLiteral("later"), [&](const QByteArray &, BinaryReply reply) { kept = std::move(reply); });
    // Returning without keeping the reply destroys it unanswered, which must end the pending state
    // without delivering an answer.
    messenger->setMessageHandler(QStringLiteral("ignored"), [](const QByteArray &, BinaryReply) {});
    messenger->setMessageHandler(QStringLiteral("twice"), [](const QByteArray &m, BinaryReply reply) {
        reply(m);
        reply("second");
    });

    Answers answers;
    messenger->receive(QStringLiteral("twice"), "one", answers.reply());
    messenger->receive(QStringLiteral("nobody"), "x", answers.reply());
    // Both answers are already here without running the event loop. There are two and not three
    // because the second reply of "twice" is discarded.
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_EQ(answers.got[0].first, QByteArray("one"));
    EXPECT_TRUE(answers.got[1].first.isEmpty()) << "a channel without a handler answers nothing at once";

    messenger->receive(QStringLiteral("ignored"), "x", answers.reply());
    EXPECT_EQ(messenger->pendingReplies(), 0);
    EXPECT_EQ(answers.got.size(), 2u);

    messenger->receive(QStringLiteral("later"), "x", answers.reply());
    // The handler moved its reply into kept, so the call stays open after receive returns.
    EXPECT_EQ(messenger->pendingReplies(), 1);
    std::thread worker([&] {
        kept("from a worker");
        kept("again");
    });
    // Joining first means that kept is no longer in use by the worker when it is cleared below.
    worker.join();
    kept = {};
    EXPECT_EQ(messenger->pendingReplies(), 0);
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.got.size() == 3; }));
    // The wait ends as soon as the third answer arrives, so the remaining events are run to let a
    // wrongly sent "again" show up before the count is checked once more.
    kv::test::drainEvents();
    ASSERT_EQ(answers.got.size(), 3u);
    EXPECT_EQ(answers.got[2].first, QByteArray("from a worker"));
    EXPECT_TRUE(answers.got[2].second);
}

TEST(MethodChannel, DecodesCallsAndEncodesEachKindOfAnswer)
{
    auto messenger = BinaryMessenger::create();
    MethodChannel channel(QStringLiteral("c"), messenger);
    // The handler echoes, fails, declines or stays silent depending on the method name, so one
    // channel covers each outcome.
    channel.setMethodCallHandler([](const MethodCall &call, MethodResult result) {
        if (call.method == QLatin1String("ok"))
            result.success(call.arguments);
        else if (call.method == QLatin1String("fail"))
            result.error({QStringLiteral("bad_args"), QStringLiteral("why"), {}});
        else if (call.method == QLatin1String("nope"))
            result.notImplemented();
        // anything else: no answer
    });
    Answers answers;
    messenger->receive(QStringLiteral("c"), call("ok", 7), answers.reply());
    messenger->receive(QStringLiteral("c"), call("fail"), answers.reply());
    messenger->receive(QStringLiteral("c"), call("nope"), answers.reply());
    messenger->receive(QStringLiteral("c"), call("unknown"), answers.reply());
    messenger->receive(QStringLiteral("c"), QByteArray::fromHex("0f"), answers.reply());
    // Five messages give four answers, because "unknown" is never answered. The answer at index 3
    // therefore belongs to the undecodable bytes, and its bad_call code comes from the channel, as
    // the handler has no such code.
    ASSERT_EQ(answers.got.size(), 4u);
    EXPECT_EQ(answers.got[0].first, StandardMethodCodec::encodeSuccessEnvelope(7));
    EXPECT_EQ(answers.got[1].first, StandardMethodCodec::encodeErrorEnvelope({QStringLiteral("bad_args"), QStringLiteral("why"), {}}));
    // Not implemented is an empty answer, the same as from a channel without a handler, and not an
    // error envelope.
    EXPECT_TRUE(answers.got[2].first.isEmpty());
    const auto bad = StandardMethodCodec::decodeEnvelope(answers.got[3].first);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->error.code, QStringLiteral("bad_call"));
    EXPECT_EQ(messenger->pendingReplies(), 0);

    // The client's own calls go to the interface as method calls.
    InterfaceRecorder iface;
    iface.attach(*messenger);
    channel.invokeMethod(QStringLiteral("ping"), QVariantMap{{QStringLiteral("a"), true}});
    ASSERT_EQ(iface.sent.size(), 1u);
    EXPECT_EQ(iface.sent[0].message, call("ping", QVariantMap{{QStringLiteral("a"), true}}));
}

TEST(EventChannel, ListenStartsTheStreamCancelDropsItAndOnlyALiveSinkSends)
{
    auto messenger = BinaryMessenger::create();
    InterfaceRecorder iface;
    iface.attach(*messenger);
    auto handler = std::make_shared<Counting>();
    EventChannel channel(QStringLiteral("e"), messenger);
    channel.setStreamHandler(handler);
    Answers answers;

    messenger->receive(QStringLiteral("e"), call("cancel"), answers.reply());
    ASSERT_EQ(answers.got.size(), 1u);
    // With no stream running, cancel is answered with an error envelope.
    EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(answers.got[0].first)->success);

    messenger->receive(QStringLiteral("e"), call("listen", 3), answers.reply());
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_EQ(answers.got[1].first, StandardMethodCodec::encodeSuccessEnvelope({}));
    EXPECT_EQ(handler->listens.at(0), QVariant(3));
    // A copy is needed because the next listen overwrites handler->sink, and the old sink has to
    // be tried afterwards.
    const EventSink first = handler->sink;
    first.success(QStringLiteral("event"));
    ASSERT_EQ(iface.sent.size(), 1u);
    EXPECT_EQ(iface.sent[0].message, StandardMethodCodec::encodeSuccessEnvelope(QStringLiteral("event")));

    // A second listen cancels the first stream; its old sink goes quiet.
    messenger->receive(QStringLiteral("e"), call("listen"), answers.reply());
    EXPECT_EQ(handler->cancels, 1);
    first.success(QStringLiteral("stale"));
    EXPECT_EQ(iface.sent.size(), 1u);
    handler->sink.endOfStream();
    ASSERT_EQ(iface.sent.size(), 2u);
    // The end of a stream is sent as an empty message, which differs from an envelope holding a
    // null value.
    EXPECT_TRUE(iface.sent[1].message.isEmpty());

    messenger->receive(QStringLiteral("e"), call("cancel"), answers.reply());
    EXPECT_EQ(answers.got.back().first, StandardMethodCodec::encodeSuccessEnvelope({}));
    // The count goes from 1 to 2, so a cancel still reaches the handler after the stream has
    // announced its end.
    EXPECT_EQ(handler->cancels, 2);
    handler->sink.success(1);
    EXPECT_EQ(iface.sent.size(), 2u);

    handler->failListen = true;
    messenger->receive(QStringLiteral("e"), call("listen"), answers.reply());
    // The error returned by onListen travels back as the answer, and the sink handed out for that
    // attempt must stay silent.
    EXPECT_EQ(StandardMethodCodec::decodeEnvelope(answers.got.back().first)->error.code, QStringLiteral("no"));
    handler->sink.success(1);
    EXPECT_EQ(iface.sent.size(), 2u);

    // The channel does not keep its handler alive.
    handler.reset();
    messenger->receive(QStringLiteral("e"), call("listen"), answers.reply());
    // With the handler gone, even a well-formed listen gets the empty answer rather than an error
    // envelope.
    EXPECT_TRUE(answers.got.back().first.isEmpty());
}
