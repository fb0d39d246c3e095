// The command checks: stop, send and list called against the real home
// directory, with nothing prepared but one scratch perch directory.

#include <filesystem>
#include <system_error>

#include "check_support.h"
#include "commands/list.h"
#include "commands/outcomes.h"
#include "commands/send.h"
#include "commands/stop.h"
#include "home/perch_path.h"

namespace zib::checks {
namespace {

// Unwraps a Result, or stops the check with the name in `call` and the error's message. It takes
// the Result by value and moves the outcome out, so a caller holding one in a variable must pass
// it with std::move.
template <class T>
T require_outcome(Result<T, Error> result, const char* call) {
    if (result.is_err())
        fail_check(std::string(call) + " returned an error: " + result.error().message);
    // Reached only with a value, since fail_check never returns.
    return std::move(result).value();
}

}  // namespace

// Passes only on an error Result; a successful outcome of whatever status fails it.
void test_stop_result_no_args() {
    auto result = stop_result(check_home(), std::nullopt, false);
    require(result.is_err(), "result.is_err()");
}

// A missing perch must come back as an ordinary outcome, since require_outcome stops on an error.
// The check relies on the home holding no perch of this name.
void test_send_result_no_perch() {
    const auto outcome = require_outcome(
        send_result(check_home(), "nonexistent-test-perch-xyz", "test-from", "hello"),
        "send_result");
    require(outcome.status == SendStatus::NoPerch, "matches!(outcome.status, SendStatus::NoPerch)");
    require(!outcome.queued, "!outcome.queued");
}

// A body of three spaces must count as empty. The perch directory is made first so that the answer
// turns on the body and not on a missing perch.
void test_send_result_empty_body() {
    const std::filesystem::path dir = flat_perch_dir(check_home(), "test-empty-body-perch");
    // With an error_code the filesystem calls report failure without throwing, so a failed
    // clean-up does not hide the send's result.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto result = send_result(check_home(), "test-empty-body-perch", "test-from", "   ");
    // The scratch directory goes before any condition is tested.
    std::filesystem::remove_all(dir, ec);
    const auto outcome = require_outcome(std::move(result), "send_result");
    require(outcome.status == SendStatus::EmptyMessage,
            "matches!(outcome.status, SendStatus::EmptyMessage)");
}

// Tests no condition, because the rows depend on the home; it fails only if list_result throws.
void test_list_result_returns_outcome() {
    const ListOutcome outcome = list_result(check_home(), false, false, false);
    [[maybe_unused]] const std::size_t rows = outcome.online.size() + outcome.offline.size();
}

void test_list_result_online_only() {
    const ListOutcome outcome = list_result(check_home(), true, false, false);
    for (const PerchInfo& info : outcome.online) require(info.online, "info.online");
    // Holds for an empty home too, where the loop above has nothing to test.
    require(outcome.offline.empty(), "outcome.offline.is_empty()");
}

}  // namespace zib::checks
