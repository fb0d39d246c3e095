#include "commands/ring.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/fs_util.h"
#include "commands/inbox.h"
#include "commands/message_params.h"
#include "commands/send.h"
#include "commands/short_id.h"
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

namespace {

// A ring once its message is out: the sender's perch, which takes the
// reply, the outcome so far, and the newest row of the sender's spool
// before the send (the reply comes after every one of them); `waits` when
// a reply is to come.
struct RingStarted {
    Perch sender;
    RingOutcome outcome;
    std::int64_t before = 0;
    bool waits = false;
};

// Everything a ring does before its wait: the checks and the send.
Result<RingStarted, Error> ring_send(const Home& home, std::string_view target_id,
                                     std::string_view sender_id, std::string_view body) {
    if (!is_usable_perch_id(sender_id)) {
        return Error{"not a usable perch id: " + std::string(sender_id), ErrorCode::Invalid};
    }
    RingStarted ring{resolve_perch(home, sender_id), {}, 0, false};
    // The reply comes to the sender's spool, which only a perch has: a ring
    // never makes a perch directory for it.
    if (!is_dir(ring.sender.dir)) {
        return Error{"no perch named " + std::string(sender_id) + " to take the reply (zib perch " +
                         std::string(sender_id) + " brings one up)",
                     ErrorCode::NotFound};
    }
    const auto last = spool_last_id(ring.sender);
    ring.before = last.is_ok() ? last.value() : 0;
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

// The reply to this message, whoever sends it and whatever else comes
// meanwhile (a note from the same perch, the message itself when a perch
// rings itself): only a message marked as its reply ends the wait.
TakeRequest reply_request(const RingStarted& ring) {
    TakeRequest request;
    request.reply_to = ring.outcome.message;
    return request;
}

// Another reader of the same perch (an inbox of the same session) may take
// the reply first: the ring still has it, read from the spool, which keeps
// what it handed out. A reply that is pending and that a peek still sees is
// nobody's yet: the ring takes it on its next look (the append that brought
// it has woken the wait). True when another took it; the outcome has it.
bool taken_by_another(RingStarted& ring) {
    const TakeRequest request = reply_request(ring);
    auto rows = spool_messages(ring.sender, ring.before);
    if (rows.is_err()) return false;
    const auto reply =
        std::find_if(rows.value().begin(), rows.value().end(),
                     [&](const StoredMessage& m) { return m.reply_to == *request.reply_to; });
    if (reply == rows.value().end()) return false;
    if (!reply->delivered) {
        TakeRequest peek = request;
        peek.peek = true;
        bool unclaimed = false;
        const auto seen = spool_take(ring.sender, peek, [&](const std::vector<SpoolMessage>& m) {
            unclaimed = !m.empty();
            return true;
        });
        if (seen.is_err() || unclaimed) return false;
    }
    ring.outcome.reply = reply->text;
    return true;
}

// Where the reply is after a take: none yet, taken and printed, or taken
// by another reader (in the outcome, not printed).
enum class Reply { None, Printed, Elsewhere };

// Takes the reply, waiting until `deadline` (without one it looks once),
// and hands the outcome with it to `print` before it is marked delivered.
// An error when `print` refused it.
Result<Reply, Error> take_reply(RingStarted& ring,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                const RingPrinter& print, const Wakeup* cancel) {
    bool printing = false;
    auto reply = wait_and_take_one(
        ring.sender, reply_request(ring), deadline,
        [&](const std::vector<SpoolMessage>& messages) {
            ring.outcome.reply = messages.front().text;
            printing = true;
            return print(ring.outcome);
        },
        cancel, [&] { return taken_by_another(ring); });
    if (reply.is_err()) return std::move(reply).error();
    if (reply.value()) return Reply::Printed;
    if (printing) {
        return Error{"cannot write standard output; the reply stays pending", ErrorCode::Io};
    }
    if (ring.outcome.reply || taken_by_another(ring)) return Reply::Elsewhere;
    return Reply::None;
}

Error no_reply(const RingOutcome& outcome, std::chrono::milliseconds timeout) {
    return Error{"no reply from " + outcome.target + " within " + seconds_text(timeout) +
                     " s (the message " + short_id(outcome.message.value_or("")) +
                     " was delivered)",
                 ErrorCode::TimedOut};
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
    auto reply = take_reply(ring.value(), started + timeout, print, cancel);
    if (reply.is_err()) return std::move(reply).error();
    if (reply.value() == Reply::None) return no_reply(ring.value().outcome, timeout);
    return std::move(ring.value().outcome);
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

// Shows the outcome, with the reply the ring took (`handed_out`: marked
// read once this is shown) or another outcome.
bool hand_ring_over(const Handover& handover, const RingOutcome& outcome, std::size_t handed_out) {
    Shown s = shown(outcome, ring_text, ring_verdict(outcome));
    s.handed_out = handed_out;
    return handover(s);
}

Result<Unit, Error> run_ring(const Context& context, const Args& args, const Handover& handover) {
    auto sender = ring_sender(context, args);
    if (sender.is_err()) return std::move(sender).error();
    bool handed_over = false;
    auto rung = ring_result(
        context.home, args.text("to").value_or(""), sender.value(), args.text("text").value_or(""),
        ring_timeout(args),
        [&](const RingOutcome& outcome) {
            handed_over = true;
            return hand_ring_over(handover, outcome, 1);
        },
        context.cancel);
    if (rung.is_err()) return std::move(rung).error();
    if (!handed_over) hand_ring_over(handover, rung.value(), 0);
    return Unit{};
}

// The same with the wait held by the caller: the message goes out at once,
// each look takes the reply when it is there (or finds that another reader
// took it), and the last says that none came in time.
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
        hand_ring_over(handover, ring.value().outcome, 0);
        return std::optional<MailWait>{};
    }
    MailWait wait;
    wait.dir = ring.value().sender.dir;
    wait.deadline = started + timeout;
    wait.look = [ring = std::move(ring).value(), timeout,
                 handover](bool last) mutable -> Result<bool, Error> {
        auto reply = take_reply(
            ring, std::nullopt,
            [&](const RingOutcome& outcome) { return hand_ring_over(handover, outcome, 1); },
            nullptr);
        if (reply.is_err()) return std::move(reply).error();
        switch (reply.value()) {
            case Reply::Printed:
                return true;
            case Reply::Elsewhere:
                hand_ring_over(handover, ring.outcome, 0);
                return true;
            case Reply::None:
                break;
        }
        if (last) return no_reply(ring.outcome, timeout);
        return false;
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
            .park = park_ring,
            .examples = {"zib ring beta \"ready to merge?\" --from alpha --timeout 120",
                         "zib ring beta \"still there?\" --from alpha --timeout 10 --json"}};
}

}  // namespace zib
