#include "commands/route.h"

#include <algorithm>
#include <iterator>

namespace zib {

// Each route's row, made in the file of its route.
Route tcp_route();

namespace {

using Maker = Route (*)();

// The table: one row a route, in the order a send asks them.
constexpr Maker kTable[] = {tcp_route};

}  // namespace

std::vector<Route> routes() {
    std::vector<Route> table;
    table.reserve(std::size(kTable));
    for (const Maker make : kTable) table.push_back(make());
    return table;
}

bool is_perch_online(const std::vector<Route>& table, const PresenceQuery& perch) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Route& route) { return route.online(perch); });
}

}  // namespace zib
