#pragma once
// Reading a perch's mail: `zib inbox` and `zib whoami`.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/watch.h"
#include "commands/operation.h"
#include "commands/outcomes.h"
#include "home/mailbox.h"
#include "home/perch_path.h"

namespace zib {

struct InboxRequest {
    std::string id;
    bool peek = false;  // show without marking delivered
    // When nothing is pending, wait this long for the next message.
    std::optional<std::chrono::milliseconds> wait;
    // Raised by another thread: the wait ends with an error, taking nothing.
    const Wakeup* cancel = nullptr;
    // Told what keeps the messages handed out from being marked (they are
    // marked once that passes).
    TakeNotice notice = {};
};

// Receives what is handed out; returns false when it could not take it
// (standard output failed), which leaves the messages pending.
using InboxPrinter = std::function<bool(const InboxOutcome&)>;

// How much one hand-over takes at most: so many messages, or the message
// that brings their texts to so many bytes.
inline constexpr std::size_t kInboxPageMessages = 200;
inline constexpr std::size_t kInboxPageBytes = std::size_t{1} << 19;

// Hands the perch's pending messages, in arrival order, to `print`, called
// exactly once (with an empty list when nothing came): at most a page of
// them (kInboxPageMessages, kInboxPageBytes); the rest stay pending. They
// are marked delivered unless peeking or `print` failed. The marking
// commits only after `print` returned: a reader that dies in between leaves
// the messages for the next one (at least once), and two readers never get
// the same message. Errors: an unusable id, no such perch, a spool that
// cannot be read, output that could not be written.
Result<InboxOutcome, Error> inbox_result(const Home& home, const InboxRequest& request,
                                         const InboxPrinter& print);

// Receives one page of what is handed out, and whether it is the last.
using InboxPagePrinter = std::function<bool(const InboxOutcome& page, bool last)>;

// As inbox_result, but every pending message, a page at a time: each page
// claimed, handed to `print`, marked, and only then the next one taken, so
// that a reader never holds more than a page. Only the first page waits.
// `print` is called once per page, the last call with `last` true (with an
// empty page when nothing came, or when the page before was full and
// nothing followed it). A page that `print` refused stays pending, with
// every page after it.
Result<Unit, Error> inbox_pages(const Home& home, const InboxRequest& request,
                                const InboxPagePrinter& print);

// Takes the first pending message that `request` selects, waiting until
// `deadline` for one to arrive (woken by the perch directory's changes, not
// by polling); without a deadline it looks once. `hand_over` runs before the
// message is marked delivered. Nothing when none came in time; an error
// when `cancel` was raised. `settled`, when given, is asked after each look
// that found nothing (the message may have gone to another reader): true
// ends the wait at once, with nothing taken.
Result<std::optional<SpoolMessage>, Error> wait_and_take_one(
    const Perch& perch, const TakeRequest& request,
    std::optional<std::chrono::steady_clock::time_point> deadline, const HandOver& hand_over,
    const Wakeup* cancel = nullptr, const std::function<bool()>& settled = {});

InboxMessage inbox_message(const SpoolMessage& message);

// How the text for people shows what came from outside. A message's text:
// every line indented by kMessageIndent and everything that could end a
// line or steer a terminal escaped, so that no text can make a line that
// looks like one of ours (the header of a message) on a screen or to a
// model reading a tool result. A name (an id, a sender): escaped to one
// line.
inline constexpr std::string_view kMessageIndent = "    ";
std::string message_lines(const Voice& voice, std::string_view text);
std::string outside_name(const Voice& voice, std::string_view name);

// A perch and whether it is live (its record states "live" and it is
// online); an unusable id is an error.
Result<WhoamiOutcome, Error> whoami_of(const Home& home, std::string_view id);

}  // namespace zib
