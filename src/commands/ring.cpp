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

namespace {

// A ring once its message is out: the sender's perch, which takes the
// reply, and the outcome so far; `waits` when a reply is to come.
struct RingStarted {
    Perch sender;
    RingOutcome outcome;
    bool waits = false;
};

// Everything a ring does before its wait: the checks and the send.
Result<RingStarted, Error> ring_send(const Home& home, std::string_view target_id,
                                     std::string_view sender_id, std::string_view body) {
    if (!is_usable_perch_id(sender_id)) {
        return Error{"not a usable perch id: " + std::string(sender_id)};
    }
    RingStarted ring{resolve_perch(home, sender_id), {}, false};
    // The reply comes to the sender's spool, which only a perch has: a ring
    // never makes a perch directory for it.
    if (!is_dir(ring.sender.dir)) {
        return Error{"no perch named " + std::string(sender_id) + " to take the reply (zib perch " +
                     std::string(sender_id) + " brings one up)"};
    }
    auto sent = send_result(home, target_id, sender_id, body);
    if (sent.is_err()) return std::move(sent).error();
    ring.outcome = RingOutcome{std::string(target_id), RingStatus::NoPerch, std::nullopt,
                               sent.value().message};
    switch (sent.value().status) {
        case SendStatus::NoPerch:
            break;
        case SendStatus::EmptyMessage:
            ring.outcome.status = RingStatus::EmptyMessage;
            break;
        case SendStatus::Queued:
            ring.outcome.status = RingStatus::Queued;
            break;
        case SendStatus::Sent:
            ring.outcome.status = RingStatus::SentAndReplied;
            ring.waits = true;
            break;
    }
    return ring;
}

// Takes the reply to the ring's message, waiting until `deadline` (without
// one it looks once), and hands the outcome with it to `print` before it is
// marked delivered. The reply to this message, whoever sends it and
// whatever else comes meanwhile (a note from the same perch, the message
// itself when a perch rings itself): only a message marked as its reply
// counts. Whether it came; an error when `print` refused it.
Result<bool, Error> take_reply(RingStarted& ring,
                               std::optional<std::chrono::steady_clock::time_point> deadline,
                               const RingPrinter& print, const Wakeup* cancel) {
    TakeRequest request;
    request.reply_to = ring.outcome.message;
    auto reply = wait_and_take_one(
        ring.sender, request, deadline,
        [&](const std::vector<SpoolMessage>& messages) {
            ring.outcome.reply = messages.front().text;
            return print(ring.outcome);
        },
        cancel);
    if (reply.is_err()) return std::move(reply).error();
    if (!reply.value() && ring.outcome.reply) {
        return Error{"cannot write standard output; the reply stays pending"};
    }
    return reply.value().has_value();
}

Error no_reply(const RingOutcome& outcome, std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return Error{"no reply from " + outcome.target + " within " + std::to_string(seconds) +
                 " s (the message " + short_id(outcome.message.value_or("")) + " was delivered)"};
}

}  // namespace

Result<RingOutcome, Error> ring_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::chrono::milliseconds timeout, const RingPrinter& print,
                                       const Wakeup* cancel) {
    const auto started = std::chrono::steady_clock::now();
    auto ring = ring_send(home, target_id, sender_id, body);
    if (ring.is_err()) return std::move(ring).error();
    if (!ring.value().waits) return std::move(ring.value().outcome);
    auto replied = take_reply(ring.value(), started + timeout, print, cancel);
    if (replied.is_err()) return std::move(replied).error();
    if (!replied.value()) return no_reply(ring.value().outcome, timeout);
    return std::move(ring.value().outcome);
}

namespace {

std::string ring_text(const Voice& voice, const RingOutcome& outcome) {
    switch (outcome.status) {
        case RingStatus::SentAndReplied:
            return voice.tone(Tone::Bold, "reply from " + voice.name(outcome.target)) + "\n" +
                   voice.lines(outcome.reply.value_or("")) + "\n";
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

// The perch that takes the reply: the sender.
Result<std::string, Error> ring_sender(const Context& context, const Args& args) {
    std::string sender = sender_of(context, args);
    if (sender.empty()) {
        return Error{"give --from or set ZIB (the reply comes to that perch)", ErrorCode::Usage};
    }
    return sender;
}

std::chrono::milliseconds ring_timeout(const Args& args) {
    const auto seconds = args.seconds("timeout_seconds");
    return seconds ? milliseconds_of(*seconds) : std::chrono::milliseconds(DEFAULT_RING_TIMEOUT);
}

Result<Unit, Error> run_ring(const Context& context, const Args& args, const Handover& handover) {
    auto sender_id = ring_sender(context, args);
    if (sender_id.is_err()) return std::move(sender_id).error();
    const std::string& sender = sender_id.value();
    const auto timeout = ring_timeout(args);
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

// The same with the wait held by the caller: the message goes out at once,
// each look takes the reply when it is there, and the last says that none
// came in time.
Result<std::optional<MailWait>, Error> park_ring(const Context& context, const Args& args,
                                                 const Handover& handover) {
    auto sender = ring_sender(context, args);
    if (sender.is_err()) return std::move(sender).error();
    const auto timeout = ring_timeout(args);
    const auto started = std::chrono::steady_clock::now();
    auto ring = ring_send(context.home, args.text("to").value_or(""), sender.value(),
                          args.text("text").value_or(""));
    if (ring.is_err()) return std::move(ring).error();
    if (!ring.value().waits) {
        const RingOutcome& outcome = ring.value().outcome;
        handover(shown(outcome, ring_text, ring_verdict(outcome)));
        return std::optional<MailWait>{};
    }
    MailWait wait;
    wait.dir = ring.value().sender.dir;
    wait.deadline = started + timeout;
    wait.look = [ring = std::move(ring).value(), timeout,
                 handover](bool last) mutable -> Result<bool, Error> {
        auto replied = take_reply(
            ring, std::nullopt,
            [&](const RingOutcome& outcome) {
                return handover(shown(outcome, ring_text, ring_verdict(outcome)));
            },
            nullptr);
        if (replied.is_err()) return std::move(replied).error();
        if (!replied.value() && last) return no_reply(ring.outcome, timeout);
        return replied.value();
    };
    return std::optional<MailWait>{std::move(wait)};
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
            .may_wait = [](const Args& /*args*/) { return true; },
            .park = park_ring};
}

}  // namespace zib
