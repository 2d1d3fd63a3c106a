#pragma once

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

// The tunnel engine: peer-to-peer tunnels to the box whose local ends listen on 127.0.0.1.
// The engine itself lies outside the client: this is its interface, and one engine is
// installed for each SDK version (on this machine, the simulated one). Every operation may
// be called from any thread; starts and stops block until the tunnel is open or closed.
class KVTutkEngine
{
public:
    // Takes the text of a tunnel problem.
    using TutkOpenErrorBlock = std::function<void(const QString &text)>;

    KVTutkEngine() = default;
    virtual ~KVTutkEngine() = default;

    KVTutkEngine(const KVTutkEngine &) = delete;
    KVTutkEngine &operator=(const KVTutkEngine &) = delete;

    // The one engine of an SDK version, or nullptr when none is installed for it. Callers
    // hold the answer for the length of one use, so an engine replaced meanwhile stays alive.
    static std::shared_ptr<KVTutkEngine> singleEngineWithSDKVersion(qint32 sdkVersion);
    // Installs the engine of an SDK version (nullptr removes it).
    static void install(qint32 sdkVersion, std::shared_ptr<KVTutkEngine> engine);

    // The engine reports tunnel problems as text through this block.
    TutkOpenErrorBlock tutkOpenErrorBlock() const;
    void setTutkOpenErrorBlock(TutkOpenErrorBlock block);

    // Engine defaults; called once when the device manager is set up.
    virtual void setDefaultValue() = 0;
    // Whether the box is a virtual one; applies to the next tunnel start.
    virtual void setIsVirtualNas(bool isVirtualNas) = 0;

    // Synchronous: true when the tunnel is open on return; its ports are valid from then on.
    virtual bool dmKalayStartFastTunnelWithP2PUUID(const QString &p2pUUID) = 0;
    virtual bool dmKalayStartNormalTunnelWithP2PUUID(const QString &p2pUUID) = 0;
    // The tunnel is closed on return.
    virtual void dmKalayStopFastTunnel() = 0;
    virtual void dmKalayStopNormalTunnel() = 0;

    virtual bool isOpenFastTutk() const = 0;
    virtual bool isOpenNormalTutk() const = 0;
    // Local ports on 127.0.0.1 of the open tunnels, as the engine holds them (the device
    // manager truncates them to 16 bits). The "_2" ports are the second port set.
    virtual qint32 deviceNormalPort() const = 0;
    virtual qint32 deviceNormalPort_2() const = 0;
    virtual qint32 deviceFastPort() const = 0;
    virtual qint32 deviceFastPort_2() const = 0;
    virtual qint32 tcpNormalPort() const = 0;
    virtual qint32 tcpFastPort() const = 0;

    // Connection identifiers of the tunnels and a short text naming a connection's mode.
    virtual qint32 tutkNormalGSID() const = 0;
    virtual qint32 tutkFastGSID() const = 0;
    virtual QString tutkModelWithGSID(qint32 gsid) const = 0;

    // Releases the engine's connection agent.
    virtual void destoryTutkAgent() = 0;
    virtual void setEnableTutkLog(bool enable) = 0;

protected:
    // Hands a problem's text to the installed block, if any (outside the block's lock).
    void reportOpenError(const QString &text) const;

private:
    mutable QMutex m_blockMutex;
    TutkOpenErrorBlock m_tutkOpenErrorBlock;
};
