#include "app/device/KVDeviceWindow.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceServer.h"
#include "app/device/KVDeviceWebView.h"
#include "app/utilities/KVFunctionTools.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QQuickWidget>
#include <QScreen>
#include <QTextStream>
#include <QVBoxLayout>

#include <utility>

namespace {

QString localized(const QString &key)
{
    return KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(key);
}

// The sign-in's own reasons are fixed texts; the window says them in the interface's
// language, under a heading in that language. Any other reason (a cloud's message) is shown
// as it came.
QString reasonInWords(const QString &reason)
{
    static const QList<std::pair<QString, const char *>> keys{
        {KVDeviceServer::kServiceStartFailed, "DL_Device_Service_Start_Failed"},
        {KVDeviceServer::kTransmitStartFailed, "DL_Device_Transmit_Start_Failed"},
        {KVDeviceServer::kBadAnswer, "DL_Device_Bad_Answer"},
        {KVDeviceServer::kNoSuchDevice, "DL_Device_Not_Matched"},
        {KVDeviceServer::kNoTarnToken, "DL_Device_No_Sign_In_Token"},
        {KVDeviceServer::kNoTokenDelegate, "DL_Device_No_Sign_In_Token"},
        {KVDeviceServer::kEmptyTarnToken, "DL_Device_No_Sign_In_Token"},
    };
    if (reason.isEmpty())
        return localized(QStringLiteral("DL_Toast_Device_Connect_Fail"));
    for (const auto &[text, key] : keys) {
        if (reason == text)
            return localized(QLatin1String(key));
    }
    return reason;
}

KVDeviceWindow *g_sharedWindow = nullptr; // main thread: the shared window once it is made

} // namespace

KVDeviceWindow *KVDeviceWindow::shareInstance()
{
    static KVDeviceWindow *const window = g_sharedWindow = new KVDeviceWindow;
    return window;
}

void KVDeviceWindow::releaseSharedWebView()
{
    if (g_sharedWindow && g_sharedWindow->m_webView)
        delete g_sharedWindow->m_webView.data();
}

KVDeviceWindow::KVDeviceWindow()
{
    setWindowTitle(QStringLiteral("家庭存储"));
    resize(800, 550);
    // The page's view draws through a Qt Quick widget, which it adds once its page first
    // draws, whenever that is. The first such child in a window has Qt make the window's
    // native window anew, for GL composition: a window already on the screen would be
    // replaced under the user's hand, a close asked of the one the user saw would be lost and
    // the new one would show, as if the window came back by itself. With one such child from
    // the start, the native window is of that kind the first time it is made and stays the
    // window the user sees.
    auto *quickSurface = new QQuickWidget(this);
    quickSurface->setObjectName(QStringLiteral("quickSurfaceFromTheStart"));
    quickSurface->hide();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_folderWarning = new QLabel(this);
    m_folderWarning->setObjectName(QStringLiteral("folderWarning"));
    m_folderWarning->setWordWrap(true);
    m_folderWarning->setStyleSheet(QStringLiteral("QLabel { background: #fff4e5; color: #8a4b00; padding: 6px 12px; }"));
    m_folderWarning->hide();
    layout->addWidget(m_folderWarning);

    // In place of the page while a sign-in failed: what happened and a way to try again.
    m_notice = new QWidget(this);
    m_notice->setObjectName(QStringLiteral("signInNotice"));
    auto *notice = new QVBoxLayout(m_notice);
    notice->addStretch(1);
    m_noticeTitle = new QLabel(m_notice);
    m_noticeTitle->setAlignment(Qt::AlignCenter);
    m_noticeTitle->setStyleSheet(QStringLiteral("QLabel { font-size: 16px; font-weight: bold; color: #1d2330; }"));
    m_noticeReason = new QLabel(m_notice);
    m_noticeReason->setAlignment(Qt::AlignCenter);
    m_noticeReason->setWordWrap(true);
    m_noticeReason->setStyleSheet(QStringLiteral("QLabel { color: #c62828; }"));
    m_tryAgain = new QPushButton(m_notice);
    m_tryAgain->setObjectName(QStringLiteral("tryAgain"));
    notice->addWidget(m_noticeTitle);
    notice->addWidget(m_noticeReason);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_tryAgain);
    row->addStretch(1);
    notice->addLayout(row);
    notice->addStretch(2);
    m_notice->hide();
    layout->addWidget(m_notice, 1);
    connect(m_tryAgain, &QPushButton::clicked, this, [this] {
        if (!m_deviceId.isEmpty())
            connectDeviceWithId(m_deviceId);
    });
}

QString KVDeviceWindow::noticeText() const
{
    return m_notice->isHidden() ? QString() : m_noticeTitle->text() + u'\n' + m_noticeReason->text();
}

QString KVDeviceWindow::folderWarningText() const
{
    return m_folderWarning->isHidden() ? QString() : m_folderWarning->text();
}

void KVDeviceWindow::showSignInFailure(const QString &reason)
{
    m_noticeTitle->setText(localized(QStringLiteral("DL_Device_Sign_In_Failed")));
    m_noticeReason->setText(reasonInWords(reason));
    m_tryAgain->setText(localized(QStringLiteral("DL_Try_Again")));
    if (m_webView) {
        m_webView->blank();
        m_webView->hide();
    }
    m_notice->show();
}

void KVDeviceWindow::warnAboutDownloadFolder()
{
    const QString folder = KVFunctionTools::downloadPath();
    // A picked folder this client can no longer vouch for grants no download: the user
    // chooses it again, told once here rather than by each task that fails.
    QString problem;
    if (!KVFunctionTools::downloadFolderToChooseAgain(folder).isEmpty())
        problem = localized(QStringLiteral("DL_Download_Folder_Choose_Again")).replace(QStringLiteral("%@"), folder);
    else
        problem = KVFunctionTools::unwritableDownloadFolder(folder);
    if (problem.isEmpty()) {
        m_folderWarning->hide();
        QTextStream(stdout) << "kvclient: downloads go to " << folder << Qt::endl;
        return;
    }
    m_folderWarning->setText(problem);
    m_folderWarning->show();
    QTextStream(stderr) << "kvclient: " << problem << Qt::endl;
}

KVDeviceWebView *KVDeviceWindow::webView()
{
    if (!m_webView) {
        m_webView = new KVDeviceWebView(this);
        layout()->addWidget(m_webView);
    }
    return m_webView;
}

void KVDeviceWindow::connectDeviceWithId(const QString &deviceId)
{
    m_deviceId = deviceId;
    m_notice->hide();
    KVDeviceServer *server = KVDeviceServer::shareDeviceServer();
    server->loginDeviceWithDeviceId(deviceId);
    server->setDelegate(this);
    webView();
    show();
    raise();
    activateWindow();
}

void KVDeviceWindow::deviceServerDidSelecteDevice(KVDeviceServer *, const QString &deviceId)
{
    KVDeviceServer::shareDeviceServer()->loginDeviceWithDeviceId(deviceId);
}

void KVDeviceWindow::closeEvent(QCloseEvent *event)
{
    // Hidden, never closed: the box stays signed in and "open_nas" shows this window again.
    webView()->blank();
    hide();
    event->ignore();
}

QString KVDeviceWindow::storedTarnToken()
{
    return kv::SecretStore::current().readText(CustomRegistrant::kTokenKey);
}

void KVDeviceWindow::openPluginLogged(const QString &pluginURL)
{
    kv::SystemLog::write(QStringLiteral("PluginURL_") + pluginURL);
}

void KVDeviceWindow::loadPageInto(KVDeviceWebView *view, const QString &url)
{
    kv::SystemLog::write(QStringLiteral("updateURL_") + url);
    view->loadPage(QUrl(url));
}

QString KVDeviceWindow::tarnTokenForDeviceServer(KVDeviceServer *)
{
    return storedTarnToken();
}

void KVDeviceWindow::deviceServerOpenPlugin(KVDeviceServer *, qint64, const QString &pluginURL)
{
    openPluginLogged(pluginURL);
}

void KVDeviceWindow::deviceServerUrlUpdate(KVDeviceServer *, const QString &url)
{
    m_notice->hide();
    webView()->show();
    loadPageInto(webView(), url);
    // Signed in: a folder downloads cannot land in is said now, once, not at each download.
    warnAboutDownloadFolder();
}

QWidget *KVDeviceWindow::openPanelAttachWindow()
{
    return this;
}

QWebEngineView *KVDeviceWindow::deviceServerMainWebView()
{
    return webView();
}

void KVDeviceWindow::deviceServerDidFailedWithErrorMsg(KVDeviceServer *, const QString &errorMsg)
{
    kv::SystemLog::write(errorMsg);
    if (errorMsg == kLeftAccountReason) {
        // The account was left: nothing of it stays on screen, and the Flutter side goes
        // back to signing in.
        m_notice->hide();
        m_folderWarning->hide();
        webView()->blank();
        hide();
        // Told in-process only: "tarn_event_channel" carries nothing but its greeting.
        kv::NotificationCenter::defaultCenter().post(kSignedOutNotification);
        return;
    }
    if (errorMsg == kJumpToDeviceListReason) {
        // The page asked for the box list: the user picks the next box there.
        kv::NotificationCenter::defaultCenter().post(kDeviceListWantedNotification);
        return;
    }
    if (errorMsg == kReconnectFailedReason)
        return;
    // Every other report is a sign-in that failed: its reason in the window, not a blank page.
    showSignInFailure(errorMsg);
}
