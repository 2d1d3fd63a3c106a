#pragma once

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace kv::sim {

class SimBoxAdmin;
class SimBoxMedia;
class SimBoxFileRest;
class SimBoxEncryptSpace;
class SimBoxThirdParty;
class SimBoxTasks;
class SimBoxRecent;
class SimBoxUserFiles;

// The simulated storage box: its REST interface over HTTP, serving a real folder on disk
// as the box's storage. The box answers on the address and port it is started on; the
// client reaches it there directly ("http://{ip}:{port}/cloud"), through a tunnel's local
// port ("http://127.0.0.1:{port}/cloud") or through the cloud gateway, which hands requests
// to handleRest().
//
// REST operations live in a route table keyed by operation path: the service path with the
// operation appended, so "/cloud/v1/file?opt=downloadUrls" on the box and
// "/gateway/api/v1/file/downloadUrls" through the gateway both reach "/v1/file/downloadUrls".
// A path without an "opt" is its own operation path.
class SimBox
{
public:
    // The box state is shared with the simulated peer engine, so both roads to the box
    // answer from one box.
    explicit SimBox(QString storageRoot, std::shared_ptr<SimBoxState> state = std::make_shared<SimBoxState>());
    ~SimBox();

    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();
    // The box drops off the local network (its private-protocol port closes, cutting every
    // transfer under way, and the engine no longer finds it there) and comes back on the
    // same port.
    void leaveLocalNetwork();
    bool rejoinLocalNetwork();

    SimHttpServer &http() { return m_http; }
    // The file server of the media windows: ranges, thumbnails, delivery scripts.
    SimBoxMedia &media() { return *m_media; }
    // The administration interface and the settings only it keeps.
    SimBoxAdmin &admin() { return *m_admin; }
    // The basic file interface, its address service and bit-rate list.
    SimBoxFileRest &fileRest() { return *m_fileRest; }
    // The encrypted space and its consume address.
    SimBoxEncryptSpace &encryptSpace() { return *m_encryptSpace; }
    // The client-information sync and the download plug-in switch.
    SimBoxThirdParty &thirdParty() { return *m_thirdParty; }
    // The share-download lists, copy and move tasks and the phone-backup folder.
    SimBoxTasks &tasks() { return *m_tasks; }
    SimBoxUserFiles &userFiles() { return *m_userFiles; }
    // The private-protocol port, on the same address as the REST interface.
    quint16 privateProtocolPort() const { return m_privatePort.port(); }
    const QString &storageRoot() const { return m_storageRoot; }
    const std::shared_ptr<SimBoxState> &state() const { return m_state; }

    // Identity and state of the box.
    QString deviceId() const;
    void setDeviceId(const QString &deviceId);
    // The source token the box gave out; box calls must carry it as "kid".
    QString sourceToken() const;
    void setSourceToken(const QString &token);
    // The function list served as "/list_interface.json".
    QVariantMap functionList() const;
    void setFunctionList(const QVariantMap &list);

    // One REST call as a route handler sees it.
    struct RestRequest
    {
        QString operation; // "/v1/file/downloadUrls"
        HttpRequest http;  // as received (through the gateway: as forwarded)
        QVariantMap body;  // the JSON body, empty when there is none or it is not an object
    };
    using RestHandler = std::function<HttpResponse(const RestRequest &)>;
    enum class Access {
        SourceToken, // the body must carry the box's source token as "kid"
        Open,        // no token (the box's file address service)
    };
    // Later registrations win over earlier ones for the same operation.
    void restRoute(const QString &operation, RestHandler handler, Access access = Access::SourceToken);

    // Answers one REST call for an operation path; thread-safe. The HTTP routes and the
    // cloud gateway both come here.
    HttpResponse handleRest(const QString &operation, const HttpRequest &request) const;

    // Answer codes of the box's own checks ("error_code" of a JSON answer).
    static constexpr int kErrorSourceToken = 10401;    // "kid" missing or not the box's token
    static constexpr int kErrorPlaceholder = 10402;    // an "ssig" body field other than the placeholder
    static constexpr int kErrorNoSuchOperation = 10404;
    static constexpr int kErrorBadBody = 10400;        // a POST body that is not a JSON object

    // What box calls that are not signed in the query carry as their "ssig" body field.
    static inline const QString kSignaturePlaceholder = QStringLiteral("57064");

    static HttpResponse errorAnswer(int errorCode, const QString &message, int status = 200);

    // Whether the operation changes what the box keeps: while the box's state says such a
    // change would not be kept (SimBoxState::keepsChanges), the call is refused with
    // SimBoxState::kErrorNotKept and its words, and changes nothing.
    static bool changesWhatIsKept(const QString &operation);

    // Whether the box serves copy and move tasks and the backup folder: only with the third
    // level of its REST interface ("opt=phase_3" in "pub_net_api" of its function list).
    bool hasThirdRestLevel() const;

private:
    // The operations the box's own interface takes by their path, without "?opt=".
    static bool isFixedPathOperation(const QString &path);

    struct Route
    {
        RestHandler handler;
        Access access = Access::SourceToken;
    };

    QString m_storageRoot;
    std::shared_ptr<SimBoxState> m_state;
    SimHttpServer m_http;
    std::unique_ptr<SimBoxMedia> m_media;
    std::unique_ptr<SimBoxAdmin> m_admin;
    std::unique_ptr<SimBoxFileRest> m_fileRest;
    std::unique_ptr<SimBoxThirdParty> m_thirdParty;
    std::unique_ptr<SimBoxTasks> m_tasks;
    std::unique_ptr<SimBoxEncryptSpace> m_encryptSpace;
    std::unique_ptr<SimBoxRecent> m_recent;
    std::unique_ptr<SimBoxUserFiles> m_userFiles;
    SimBoxPrivatePort m_privatePort;
    QHostAddress m_address;
    quint16 m_privatePortNumber = 0;

    mutable QMutex m_mutex; // guards the state below
    QString m_sourceToken = QStringLiteral("7340021");
    QVariantMap m_functionList;
    QHash<QString, Route> m_routes;
};

} // namespace kv::sim
