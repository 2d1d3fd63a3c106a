#include "sdk/core/KVHttpHandle.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/files/KVNormaDataURL.h"

#include <QCoreApplication>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <array>
#include <optional>

namespace {

using Exchange = KVHttpHandle::Exchange;
using Failure = KVHttpHandle::Exchange::Failure;

const QByteArray kJsonContentType = QByteArrayLiteral("application/json;charset=UTF-8");
const QString kFunctionListFile = QStringLiteral("list_interface.json");

// Answers of these task and attribute polls come every few seconds and can be whole pages;
// they stay out of the logs.
constexpr std::array kPollingPaths = {
    u"get_uncompleted_tasks", u"get_completed_tasks", u"task/get_task",         u"task?opt=get_list",
    u"task?opt=query_backup", u"basic/file/get_attr", u"basic/file/get_recent_list", u"baidulinker/v1/appTaskList",
};

// ---- settings and small helpers -------------------------------------------------------

// Settings are read as numbers within sane bounds; a value out of them (or not a number)
// gives the bound or the default rather than undefined arithmetic.
int timeoutMs(const QString &key, double fallbackSeconds)
{
    const double seconds = KVConfig::instance().number(key, fallbackSeconds);
    return seconds > 0 ? static_cast<int>(std::min(seconds * 1000.0, 24.0 * 3600 * 1000)) : 1;
}

qint64 maxAnswerBytes()
{
    const double bytes = KVConfig::instance().number(QStringLiteral("rest/maxAnswerBytes"), 32.0 * 1024 * 1024);
    return bytes >= 1 ? static_cast<qint64>(std::min(bytes, 1e15)) : 1;
}

int boxRestPort()
{
    const double port = KVConfig::instance().number(QStringLiteral("box/restPort"), 80);
    return port >= 1 && port <= 65535 ? static_cast<int>(port) : 80;
}

QString wechatBase()
{
    return KVConfig::instance().string(QStringLiteral("servers/wechat.api"));
}

QString addressOf(const QUrl &url)
{
    return url.toString(QUrl::FullyEncoded);
}

// An address text as the sender sees addresses, so that a prefix built as text compares
// with a URL built from the same text.
QString normalisedAddress(const QString &text)
{
    const QUrl url(text);
    return url.isValid() ? addressOf(url) : QString();
}

bool hasPrefix(const QString &address, const QString &prefix)
{
    return !prefix.isEmpty() && address.startsWith(prefix);
}

QString text(const QString &value)
{
    return value.isNull() ? QStringLiteral("(null)") : value;
}

// The answer read as UTF-8; nil when it is not valid UTF-8.
QVariant utf8Text(const QByteArray &data)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(data);
    if (decoder.hasError())
        return {};
    return decoded.isNull() ? QStringLiteral("") : decoded;
}

bool looksLikePicture(const QByteArray &data)
{
    return data.startsWith("\x89PNG\r\n\x1a\n") || data.startsWith("\xff\xd8\xff") || data.startsWith("GIF87a")
        || data.startsWith("GIF89a") || (data.startsWith("RIFF") && data.mid(8, 4) == "WEBP")
        || (data.startsWith("BM") && data.size() > 26);
}

bool isPollingAddress(const QString &address)
{
    for (const char16_t *path : kPollingPaths) {
        if (address.contains(QStringView(path)))
            return true;
    }
    return false;
}

KVDeviceManager *deviceManager()
{
    return KVSDKTools::singleDeviceManager();
}

// The code of a request that got no usable answer.
qint64 failureCode(const Exchange &exchange)
{
    switch (exchange.failure) {
    case Failure::TimedOut:
        return -10005;
    case Failure::Tls:
    case Failure::TooLarge:
    case Failure::Redirect:
        return -10001;
    case Failure::None:
    case Failure::Other:
        break;
    }
    const KVDeviceManager *manager = deviceManager();
    const qint64 status = manager ? manager->networkStatus() : 0;
    return status == 0 || status == 1 ? -10006 : -10001;
}

void fill(KVResponseInfo &response, qint64 code, const QVariant &data)
{
    response.responseCode = code;
    response.responseMessage = KVEnumFile::kv_errMsgFromErrCode(code);
    response.responseData = data;
}

// Whether a code member names a failure the answer may carry under an HTTP failure status:
// a whole number other than 0 (a JSON number, or a text of digits alone) that fits the
// code's range. 0 in any form, fractions, booleans and numbers too large for a code would
// turn a failed request into something else (0 into success).
bool isFailureCode(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return false;
    if (value.typeId() == QMetaType::QString) {
        static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]{1,18}$"));
        return digits.match(value.toString()).hasMatch() && value.toString().toLongLong() != 0;
    }
    if (!kv::objc::isNumber(value))
        return false;
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
        const double number = value.toDouble();
        return std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e18 && number != 0;
    }
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    return ok && number != 0;
}

// A JSON object answer: the code from "error_code", else "code", else 0; the data from
// "data" (a JSON null counts), else the whole object. Under an HTTP failure status only a
// code that names a failure is the answer's; anything else (none, 0, no whole number)
// must not read as success.
void fillFromDictionary(KVResponseInfo &response, const QVariantMap &dictionary, int httpStatus)
{
    const auto errorCode = dictionary.constFind(QStringLiteral("error_code"));
    const auto code = dictionary.constFind(QStringLiteral("code"));
    const auto chosen = errorCode != dictionary.constEnd() ? errorCode : code;
    if (httpStatus >= 400 && (chosen == dictionary.constEnd() || !isFailureCode(*chosen))) {
        fill(response, -10001, dictionary);
        return;
    }
    const qint64 value = chosen != dictionary.constEnd() ? kv::objc::integerValue(*chosen) : 0;
    const auto data = dictionary.constFind(QStringLiteral("data"));
    fill(response, value, data != dictionary.constEnd() ? *data : QVariant(dictionary));
}

// The function list of a box that answers 400 without a usable body is an empty list.
void fillFunctionListFallback(KVResponseInfo &response, const Exchange &exchange, bool withMessage)
{
    if (exchange.httpStatus == 400) {
        response.responseCode = 0;
        response.responseData = QVariantMap();
        if (withMessage)
            response.responseMessage = KVEnumFile::kv_errMsgFromErrCode(0);
        return;
    }
    const bool answered = exchange.failure == Failure::None;
    fill(response, -10001, answered ? utf8Text(exchange.data) : QVariant());
}

// The "%@" text of a body or answer for a log line, with every secret member hidden on
// the value itself before it becomes text.
QString loggedValue(const QVariant &value)
{
    return kv::objc::description(kv::Redactor::redactValue(value));
}

void logResponse(const QString &address, const QVariant &requestBody, const std::optional<QVariantMap> &dictionary,
                 bool toSystemLog)
{
    const QString body = loggedValue(requestBody);
    const QString answer = dictionary ? loggedValue(*dictionary) : QStringLiteral("(null)");
    if (toSystemLog)
        kv::SystemLog::write(QStringLiteral("responseDict - %1 - %2 - %3").arg(address, body, answer));
    KVSDKTools::writeFileToDownloadDir(
        QStringLiteral("KVHttpHandle response.URL = %1\n requestBody = %2\n, responseDict = %3 \n\n")
            .arg(address, body, answer));
}

// ---- request building -----------------------------------------------------------------

// The box fields of a POST body, by the first rule that matches the address.
QVariantMap bodyWithBoxFields(const QUrl &url, const QVariantMap &params)
{
    QVariantMap body = params;
    const QString address = addressOf(url);
    const KVHttpURL *urls = KVHttpURL::shareInstance();
    const QString cloud = urls->proServersDomen();

    if (hasPrefix(address, wechatBase())) {
        // a third-party interface: nothing of the box's
    } else if (address.contains(QStringLiteral("users/user?opt=get_smb_info"))) {
        body.insert(QStringLiteral("kid"), urls->srcToken());
    } else if (hasPrefix(address, cloud.isEmpty() ? QString() : cloud + QStringLiteral("/user/"))
               || hasPrefix(address, cloud.isEmpty() ? QString() : cloud + QStringLiteral("/app"))) {
        // the cloud's own services
    } else if (hasPrefix(address, normalisedAddress(KVNormaDataURL().acquireFileHttpPaths()))) {
        // the box's file address service takes no box fields
    } else if (address.contains(QStringLiteral("authDeviceUUIDForPCNAS"))
               || address.contains(QStringLiteral("recycleDeviceUUIDForPCNAS"))) {
    } else if (url.path().startsWith(QStringLiteral("/middleware/transfer"))) {
        // the local transfer service
    } else {
        body.insert(QStringLiteral("kid"), urls->srcToken());
        body.insert(QStringLiteral("ssig"), urls->ssig());
    }
    // An address signed in its query carries the real "ssig"; the body must not carry a second.
    if (QUrlQuery(url).hasQueryItem(QStringLiteral("ssig")))
        body.remove(QStringLiteral("ssig"));
    return body;
}

// ---- the network session --------------------------------------------------------------

struct Job
{
    QNetworkRequest request;
    bool post = false;
    std::optional<QByteArray> body;
    int timeoutMs = 60000;
    qint64 maxBytes = 0;
    bool isSigned = false;
    std::function<KVResponseInfoPtr(const Exchange &)> mapping; // a subclass's own mapping, when set
    Exchange exchange;
    KVResponseBlock completion;
};

QNetworkRequest baseRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // A redirect may stay on the origin it was sent to; one elsewhere would carry the
    // body with the box's source token to a server the caller never chose.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

void prepareJsonPost(Job &job, const std::optional<QByteArray> &body)
{
    job.post = true;
    job.request.setRawHeader("Content-Type", kJsonContentType);
    job.body = body; // a dictionary that cannot be serialised goes without a body
    job.timeoutMs = timeoutMs(QStringLiteral("rest/postTimeout"), 60);
    if (body) {
        if (auto dictionary = KVSDKTools::jsonDataToDictionary(*body))
            job.exchange.requestBody = *dictionary;
    }
}

// Whether a failure of the network layer means that no usable answer arrived. An HTTP
// failure status is reported as an error too, but its answer did arrive and is mapped.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus)
{
    if (error == QNetworkReply::NoError)
        return false;
    if (!hasStatus)
        return true;
    // Connection-level failures (closed mid-answer, time-out, TLS) and a broken answer
    // stream lose the answer even after its status line.
    return static_cast<int>(error) < 100 || error == QNetworkReply::ProtocolFailure;
}

// Lives on the network thread and owns the one QNetworkAccessManager of the kit's REST.
class NetworkSession : public QObject
{
public:
    static void send(std::shared_ptr<Job> job);

private:
    struct ReplyState
    {
        Failure failure = Failure::None;
        bool finished = false;
    };

    void start(const std::shared_ptr<Job> &job);
    static void finish(const std::shared_ptr<Job> &job, QNetworkReply *reply, ReplyState &state);

    static void shutdown();

    QNetworkAccessManager *m_manager = nullptr;
};

QMutex g_sessionMutex;
QThread *g_sessionThread = nullptr;
NetworkSession *g_session = nullptr;

void NetworkSession::send(std::shared_ptr<Job> job)
{
    NetworkSession *session = nullptr;
    {
        QMutexLocker locker(&g_sessionMutex);
        if (!g_session) {
            g_sessionThread = new QThread;
            g_sessionThread->setObjectName(QStringLiteral("KVHttpHandle network"));
            g_session = new NetworkSession;
            g_session->moveToThread(g_sessionThread);
            QObject::connect(g_sessionThread, &QThread::finished, g_session, &QObject::deleteLater);
            g_sessionThread->start();
            // The thread must end before the application object does; the routine runs
            // once, so each new session registers it again.
            qAddPostRoutine(&NetworkSession::shutdown);
        }
        session = g_session;
    }
    QMetaObject::invokeMethod(session, [session, job = std::move(job)] { session->start(job); }, Qt::QueuedConnection);
}

void NetworkSession::shutdown()
{
    QThread *thread = nullptr;
    {
        QMutexLocker locker(&g_sessionMutex);
        thread = std::exchange(g_sessionThread, nullptr);
        g_session = nullptr;
    }
    if (!thread)
        return;
    thread->quit();
    thread->wait();
    delete thread;
}

void NetworkSession::start(const std::shared_ptr<Job> &job)
{
    if (!m_manager)
        m_manager = new QNetworkAccessManager(this);

    QNetworkReply *reply = job->post ? m_manager->post(job->request, job->body.value_or(QByteArray()))
                                     : m_manager->get(job->request);
    auto state = std::make_shared<ReplyState>();

    // The time-out counts idle time, as a stalled transfer is what it guards against.
    auto *idle = new QTimer(reply);
    idle->setSingleShot(true);
    idle->setInterval(job->timeoutMs);
    connect(idle, &QTimer::timeout, reply, [reply, state] {
        state->failure = Failure::TimedOut;
        reply->abort();
    });
    connect(reply, &QNetworkReply::uploadProgress, idle, [idle] { idle->start(); });
    const qint64 maxBytes = job->maxBytes;
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, idle, state, maxBytes](qint64 received, qint64 total) {
        idle->start();
        if (state->failure == Failure::None && (received > maxBytes || total > maxBytes)) {
            state->failure = Failure::TooLarge;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, reply, [job, reply, state] { finish(job, reply, *state); });
    idle->start();
}

void NetworkSession::finish(const std::shared_ptr<Job> &job, QNetworkReply *reply, ReplyState &state)
{
    if (std::exchange(state.finished, true))
        return;
    reply->deleteLater();

    Exchange &exchange = job->exchange;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    exchange.httpStatus = status.isValid() ? status.toInt() : 0;
    const QNetworkReply::NetworkError error = reply->error();
    if (state.failure != Failure::None)
        exchange.failure = state.failure;
    else if (!isTransportFailure(error, status.isValid()))
        exchange.failure = Failure::None;
    else if (error == QNetworkReply::TimeoutError)
        exchange.failure = Failure::TimedOut;
    else if (error == QNetworkReply::SslHandshakeFailedError)
        exchange.failure = Failure::Tls;
    else if (error == QNetworkReply::InsecureRedirectError || error == QNetworkReply::TooManyRedirectsError)
        exchange.failure = Failure::Redirect;
    else
        exchange.failure = Failure::Other;

    if (exchange.failure == Failure::None) {
        exchange.data = reply->readAll();
        if (exchange.data.size() > job->maxBytes) {
            exchange.data.clear();
            exchange.failure = Failure::TooLarge;
        }
        exchange.cookies = reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
    }
    if (exchange.failure != Failure::None) {
        exchange.errorCode = static_cast<int>(error);
        exchange.errorText = exchange.failure == Failure::TooLarge
            ? QStringLiteral("the answer is larger than %1 bytes").arg(job->maxBytes)
            : reply->errorString();
    }

    KVResponseInfoPtr response = job->mapping ? job->mapping(exchange)
                                 : job->isSigned ? KVHttpHandle::signedResponseForExchange(exchange)
                                                 : KVHttpHandle::responseForExchange(exchange);
    if (KVResponseBlock completion = std::exchange(job->completion, {}))
        kv::MainQueue::post([completion = std::move(completion), response] { completion(response); });
}

// ---- function list ---------------------------------------------------------------------

// host[:port] of the box's function list: the tunnel's local end for "127.0.0.1" (the fast
// tunnel wins when both are open), else the address on the local network.
QString functionListHost(const QString &ip)
{
    const KVDeviceManager *manager = deviceManager();
    const bool variant = KVSDKTools::getSdkVersion() != 0;
    QString host = ip.isNull() ? QStringLiteral("") : ip;
    bool tunnel = false;
    if (manager && ip == QLatin1String("127.0.0.1")) {
        if (manager->isOpenNormalTutk()) {
            host = QStringLiteral("127.0.0.1:%1").arg(variant ? manager->deviceNormalPort_2() : manager->deviceNormalPort());
            tunnel = true;
        }
        if (manager->isOpenFastTutk()) {
            host = QStringLiteral("127.0.0.1:%1").arg(variant ? manager->deviceFastPort_2() : manager->deviceFastPort());
            tunnel = true;
        }
    }
    if (!tunnel && boxRestPort() != 80)
        host += u':' + QString::number(boxRestPort());
    return host;
}

} // namespace

// ---- KVHttpHandle ----------------------------------------------------------------------

KVHttpHandle::KVHttpHandle() = default;
KVHttpHandle::~KVHttpHandle() = default;

KVHttpHandle *KVHttpHandle::shareInstance()
{
    static KVHttpHandle *instance = new KVHttpHandle; // lives for the whole process
    return instance;
}

void KVHttpHandle::requestURL(const QUrl &url, qint64 method, const QVariantMap &params,
                              KVResponseBlock responseBlock)
{
    auto job = std::make_shared<Job>();
    job->request = baseRequest(url);
    job->maxBytes = maxAnswerBytes();
    job->exchange.url = url;
    job->completion = std::move(responseBlock);
    if (method == 0) {
        prepareJsonPost(*job, KVSDKTools::jsonDictionaryToData(bodyWithBoxFields(url, params)));
    } else {
        job->timeoutMs = addressOf(url).endsWith(kFunctionListFile)
            ? timeoutMs(QStringLiteral("rest/functionListTimeout"), 5)
            : timeoutMs(QStringLiteral("rest/getTimeout"), 60);
    }
    NetworkSession::send(std::move(job));
}

void KVHttpHandle::proRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &codeSign,
                                 KVResponseBlock responseBlock)
{
    if (method != 0) {
        // Signed cloud calls are POSTs only; anything else is refused before it is sent.
        auto response = std::make_shared<KVResponseInfo>();
        fill(*response, -10001, QVariant());
        if (responseBlock)
            kv::MainQueue::post([responseBlock = std::move(responseBlock), response] { responseBlock(response); });
        return;
    }
    auto job = std::make_shared<Job>();
    job->request = baseRequest(url);
    job->maxBytes = maxAnswerBytes();
    job->isSigned = true;
    job->exchange.url = url;
    job->completion = std::move(responseBlock);
    if (!codeSign.isNull())
        job->request.setRawHeader("X-API-SIGN", codeSign.toUtf8());
    // Only a dictionary makes a body, so the body signature always covers what is sent.
    prepareJsonPost(*job, kv::objc::isDictionary(params) ? KVSDKTools::jsonDictionaryToData(params)
                                                         : std::optional<QByteArray>());
    NetworkSession::send(std::move(job));
}

void KVHttpHandle::sendRaw(RawRequest raw, ExchangeMapping mapping, KVResponseBlock completion)
{
    auto job = std::make_shared<Job>();
    job->exchange.url = raw.request.url();
    job->exchange.requestBody = raw.requestBody;
    job->request = std::move(raw.request);
    job->post = raw.post;
    job->body = std::move(raw.body);
    job->timeoutMs = raw.timeoutMs;
    job->maxBytes = maxAnswerBytes();
    job->mapping = std::move(mapping);
    job->completion = std::move(completion);
    NetworkSession::send(std::move(job));
}

void KVHttpHandle::getDeviceJsonFileWithCloudAccountAccessToken(const QString &accessToken, const QString &deviceId,
                                                                KVResponseBlock completion)
{
    const QString address = KVHttpURL::shareInstance()->acquireJsonFile() + QStringLiteral("?accessToken=")
        + QString::fromLatin1(QUrl::toPercentEncoding(accessToken));
    QVariantMap body;
    body.insert(QStringLiteral("deviceId"), deviceId.isNull() ? QStringLiteral("") : deviceId);
    requestURL(QUrl(address), 0, body, std::move(completion));
}

void KVHttpHandle::oldGetDeviceJsonFileCompletion(KVResponseBlock completion)
{
    const KVDeviceManager *manager = deviceManager();
    getDeviceJsonFileWithDeviceIp(manager ? manager->getDeviceIp() : QString(), std::move(completion));
}

void KVHttpHandle::getDeviceJsonFileWithDeviceIp(const QString &deviceIp, KVResponseBlock completion)
{
    const QUrl url(QStringLiteral("http://") + functionListHost(deviceIp) + u'/' + kFunctionListFile);
    requestURL(url, 1, QVariantMap(), std::move(completion));
}

KVResponseInfoPtr KVHttpHandle::responseForExchange(const Exchange &exchange)
{
    auto response = std::make_shared<KVResponseInfo>();
    const QString address = addressOf(exchange.url);
    const bool functionList = address.endsWith(kFunctionListFile);

    if (exchange.failure != Failure::None || exchange.data.isEmpty()) {
        if (exchange.failure == Failure::TooLarge)
            fill(*response, -10001, QVariant());
        else if (functionList)
            fillFunctionListFallback(*response, exchange, false);
        else
            fill(*response, failureCode(exchange), QVariant());
        KVSDKTools::writeFileToDownloadDir(
            QStringLiteral("KVHttpHandle requestURL = %1\n, requestBody = %2\n, error = %3 responseCode=%4\n\n")
                .arg(address, loggedValue(exchange.requestBody),
                     exchange.failure == Failure::None ? QStringLiteral("= nil") : text(exchange.errorText),
                     QString::number(exchange.httpStatus)));
        return response;
    }

    const QString wechat = wechatBase();
    if (!wechat.isEmpty() && address.startsWith(wechat + QStringLiteral("/wxa/getwxacodeunlimit"))) {
        // A mini-program code picture. The kit carries no image decoder: the picture goes on
        // as its bytes once its format is recognised.
        if (looksLikePicture(exchange.data)) {
            fill(*response, 0, exchange.data);
        } else {
            const auto dictionary = KVSDKTools::jsonDataToDictionary(exchange.data);
            fill(*response, -10001, dictionary ? QVariant(*dictionary) : QVariant());
        }
        return response;
    }

    const std::optional<QVariantMap> dictionary = KVSDKTools::jsonDataToDictionary(exchange.data);
    if (!isPollingAddress(address))
        logResponse(address, exchange.requestBody, dictionary, true);
    if (dictionary)
        fillFromDictionary(*response, *dictionary, exchange.httpStatus);
    else if (functionList)
        fillFunctionListFallback(*response, exchange, true);
    else
        fill(*response, -10001, utf8Text(exchange.data));
    return response;
}

KVResponseInfoPtr KVHttpHandle::signedResponseForExchange(const Exchange &exchange)
{
    auto response = std::make_shared<KVResponseInfo>();
    const QString address = addressOf(exchange.url);

    // An HTTP 200 with an empty body is an answer, and an unreadable one.
    if (exchange.failure != Failure::None || exchange.httpStatus != 200) {
        fill(*response, failureCode(exchange), QVariant());
        KVSDKTools::writeFileToDownloadDir(
            QStringLiteral("KVHttpHandle requestURL = %1\n, requestBody = %2\n, error.code = %3 - %4 \n\n")
                .arg(address, loggedValue(exchange.requestBody), QString::number(exchange.errorCode),
                     text(exchange.errorText)));
        return response;
    }

    const std::optional<QVariantMap> dictionary = KVSDKTools::jsonDataToDictionary(exchange.data);
    logResponse(address, exchange.requestBody, dictionary, false);
    if (dictionary) {
        fillFromDictionary(*response, *dictionary, exchange.httpStatus);
    } else {
        response->responseCode = -2;
        response->responseMessage = QStringLiteral("data数据解析失败");
    }
    return response;
}
