#include "commands/send.h"

#include <algorithm>
#include <chrono>

#include "base/fs_util.h"
#include "base/net.h"
#include "base/process.h"
#include "base/utf8.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/registry.h"
#include "home/spool.h"

namespace zib {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// How a message went over TCP, if it did.
enum class Wire {
    Stored,   // a perch acknowledged it: it is in the target's spool
    Written,  // a listener that acknowledges nothing took the whole frame
    Missed,   // nothing took it: the message goes to the spool
};

// Tries the target's registered listener, looked up once. A listener that
// advertises a proof key gets the message only once it has proved it holds
// that key, so that a message never reaches whatever process listens on a
// stale address now. One that advertises none (a tool that only reads
// frames) proves nothing, so it is written the frame only while the target
// is online: otherwise its address may be anybody's by now. A listener that
// cannot be reached, cannot prove itself or is not tried, and whose process
// is gone, loses its registry row (only while the row still carries that
// dead pid).
Wire deliver_over_tcp(const Perch& target, bool live, std::string_view sender_id,
                      std::string_view text, std::string_view message_key,
                      std::string_view reply_to) {
    const auto listener = registry_listener(target.zibery, target.id);
    if (!listener || !listener->address) return Wire::Missed;
    const auto address = parse_socket_address(*listener->address);
    if (!address) return Wire::Missed;
    const auto forget_if_dead = [&] {
        if (listener->pid && !is_pid_alive(*listener->pid)) {
            (void)registry_remove_if_pid(target.zibery, target.id, *listener->pid);
        }
    };
    if (!listener->proof_key && !live) {
        forget_if_dead();
        return Wire::Missed;
    }
    auto stream = TcpStream::connect(*address, kConnectTimeout);
    if (stream.is_err()) {
        forget_if_dead();
        return Wire::Missed;
    }
    if (!listener->proof_key) {
        return send_framed_message(stream.value(), sender_id, text, reply_to).is_ok()
                   ? Wire::Written
                   : Wire::Missed;
    }
    switch (deliver_with_hello(stream.value(), *listener->proof_key, message_key, sender_id, text,
                               reply_to)) {
        case HelloDelivery::Stored:
            return Wire::Stored;
        case HelloDelivery::NotProven:
            forget_if_dead();
            return Wire::Missed;
        case HelloDelivery::NotStored:
            return Wire::Missed;
    }
    return Wire::Missed;
}

}  // namespace

Result<SendOutcome, Error> send_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::string_view reply_to) {
    const SendOutcome no_perch{std::string(target_id), SendStatus::NoPerch, false};
    // An id that is not one plain directory name never reaches the file system.
    if (!is_usable_perch_id(target_id)) return no_perch;
    // A sender id longer than a frame carries is refused with its size; a
    // line break in it would end the reply line early and let the rest pass
    // for the text's own sender.
    if (sender_id.size() > FRAME_SENDER_ID_MAX_BYTES) {
        return Error{"the sender id is " + std::to_string(sender_id.size()) +
                     " bytes long, more than the cap of " +
                     std::to_string(FRAME_SENDER_ID_MAX_BYTES) + " bytes"};
    }
    if (!is_usable_sender_id(sender_id)) {
        return Error{"not a usable sender id: " + std::string(sender_id)};
    }
    // Too long a text is refused before anything is made, written or
    // connected to.
    const std::string_view text = trim_white_space(body);
    if (text.size() > kMaxMessageBytes) {
        return Error{"the message is " + std::to_string(text.size()) +
                     " bytes long, more than the cap of " + std::to_string(kMaxMessageBytes) +
                     " bytes; nothing sent to " + std::string(target_id)};
    }

    const Perch target = resolve_perch(home, target_id);
    // Send's own test of a live target (liveness.h, test 4).
    const bool live = is_send_target_live(target.dir);
    // Only a directory is a perch: the registry or any other file in the
    // zibery is never taken for one.
    if (!live && !is_dir(target.dir)) return no_perch;

    if (text.empty()) return SendOutcome{std::string(target_id), SendStatus::EmptyMessage, false};

    const auto message_key = new_message_key();
    if (!message_key) return Error{"no random bytes for the message key"};
    const Wire wire = deliver_over_tcp(target, live, sender_id, text, *message_key, reply_to);
    if (wire == Wire::Missed) {
        // Under the same key as the attempt over TCP: when the perch stored
        // the message but its word did not come back, this copy changes
        // nothing. A message that could not be stored is reported as lost,
        // never as sent or queued.
        auto queued = spool_enqueue(target, sender_id, text, *message_key, reply_to);
        if (queued.is_err()) {
            return Error{"failed to queue the message for " + std::string(target_id) + ": " +
                         queued.error().message};
        }
    }
    // "sent": the live perch has it (its acknowledgement, or a listener that
    // acknowledges nothing took the frame, as such listeners always have);
    // otherwise it waits in the spool: queued there by us, or stored there by
    // the perch that proved itself.
    if (live && wire != Wire::Missed) {
        return SendOutcome{std::string(target_id), SendStatus::Sent, false, *message_key};
    }
    return SendOutcome{std::string(target_id), SendStatus::Queued, true, *message_key};
}

Result<std::vector<std::string>, Error> send_targets(const Home& home, std::string_view targets,
                                                     std::string_view sender_id) {
    if (targets == kEveryLivePerch) {
        std::vector<std::string> live;
        for (const PerchEntry& entry : scan_perches(home)) {
            if (entry.id == sender_id) continue;
            if (is_send_target_live(resolve_perch(home, entry.id).dir)) live.push_back(entry.id);
        }
        std::sort(live.begin(), live.end());
        live.erase(std::unique(live.begin(), live.end()), live.end());
        if (live.empty()) {
            return Error{"no live perch to send to" +
                         (sender_id.empty() ? std::string() : " but " + std::string(sender_id))};
        }
        return live;
    }
    // A perch whose own id has a comma in it is still named whole.
    const bool one = targets.find(',') == std::string_view::npos ||
                     (is_usable_perch_id(targets) && is_dir(resolve_perch(home, targets).dir));
    if (one) return std::vector<std::string>{std::string(targets)};
    std::vector<std::string> ids;
    std::size_t start = 0;
    while (start <= targets.size()) {
        const std::size_t end = std::min(targets.find(',', start), targets.size());
        std::string id(trim_white_space(targets.substr(start, end - start)));
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) {
            ids.push_back(std::move(id));
        }
        start = end + 1;
    }
    if (ids.empty()) return Error{"no perch named in " + std::string(targets)};
    return ids;
}

std::string short_id(std::string_view id) {
    return std::string(first_code_points(id, kShortIdDigits));
}

std::string nothing_sent_text(const Voice& voice, bool empty_message, std::string_view target) {
    if (empty_message) return "empty message; nothing sent to " + voice.name(target) + "\n";
    return "no perch named " + voice.name(target) + "; nothing sent\n";
}

std::vector<Param> message_params() {
    return {
        {.key = "to",
         .name = "target",
         .help = "Target perch id; several separated by commas, or @all for every live perch "
                 "but the sender",
         .required = true,
         .perch_id = true,
         .tool_help = "The id of the perch to send to"},
        {.key = "text",
         .name = "words",
         .type = ParamType::Words,
         .help = "The message; words are joined with single blanks",
         .required = true,
         .tool_help = "The message"},
        {.key = "from",
         .name = "--from",
         .help = "Sender perch id (default: $ZIB)",
         .reach = Reach::CommandLine,
         .perch_id = true},
    };
}

std::string sender_of(const Context& context, const Args& args) {
    return args.text("from").value_or(context.self);
}

std::string send_outcome_text(const Voice& voice, const SendOutcome& outcome) {
    const std::string id =
        outcome.message ? voice.tone(Tone::Dim, " [" + short_id(*outcome.message) + "]") : "";
    switch (outcome.status) {
        case SendStatus::Sent:
            return voice.tone(Tone::Good, "sent") + " to " + voice.name(outcome.target) + id + "\n";
        case SendStatus::Queued:
            return voice.tone(Tone::Warn, "queued") + " for " + voice.name(outcome.target) + id +
                   " (not online, or it did not take the message in time; it waits in its "
                   "spool)\n";
        case SendStatus::NoPerch:
        case SendStatus::EmptyMessage:
            break;
    }
    return nothing_sent_text(voice, outcome.status == SendStatus::EmptyMessage, outcome.target);
}

namespace {

std::string send_text(const Voice& voice, const SendOutcome& outcome) {
    return send_outcome_text(voice, outcome);
}

bool nothing_sent(const SendOutcome& outcome) {
    return outcome.status == SendStatus::NoPerch || outcome.status == SendStatus::EmptyMessage;
}

std::string send_many_text(const Voice& voice, const SendManyOutcome& many) {
    std::string text;
    for (const SendOutcome& outcome : many.outcomes) text += send_text(voice, outcome);
    return text;
}

Result<Unit, Error> run_send(const Context& context, const Args& args, const Handover& handover) {
    const std::string to = args.text("to").value_or("");
    const std::string sender = sender_of(context, args);
    const std::string body = args.text("text").value_or("");
    // A tool's result is one record: a tool call names one perch.
    auto targets = context.tool_call
                       ? Result<std::vector<std::string>, Error>(std::vector<std::string>{to})
                       : send_targets(context.home, to, sender);
    if (targets.is_err()) return std::move(targets).error();
    // A list, or @all, is answered with a list, however many it named.
    const bool several = targets.value().size() > 1 || targets.value().front() != to;
    if (!several) {
        auto sent = send_result(context.home, targets.value().front(), sender, body);
        if (sent.is_err()) return std::move(sent).error();
        const SendOutcome& outcome = sent.value();
        handover(shown(outcome, send_text,
                       nothing_sent(outcome) ? Shown::Verdict::Failed : Shown::Verdict::Done));
        return Unit{};
    }
    // Each target on its own, exactly as a send to it alone; one that
    // cannot be sent to does not keep the others from theirs.
    SendManyOutcome many;
    for (const std::string& target : targets.value()) {
        auto sent = send_result(context.home, target, sender, body);
        if (sent.is_err()) return std::move(sent).error();
        many.outcomes.push_back(std::move(sent).value());
    }
    const bool all_sent = std::none_of(many.outcomes.begin(), many.outcomes.end(), nothing_sent);
    handover(
        shown(many, send_many_text, all_sent ? Shown::Verdict::Done : Shown::Verdict::Incomplete));
    return Unit{};
}

}  // namespace

Operation send_operation() {
    return {.name = "send",
            .summary = "Send a message to a perch",
            .params = message_params(),
            .run = run_send,
            .tool_title = "Send a message",
            .tool_description =
                "Sends a short text message from this session's perch to another perch, directly "
                "when it listens, else into its spool for later. Status: sent, queued (stored for "
                "later), no_perch (no perch by that id: nothing sent), empty_message (nothing "
                "sent). A message sent or queued has an id (message): the receipt tool tells "
                "whether it was read or answered, and a reply to it names it.",
            .output_schema = json_schema_of<SendOutcome>};
}

}  // namespace zib
