#pragma once
// The perch an MCP server holds up for its session: brought up here and
// served on a thread of its own, or the one already up under its id. One
// server per perch: a perch another server holds is refused.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/watch.h"
#include "home/layout.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "mcp/notice.h"
#include "perch/perch.h"

namespace zib::mcp {

// The perch a session wants.
struct WantedPerch {
    Home home;
    std::string id;
    PerchState state = PerchState::Live;  // recorded when it is brought up here
    Notice notice = {};
};

class HeldPerch {
  public:
    HeldPerch() = default;
    HeldPerch(const HeldPerch&) = delete;
    HeldPerch& operator=(const HeldPerch&) = delete;
    ~HeldPerch() { release(); }

    // Brings the perch up, or finds it up already; `stopped` is told, from
    // the perch's thread, when a perch brought up here stops serving (and
    // why). Once only.
    Result<Perch, Error> hold(const WantedPerch& wanted, std::function<void(StopReason)> stopped);

    // A session's perch is live while its session runs. Before the server
    // takes down the perch it brought up, the record is given back the
    // ordinary state, so that what is left (an offline perch that keeps its
    // mail) is not shown live. Done while the perch is still up, its record
    // naming this process and its ready marker there: until it is down, no
    // other perch can come up under this id and write a record of its own.
    // A perch a signal ended is down before the server hears of it: the
    // caller then leaves its record as it is.
    void end_live_state(const Notice& notice) const;

    // Takes a perch brought up here down (nothing for one found up).
    void release();

  private:
    std::optional<RunningPerch> running_;
    std::optional<Wakeup> stop_;
    std::thread thread_;
};

}  // namespace zib::mcp
