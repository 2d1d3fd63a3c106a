/*
 * Connects calls from the page to C++ handlers through a table filled once, in the constructor. A
 * page operation arrives as a JSON text and a callback; addPageOperation turns the text into a
 * map, runs the member handler, and the handler replies through answer(). Notifications take a
 * single text and have no callback to reply to. The two answer...Callback functions shape results
 * into the code, message and data triple, and install() registers how the device server obtains
 * such an object.
 */
#include "app/webapi/KVWebJSInterface.h"

#include "app/device/KVDeviceServer.h"
#include "app/utilities/KVFunctionTools.h"

#include <QJsonDocument>

// A null argument gets the default Services. The parameter is moved from or null once the
// initializers have run, so the lambdas below must capture m_services; capturing the parameter
// would give them an empty pointer.
KVWebJSInterface::KVWebJSInterface(std::shared_ptr<Services> services)
    : KVJSInterface(kClassName)
    , m_services(services ? std::move(services) : std::make_shared<Services>())
{
    // The page's own order; the bridge gives the page object a function for each, in this
    // order, and answers nothing else.
    addPageOperation(QStringLiteral("download::"), &KVWebJSInterface::download);
    addPageOperation(QStringLiteral("play::"), &KVWebJSInterface::play);
    // "delete" is a C++ keyword, as is "switch" further down, so the method has another name than
    // the selector. The page's name is the string, which must stay as it is when a method is
    // renamed.
    addPageOperation(QStringLiteral("delete::"), &KVWebJSInterface::deleteFiles);
    addPageOperation(QStringLiteral("upload::"), &KVWebJSInterface::upload);
    addPageOperation(QStringLiteral("uploadfolder::"), &KVWebJSInterface::uploadfolder);
    addPageOperation(QStringLiteral("copy::"), &KVWebJSInterface::copy);
    addPageOperation(QStringLiteral("move::"), &KVWebJSInterface::move);
    addPageOperation(QStringLiteral("notify::"), &KVWebJSInterface::notify);
    addPageOperation(QStringLiteral("share::"), &KVWebJSInterface::share);
    addPageOperation(QStringLiteral("open::"), &KVWebJSInterface::open);
    addPageOperation(QStringLiteral("openLocalFile::"), &KVWebJSInterface::openLocalFile);
    addPageOperation(QStringLiteral("deleteLocalFile::"), &KVWebJSInterface::deleteLocalFile);
    addPageOperation(QStringLiteral("localFileIsExist::"), &KVWebJSInterface::localFileIsExist);

    addPageOperation(QStringLiteral("acquireCloudAccountInfo::"), &KVWebJSInterface::acquireCloudAccountInfo);
    addPageOperation(QStringLiteral("switch::"), &KVWebJSInterface::switchAccount);
    addPageOperation(QStringLiteral("deleteAccount::"), &KVWebJSInterface::deleteAccount);
    addPageOperation(QStringLiteral("deleteResult::"), &KVWebJSInterface::deleteResult);
    addPageOperation(QStringLiteral("changeAvatar::"), &KVWebJSInterface::changeAvatar);
    addPageOperation(QStringLiteral("switchDevice::"), &KVWebJSInterface::switchDevice);
    addPageOperation(QStringLiteral("tokenExpired::"), &KVWebJSInterface::tokenExpired);
    addPageOperation(QStringLiteral("showSettingView::"), &KVWebJSInterface::showSettingView);
    addPageOperation(QStringLiteral("jumpToDeviceList::"), &KVWebJSInterface::jumpToDeviceList);
    addPageOperation(QStringLiteral("getValueByKey::"), &KVWebJSInterface::getValueByKey);
    addPageOperation(QStringLiteral("saveKeyAndValue::"), &KVWebJSInterface::saveKeyAndValue);
    addPageOperation(QStringLiteral("weatherHasNewApp::"), &KVWebJSInterface::weatherHasNewApp);
    addPageOperation(QStringLiteral("getsettinginfo::"), &KVWebJSInterface::getsettinginfo);
    addPageOperation(QStringLiteral("setdefaultdownloadpath::"), &KVWebJSInterface::setdefaultdownloadpath);
    addPageOperation(QStringLiteral("getdownloadpath::"), &KVWebJSInterface::getdownloadpath);
    addPageOperation(QStringLiteral("serverPort::"), &KVWebJSInterface::serverPort);
    addNotification(QStringLiteral("openbrowser:"), [services = m_services](const QString &text) {
        // Only web addresses reach the browser: a file or custom scheme from the page
        // opens nothing.
        const QUrl url(text, QUrl::StrictMode);
        // Strict parsing makes a malformed address invalid instead of repairing it. QUrl lowers
        // the scheme, so HTTPS in capitals passes, while a bare host name has an empty scheme and
        // is dropped, as is a web address without a host.
        if (url.isValid() && (url.scheme() == u"http" || url.scheme() == u"https") && !url.host().isEmpty())
            services->openWebAddress(url);
    });
    // This one and the next accept the page's call and do nothing. Removing the entries would take
    // the two functions off the page object.
    addNotification(QStringLiteral("selectdevice:"), [](const QString &) {});
    addNotification(QStringLiteral("loadFinsh:"), [](const QString &) {});
    addNotification(QStringLiteral("dataStatistics:"),
                    [services = m_services](const QString &text) { services->dataStatistics(text); });

    addPageOperation(QStringLiteral("get_count_by_type::"), &KVWebJSInterface::get_count_by_type);
    addPageOperation(QStringLiteral("get_list::"), &KVWebJSInterface::get_list);
    addPageOperation(QStringLiteral("stop::"), &KVWebJSInterface::stop);
    addPageOperation(QStringLiteral("start::"), &KVWebJSInterface::start);
    addPageOperation(QStringLiteral("clear::"), &KVWebJSInterface::clear);
    addPageOperation(QStringLiteral("del::"), &KVWebJSInterface::del);
}

KVWebJSInterface::~KVWebJSInterface() = default;

// Each call of the factory makes a fresh object with the default Services, since no argument is
// given.
void KVWebJSInterface::install()
{
    KVDeviceServer::setWebJSInterfaceFactory([] { return std::make_shared<KVWebJSInterface>(); });
}

// The 2 is the argument count and matches the two colons of selectors such as "play::";
// notifications have one colon and pass 1. A first argument that is not text becomes an empty
// text, and a second that is not a function becomes a null callback, so the handler runs in either
// case.
void KVWebJSInterface::addPageOperation(const QString &selector, Handler handler)
{
    // The table lives inside this object, so its handlers may hold `this`.
    addOperation(selector, 2, KVJSOperation::Action([this, handler](const KVJSArguments &arguments) {
                     const QString text = arguments.value(0).isText() ? arguments.value(0).textValue() : QString();
                     const KVJSDataFunctionPtr callback =
                         arguments.value(1).isFunction() ? arguments.value(1).functionValue() : nullptr;
                     (this->*handler)(parseArguments(text), callback);
                 }));
}

// The handler gets the raw text, not a parsed map, and an empty one when the page sent something
// else.
void KVWebJSInterface::addNotification(const QString &selector, std::function<void(const QString &)> handler)
{
    addOperation(selector, 1, KVJSOperation::Action([handler = std::move(handler)](const KVJSArguments &arguments) {
                     handler(arguments.value(0).isText() ? arguments.value(0).textValue() : QString());
                 }));
}

// QVariant::toMap() gives an empty map for a value that is no dictionary, so handlers meet absent
// keys, not a parse error, and need defaults for them.
QVariantMap KVWebJSInterface::parseArguments(const QString &text)
{
    return KVFunctionTools::jsonToDictionary(text).toMap();
}

// The null check is here so that handlers can reply without testing the callback themselves.
void KVWebJSInterface::answer(const KVJSDataFunctionPtr &callback, const QVariantList &reply)
{
    if (callback)
        callback->executeWithParams(reply, [](const QVariant &, const std::optional<kv::Error> &) {});
}

// An error gives -1 whatever its own code is, and its message counts just when it is stored as a
// QString. Error and data are independent: data that came with an error is still sent.
QVariantList KVWebJSInterface::answerJSCallback(const std::optional<kv::Error> &error, const QByteArray &data)
{
    qint64 code = 0;
    QString message = QStringLiteral("");
    if (error) {
        code = -1;
        const QVariant text = error->userInfo.value(KVApiReply::kErrorMessageKey);
        if (text.typeId() == QMetaType::QString)
            message = text.toString();
    }
    // Null and empty differ here: a default QByteArray becomes {}, while an empty but non-null one
    // goes out as empty data.
    const QVariant payload = data.isNull() ? QVariant(QVariantMap()) : QVariant(data);
    return {code, message, payload};
}

// The record's code passes through unchanged: code 5 with a null message and no data gives [5, "",
// "{}"]. The missing data is the text "{}" here, not the empty map answerJSCallback uses, so the
// two are not interchangeable for the page.
QVariantList KVWebJSInterface::answerTaskCallback(const KVResponseInfoPtr &response)
{
    if (!response)
        return {qint64(-1), QStringLiteral(""), QStringLiteral("{}")};
    const QString message = response->responseMessage.isNull() ? QStringLiteral("") : response->responseMessage;
    const QVariant &data = response->responseData;
    const bool none = !data.isValid() || data.isNull();
    return {response->responseCode, message, none ? QVariant(QStringLiteral("{}")) : data};
}
