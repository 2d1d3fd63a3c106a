#pragma once

#include "app/client/KVEmbeddedNetwork.h"
#include "sim/SimWorld.h"
#include "sim/cloud/SimUpdateServer.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// The simulated world inside the client's own process, as the shipped settings ask for it
// while no real box engine exists: the box with its web application on 127.0.0.2, the cloud
// with its web host and gateway, its TLS listener as the cloud application server, WeChat,
// the update server, and the peer engine answering from the same box state as the box. The
// client's every outside address (servers, gateway, update hosts, WeChat, the network check)
// is pointed at it, and only this process trusts the world's authority, so nothing leaves
// 127.0.0.0/8; the client's network checks ask the world's own network (KVEmbeddedNetwork),
// so a computer without any network opens the box as well. The world knows a service token
// bound to its box.
//
// Another account of this computer must learn nothing from it: every listener of the world
// closes a connection that no process of this user made (the kernel names the owner of a
// loopback connection's other end, see SimPeerOwner), the box's source token and
// the service token are drawn afresh in each run, and the box's storage lives in a folder of
// this user's own closed to everybody else ("world-<pid>-…" inside "kvclient-<uid>" in the
// temporary folder), which the next start removes when a killed run left it behind.
class KVEmbeddedWorld
{
public:
    ~KVEmbeddedWorld();

    // The world started and the client pointed at it; null, with the reason, when the
    // settings name no application or the world cannot listen.
    static std::unique_ptr<KVEmbeddedWorld> start(QString *why);

    kv::sim::SimWorld &world() { return *m_world; }
    kv::sim::SimUpdateServer &updateServer() { return m_update; }
    // The service token the Flutter interface signs in with.
    const QString &serviceToken() const { return m_serviceToken; }
    // Where the world listens, a line per service.
    QStringList listeningLines() const;

    // The settings file the world reads with its own reader: KV_CONFIG, else the file beside
    // the binary, else the copy built in.
    static QString settingsFile();

private:
    KVEmbeddedWorld() = default;
    bool startWorld(QString *why);
    void pointClientAtWorld();
    void seedStorage();
    void forgetEarlierBoxes();
    // A fresh private folder for the box's storage; earlier runs' folders whose process is
    // gone are removed first.
    static std::unique_ptr<QTemporaryDir> makeDataFolder();
    // A source token no earlier run used: nine random digits.
    static QString freshSourceToken();

    std::unique_ptr<QTemporaryDir> m_data;
    std::unique_ptr<KVEmbeddedNetwork> m_network;
    std::unique_ptr<kv::sim::SimWorld> m_world;
    kv::sim::SimUpdateServer m_update;
    QString m_serviceToken;
    kv::sim::SimWorld::TransferPorts m_transferPorts; // held from the world's start
};
