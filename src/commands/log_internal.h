#pragma once
// What the log's backlog and its follower share: the selection of a log,
// what showing the backlog left behind, and the lines made of stored
// messages.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/fs_util.h"
#include "base/result.h"
#include "commands/log.h"
#include "home/layout.h"
#include "home/message_store.h"

namespace zib::log_detail {

// The line of a stored message, as the log shows it.
LogEntry entry_of(const StoredMessage& m);

// What a log shows: the messages to or from one perch (or all), of one
// thread (or all). A thread grows as replies to its messages come.
struct Selection {
    std::string perch;
    std::optional<std::unordered_set<std::string>> thread;

    bool wants(const StoredMessage& m) const {
        if (!perch.empty() && m.to != perch && m.from != perch) return false;
        return !thread || thread->contains(m.key);
    }

    // Takes the replies among `messages` into the thread, replies to them
    // too, whatever their order.
    void take_in(const std::vector<StoredMessage>& messages) {
        if (!thread) return;
        for (bool grew = true; grew;) {
            grew = false;
            for (const StoredMessage& m : messages) {
                if (m.key.empty() || m.reply_to.empty() || thread->contains(m.key)) continue;
                if (thread->contains(m.reply_to)) grew = thread->insert(m.key).second || grew;
            }
        }
    }
};

// The request's perch, when it names one, is a usable id with a directory.
Result<Unit, Error> check_request(const Home& home, const LogRequest& request);

// What showing what the spools hold left behind: the selection (a thread
// with every message of it), the last row read of each spool and the rows
// shown pending (by the perch's directory), and the errors of the spools
// that could not be read.
struct Backlog {
    Selection selection;
    std::map<std::filesystem::path, std::int64_t> last_rows = {};
    std::map<std::filesystem::path, std::set<std::int64_t>> pending = {};
    // Which file each spool was before it was read.
    std::map<std::filesystem::path, std::optional<FileIdentity>> spool_files = {};
    std::vector<UnreadableSpool> unreadable = {};
    // Of a thread: the ids shown, each once.
    std::unordered_set<std::string> shown_keys = {};
};

// Calls `show` with each message the request selects, oldest first, one at
// a time, until it returns false. Messages of a thread are looked up by
// key; every other log walks the spools in order. The errors are those of
// the request (a perch or a message that is not there); the spools that
// could not be read are in the backlog.
Result<Unit, Error> each_selected(const Home& home, const LogRequest& request,
                                  const std::function<bool(const LogEntry&)>& show,
                                  Backlog& backlog);

// The line of a message answered by `reply`, when the log shows that
// message.
std::optional<LogEntry> answered(const std::filesystem::path& zibery, const Selection& selection,
                                 const StoredMessage& reply);

}  // namespace zib::log_detail
