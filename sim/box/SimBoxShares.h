#pragma once

#include <QtGlobal>

namespace kv::sim {

class SimBox;

// The box's own share links over REST ("/v1/basic/file" create_share, get_share,
// get_share_pro, cancel_share), kept in the box's file store beside the links its peer
// engine makes. Each call needs the box's source token; bodies are checked member by
// member as the box reads them, and every shared path must exist inside the box; a link names
// at most kMostShareFiles paths. A link's password is kept as it is, not as a digest: the
// box shows it back to the link's owner in the link's row, as the owner hands it on.
void addShareRoutes(SimBox &box);

inline constexpr qsizetype kMostShareFiles = 1000;

// Answer code of a body the share routes refuse ("error_code").
inline constexpr int kShareErrorParameter = 10400;
inline constexpr int kShareErrorNoSuchFile = 10405;

} // namespace kv::sim
