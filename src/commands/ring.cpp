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
    auto reply = wait_and_take_one(
        sender, request, started + timeout,
        [&](const std::vector<SpoolMessage>& messages) {
            outcome.reply = messages.front().text;
            return print(outcome);
        },
        cancel);
    if (reply.is_err()) return std::move(reply).error();
    if (!reply.value()) {
        if (outcome.reply) return Error{"cannot write standard output; the reply stays pending"};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        return Error{"no reply from " + std::string(target_id) + " within " +
                     std::to_string(seconds) + " s (the message " +
                     short_id(outcome.message.value_or("")) + " was delivered)"};
    }
    return outcome;
}

namespace {

std::string ring_text(const Voice& voice, const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied:
            return voice.tone(Tone::Bold, "reply from " + voice.name(outcome.target)) + "\n" +
                   message_lines(voice, outcome.reply.value_or("")) + "\n";
        case RingStatus::Queued:
            return voice.tone(Tone::Warn, "queued") + " for " + voice.name(outcome.target) +
                   voice.tone(Tone::Dim, " [" + short_id(outcome.message.value_or("")) + "]") +
                   " (not online, or it did not take the message in time: no reply to wait "
                   "for)\n";
        case RingStatus::NoPerch:
        case RingStatus::EmptyMessage:
            break;
    }
    return nothing_sent_text(voice, outcome.status == RingStatus::EmptyMessage, outcome.target);
}

Shown::Verdict ring_verdict(const RingOutcome& outcome) {
    const bool nothing_sent =
        outcome.status == RingStatus::NoPerch || outcome.status == RingStatus::EmptyMessage;
    return nothing_sent ? Shown::Verdict::Failed : Shown::Verdict::Done;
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
            return handover(shown(outcome, ring_text, ring_verdict(outcome)));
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
                "online, or did not take the message in time: no reply to wait for), no_perch, "
                "empty_message. No reply in time is an error; the message was delivered all the "
                "same.",
            .output_schema = json_schema_of<RingOutcome>,
            .may_wait = [](const Args& /*args*/) { return true; }};
}

}  // namespace zib
