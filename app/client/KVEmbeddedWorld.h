#pragma once

#include "app/client/KVEmbeddedNetwork.h"
#include "platform/core/ExclusiveFileLock.h"
#include "platform/core/Scheduler.h"
#include "sim/SimWorld.h"
#include "sim/box/SimBoxStore.h"
#include "sim/cloud/SimUpdateServer.h"

#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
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
// The box keeps what the user put on it, as a real box does: its files and its state (recycle
// bin, share links, activity log, tags and favourites, the encrypted space, accounts, names
// and settings; see SimBoxStore) lie in the user's data folder ("kvclient/box" in
// $XDG_DATA_HOME, ~/.local/share by default), and the next start takes them up. The state is
// saved whenever it changed (the box tells of each change, and the changes of two seconds are
// written together; nothing is looked at while the box stays as it is) and when the world stops. Asked for
// an empty box ("[world] emptyBox", or --empty-box), the world runs a new box of its own for
// that run only and leaves the kept one as it is; so does a second client while the first
// holds the kept box.
//
// Another account of this computer must learn nothing from it: every listener of the world
// closes a connection that no process of this user made (the kernel names the owner of a
// loopback connection's other end, see SimPeerOwner), the box's source token and
// the service token are drawn afresh in each run, and the box's storage lives in a folder of
// this user's own closed to everybody else: the kept box's folder (0700, refused when it is a
// link or another user's), or for an empty box "world-<pid>-…" inside "kvclient-<uid>" in the
// temporary folder, which the next start removes when a killed run left it behind.
class KVEmbeddedWorld
{
public:
    ~KVEmbeddedWorld();

    // The world started and the client pointed at it; null, with the reason, when the
    // settings name no application or the world cannot listen.
    static std::unique_ptr<KVEmbeddedWorld> start(QString *why);

    // The folder of the kept box in the user's data folder (not made here).
    static QString keptBoxFolder();
    // Whether this run's box is the kept one (else an empty box of this run's own).
    bool keepsBox() const { return m_store != nullptr; }
    // What the user should read about the box at start, a line each: where it is kept, and
    // what of its kept state could not be taken up.
    const QStringList &boxNotices() const { return m_notices; }
    // Which box this run shows, as the main window's Details and the box's page say it: the
    // kept box (whole, or with part of its state left out, set aside as damaged, or
    // unreadable), or an empty box of this run's own (asked for, beside another client that
    // holds the kept one, or because the kept one cannot be used).
    enum class ShownBox { Kept, KeptInPart, KeptSetAside, KeptUnreadable, EmptyAsked, EmptySecondClient, EmptyKeptUnusable };
    ShownBox shownBox() const { return m_shown; }
    // The word the box's page reads for it ("kept", "keptInPart", "setAside", "unreadable",
    // "emptyAsked", "secondClient", "keptUnusable").
    static QString shownBoxCode(ShownBox shown);
    // The line the main window's Details carries about it, in the user's language (Chinese or
    // English); empty for a kept box taken up whole.
    QString shownBoxLine() const;
    // What of the kept state was left out as it was taken up, by kind (a kept box in part).
    const kv::sim::SimBoxStore::Counts &leftOut() const { return m_leftOut; }
    // The operation of the box's REST interface through which its page learns which box it is:
    // {"shown": shownBoxCode(), "folder": the kept box's folder, "leftOut": {kind: count}}.
    static inline const QString kShownBoxOperation = QStringLiteral("/v1/sim/shown_box");

    // Writes the box's state now when it changed; false, with the reason, when it cannot.
    // Never waits for a password's digest: one still being made is written by a later call.
    bool saveBox(QString *why = nullptr);
    // How long after a change of the box its state is written: the changes made meanwhile are
    // written with it. A save that failed is tried again as long after.
    static constexpr std::chrono::milliseconds kSaveDelay{2000};
    // Whether a save is scheduled (a change of the box not written yet, or a failed save).
    bool saveIsPending() const;
    // The box's name as the account lists it, in the user's language.
    static QString boxName();
    // The kept box's name: the one it was given when first named (boxName() then), kept in
    // `folder`; named now when it has none or what is kept cannot be read.
    static QString keptBoxName(const QString &folder);
    static constexpr qsizetype kMostBoxNameBytes = 256;

    kv::sim::SimWorld &world() { return *m_world; }
    kv::sim::SimUpdateServer &updateServer() { return m_update; }
    // The service token the Flutter interface signs in with.
    const QString &serviceToken() const { return m_serviceToken; }
    // Where the world listens, a line per service.
    QStringList listeningLines() const;

    // A new folder of this run's own, closed to everybody else, "<kind>-<pid>-…" inside
    // "kvclient-<uid>" in the temporary folder (a plain temporary folder where that cannot be
    // had); the folders of that kind that runs which were killed left behind are removed
    // first. Removed when the object goes.
    static std::unique_ptr<QTemporaryDir> makeRunFolder(const QString &kind);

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

    // The kept box's folder, made the user's alone and locked for this process; empty, with
    // the reason, when it cannot be had.
    QString claimKeptFolder(QString *why);
    void saveOnChanges();
    // Schedules a save kSaveDelay from now unless one is scheduled already; from any thread.
    void askSave();

    std::unique_ptr<QTemporaryDir> m_data;
    // The shown box, what it comes from in words (English, the log's), and another account's
    // file in the kept box's folder that stands in the way (its path, its owner) to be named
    // with its mend.
    void decideShownBox(const kv::sim::SimBoxStore::Loaded &loaded);
    // What was left out, counted by kind, in the user's language.
    QString leftOutWords(bool chinese) const;
    ShownBox m_shown = ShownBox::Kept;
    QString m_shownWhy;
    kv::sim::SimBoxStore::Counts m_leftOut;
    QString m_foreignFile;
    uid_t m_foreignOwner = uid_t(-1);
    std::unique_ptr<kv::ExclusiveFileLock> m_lock;
    std::unique_ptr<kv::sim::SimBoxStore> m_store;
    // The save scheduled; asked from the threads that change the box.
    mutable QMutex m_saveMutex;
    kv::TimerHandle m_saveTimer; // under m_saveMutex
    std::atomic<bool> m_saveAsked{false};
    bool m_saveStopped = false; // under m_saveMutex: the world goes, nothing more is scheduled
    QStringList m_notices;
    bool m_saveFailed = false; // said once until a save succeeds again
    std::unique_ptr<KVEmbeddedNetwork> m_network;
    std::unique_ptr<kv::sim::SimWorld> m_world;
    kv::sim::SimUpdateServer m_update;
    QString m_serviceToken;
    kv::sim::SimWorld::TransferPorts m_transferPorts; // held from the world's start
};
