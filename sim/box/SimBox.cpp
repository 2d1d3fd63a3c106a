#include "sim/box/SimBox.h"

#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxFileRest.h"
#include "sim/box/SimBoxRecycle.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "sim/box/SimBoxMedia.h"
#include "sim/box/SimBoxThirdParty.h"
#include "sim/box/SimBoxShares.h"
#include "sim/box/SimBoxTasks.h"
#include "sim/box/SimBoxRecent.h"
#include "sim/box/SimBoxUserFiles.h"
#include "sim/box/SimBoxWebApp.h"

#include <QDir>
#include <QSet>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace kv::sim {

namespace {

QByteArray jsonBytes(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

// A token sent as text or as a number reads the same.
QString tokenText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return QString::number(value.toInteger());
    return {};
}

} // namespace

SimBox::SimBox(QString storageRoot, std::shared_ptr<SimBoxState> state)
    : m_storageRoot(std::move(storageRoot))
    , m_state(state ? std::move(state) : std::make_shared<SimBoxState>())
{
    QDir().mkpath(m_storageRoot);
    // The peer engine's file operations serve this same folder.
    m_state->files().setStorageRoot(m_storageRoot);

    QVariantMap phases;
    phases.insert(QStringLiteral("opt=phase_2"), 1);
    phases.insert(QStringLiteral("opt=phase_3"), 1);
    phases.insert(QStringLiteral("opt=phase_4"), 1);
    m_functionList.insert(QStringLiteral("rest_api"), QVariantMap{{QStringLiteral("version"), 1}});
    m_functionList.insert(QStringLiteral("pub_net_api"), phases);

    // The box answers only requests addressed to this machine, whatever name led a browser here.
    m_http.refuseForeignHosts();
    // On its own interface the box reads the operation from "?opt=" after the resource; only
    // the few operations with a fixed path of their own come without one.
    m_http.route({}, QStringLiteral("/cloud/*"), [this](const HttpRequest &request) {
        const QString path = request.path.mid(6); // after "/cloud"
        const QString option = request.query().queryItemValue(QStringLiteral("opt"), QUrl::FullyDecoded);
        if (option.isEmpty() && !isFixedPathOperation(path))
            return errorAnswer(kErrorNoSuchOperation, QStringLiteral("no such interface"), 404);
        return handleRest(option.isEmpty() ? path : path + u'/' + option, request);
    });
    m_http.route("GET", QStringLiteral("/list_interface.json"),
                 [this](const HttpRequest &) { return HttpResponse::json(jsonBytes(functionList())); });
    m_privatePort.setStorage({m_state, [this] { return sourceToken(); }});
    m_media = std::make_unique<SimBoxMedia>(*this);
    m_admin = std::make_unique<SimBoxAdmin>(*this);
    m_fileRest = std::make_unique<SimBoxFileRest>(*this);
    m_thirdParty = std::make_unique<SimBoxThirdParty>(*this);
    addShareRoutes(*this);
    m_tasks = std::make_unique<SimBoxTasks>(*this);
    SimBoxRecycle::addRoutes(*this);
    m_encryptSpace = std::make_unique<SimBoxEncryptSpace>(*this);
    m_recent = std::make_unique<SimBoxRecent>(*this);
    m_userFiles = std::make_unique<SimBoxUserFiles>(*this);
    // The user file services (tags, favourites) stand beside "/cloud", with the operation in
    // "?opt="; they share the route table, named by path and operation.
    for (const QString &root : {QStringLiteral("/device/v1/*"), QStringLiteral("/v1/device/*")}) {
        m_http.route({}, root, [this](const HttpRequest &request) {
            const QString option = request.query().queryItemValue(QStringLiteral("opt"), QUrl::FullyDecoded);
            if (option.isEmpty())
                return errorAnswer(kErrorNoSuchOperation, QStringLiteral("no such interface"), 404);
            return handleRest(request.path + u'/' + option, request);
        });
    }
    SimBoxWebApp::addRoutes(m_http);
}

SimBox::~SimBox()
{
    // The server's routes reach the media side, and the private port the token; stop them
    // before those go.
    m_http.stop();
    m_privatePort.stop();
}

bool SimBox::start(const QHostAddress &address, quint16 port)
{
    m_address = address;
    if (!m_http.start(address, port) || !m_privatePort.start(address))
        return false;
    m_privatePortNumber = m_privatePort.port();
    return true;
}

void SimBox::leaveLocalNetwork()
{
    SimBoxState::Identity identity = m_state->identity();
    identity.onLocalNetwork = false;
    m_state->setIdentity(identity);
    m_privatePort.stop();
}

bool SimBox::rejoinLocalNetwork()
{
    if (!m_privatePort.start(m_address, m_privatePortNumber))
        return false;
    SimBoxState::Identity identity = m_state->identity();
    identity.onLocalNetwork = true;
    m_state->setIdentity(identity);
    return true;
}

void SimBox::stop()
{
    m_privatePort.stop();
    m_http.stop();
}

QString SimBox::deviceId() const
{
    return m_state->identity().deviceId;
}

void SimBox::setDeviceId(const QString &deviceId)
{
    SimBoxState::Identity identity = m_state->identity();
    identity.deviceId = deviceId;
    m_state->setIdentity(identity);
}

QString SimBox::sourceToken() const
{
    QMutexLocker locker(&m_mutex);
    return m_sourceToken;
}

void SimBox::setSourceToken(const QString &token)
{
    QMutexLocker locker(&m_mutex);
    m_sourceToken = token;
}

QVariantMap SimBox::functionList() const
{
    QMutexLocker locker(&m_mutex);
    return m_functionList;
}

bool SimBox::hasThirdRestLevel() const
{
    const QVariantMap list = functionList();
    const QVariant phases = list.value(QStringLiteral("pub_net_api"));
    return phases.typeId() == QMetaType::QVariantMap && phases.toMap().contains(QStringLiteral("opt=phase_3"));
}

void SimBox::setFunctionList(const QVariantMap &list)
{
    QMutexLocker locker(&m_mutex);
    m_functionList = list;
}

void SimBox::restRoute(const QString &operation, RestHandler handler, Access access)
{
    QMutexLocker locker(&m_mutex);
    m_routes.insert(operation, {std::move(handler), access});
}

bool SimBox::isFixedPathOperation(const QString &path)
{
    return path == QLatin1String("/v1/device/disk/set_sys_disk")
        || path == QLatin1String("/v1/device/users/user/files/file/get_bit_rate");
}

bool SimBox::changesWhatIsKept(const QString &operation)
{
    // Every call that changes a list or a setting the box's state holds, whoever made the list:
    // refused before it is carried out, so nothing is answered done that a quit would lose.
    static const QSet<QString> kChanges{
        // share links
        QStringLiteral("/v1/basic/file/create_share"),
        QStringLiteral("/v1/basic/file/cancel_share"),
        // favourites and tags
        QStringLiteral("/device/v1/users/user/favorite_files/add"),
        QStringLiteral("/device/v1/users/user/favorite_files/delete"),
        QStringLiteral("/device/v1/users/user/tags/add"),
        QStringLiteral("/device/v1/users/user/tags/delete"),
        QStringLiteral("/v1/device/users/user/tags/edit"),
        QStringLiteral("/device/v1/users/user/files/add_tags"),
        QStringLiteral("/device/v1/users/user/files/file/add_tags"),
        QStringLiteral("/device/v1/users/user/files/file/delete_tags"),
        // a rename, and a folder made, are written in the activity log
        QStringLiteral("/v1/basic/file/rename"),
        QStringLiteral("/v1/basic/file/mkdir"),
        // the recycle bin: deletions into it, restores and deletions for good are tasks
        QStringLiteral("/v1/basic/task/add_task"),
        QStringLiteral("/v1/basic/file/set_recycle_survive_time"),
        // the activity log as the user hides it
        QStringLiteral("/v1/basic/file/hide_recent_record"),
        QStringLiteral("/v1/basic/file/clear_recent_record"),
        // names, settings, accounts, the encrypted space's password
        QStringLiteral("/v1/device/dev/admin_set_nick"),
        QStringLiteral("/v1/device/disk/rename"),
        QStringLiteral("/v1/device/dev/set_led_control"),
        QStringLiteral("/v1/device/dev/set_fan_start_temperature"),
        QStringLiteral("/v1/users/user/set_smb"),
        QStringLiteral("/v1/users/user/admin_delete"),
        QStringLiteral("/v1/efs/space/open"),
        QStringLiteral("/v1/efs/space/modify"),
        QStringLiteral("/v1/efs/space/reset"),
        QStringLiteral("/v1/efs/space/close_by_verifycode"),
    };
    return kChanges.contains(operation);
}

HttpResponse SimBox::errorAnswer(int errorCode, const QString &message, int status)
{
    QVariantMap answer;
    answer.insert(QStringLiteral("error_code"), errorCode);
    answer.insert(QStringLiteral("msg"), message);
    return HttpResponse::json(jsonBytes(answer), status);
}

HttpResponse SimBox::handleRest(const QString &operation, const HttpRequest &request) const
{
    Route route;
    QString token;
    bool changes = false;
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_routes.constFind(operation);
        if (it == m_routes.constEnd())
            return errorAnswer(kErrorNoSuchOperation, QStringLiteral("no such interface"), 404);
        route = *it;
        token = m_sourceToken;
        changes = changesWhatIsKept(operation);
    }

    RestRequest rest{operation, request, {}};
    QJsonObject body;
    if (!request.body.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return errorAnswer(kErrorBadBody, QStringLiteral("the body is not a JSON object"), 400);
        body = document.object();
        rest.body = body.toVariantMap();
    }

    if (route.access == Access::SourceToken) {
        // An empty token never matches: a box that gave out none accepts no token calls.
        const QString kid = tokenText(body.value(QStringLiteral("kid")));
        if (token.isEmpty() || kid != token)
            return errorAnswer(kErrorSourceToken, QStringLiteral("invalid kid"));
        if (body.contains(QStringLiteral("ssig"))
            && body.value(QStringLiteral("ssig")).toString() != kSignaturePlaceholder)
            return errorAnswer(kErrorPlaceholder, QStringLiteral("invalid ssig"));
    }
    // Looked at after the caller is known (a stranger learns nothing of the box's disk), and
    // before anything is carried out: a change the box cannot keep is not made.
    if (QString why; changes && !m_state->keepsChanges(&why))
        return errorAnswer(SimBoxState::kErrorNotKept, why);
    return route.handler(rest);
}

} // namespace kv::sim
