#include "commands/send.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/fs_util.h"
#include "base/utf8.h"
#include "commands/message_params.h"
#include "commands/route.h"
#include "commands/short_id.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/liveness.h"
#include "home/message_store.h"
#include "home/perch_path.h"
#include "home/perch_record.h"
#include "home/spool.h"

namespace zib {
namespace {

// At most this many targets of one send are tried at once, each on a thread
// of its own: a perch that does not answer (a frozen one) holds one thread
// until its delivery gives up and queues the message, and every target
// costs a few open files meanwhile.
constexpr std::size_t kMaxSendThreads = 64;

}  // namespace

Result<SendOutcome, Error> send_result(const Home& home, std::string_view target_id,
                                       std::string_view sender_id, std::string_view body,
                                       std::string_view reply_to) {
    return send_over_routes(routes(), home, target_id, sender_id, body, reply_to);
}

Result<SendOutcome, Error> send_over_routes(const std::vector<Route>& table, const Home& home,
                                            std::string_view target_id, std::string_view sender_id,
                                            std::string_view body, std::string_view reply_to) {
    const SendOutcome no_perch{std::string(target_id), SendStatus::NoPerch, false};
    // An id that is not one plain directory name never reaches the file system.
    if (!is_usable_perch_id(target_id)) return no_perch;
    // A sender id longer than a frame carries is refused with its size; a
    // line break in it would end the reply line early and let the rest pass
    // for the text's own sender.
    if (sender_id.size() > FRAME_SENDER_ID_MAX_BYTES) {
        return Error{"the sender id is " + std::to_string(sender_id.size()) +
                         " bytes long, more than the cap of " +
                         std::to_string(FRAME_SENDER_ID_MAX_BYTES) + " bytes",
                     ErrorCode::Invalid};
    }
    if (!is_usable_sender_id(sender_id)) {
        return Error{"not a usable sender id: " + std::string(sender_id), ErrorCode::Invalid};
    }
    // Too long a text is refused before anything is made, written or
    // connected to.
    const std::string_view text = trim_white_space(body);
    if (text.size() > kMaxMessageBytes) {
        return Error{"the message is " + std::to_string(text.size()) +
                         " bytes long, more than the cap of " + std::to_string(kMaxMessageBytes) +
                         " bytes; nothing sent to " + std::string(target_id),
                     ErrorCode::Invalid};
    }

    const Perch target = resolve_perch(home, target_id);
    // Whether each route reaches the target up now, asked once.
    std::vector<bool> reached(table.size());
    bool reached_by_any = false;
    for (std::size_t i = 0; i < table.size(); ++i) {
        reached[i] = table[i].reaches(target);
        reached_by_any = reached_by_any || reached[i];
    }
    // Only a directory is a perch: the registry or any other file in the
    // zibery is never taken for one.
    if (!reached_by_any && !is_dir(target.dir)) return no_perch;

    if (text.empty()) return SendOutcome{std::string(target_id), SendStatus::EmptyMessage, false};

    const auto message_key = new_message_key();
    if (!message_key) return Error{"no random bytes for the message key", ErrorCode::Io};
    const OutgoingMessage message{sender_id, text, *message_key, reply_to};
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Delivery delivery = table[i].deliver(target, reached[i], message);
        if (delivery == Delivery::Missed || (delivery == Delivery::Written && !reached[i])) {
            continue;
        }
        // "sent": the perch that is up has it (its acknowledgement, or a
        // listener that acknowledges nothing took the frame, as such
        // listeners always have); otherwise it waits in the spool the
        // receiver that proved itself stored it in.
        if (reached[i]) {
            return SendOutcome{std::string(target_id), SendStatus::Sent, false, *message_key};
        }
        return SendOutcome{std::string(target_id), SendStatus::Queued, true, *message_key};
    }
    // Under the same key as every route's attempt: when the perch stored
    // the message but its word did not come back, this copy changes
    // nothing. A message that could not be stored is reported as lost,
    // never as sent or queued.
    auto queued = spool_enqueue(target, sender_id, text, *message_key, reply_to);
    if (queued.is_err()) {
        return Error{"failed to queue the message for " + std::string(target_id) + ": " +
                         queued.error().message,
                     queued.error().code};
    }
    return SendOutcome{std::string(target_id), SendStatus::Queued, true, *message_key};
}

Result<std::vector<std::string>, Error> send_targets(const Home& home, std::string_view targets,
                                                     std::string_view sender_id) {
    if (targets == kEveryLivePerch) {
        // Live as everywhere else: state "live" and online, the perch of a
        // session that runs now; listeners, capsules and perches that are
        // down are not "every live perch".
        std::vector<std::string> live;
        const std::vector<Route> table = routes();
        for (const Perch& perch : perch_dirs(zibery_dir(home))) {
            if (perch.id == sender_id) continue;
            const auto record = read_info_json(perch.dir);
            if (is_live_perch(record, is_perch_online(table, {perch.id, perch.dir, record}))) {
                live.push_back(perch.id);
            }
        }
        std::sort(live.begin(), live.end());
        live.erase(std::unique(live.begin(), live.end()), live.end());
        if (live.empty()) {
            return Error{"no live perch to send to" +
                             (sender_id.empty() ? std::string() : " but " + std::string(sender_id)),
                         ErrorCode::NotFound};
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
    if (ids.empty()) return Error{"no perch named in " + std::string(targets), ErrorCode::Invalid};
    return ids;
}

std::vector<SendAttempt> send_to_each(const Home& home, const std::vector<std::string>& targets,
                                      std::string_view sender_id, std::string_view body) {
    std::vector<SendAttempt> attempts(targets.size());
    std::atomic<std::size_t> next{0};
    std::mutex failed_mutex;
    std::exception_ptr failed;
    const auto work = [&] {
        for (std::size_t i = next++; i < targets.size(); i = next++) {
            SendAttempt& attempt = attempts[i];
            attempt.target = targets[i];
            try {
                auto sent = send_result(home, targets[i], sender_id, body);
                if (sent.is_ok()) {
                    attempt.outcome = std::move(sent).value();
                } else {
                    attempt.error = sent.error().message;
                }
            } catch (...) {
                // The home itself failed: the run ends with that, as a send
                // to one perch does.
                const std::lock_guard<std::mutex> lock(failed_mutex);
                if (!failed) failed = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t threads = std::min(targets.size(), kMaxSendThreads);
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there do the rest
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
    return attempts;
}

std::string nothing_sent_text(const Voice& voice, bool empty_message, std::string_view target) {
    if (empty_message) return "empty message; nothing sent to " + voice.name(target) + "\n";
    return "no perch named " + voice.name(target) + "; nothing sent\n";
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

bool got_it(const SendAttempt& attempt) {
    return attempt.outcome && !nothing_sent(*attempt.outcome);
}

std::string send_many_text(const Voice& voice, const SendManyOutcome& many) {
    std::string text;
    for (const SendAttempt& attempt : many.outcomes) {
        if (attempt.outcome) {
            text += send_text(voice, *attempt.outcome);
        } else {
            text += voice.tone(Tone::Bad, "nothing sent") + " to " + voice.name(attempt.target) +
                    ": " + voice.name(attempt.error.value_or("")) + "\n";
        }
    }
    return text;
}

Result<Unit, Error> run_send(const Context& context, const Args& args, const Handover& handover) {
    const std::string to = args.text("to").value_or("");
    const std::string sender = sender_of(context, args);
    const std::string body = args.text("text").value_or("");
    auto targets = send_targets(context.home, to, sender);
    if (targets.is_err()) return std::move(targets).error();
    // A message without a sender goes out all the same, once said: nobody
    // can reply to it.
    const auto tell_if_anonymous = [&] {
        if (sender.empty()) {
            context.tell("sent without a sender (no --from, and ZIB is not set): nobody can reply");
        }
    };
    // A list, or @all, is answered with a list, however many it named.
    const bool several = targets.value().size() > 1 || targets.value().front() != to;
    if (!several) {
        auto sent = send_result(context.home, targets.value().front(), sender, body);
        if (sent.is_err()) return std::move(sent).error();
        const SendOutcome& outcome = sent.value();
        if (!nothing_sent(outcome)) tell_if_anonymous();
        handover(shown(outcome, send_text,
                       nothing_sent(outcome) ? Shown::Verdict::Failed : Shown::Verdict::Done));
        return Unit{};
    }
    // Each target as a send to it alone, all at once: one that cannot be
    // sent to, or is slow to take it, does not keep the others from theirs.
    if (!is_usable_sender_id(sender)) {
        return Error{"not a usable sender id: " + sender, ErrorCode::Invalid};
    }
    const SendManyOutcome many{send_to_each(context.home, targets.value(), sender, body)};
    const bool all_got_it = std::all_of(many.outcomes.begin(), many.outcomes.end(), got_it);
    if (std::any_of(many.outcomes.begin(), many.outcomes.end(), got_it)) tell_if_anonymous();
    handover(shown(many, send_many_text,
                   all_got_it ? Shown::Verdict::Done : Shown::Verdict::Incomplete));
    return Unit{};
}

// A send's result is one outcome for one perch, and a list of them for
// several (a list, or @all).
OutJson send_output_schema() {
    return {{"type", "object"},
            {"anyOf",
             OutJson::array({json_schema_of<SendOutcome>(), json_schema_of<SendManyOutcome>()})}};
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
                "whether it was read or answered, and a reply to it names it. Several targets "
                "(a,b,c) or @all get one message each, all at once: the result is then "
                "{\"outcomes\": [...]}, one outcome per target in order, or {\"target\", "
                "\"error\"} for one that got nothing.",
            .output_schema = send_output_schema,
            .examples = {"zib send alpha \"build is green\" --from beta",
                         "zib send alpha,beta \"stand-up at ten\"",
                         "zib send @all \"main is frozen until five\" --from alpha",
                         "git diff --stat | zib send alpha - --from beta"}};
}

}  // namespace zib
