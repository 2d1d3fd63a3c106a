#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/flutter/BinaryMessenger.h"

#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace kv::sim {

// The stand-in of the Flutter application, which lives outside the client: it speaks to the
// client only through a binary messenger, in encoded bytes of the standard method codec, as
// the real interface does. It offers the service token (filled with the world's), the
// environment, "Sign in" ("access_token", then "nas_list"), the box list, "Open" ("open_nas"),
// the launch-at-login switch ("auto_lancher") and, folded behind "Details", what happened in
// the user's words (signed in with so many boxes, a box opening, a failure's reason); the
// channel's own traffic and events are kept apart, for the tests and the autopilot, and never
// shown. It listens on "tarn_event_channel" from its first sign-in
// (the client greets it there and sends nothing else). Running inside the client's process,
// it hears the client's own notification that the account was left in the box's page
// (kClientSignedOutNotification), which returns it to its signed-out state: no boxes
// listed, "Open" disabled. Its texts are Chinese under a Chinese default locale (the
// client's language), English otherwise.
class SimFlutterInterface : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kMethodChannel = QStringLiteral("tarn_method_channel");
    static inline const QString kEventChannel = QStringLiteral("tarn_event_channel");
    // What the client posts on its notification centre when the page left the account.
    static inline const QString kClientSignedOutNotification = QStringLiteral("KVDeviceWindowSignedOut");

    // What a call came back with: an answer (success or error) or none.
    struct Answer
    {
        bool answered = false;
        bool success = false;
        QVariant result;
        QString errorCode;
        QString errorMessage;
    };
    using AnswerBlock = std::function<void(const Answer &answer)>;

    SimFlutterInterface(std::shared_ptr<kv::flutter::BinaryMessenger> messenger, QString serviceToken,
                        QWidget *parent = nullptr);
    ~SimFlutterInterface() override;

    // One method call on the method channel; the answer comes once, on the main thread.
    void call(const QString &method, const QVariant &arguments, AnswerBlock done = {});

    void signIn();
    void openSelectedBox();
    // Back to the state before any sign-in.
    void signOut();
    bool signedIn() const { return m_signedIn; }

    QString serviceToken() const;
    // The environment the interface names: 1 test servers, 0 production.
    int environment() const;
    // The box ids of the last list, in order.
    QStringList boxIds() const;
    // The channel's traffic, line by line (calls, answers, events), as the tests read it.
    QString logText() const;
    void appendLog(const QString &line);
    // What "Details" shows.
    QString detailsText() const;
    // A line of the details from the client itself, in the interface's language already (as
    // which box the client shows); `unfold` opens the details, so that a problem is seen.
    void note(const QString &line, bool unfold);

    QPushButton *signInButton() const { return m_signIn; }
    QPushButton *openButton() const { return m_open; }
    QListWidget *boxList() const { return m_boxes; }
    QCheckBox *launchAtLoginSwitch() const { return m_launchAtLogin; }
    // Unfolds and folds the details; folded at the start.
    QToolButton *detailsToggle() const { return m_details; }
    QPlainTextEdit *logView() const { return m_log; }
    QLabel *stateLabel() const { return m_state; }
    // A text of the interface's own language.
    static QString text(const char *english);

signals:
    void boxListChanged(const QStringList &boxIds, const QString &message);
    void signedOut();
    void logged(const QString &line);

private:
    // A line of the details, in the interface's language.
    void tell(const QString &line);
    static QString reasonOf(const Answer &answer);
    void receiveFromClient(const QString &channel, const QByteArray &message, kv::flutter::BinaryReply reply);

    std::shared_ptr<kv::flutter::BinaryMessenger> m_messenger;
    QLineEdit *m_token = nullptr;
    QComboBox *m_environment = nullptr;
    QPushButton *m_signIn = nullptr;
    QListWidget *m_boxes = nullptr;
    QPushButton *m_open = nullptr;
    QCheckBox *m_launchAtLogin = nullptr;
    QToolButton *m_details = nullptr;
    QPlainTextEdit *m_log = nullptr;
    QStringList m_record;
    QLabel *m_state = nullptr;
    kv::ObserverToken m_signedOutObserver;
    bool m_listening = false;
    bool m_signedIn = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace kv::sim
