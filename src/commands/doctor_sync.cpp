// The sync check: the state of cross-machine sync of tracked data, a
// half-finished setup while the state is unset, and per-repository health
// while sync is enabled.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/fs_util.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "commands/doctor_internal.h"
#include "home/git.h"
#include "home/layout.h"
#include "home/sync_settings.h"
#include "home/tracked.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// Bounds the one git call here that may go out to the network, so that an unreachable remote
// cannot hold up the doctor for long.
constexpr std::chrono::seconds kRemoteProbeTimeout{2};

std::string or_dash(const std::optional<std::string>& text) {
    return text ? *text : "-";
}

// Builds the row that check_sync puts first, from the stored settings alone; no git command is run
// for it.
CheckRow state_row(const SyncSettings& s) {
    static constexpr const char* kName = "sync";
    switch (s.state) {
        case SyncState::Unset:
            return {kName,
                    "not configured \u2014 run /psyche-sync-setup to enable cross-machine sync",
                    CheckLevel::Warn};
        case SyncState::Enabled:
            return {kName, "enabled; remote=" + or_dash(s.remote_url), CheckLevel::Pass};
        case SyncState::Declined:
            return {kName, "declined \u2014 user opted out (re-run /psyche-sync-setup to override)",
                    CheckLevel::Pass};
        case SyncState::RemindLater:
            return {kName,
                    "remind-later; next prompt after " + s.remind_after_ts.value_or("(unset)"),
                    CheckLevel::Pass};
        case SyncState::Failing: {
            // A missing reason becomes a text that matches neither special case below, so it falls
            // through to the general failure row.
            const std::string reason = s.last_failure_reason.value_or("(unknown)");
            if (reason == "remote-404") {
                return {kName,
                        "FAILING (remote-404 \u2014 repo gone or never created); run "
                        "/psyche-sync-setup to re-create remote",
                        CheckLevel::Fail};
            }
            // A sync that the user switched off is stored as a failure with this reason, so it is
            // told apart here by its exact text and still reported at the Fail level.
            if (reason == "user-disabled") {
                return {kName,
                        "disabled by user (re-run /psyche-sync-setup without --disable to "
                        "re-enable)",
                        CheckLevel::Fail};
            }
            return {kName, "FAILING (" + reason + "); re-run /psyche-sync-setup if persistent",
                    CheckLevel::Fail};
        }
    }
    // Reached only when the stored state is none of the values above; the function must still
    // return a row, and it returns a failing one.
    return {kName, "", CheckLevel::Fail};
}

// One row per synced repository while a problem is pending.
CheckRow repository_row(const fs::path& repo, const SyncSettings& s, CheckLevel level) {
    const bool agent = path_display(repo).find(names::agents) != std::string::npos;
    const std::string kind = agent ? "agent" : "project";
    const auto name = final_name_text(repo);
    // The prefix goes only with a readable name: an agent repository "alpha" gives
    // "sync:agent:a-alpha", while one whose name is not text ends in a bare "?".
    const std::string label = name ? (agent ? "a-" : "p-") + *name : "?";
    // The times and the error come from the shared settings, so the rows of one run differ only in
    // their names.
    return {"sync:" + kind + ":" + label,
            "last-ok=" + or_dash(s.acked_ts) + " last-err=" + or_dash(s.last_failure_reason) +
                " retry-after=" + or_dash(s.next_retry_after_ts),
            level};
}

}  // namespace

// Two git calls with different weight: the first, on the local configuration, decides whether
// there is a row at all; the second, to the remote, only chooses its wording.
std::optional<CheckRow> probe_partial_sync_setup(const fs::path& seed) {
    // git would wait on a FIFO in place of the configuration until its
    // time-out; a configuration that is there but no regular file names no
    // origin.
    const fs::path config_file = seed / "config";
    // With an error code the file test does not throw; a failed test reads as "not a regular file"
    // and ends the probe without a row.
    std::error_code ec;
    if (path_exists(config_file) && !fs::is_regular_file(config_file, ec)) return std::nullopt;
    const std::string config = path_display(config_file);
    // Naming the file keeps git to the seed's own configuration, so an origin set in the user's
    // global one does not count.
    const auto origin =
        git_output_in_default(seed, {"config", "--file", config, "--get", "remote.origin.url"});
    // git ends its output with a newline, so the text is trimmed before the test; an origin set to
    // nothing counts as none.
    if (!origin || trim_white_space(*origin).empty()) return std::nullopt;
    const bool reachable =
        git_output_in(seed, {"ls-remote", "origin"},
                      std::chrono::duration_cast<std::chrono::milliseconds>(kRemoteProbeTimeout))
            .has_value();
    // A remote that did not answer in time may still exist, so both outcomes are warnings and only
    // the claim about the remote differs.
    if (reachable) {
        return CheckRow{"sync:partial",
                        "partial setup \u2014 origin configured but sync state=Unset (accept_flow "
                        "likely failed at settings write); re-run /qrv:psyche-sync-setup to "
                        "converge.",
                        CheckLevel::Warn};
    }
    return CheckRow{"sync:partial",
                    "origin configured locally, remote unverified \u2014 re-run "
                    "/qrv:psyche-sync-setup to converge.",
                    CheckLevel::Warn};
}

std::vector<CheckRow> check_sync(const Context& context, bool /*fix*/) {
    const SyncSettings s = load_sync_settings(context.home);
    std::vector<CheckRow> rows;
    rows.push_back(state_row(s));

    // Independent of the state: the row appears whenever the counter is not zero, also while sync
    // is unset or declined.
    if (s.recovered_aborts != 0) {
        rows.push_back({"sync:recovered-aborts",
                        std::to_string(s.recovered_aborts) +
                            " stale rebase state(s) auto-recovered since last enable \u2014 "
                            "persistent breakage may indicate disk/permissions issue",
                        CheckLevel::Warn});
    }

    if (s.state == SyncState::Unset) {
        if (auto partial = probe_partial_sync_setup(seed_dir(context.home)))
            rows.push_back(std::move(*partial));
    }
    // The rows below describe running sync, so for other states the report ends with what has been
    // gathered so far.
    if (s.state != SyncState::Enabled) return rows;

    // Timestamps are written as RFC 3339 UTC with whole seconds, so byte
    // order is time order.
    const bool retry_pending =
        s.next_retry_after_ts && utc_time_text(context.now()) < *s.next_retry_after_ts;
    // Both must be clear: a retry time still ahead lists the repositories even with no failures
    // counted. The comparison is strict, so a retry time equal to the current second is no longer
    // pending.
    if (s.consecutive_failures == 0 && !retry_pending) {
        rows.push_back({"sync:branches", "all branches clean", CheckLevel::Pass});
        return rows;
    }

    // An absent reason compares unequal to both texts. Three failures with the retry time past and
    // some other reason therefore give warnings, while a retry still ahead makes the same rows
    // failures.
    const bool hard_failure = retry_pending || s.last_failure_reason == "remote-404" ||
                              s.last_failure_reason == "user-disabled";
    const CheckLevel level = hard_failure ? CheckLevel::Fail : CheckLevel::Warn;
    for (const fs::path& repo : list_synced_repos(context.home)) {
        rows.push_back(repository_row(repo, s, level));
    }
    return rows;
}

}  // namespace zib
