// Conversations: a reply names the message it answers and goes to that
// message's sender; a receipt tells where a message is now. Both find a
// message by the id its sender was shown, in the spools of the home.

#include "commands/conversation.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "commands/inbox.h"
#include "commands/message_params.h"
#include "commands/operation.h"
#include "commands/send.h"
#include "commands/short_id.h"
#include "home/message_store.h"

namespace zib {
namespace {

Result<Unit, Error> run_reply(const Context& context, const Args& args, const Handover& handover) {
    const std::string sender = sender_of(context, args);
    if (sender.empty()) {
        return Error{"give --from or set ZIB (the reply comes from that perch)", ErrorCode::Usage};
    }
    const std::string id = args.text("message").value_or("");
    const std::filesystem::path zibery = zibery_dir(context.home);
    SpoolReaders readers(zibery);
    auto found = find_message(readers, perch_dirs(zibery), id);
    if (found.is_err()) return std::move(found).error();
    const StoredMessage& original = found.value();
    // A reply to one's own message adds to it: it goes where that one went.
    const std::string& to = original.from == sender ? original.to : original.from;
    if (to.empty()) {
        return Error{"message " + id + " names no sender to reply to", ErrorCode::NotFound};
    }
    auto sent = send_result(context.home, to, sender, args.text("text").value_or(""), original.key);
    if (sent.is_err()) return std::move(sent).error();
    const SendOutcome& outcome = sent.value();
    const bool nothing_sent =
        outcome.status == SendStatus::NoPerch || outcome.status == SendStatus::EmptyMessage;
    handover(shown(outcome, send_outcome_text,
                   nothing_sent ? Shown::Verdict::Failed : Shown::Verdict::Done));
    return Unit{};
}

// The id of the oldest reply to `message` that has an id.
std::optional<std::string> first_reply(SpoolReaders& readers, const std::vector<Perch>& perches,
                                       const StoredMessage& message) {
    for (const StoredMessage& r : replies_to(readers, perches, message)) {
        if (!r.key.empty()) return r.key;
    }
    return std::nullopt;
}

// The ids of a receipt's words: separated by single blanks (the command
// line joins its words so). A text with nothing in it, or with a blank at
// either end or two together, is one id as it stands, which every command
// refuses in the same words: no blank is taken away.
std::vector<std::string> ids_of(std::string_view words) {
    const bool padded = words.empty() || words.front() == ' ' || words.back() == ' ' ||
                        words.find("  ") != std::string_view::npos;
    if (padded) return {std::string(words)};
    std::vector<std::string> ids;
    for (std::size_t start = 0;;) {
        const std::size_t end = words.find(' ', start);
        ids.emplace_back(words.substr(start, end - start));
        if (end == std::string_view::npos) return ids;
        start = end + 1;
    }
}

}  // namespace

Result<ReceiptOutcome, Error> receipts_of(const Home& home, const std::vector<std::string>& ids) {
    const std::filesystem::path zibery = zibery_dir(home);
    SpoolReaders readers(zibery);
    const std::vector<Perch> perches = perch_dirs(zibery);
    ReceiptOutcome outcome;
    for (const std::string& id : ids) {
        Receipt receipt;
        receipt.message = id;
        auto pattern = parse_message_id(id);
        if (pattern.is_err()) return std::move(pattern).error();
        const std::vector<StoredMessage> matching =
            heads_with_id_prefix(readers, perches, pattern.value());
        // An id that cannot be one, or names two messages, is the caller's
        // to mend; one that no spool holds is a state.
        if (matching.size() > 1) return ambiguous_message_id(id);
        if (matching.empty()) {
            // The message itself may be gone from its spool while a reply
            // to it is still kept.
            StoredMessage gone;
            gone.key = pattern.value();
            if (auto reply = first_reply(readers, perches, gone)) {
                receipt.state = ReceiptState::Answered;
                receipt.answered_by = std::move(reply);
            }
            outcome.receipts.push_back(std::move(receipt));
            continue;
        }
        const StoredMessage& m = matching.front();
        receipt.message = m.key;
        receipt.target = m.to;
        receipt.from = m.from;
        receipt.handed_out_at = m.handed_out_at;
        // The oldest reply answers it.
        if (auto reply = first_reply(readers, perches, m)) {
            receipt.state = ReceiptState::Answered;
            receipt.answered_by = std::move(reply);
        } else {
            receipt.state = m.delivered ? ReceiptState::HandedOut : ReceiptState::Waiting;
        }
        outcome.receipts.push_back(std::move(receipt));
    }
    return outcome;
}

namespace {

std::string receipt_text(const Voice& voice, const ReceiptOutcome& outcome) {
    std::string text;
    for (const Receipt& r : outcome.receipts) {
        std::string line =
            outside_name(voice, r.state == ReceiptState::Unknown ? r.message : short_id(r.message));
        if (r.target) line += " to " + outside_name(voice, *r.target);
        line += ": ";
        const auto handed = [&] {
            if (!r.handed_out_at) return std::string();
            return " " + utc_time_text_of_seconds(*r.handed_out_at);
        };
        switch (r.state) {
            case ReceiptState::Waiting:
                line += voice.tone(Tone::Warn, "waiting") + " in its spool";
                break;
            case ReceiptState::HandedOut:
                line += voice.tone(Tone::Good, "handed out") + handed();
                break;
            case ReceiptState::Answered:
                line += voice.tone(Tone::Good, "answered") + " by " +
                        outside_name(voice, short_id(r.answered_by.value_or("")));
                break;
            case ReceiptState::Unknown:
                line += voice.tone(Tone::Bad, "unknown") +
                        " (no spool holds it: never sent, or handed out long ago)";
                break;
        }
        text += line + "\n";
    }
    return text;
}

Result<Unit, Error> run_receipt(const Context& context, const Args& args,
                                const Handover& handover) {
    const std::vector<std::string> ids = ids_of(args.text("messages").value_or(""));
    auto receipts = receipts_of(context.home, ids);
    if (receipts.is_err()) return std::move(receipts).error();
    const bool all_known =
        std::none_of(receipts.value().receipts.begin(), receipts.value().receipts.end(),
                     [](const Receipt& r) { return r.state == ReceiptState::Unknown; });
    handover(shown(receipts.value(), receipt_text,
                   all_known ? Shown::Verdict::Done : Shown::Verdict::Incomplete));
    return Unit{};
}

}  // namespace

Operation reply_operation() {
    // The message's parameters, with the message answered in place of the
    // target: the reply goes to its sender.
    std::vector<Param> params = message_params();
    params[0] = {.key = "message",
                 .name = "message",
                 .help = "The id of the message to answer (its first 8 or more digits do)",
                 .required = true,
                 .message_id = true,
                 .tool_help = "The id of the message to answer"};
    params[1].help =
        "The reply; words are joined with single blanks (\"-\" alone: read it from standard "
        "input)";
    params[1].tool_help = "The reply";
    return {.name = "reply",
            .summary = "Reply to a message: to its sender, marked as the answer to it",
            .params = std::move(params),
            .run = run_reply,
            .tool_title = "Reply to a message",
            .tool_description =
                "Sends a reply to the sender of a message, marked as the answer to it: a ring "
                "waiting for that message ends with it, and its receipt says answered. A reply "
                "to one of this perch's own messages goes where that message went. Status as "
                "for send; the reply has its own id (message).",
            .output_schema = json_schema_of<SendOutcome>,
            .examples = {"zib reply 8d41e0c2 \"yes, after the docs\" --from beta",
                         "git log -3 --oneline | zib reply 8d41e0c2 - --from beta"}};
}

Operation receipt_operation() {
    return {.name = "receipt",
            .summary = "Say where messages are: waiting, handed out, answered or unknown",
            .params = {{.key = "messages",
                        .name = "ids",
                        .type = ParamType::Words,
                        .help = "Message ids (the first 8 or more digits of each do)",
                        .required = true,
                        .message_id = true,
                        .tool_help = "Message ids, separated by single blanks"}},
            .run = run_receipt,
            .tool_title = "Receipts for messages",
            .tool_description =
                "For each message id: waiting (in the target's spool, not read yet), handed_out "
                "(read, with the time when known), answered (with the reply's id), or unknown (no "
                "spool holds it).",
            .read_only = true,
            .output_schema = json_schema_of<ReceiptOutcome>,
            .json_help = "Print the receipts as JSON",
            .examples = {"zib receipt 8d41e0c2", "zib receipt 8d41e0c2 3f9c2a71 --json"}};
}

}  // namespace zib
