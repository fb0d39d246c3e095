#include "commands/inbox.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/fs_util.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "home/layout.h"
#include "home/perch_record.h"

namespace zib {
namespace {

// Takes what `request` selects, and when nothing is there waits for the
// perch directory to change until the deadline, then looks again. The
// watch is opened before each look, so that a message appended between the
// look and the wait still wakes it.
Result<std::vector<SpoolMessage>, CommandError> take_waiting(
    const Perch& perch, const TakeRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline, const HandOver& hand_over,
    const Wakeup* cancel) {
    std::optional<DirWatch> watch;
    // Every append writes the marker after its commit: a reader woken by it
    // finds the message committed, and is not woken by the spool's own
    // writes before the commit (where it would wait for the writer's lock).
    if (deadline) watch = DirWatch::open(perch.dir, std::string(names::has_messages));
    // A hand-over that refused ends the wait too: what it refused stays
    // pending and is not offered again to the same reader.
    bool handed = false;
    const HandOver counted = [&](const std::vector<SpoolMessage>& messages) {
        handed = true;
        return hand_over(messages);
    };
    for (;;) {
        auto taken = spool_take(perch, request, counted);
        if (taken.is_err()) {
            return CommandError{"cannot read the spool of " + escape_for_terminal(perch.id) + ": " +
                                taken.error().message};
        }
        if (!taken.value().empty() || handed || !deadline) return std::move(taken).value();
        if (cancel != nullptr && cancel->raised())
            return CommandError{std::string(kCancelledMessage)};
        const auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) return std::vector<SpoolMessage>{};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
        if (watch) {
            (void)watch->wait(left, cancel);
        } else {
            // Without a watch (the system refused one) the spool is looked
            // at again twice a second.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(500)));
        }
    }
}

}  // namespace

InboxMessage inbox_message(const SpoolMessage& m) {
    return {m.id, m.from, m.text, m.created_at};
}

Result<std::optional<SpoolMessage>, CommandError> wait_and_take_one(
    const Perch& perch, const TakeRequest& request, std::chrono::steady_clock::time_point deadline,
    const HandOver& hand_over, const Wakeup* cancel) {
    TakeRequest one = request;
    one.limit = 1;
    auto taken = take_waiting(perch, one, deadline, hand_over, cancel);
    if (taken.is_err()) return std::move(taken).error();
    if (taken.value().empty()) return std::optional<SpoolMessage>{};
    return std::optional<SpoolMessage>{std::move(taken.value().front())};
}

Result<InboxOutcome, CommandError> inbox_result(const InboxRequest& request,
                                                const InboxPrinter& print) {
    if (!is_usable_perch_id(request.id)) {
        return CommandError{"not a usable perch id: " + escape_for_terminal(request.id)};
    }
    const Perch perch = resolve_perch(request.id);
    if (!is_dir(perch.dir)) {
        return CommandError{"no perch named " + escape_for_terminal(request.id)};
    }
    InboxOutcome outcome{request.id, {}};
    bool printed = false;
    bool print_failed = false;
    const HandOver hand_over = [&](const std::vector<SpoolMessage>& messages) {
        outcome.messages.clear();
        for (const SpoolMessage& m : messages) outcome.messages.push_back(inbox_message(m));
        printed = true;
        print_failed = !print(outcome);
        return !print_failed;
    };
    TakeRequest take;
    take.peek = request.peek;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (request.wait) deadline = std::chrono::steady_clock::now() + *request.wait;
    auto taken = take_waiting(perch, take, deadline, hand_over, request.cancel);
    if (taken.is_err()) return std::move(taken).error();
    if (print_failed)
        return CommandError{"cannot write standard output; the messages stay pending"};
    if (!printed) {
        outcome.messages.clear();
        if (!print(outcome)) return CommandError{"cannot write standard output"};
    }
    return outcome;
}

Result<WhoamiOutcome, CommandError> whoami_result() {
    const auto id = env_text("ZIB");
    if (!id || id->empty()) {
        return CommandError{
            "ZIB is not set: this session has no perch (zib perch <id> starts one)"};
    }
    if (!is_usable_perch_id(*id)) {
        return CommandError{"ZIB is not a usable perch id: " + escape_for_terminal(*id)};
    }
    return whoami_of(*id);
}

Result<WhoamiOutcome, CommandError> whoami_of(std::string_view id) {
    if (!is_usable_perch_id(id)) {
        return CommandError{"not a usable perch id: " + escape_for_terminal(id)};
    }
    const Perch perch = resolve_perch(id);
    const auto record = read_info_json(perch.dir);
    return WhoamiOutcome{std::string(id), record && record->state == PerchState::Live};
}

}  // namespace zib
