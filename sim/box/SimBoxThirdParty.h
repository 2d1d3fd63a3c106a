#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace kv::sim {

class SimBox;

// The box's services that come with the account's WeChat and Apple ID sign-in: the client's
// information synchronised to the box, and the download plug-in's switch to a source path.
//
// On the box's own interface (the local network or a tunnel) the client-information sync
// must be signed in the query. The box cannot recompute that signature (its signing nonce
// travels nowhere), so it checks what it can: "ssig" once in the query, percent-encoded, the
// Base64 of a 32-byte HMAC-SHA256, and never in the body. Through the cloud gateway, which
// has checked the account, the call comes unsigned. The plug-in switch is never signed in
// the query: its body carries the placeholder.
class SimBoxThirdParty
{
public:
    explicit SimBoxThirdParty(SimBox &box);

    // The client information of the last accepted sync, without "kid"; the number accepted.
    QVariantMap clientInfo() const;
    int syncs() const;
    // The source paths of accepted plug-in switches, in order.
    QStringList switchedPaths() const;

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorNotSigned = 10403; // the sync unsigned, or signed badly or twice
    static constexpr int kErrorMethod = 10405;    // anything but POST

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
