/*
 * Turns a small Qt window into the far end of a binary messenger: its controls send encoded method
 * calls, and the decoded replies refresh its widgets. Sign-in, opening a box and the launch switch
 * all go through call(), which logs the request, encodes it and hands the reply on as an Answer.
 * Messages from the client enter by the handler attached in the constructor and are only logged
 * and answered with empty bytes. Channel traffic goes to m_record through appendLog(), while the
 * user's wording goes to m_log through tell(). Replies can come after the widget has gone, so
 * their blocks check a weak pointer to m_alive before they touch it.
 */
#include "sim/flutter/SimFlutterInterface.h"

#include "platform/flutter/StandardMessageCodec.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>

namespace kv::sim {

namespace {

// The id is kept beside the item's text because that text is only for reading and may lead with a
// nickname; opening a box and boxIds() both read this role.
constexpr int kDeviceIdRole = Qt::UserRole + 1;
// The record and the details keep a bounded history; the interface may run for a long time.
constexpr int kMaxLogLines = 2000;

// A JSON document holds an array or an object at its top, not a bare value, so the value is
// wrapped in a one-element list and the list's brackets are cut off again.
QString shortText(const QVariant &value)
{
    QString text = QString::fromUtf8(QJsonDocument::fromVariant(QVariantList{value}).toJson(QJsonDocument::Compact));
    // For 42 the JSON is "[42]", four characters, and taking two from position 1 leaves "42".
    text = text.mid(1, text.size() - 2);
    if (text.size() > 300)
        text = text.left(300) + QStringLiteral("…");
    return text;
}

// The interface's Chinese texts, by their English.
const char *const kChinese[][2] = {
    {"Service token", "服务令牌"},
    {"Environment", "环境"},
    {"test servers", "测试服务器"},
    {"production servers", "正式服务器"},
    {"Sign in", "登录"},
    {"Open", "打开"},
    {"Launch at login", "开机时启动"},
    {"Signed in", "已登录"},
    {"Signed out", "未登录"},
    {"Boxes", "设备"},
    {"Details", "详细信息"},
    {"Signed in. Boxes listed: %1", "已登录。列出的设备：%1 台"},
    {"Sign-in failed: %1", "登录失败：%1"},
    {"Opening %1", "正在打开 %1"},
    {"The box did not open: %1", "设备未能打开：%1"},
    {"The client did not answer.", "客户端没有应答。"},
    {"Launch at login: on", "开机时启动：开"},
    {"Launch at login: off", "开机时启动：关"},
};

} // namespace

// The English text is itself the key, so a text changed at its call site must change in kChinese
// too; one without an entry is shown in English.
QString SimFlutterInterface::text(const char *english)
{
    // The default locale is read at each call, so labels set in the constructor keep the language
    // of that moment while later lines follow the current one.
    if (QLocale().language() == QLocale::Chinese) {
        for (const auto &entry : kChinese) {
            if (qstrcmp(entry[0], english) == 0)
                return QString::fromUtf8(entry[1]);
        }
    }
    return QString::fromUtf8(english);
}

SimFlutterInterface::SimFlutterInterface(std::shared_ptr<kv::flutter::BinaryMessenger> messenger,
                                         QString serviceToken, QWidget *parent)
    : QWidget(parent), m_messenger(std::move(messenger))
{
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    m_token = new QLineEdit(serviceToken, this);
    m_token->setEchoMode(QLineEdit::Password); // a service token is a secret, also on screen
    m_token->setObjectName(QStringLiteral("serviceToken"));
    form->addRow(text("Service token"), m_token);
    m_environment = new QComboBox(this);
    // The item's data, not its position, is what environment() returns and "access_token" carries.
    // The first item added becomes the current one, so the test servers are the default.
    m_environment->addItem(text("test servers"), 1);
    m_environment->addItem(text("production servers"), 0);
    form->addRow(text("Environment"), m_environment);
    layout->addLayout(form);

    auto *buttons = new QHBoxLayout;
    m_signIn = new QPushButton(text("Sign in"), this);
    m_open = new QPushButton(text("Open"), this);
    m_open->setEnabled(false);
    m_launchAtLogin = new QCheckBox(text("Launch at login"), this);
    buttons->addWidget(m_signIn);
    buttons->addWidget(m_open);
    buttons->addStretch();
    buttons->addWidget(m_launchAtLogin);
    layout->addLayout(buttons);
    m_state = new QLabel(text("Signed out"), this);
    m_state->setObjectName(QStringLiteral("signInState"));
    layout->addWidget(m_state);

    layout->addWidget(new QLabel(text("Boxes"), this));
    m_boxes = new QListWidget(this);
    m_boxes->setMaximumHeight(100);
    layout->addWidget(m_boxes);
    // The channel's traffic is for whoever looks for it: folded until asked for.
    m_details = new QToolButton(this);
    m_details->setObjectName(QStringLiteral("details"));
    m_details->setText(text("Details"));
    m_details->setCheckable(true);
    m_details->setChecked(false);
    m_details->setArrowType(Qt::RightArrow);
    m_details->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_details->setAutoRaise(true);
    layout->addWidget(m_details);
    m_log = new QPlainTextEdit(this);
    m_log->setReadOnly(true);
    m_log->setMaximumBlockCount(kMaxLogLines);
    m_log->setVisible(false);
    layout->addWidget(m_log, 1);
    layout->addStretch();
    connect(m_details, &QToolButton::toggled, this, [this, layout](bool open) {
        m_details->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        m_log->setVisible(open);
        // The log takes the room when it shows; the stretch keeps the controls together when not.
        layout->setStretchFactor(m_log, open ? 1 : 0);
    });

    connect(m_signIn, &QPushButton::clicked, this, [this] { signIn(); });
    connect(m_open, &QPushButton::clicked, this, [this] { openSelectedBox(); });
    // Clearing the list reports row -1 and disables the button; row 0 is a valid choice, hence the
    // test for zero or more.
    connect(m_boxes, &QListWidget::currentRowChanged, this, [this](int row) { m_open->setEnabled(row >= 0); });
    // A change made by code raises toggled as a click does, so it sends the call too. No answer
    // block is given: the reply shows up only in the traffic record.
    connect(m_launchAtLogin, &QCheckBox::toggled, this, [this](bool on) {
        tell(text(on ? "Launch at login: on" : "Launch at login: off"));
        call(QStringLiteral("auto_lancher"), QVariantMap{{QStringLiteral("open"), on}});
    });

    // The client's own word that the account was left in the box's page; it may be posted on
    // any thread.
    QPointer<SimFlutterInterface> self(this);
    m_signedOutObserver = kv::NotificationCenter::defaultCenter().observe(
        kClientSignedOutNotification, [self](const kv::Notification &) {
            // The work is queued on the application object, so signOut() runs on the main thread
            // and not inside the poster's own call.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [self] {
                    // The widget may have been destroyed while this waited in the queue.
                    if (self)
                        self->signOut();
                },
                Qt::QueuedConnection);
        });

    // What the client sends to the interface (events of the event channel, calls of its own).
    std::weak_ptr<bool> alive = m_alive;
    // The weak pointer is copied into the handler because the messenger is shared and may still
    // hold the handler when the widget goes.
    m_messenger->attachInterface([this, alive](const QString &channel, const QByteArray &message,
                                               kv::flutter::BinaryReply reply) {
        // With the widget gone the sender still gets its empty reply and is not left waiting.
        if (alive.lock())
            receiveFromClient(channel, message, std::move(reply));
        else if (reply)
            reply(QByteArray());
    });
}

// Outstanding calls are not cancelled here. m_alive is the last member declared and so the first
// destroyed, before m_messenger is let go, and a reply arriving after that finds its weak pointer
// expired.
SimFlutterInterface::~SimFlutterInterface()
{
    m_signedOutObserver.reset();
    *m_alive = false;
    m_messenger->detachInterface();
}

// Changes no widget state: the message is tried as an envelope, then as a method call, and
// otherwise noted by its size. Whatever it was, the reply is empty bytes.
void SimFlutterInterface::receiveFromClient(const QString &channel, const QByteArray &message,
                                            kv::flutter::BinaryReply reply)
{
    if (const auto envelope = kv::flutter::StandardMethodCodec::decodeEnvelope(message)) {
        // Both texts go in through one arg() call, so a "%2" inside the channel name or the
        // payload is left as it is.
        appendLog(QStringLiteral("event %1 %2").arg(channel, envelope->success ? shortText(envelope->result)
                                                                               : envelope->error.code));
    } else if (const auto call = kv::flutter::StandardMethodCodec::decodeMethodCall(message)) {
        appendLog(QStringLiteral("client call %1 %2").arg(channel, call->method));
    } else {
        appendLog(QStringLiteral("client message on %1 that does not decode (%2 bytes)").arg(channel).arg(message.size()));
    }
    if (reply)
        reply(QByteArray()); // the interface implements nothing the client could call
}

// The reply ends in one of three ways: success, an error with code and message, or no answer when
// the bytes are empty or do not decode. In the last case both answered and success stay false, so
// a caller that tests only success takes it as a failure.
void SimFlutterInterface::call(const QString &method, const QVariant &arguments, AnswerBlock done)
{
    // These two methods carry the service token, so their arguments are replaced as a whole before
    // the line reaches the record and the logged signal. Other methods' arguments are written out,
    // shortened.
    appendLog(QStringLiteral("→ %1 %2").arg(method, method == QLatin1String("access_token") || method == QLatin1String("nas_list")
                                                        ? QStringLiteral("{token: ***}")
                                                        : shortText(arguments)));
    // It must be a weak pointer: a shared copy in the block would keep m_alive in existence and
    // the check below would never fail.
    std::weak_ptr<bool> alive = m_alive;
    m_messenger->receive(kMethodChannel, kv::flutter::StandardMethodCodec::encodeMethodCall({method, arguments}),
                         [this, alive, method, done = std::move(done)](const QByteArray &reply) {
                             Answer answer;
                             if (!reply.isEmpty()) {
                                 QString why;
                                 const auto envelope = kv::flutter::StandardMethodCodec::decodeEnvelope(reply, &why);
                                 if (envelope) {
                                     answer.answered = true;
                                     answer.success = envelope->success;
                                     answer.result = envelope->result;
                                     answer.errorCode = envelope->error.code;
                                     answer.errorMessage = envelope->error.message;
                                 }
                             }
                             // This comes before any use of the widget. The caller's block is
                             // dropped uncalled as well, since blocks such as those of signIn()
                             // capture the widget too.
                             if (!alive.lock())
                                 return;
                             if (!answer.answered)
                                 appendLog(QStringLiteral("← %1 no answer").arg(method));
                             else if (answer.success)
                                 appendLog(QStringLiteral("← %1 %2").arg(method, shortText(answer.result)));
                             else
                                 appendLog(QStringLiteral("← %1 error %2 %3").arg(method, answer.errorCode, answer.errorMessage));
                             if (done)
                                 done(answer);
                         });
}

// Purely local: nothing is sent to the client. The token, the environment and m_listening stay as
// they were, and signedOut goes out last, when the widgets already show the new state.
void SimFlutterInterface::signOut()
{
    m_signedIn = false;
    m_boxes->clear();
    m_open->setEnabled(false);
    m_state->setText(text("Signed out"));
    appendLog(QStringLiteral("signed out"));
    tell(text("Signed out"));
    emit signedOut();
}

void SimFlutterInterface::signIn()
{
    const QString token = serviceToken();
    // Set once for the widget's life and not cleared by signOut(), so a second sign-in sends only
    // the two method calls.
    if (!m_listening) {
        // The client's events (a sign-out in the box's page) from now on.
        m_listening = true;
        // Sent straight through the messenger because call() speaks only on the method channel;
        // for that reason it leaves no line in the record.
        m_messenger->receive(kEventChannel,
                             kv::flutter::StandardMethodCodec::encodeMethodCall({QStringLiteral("listen"), QVariant()}),
                             [](const QByteArray &) {});
    }
    // "access_token" answers nothing; the box list follows it, as the interface asks for it.
    call(QStringLiteral("access_token"),
         QVariantMap{{QStringLiteral("token"), token}, {QStringLiteral("environment"), environment()}});
    // This answer alone decides whether the sign-in went through; the one to "access_token" is not
    // waited for.
    call(QStringLiteral("nas_list"), QVariantMap{{QStringLiteral("token"), token}}, [this](const Answer &answer) {
        m_boxes->clear();
        // Without an answer the result is an invalid QVariant, whose map is empty, so the loop
        // adds nothing and the list stays cleared.
        const QVariantMap result = answer.result.toMap();
        for (const QVariant &entry : result.value(QStringLiteral("deviceList")).toList()) {
            const QVariantMap box = entry.toMap();
            const QString id = box.value(QStringLiteral("deviceId")).toString();
            // A box without an id could not be named to "open_nas", so it is neither listed nor
            // counted.
            if (id.isEmpty())
                continue;
            // The nickname is preferred, then the device name, then the bare id: "Home" with id
            // "A1" is listed as "Home (A1)", and with both names empty as "A1".
            QString name = box.value(QStringLiteral("deviceNickName")).toString();
            if (name.isEmpty())
                name = box.value(QStringLiteral("deviceName")).toString();
            auto *item = new QListWidgetItem(name.isEmpty() ? id : name + QStringLiteral(" (") + id + u')', m_boxes);
            item->setData(kDeviceIdRole, id);
        }
        // Selecting the first row also enables "Open", through the currentRowChanged handler.
        if (m_boxes->count() > 0)
            m_boxes->setCurrentRow(0);
        m_signedIn = answer.success;
        m_state->setText(answer.success ? text("Signed in") : text("Signed out"));
        if (answer.success)
            tell(text("Signed in. Boxes listed: %1").arg(m_boxes->count()));
        else
            tell(text("Sign-in failed: %1").arg(reasonOf(answer)));
        // Emitted after a failure as well, then without ids, and only once signedIn() and the
        // label are up to date.
        emit boxListChanged(boxIds(), result.value(QStringLiteral("msg")).toString());
    });
}

void SimFlutterInterface::openSelectedBox()
{
    const QListWidgetItem *item = m_boxes->currentItem();
    if (!item)
        return;
    tell(text("Opening %1").arg(item->text()));
    // A success adds nothing to the details beyond the "Opening" line; the block is there for
    // failures.
    call(QStringLiteral("open_nas"), QVariantMap{{QStringLiteral("deviceId"), item->data(kDeviceIdRole).toString()}},
         [this](const Answer &answer) {
             if (!answer.success)
                 tell(text("The box did not open: %1").arg(reasonOf(answer)));
         });
}

// Meant for an answer that was not a success. An error without a message is shown by its code.
QString SimFlutterInterface::reasonOf(const Answer &answer)
{
    if (!answer.answered)
        return text("The client did not answer.");
    return answer.errorMessage.isEmpty() ? answer.errorCode : answer.errorMessage;
}

QString SimFlutterInterface::serviceToken() const
{
    return m_token->text();
}

int SimFlutterInterface::environment() const
{
    return m_environment->currentData().toInt();
}

QStringList SimFlutterInterface::boxIds() const
{
    QStringList ids;
    for (int i = 0; i < m_boxes->count(); ++i)
        ids.append(m_boxes->item(i)->data(kDeviceIdRole).toString());
    return ids;
}

QString SimFlutterInterface::logText() const
{
    return m_record.join(u'\n');
}

QString SimFlutterInterface::detailsText() const
{
    return m_log->toPlainText();
}

void SimFlutterInterface::appendLog(const QString &line)
{
    // Stamped to the millisecond, finer than tell(), so that calls and replies close together can
    // be told apart.
    const QString stamped = QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line;
    m_record.append(stamped);
    // Each call adds one entry, so removing one is enough to hold the limit: the 2001st line
    // pushes out the first.
    if (m_record.size() > kMaxLogLines)
        m_record.removeFirst();
    emit logged(stamped);
}

// Only ever unfolds: with unfold false, details that are already open stay open. Checking the
// button shows the log through its toggled handler.
void SimFlutterInterface::note(const QString &line, bool unfold)
{
    tell(line);
    if (unfold)
        m_details->setChecked(true);
}

// Writes only to the visible details; nothing goes to m_record and logged is not emitted.
void SimFlutterInterface::tell(const QString &line)
{
    m_log->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss  ")) + line);
}

} // namespace kv::sim
