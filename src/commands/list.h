#pragma once
// The list command: every perch under the zibery, online and offline, with
// its state word and pending message count.

#include <functional>
#include <optional>

#include "commands/outcomes.h"
#include "home/layout.h"
#include "home/perch_record.h"
#include "home/perch_walk.h"

namespace zib {

// Which perches the listing shows.
struct ListFilter {
    bool online_only = false;
    bool live_only = false;
    bool include_psyches = false;
};

// One perch the listing shows: where it is, its record as read once (none
// when it is not a valid record), and its row.
struct ListedPerch {
    const PerchPosition& position;
    const std::optional<InfoJson>& record;
    PerchInfo info;
};

// Visits every perch the listing shows, in the order of their ids, online
// and offline alike (list_result puts the online ones first).
void visit_listed_perches(const Home& home, const ListFilter& filter,
                          const std::function<void(const ListedPerch&)>& visit);

ListOutcome list_result(const Home& home, bool online_only, bool live_only, bool include_psyches);

}  // namespace zib
