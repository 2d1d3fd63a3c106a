#pragma once

#include "sim/box/SimBox.h"
#include "sim/cloud/SimCloud.h"
#include "sim/cloud/SimCloudBoundBox.h"
#include "sim/cloud/SimCloudDevice.h"
#include "sim/cloud/SimCloudFileTasks.h"
#include "sim/cloud/SimCloudPlugins.h"
#include "sim/cloud/SimCloudShares.h"
#include "sim/cloud/SimWeChat.h"
#include "sim/peer/SimPeerEngine.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kv::sim {

// The whole simulated world in one object: the box (its REST interface on the box's own
// address of the local network, 127.0.0.2, since 127.0.0.1 is where tunnels end), the cloud
// on 127.0.0.1 with its gateway to the box, and the peer engine answering from the same
// box state, with its transfer machinery. The box's storage lies in a folder of its own.
//
// The world knows the application it is given: tests give their own id and key, and the
// client's embedded world and kv-sim read the settings files with readCredentials(), never
// through the client's own settings code, so a client that signs with the wrong key fails.
class SimWorld
{
public:
    using Credentials = SimCloud::Credentials;

    static inline const QHostAddress kBoxAddress{QStringLiteral("127.0.0.2")};

    SimWorld(const QString &dataRoot, const Credentials &application);
    ~SimWorld();

    SimWorld(const SimWorld &) = delete;
    SimWorld &operator=(const SimWorld &) = delete;

    // The readers below take settings files laid over each other, as the client lays its own
    // (KVConfig::files()): each key a later file gives replaces an earlier one's, an empty
    // value too, and a file that cannot be read gives none.
    //
    // The application credentials ("[app]" id, key and signPrefix, and the shared-file
    // download applications of "[shareDownload]"); none when no file gives the id or the key.
    static std::optional<Credentials> readCredentials(const QStringList &settingsFiles);
    // The port of the transfer service's WebSocket ("[transfer] socketUrl", a ws address on
    // 127.0.0.1 or localhost); 0 when it names none.
    static quint16 readTransferSocketPort(const QStringList &settingsFiles);

    // Starts every server; `why`, when given, names the one that could not listen and where.
    bool start(QString *why = nullptr);
    void stop();

    // The local transfer service's ports, held from now on: its HTTP side's and its
    // WebSocket's, both chosen by the system and listened on at once, so no other account of
    // the computer can take them before the service starts on them at sign-in. The HTTP port
    // is the one the service takes up (the only port the client should try), the WebSocket's
    // is set as the service's socket port. False, with the reason in `why`, when either cannot
    // be had.
    struct TransferPorts
    {
        quint16 server = 0;
        quint16 socket = 0;
    };
    std::optional<TransferPorts> holdTransferPorts(QString *why = nullptr);

    const Credentials &credentials() const { return m_credentials; }
    SimBox &box() { return m_box; }
    // The box's state, shared by the box's REST interface and the peer engine.
    const std::shared_ptr<SimBoxState> &boxState() const { return m_box.state(); }
    SimCloud &cloud() { return m_cloud; }
    // The cloud's services for the box: online state, status, tasks, reports.
    SimCloudDevice &cloudDevice() { return *m_cloudDevice; }
    // The cloud's file tasks for the box: deletes and list details.
    SimCloudFileTasks &cloudFileTasks() { return *m_cloudFileTasks; }
    // The peer engine that answers for this world's box; install it to let the client use it.
    SimPeerEngine &peer() { return *m_peer; }
    const std::shared_ptr<SimPeerEngine> &peerEngine() const { return m_peer; }

    // The cloud's share, friend and user services.
    SimCloudShares &cloudShares() { return *m_cloudShares; }
    // The box's plug-in gateway and HDMI output behind the cloud gateway.
    SimCloudPlugins &cloudPlugins() { return *m_cloudPlugins; }
    // The WeChat stand-in (HTTPS with the tests' authority), knowing the WeChat
    // applications the world is given.
    SimWeChat &wechat() { return *m_wechat; }
    void setWechatApps(const QList<SimWeChat::App> &apps);
    // The WeChat applications of the settings files ("[wechat]" appId.test, secret.test,
    // appId.production, secret.production); pairs without an id or a secret are left out.
    static QList<SimWeChat::App> readWechatApps(const QStringList &settingsFiles);
    // The cloud's routes once more over HTTPS, with the test authority's certificate for
    // 127.0.0.1, as the cloud application server is reached; it records its own requests.
    SimHttpServer &cloudTls() { return *m_cloudTls; }

private:
    Credentials m_credentials;
    SimBox m_box;
    SimCloud m_cloud;
    std::shared_ptr<SimPeerEngine> m_peer;
    std::unique_ptr<SimCloudDevice> m_cloudDevice;
    std::unique_ptr<SimCloudFileTasks> m_cloudFileTasks;
    std::unique_ptr<SimCloudShares> m_cloudShares;
    std::unique_ptr<SimCloudPlugins> m_cloudPlugins;
    std::unique_ptr<SimWeChat> m_wechat;

public:
    // A second box bound to the same account ("SIMBOX0002", storage in "box-storage-2" beside
    // the first box's), reached through the cloud's gateway; made and started on first use,
    // once the world runs.
    SimCloudBoundBox &secondBox();

private:
    std::unique_ptr<SimCloudBoundBox> m_secondBox;
    std::unique_ptr<SimHttpServer> m_cloudTls;
};

} // namespace kv::sim
