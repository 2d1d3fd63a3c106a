#pragma once

#include "app/device/KVDeviceServerDelegate.h"

#include <QPointer>
#include <QWidget>

class KVDeviceWebView;
class QLabel;
class QPushButton;

// The native window of the box's web page ("家庭存储", 800 × 550, centred). "open_nas" shows
// it and signs in to the box; closing it blanks the page and hides it, never destroys it,
// and the box stays signed in. One shared instance for the life of the process. A sign-in
// that fails shows its reason in the window with "try again"; leaving the account closes
// the window and posts kSignedOutNotification; a download folder that takes no file, or
// that must be chosen again because no good bookmark grants it any more, is said once per
// sign-in, with its path, above the page.
class KVDeviceWindow : public QWidget, public KVDeviceServerDelegate
{
    Q_OBJECT

public:
    static KVDeviceWindow *shareInstance();

    // Signs in to the box through the shared server, becomes its delegate and comes to the
    // front, even while an earlier sign-in still runs.
    void connectDeviceWithId(const QString &deviceId);
    void deviceServerDidSelecteDevice(KVDeviceServer *server, const QString &deviceId);

    // Made on first use, filling the window.
    KVDeviceWebView *webView();
    // The shared window's page view goes now, its page before its profile, if the window was
    // ever made: the client calls it as it quits, while the web engine still runs. A page the
    // engine finds still alive when it ends keeps the process for seconds and has its
    // profile torn away under it. Nothing is made for it; a later webView() makes a new view.
    static void releaseSharedWebView();

    QString tarnTokenForDeviceServer(KVDeviceServer *server) override;
    void deviceServerOpenPlugin(KVDeviceServer *server, qint64 pluginType, const QString &pluginURL) override;
    void deviceServerUrlUpdate(KVDeviceServer *server, const QString &url) override;
    QWidget *openPanelAttachWindow() override;
    QWebEngineView *deviceServerMainWebView() override;
    void deviceServerDidFailedWithErrorMsg(KVDeviceServer *server, const QString &errorMsg) override;

    // The service token the Flutter side stored, from the secret store; the platform view
    // reads it the same way.
    static QString storedTarnToken();
    // Reports of the page's own account operations, which are no failed sign-in: leaving the
    // account, the asked-for jump to the box list, and a re-login that did not succeed.
    static inline const QString kLeftAccountReason = QStringLiteral("账号切换");
    static inline const QString kJumpToDeviceListReason = QStringLiteral("主动跳转设备列表页面");
    static inline const QString kReconnectFailedReason = QStringLiteral("重连失败");
    // Posted on the notification centre when the page left the account (the stand-in Flutter
    // interface listens for it; nothing of it goes out on "tarn_event_channel").
    static inline const QString kSignedOutNotification = QStringLiteral("KVDeviceWindowSignedOut");
    // Posted when the page asked for the box list (to switch to another box).
    static inline const QString kDeviceListWantedNotification = QStringLiteral("KVDeviceWindowDeviceListWanted");
    // What the window shows besides the page: the failed sign-in's notice (its text, or
    // empty while none shows) and the download folder's warning.
    QString noticeText() const;
    QPushButton *tryAgainButton() const { return m_tryAgain; }
    QString folderWarningText() const;
    // The hosts' common answers: the log lines and the page load.
    static void openPluginLogged(const QString &pluginURL);
    static void loadPageInto(KVDeviceWebView *view, const QString &url);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    KVDeviceWindow();
    void showSignInFailure(const QString &reason);
    void warnAboutDownloadFolder();

    QPointer<KVDeviceWebView> m_webView;
    QWidget *m_notice = nullptr;
    QLabel *m_noticeTitle = nullptr;
    QLabel *m_noticeReason = nullptr;
    QPushButton *m_tryAgain = nullptr;
    QLabel *m_folderWarning = nullptr;
    QString m_deviceId; // the box of the last "open_nas", signed in again by "try again"
};
