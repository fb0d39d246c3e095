#include "commands/ring.h"

#include <optional>
#include <string>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "commands/inbox.h"
#include "commands/send.h"
#include "home/mailbox.h"
#include "home/perch_path.h"

namespace zib {

Result<RingOutcome, CommandError> ring_result(std::string_view target_id,
                                              std::string_view sender_id, std::string_view body,
                                              std::chrono::milliseconds timeout,
                                              const RingPrinter& print, const Wakeup* cancel) {
    if (!is_usable_perch_id(sender_id)) {
        return CommandError{"not a usable perch id: " + escape_for_terminal(sender_id)};
    }
    // The answer would come from the perch that waits for it.
    if (target_id == sender_id) {
        return CommandError{"cannot ring " + escape_for_terminal(sender_id) +
                            " from itself: the reply would have to come from the perch that "
                            "waits for it"};
    }
    const Perch sender = resolve_perch(sender_id);
    // The reply comes to the sender's spool, which only a perch has: a ring
    // never makes a perch directory for it.
    if (!is_dir(sender.dir)) {
        return CommandError{"no perch named " + escape_for_terminal(sender_id) +
                            " to take the reply (zib perch " + escape_for_terminal(sender_id) +
                            " brings one up)"};
    }
    // The sender's spool before the message goes out: a reply is a row
    // appended after this one.
    auto last = spool_last_id(sender);
    if (last.is_err()) {
        return CommandError{"cannot read the spool of " + escape_for_terminal(sender_id) + ": " +
                            last.error().message};
    }
    const auto started = std::chrono::steady_clock::now();
    auto sent = send_result(target_id, sender_id, body);
    if (sent.is_err()) return std::move(sent).error();
    RingOutcome outcome{std::string(target_id), RingStatus::NoPerch, std::nullopt};
    switch (sent.value().status) {
        case SendStatus::NoPerch:
            return outcome;
        case SendStatus::EmptyMessage:
            outcome.status = RingStatus::EmptyMessage;
            return outcome;
        case SendStatus::Queued:
            outcome.status = RingStatus::Queued;
            return outcome;
        case SendStatus::Sent:
            break;
    }
    TakeRequest request;
    request.from = std::string(target_id);
    request.after_id = last.value();
    outcome.status = RingStatus::SentAndReplied;
    auto reply = wait_and_take_one(
        sender, request, started + timeout,
        [&](const std::vector<SpoolMessage>& messages) {
            outcome.reply = messages.front().text;
            return print(outcome);
        },
        cancel);
    if (reply.is_err()) return std::move(reply).error();
    if (!reply.value()) {
        if (outcome.reply)
            return CommandError{"cannot write standard output; the reply stays pending"};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return CommandError{"no reply from " + escape_for_terminal(target_id) + " within " +
                            std::to_string(seconds) + " s (the message was delivered)"};
    }
    return outcome;
}

}  // namespace zib
