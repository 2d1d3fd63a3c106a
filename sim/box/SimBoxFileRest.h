#pragma once

#include <QString>

#include <memory>

namespace kv::sim {

class SimBox;

// The box's basic file REST interface ("/v1/basic/file/…"), its file address service
// ("/v1/file/downloadUrls") and its bit-rate list, answered from the same folder the peer
// engine serves, so REST and engine listings agree. Lists carry the folder's hidden ("."
// names) entries as the box does; the client leaves them out. The album-pro, type-pro and
// hide calls must be signed in the query. The address service answers, for each path, an
// address of the box's own file server with the path written raw, as the box writes it.
class SimBoxFileRest
{
public:
    explicit SimBoxFileRest(SimBox &box);

    // Albums hidden through the hide call.
    QStringList hiddenAlbums() const;

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorNotSigned = 10403;
    static constexpr int kErrorNotFound = 10405;
    static constexpr int kErrorExists = 10408;
    static constexpr int kErrorFailed = 10409;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace kv::sim
