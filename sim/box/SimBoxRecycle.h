#pragma once

namespace kv::sim {

class SimBox;

// The box's recycle bin over REST: the page list ("/v1/basic/file/get_recycle_file_list",
// with "room": how many more items the bin takes) and the keep time ("get_recycle_survive_time", "set_recycle_survive_time"), answered from
// the same bin the peer engine and the cloud's recycle tasks work on.
namespace SimBoxRecycle {
void addRoutes(SimBox &box);

inline constexpr int kErrorParameter = 10400;
} // namespace SimBoxRecycle

} // namespace kv::sim
