// kv-flutter-call: speaks to the client's Flutter messenger on its local socket, as an outside
// Flutter interface would. Sends one method call and prints the answer as JSON:
//
//   kv-flutter-call <socket> <channel> <method> [<arguments as JSON>] [--linger <ms>] [--timeout <ms>]
//
// <socket> is the name of "[flutter] socket" (in $XDG_RUNTIME_DIR) or a path. The answer
// prints as {"result": …}, {"error": {"code", "message", "details"}} or {"noAnswer": true};
// messages the client sends meanwhile (events) print as {"event": …, "channel": …} lines, for
// --linger milliseconds after the answer. Exit status: 0 answered, 2 no answer within the
// time-out (default 5000 ms), 1 usage or connection errors.

#include "platform/flutter/FlutterFrame.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QTextStream>

#include <cstdio>

using namespace kv::flutter;

namespace {

// JSON has no null inside QVariant's own form; turn the codec's null into JSON's.
QJsonValue toJson(const QVariant &value)
{
    if (!value.isValid() || value.metaType() == QMetaType::fromType<std::nullptr_t>())
        return QJsonValue::Null;
    if (value.metaType() == QMetaType::fromType<QVariantMap>()) {
        QJsonObject o;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return o;
    }
    if (value.metaType() == QMetaType::fromType<QVariantList>()) {
        QJsonArray a;
        for (const QVariant &v : value.toList())
            a.append(toJson(v));
        return a;
    }
    if (value.metaType() == QMetaType::fromType<QByteArray>())
        return QString::fromLatin1(value.toByteArray().toBase64());
    return QJsonValue::fromVariant(value);
}

void print(const QJsonObject &o)
{
    std::fputs(QJsonDocument(o).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonObject envelopeJson(const QByteArray &payload)
{
    if (payload.isEmpty())
        return {{QStringLiteral("noAnswer"), true}};
    QString why;
    const auto envelope = StandardMethodCodec::decodeEnvelope(payload, &why);
    if (!envelope)
        return {{QStringLiteral("malformed"), why}};
    if (envelope->success)
        return {{QStringLiteral("result"), toJson(envelope->result)}};
    return {{QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), envelope->error.code},
                                                  {QStringLiteral("message"), envelope->error.message.isNull() ? QJsonValue() : QJsonValue(envelope->error.message)},
                                                  {QStringLiteral("details"), toJson(envelope->error.details)}}}};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int linger = 0;
    int timeout = 5000;
    for (const auto &[flag, target] : {std::pair{QStringLiteral("--linger"), &linger}, std::pair{QStringLiteral("--timeout"), &timeout}}) {
        const qsizetype at = args.indexOf(flag);
        if (at >= 0 && at + 1 < args.size()) {
            *target = args.at(at + 1).toInt();
            args.remove(at, 2);
        }
    }
    if (args.size() < 3 || args.size() > 4) {
        std::fputs("usage: kv-flutter-call <socket> <channel> <method> [<arguments as JSON>] [--linger ms] [--timeout ms]\n", stderr);
        return 1;
    }
    QVariant arguments;
    if (args.size() == 4) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QString(u'[' + args.at(3) + u']').toUtf8(), &error);
        if (error.error != QJsonParseError::NoError) {
            std::fprintf(stderr, "arguments are not JSON: %s\n", qPrintable(error.errorString()));
            return 1;
        }
        arguments = doc.array().at(0).toVariant();
        if (!arguments.isValid())
            arguments = QVariant::fromValue(nullptr);
    }
    QString path = args.at(0);
    if (!path.contains(u'/'))
        path = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR")).filePath(path);

    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeout)) {
        std::fprintf(stderr, "cannot connect to %s: %s\n", qPrintable(path), qPrintable(socket.errorString()));
        return 1;
    }
    socket.write(FlutterFrame{FlutterFrame::Message, 1, args.at(1), StandardMethodCodec::encodeMethodCall({args.at(2), arguments})}.encode());
    socket.flush();

    FlutterFrameReader reader;
    QElapsedTimer clock;
    clock.start();
    qint64 deadline = timeout;
    bool answered = false;
    while (clock.elapsed() < deadline) {
        if (socket.state() != QLocalSocket::ConnectedState && !socket.bytesAvailable())
            break;
        socket.waitForReadyRead(int(std::max<qint64>(1, deadline - clock.elapsed())));
        for (const FlutterFrame &frame : reader.feed(socket.readAll())) {
            if (frame.kind == FlutterFrame::Reply && frame.replyId == 1 && !answered) {
                print(envelopeJson(frame.payload));
                answered = true;
                deadline = clock.elapsed() + linger;
            } else if (frame.kind == FlutterFrame::Message) {
                QJsonObject event = envelopeJson(frame.payload);
                event.insert(QStringLiteral("channel"), frame.channel);
                print(QJsonObject{{QStringLiteral("event"), event}});
            }
        }
        if (reader.failed()) {
            std::fprintf(stderr, "malformed frame: %s\n", qPrintable(reader.error()));
            return 1;
        }
    }
    return answered ? 0 : 2;
}
