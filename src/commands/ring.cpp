#include "commands/ring.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "commands/inbox.h"
#include "commands/send.h"
#include "home/mailbox.h"
#include "home/message_store.h"
#include "home/perch_path.h"

namespace zib {

std::string seconds_text(std::chrono::milliseconds time) {
    const auto ms = time.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 == 0) return text;
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    return text + "." + fraction;
}

Result<RingOutcome, Error> ring_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::chrono::milliseconds timeout, const RingPrinter& print,
                                       const Wakeup* cancel) {
    if (!is_usable_perch_id(sender_id)) {
        return Error{"not a usable perch id: " + std::string(sender_id)};
    }
    const Perch sender = resolve_perch(home, sender_id);
    // The reply comes to the sender's spool, which only a perch has: a ring
    // never makes a perch directory for it.
    if (!is_dir(sender.dir)) {
        return Error{"no perch named " + std::string(sender_id) + " to take the reply (zib perch " +
                     std::string(sender_id) + " brings one up)"};
    }
    const auto started = std::chrono::steady_clock::now();
    // The reply comes after the message, so after every row there is now.
    const auto last = spool_last_id(sender);
    const std::int64_t before = last.is_ok() ? last.value() : 0;
    auto sent = send_result(home, target_id, sender_id, body);
    if (sent.is_err()) return std::move(sent).error();
    RingOutcome outcome{std::string(target_id), RingStatus::NoPerch, std::nullopt,
                        sent.value().message};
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
    // The reply to this message, whoever sends it and whatever else comes
    // meanwhile (a note from the same perch, the message itself when a
    // perch rings itself): only a message marked as its reply ends the wait.
    TakeRequest request;
    request.reply_to = sent.value().message;
    outcome.status = RingStatus::SentAndReplied;
    // Another reader of the same perch (an inbox of the same session) may
    // take the reply first: the ring still has it, read from the spool,
    // which keeps what it handed out. A reply that is pending and that a
    // peek still sees is nobody's yet: the ring takes it on its next look
    // (the append that brought it has woken the wait).
    bool printing = false;
    const auto taken_by_another = [&] {
        auto rows = spool_messages(sender, before);
        if (rows.is_err()) return false;
        const auto reply =
            std::find_if(rows.value().begin(), rows.value().end(),
                         [&](const StoredMessage& m) { return m.reply_to == *request.reply_to; });
        if (reply == rows.value().end()) return false;
        if (!reply->delivered) {
            TakeRequest peek = request;
            peek.peek = true;
            bool unclaimed = false;
            const auto seen = spool_take(sender, peek, [&](const std::vector<SpoolMessage>& m) {
                unclaimed = !m.empty();
                return true;
            });
            if (seen.is_err() || unclaimed) return false;
        }
        outcome.reply = reply->text;
        return true;
    };
    auto reply = wait_and_take_one(
        sender, request, started + timeout,
        [&](const std::vector<SpoolMessage>& messages) {
            outcome.reply = messages.front().text;
            printing = true;
            return print(outcome);
        },
        cancel, taken_by_another);
    if (reply.is_err()) return std::move(reply).error();
    if (reply.value() || (!printing && (outcome.reply || taken_by_another()))) return outcome;
    if (printing) return Error{"cannot write standard output; the reply stays pending"};
    return Error{"no reply from " + std::string(target_id) + " within " + seconds_text(timeout) +
                 " s (the message " + short_id(outcome.message.value_or("")) + " was delivered)"};
}

namespace {

std::string ring_text(const Voice& voice, const RingOutcome& outcome) {
    const std::string id = short_id(outcome.message.value_or(""));
    switch (outcome.status) {
        case RingStatus::SentAndReplied:
            return voice.tone(Tone::Bold, "reply from " + voice.name(outcome.target)) +
                   voice.tone(Tone::Dim, "  re " + id) + "\n" +
                   message_lines(voice, outcome.reply.value_or("")) + "\n";
        case RingStatus::Queued:
            return voice.tone(Tone::Warn, "queued") + " for " + voice.name(outcome.target) +
                   voice.tone(Tone::Dim, " [" + id + "]") +
                   ": not online, or it did not take the message in time, so no reply can come "
                   "now (the message waits in its spool)\n";
        case RingStatus::NoPerch:
        case RingStatus::EmptyMessage:
            break;
    }
    return nothing_sent_text(voice, outcome.status == RingStatus::EmptyMessage, outcome.target);
}

Shown::Verdict ring_verdict(const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied:
            return Shown::Verdict::Done;
        case RingStatus::Queued:
            return Shown::Verdict::NoAnswer;
        case RingStatus::NoPerch:
        case RingStatus::EmptyMessage:
            break;
    }
    return Shown::Verdict::Failed;
}

Result<Unit, Error> run_ring(const Context& context, const Args& args, const Handover& handover) {
    const std::string sender = sender_of(context, args);
    if (sender.empty()) {
        return Error{"give --from or set ZIB (the reply comes to that perch)", ErrorCode::Usage};
    }
    const auto timeout = args.seconds("timeout_seconds")
                             ? milliseconds_of(*args.seconds("timeout_seconds"))
                             : std::chrono::milliseconds(DEFAULT_RING_TIMEOUT);
    bool handed_over = false;
    auto rung = ring_result(
        context.home, args.text("to").value_or(""), sender, args.text("text").value_or(""), timeout,
        [&](const RingOutcome& outcome) {
            handed_over = true;
            Shown s = shown(outcome, ring_text, ring_verdict(outcome));
            s.handed_out = 1;  // the reply, marked read once this is shown
            return handover(s);
        },
        context.cancel);
    if (rung.is_err()) return std::move(rung).error();
    if (!handed_over) handover(shown(rung.value(), ring_text, ring_verdict(rung.value())));
    return Unit{};
}

}  // namespace

Operation ring_operation() {
    std::vector<Param> params = message_params();
    params.push_back({.key = "timeout_seconds",
                      .name = "--timeout",
                      .type = ParamType::Seconds,
                      .help = "Seconds to wait for the reply (default: 60)",
                      .positive = true,
                      .tool_help = "How long to wait for the reply, in seconds (default 60)"});
    params[0].help = "Target perch id";
    params[0].perch_list = false;
    params[0].tool_help = "The id of the perch to ring";
    return {.name = "ring",
            .summary = "Send a message and wait for the reply",
            .params = std::move(params),
            .run = run_ring,
            .tool_title = "Send and wait for the reply",
            .tool_description =
                "Sends a message like send, then waits for the reply to it (a message sent with "
                "the reply tool naming its id; other messages do not end the wait). Status: "
                "sent_and_replied (with the reply), queued (the perch is not "
                "online, or did not take the message in time: no reply can come now, the message "
                "waits in its spool), no_perch, empty_message. No reply in time is an error; the "
                "message was delivered all the same. The ring gets its reply even when an inbox "
                "call took it first.",
            .output_schema = json_schema_of<RingOutcome>,
            .may_wait = [](const Args& /*args*/) { return true; },
            .examples = {"zib ring beta \"ready to merge?\" --from alpha --timeout 120",
                         "zib ring beta \"still there?\" --from alpha --timeout 10 --json"}};
}

}  // namespace zib
