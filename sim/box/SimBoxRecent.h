#pragma once

namespace kv::sim {

class SimBox;

// The box's activity log over REST ("/v1/basic/file/…": get_recent_list,
// get_aggregation_list, hide_recent_record, clear_recent_record), answered from the same log
// the peer engine reads. A record of more than one file is an aggregation: the page shows
// its first "aggregation_count" files and the aggregation page pages through all of them.
class SimBoxRecent
{
public:
    explicit SimBoxRecent(SimBox &box);

    static constexpr int kErrorParameter = 10400;
    static constexpr int kErrorNoSuchRecord = 10405;
};

} // namespace kv::sim
