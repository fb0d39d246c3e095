#include "perch/perch.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fs_util.h"
#include "base/process.h"
#include "base/random.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "base/watch.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/limits.h"
#include "home/liveness.h"
#include "home/registry.h"
#include "home/spool.h"
#include "perch/loopback_receiver.h"

namespace zib {
namespace {

namespace fs = std::filesystem;

// A batch that cannot be committed (the spool locked by another writer for
// longer than its busy time-out) is tried this many times in all. Senders
// that wait for the perch's word are not kept waiting for it: theirs stay
// unacknowledged and they queue the messages themselves.
constexpr int kAppendAttempts = 3;

// The five directories of the home that the doctor's layout row expects,
// each made below the home and never through a link; the first that cannot
// be used says why.
Result<Unit, Error> make_home_layout(const Home& home) {
    for (const HomeSubdir which : kHomeSubdirs) {
        auto dir = usable_home_subdir(home, which);
        if (dir.is_err()) return std::move(dir).error();
    }
    return Unit{};
}

// A perch's directory follows from its id alone (start_perch refuses a
// parent that its id's form does not name), so that send, inbox, ring, list
// and stop all find it by that id.
Perch perch_for(const fs::path& zibery, const PerchOptions& options) {
    return resolve_perch(zibery, options.id);
}

// Why the perch would end as soon as it began to serve, checked before it
// says it is up: the process it is to watch is not running. Nothing when it
// would serve.
std::optional<std::string> watched_process_gone(const PerchOptions& options) {
    if (!options.watch_pid) return std::nullopt;
    // As the perch watches it: a process that has ended but is not yet
    // reaped counts as gone.
    const auto watch = ProcessWatch::open(*options.watch_pid);
    if (watch && !watch->ended()) return std::nullopt;
    return "the process to watch (pid " + std::to_string(*options.watch_pid) +
           ") is not running: the perch would end at once";
}

std::string pid_text(const PidValue& pid) {
    if (const auto* n = std::get_if<std::uint32_t>(&pid)) return std::to_string(*n);
    return std::get<std::string>(pid);
}

// Stores a batch in the spool in one commit (tried kAppendAttempts times)
// and says, message by message, which are stored; each stored one is told
// to running.stored.
std::vector<bool> store_batch(RunningPerch& running, std::vector<ReceivedPayload>& batch) {
    const Perch& perch = running.perch;
    // One message per usable payload; `from_batch` maps each back. Each
    // payload goes as soon as its message is made, so the batch is held
    // about once, not twice.
    std::vector<IncomingMessage> messages;
    std::vector<std::size_t> from_batch;
    messages.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto message = message_from_payload(batch[i].payload);
        std::string().swap(batch[i].payload);
        if (!message) continue;
        message->key = std::move(batch[i].key);
        message->store_by = batch[i].store_by;
        messages.push_back(std::move(*message));
        from_batch.push_back(i);
    }
    std::vector<bool> stored_flags(batch.size(), false);
    if (messages.empty()) return stored_flags;
    for (int attempt = 1; attempt <= kAppendAttempts; ++attempt) {
        auto stored = spool_append_all(running.spool, perch, messages);
        if (stored.is_ok()) {
            for (std::size_t m = 0; m < messages.size(); ++m) {
                stored_flags[from_batch[m]] = stored.value()[m];
                if (stored.value()[m] && running.stored) running.stored(messages[m]);
            }
            return stored_flags;
        }
        if (attempt == kAppendAttempts && running.notice) {
            running.notice("zib perch " + perch.id + ": " + std::to_string(messages.size()) +
                           " message(s) could not be stored: " + stored.error().message +
                           " (senders that wait for the perch's word queue theirs)");
        }
    }
    return stored_flags;
}

// Takes batches from `receiver` and stores them, each acknowledged once it
// is committed, until `stopped` says why to stop after a batch or a wake.
// The spool is written by one receiver at a time.
template <class Stopped>
StopReason pump(RunningPerch& running, Receiver& receiver, std::mutex& spool_mutex,
                const std::vector<NativeWaitable>& wake_on,
                std::optional<std::chrono::milliseconds> at_most, const Stopped& stopped) {
    for (;;) {
        auto batch = receiver.next_batch(wake_on, at_most);
        if (batch.is_err()) return StopReason::Error;
        if (!batch.value().empty()) {
            const std::lock_guard lock(spool_mutex);
            receiver.acknowledge(store_batch(running, batch.value()));
        }
        if (const std::optional<StopReason> reason = stopped()) return *reason;
    }
}

// Serves the receivers until a stop, or until one of them fails: the first
// on this thread, any others each on a thread of its own.
StopReason receive(RunningPerch& running, StopWaiter& waiter) {
    if (const auto reason = waiter.check()) return *reason;
    if (running.receivers.empty()) return waiter.wait();
    std::mutex spool_mutex;
    std::vector<NativeWaitable> wake_on = waiter.handles();
    std::optional<Wakeup> others_end;
    std::atomic<bool> other_failed{false};
    std::vector<std::thread> others;
    if (running.receivers.size() > 1) {
        // Raised when the perch stops, and by a receiver that fails.
        others_end = Wakeup::create();
        if (!others_end) return StopReason::Error;
        wake_on.push_back(others_end->native());
        for (std::size_t i = 1; i < running.receivers.size(); ++i) {
            others.emplace_back([&, i] {
                const StopReason reason =
                    pump(running, *running.receivers[i], spool_mutex, {others_end->native()},
                         std::nullopt, [&]() -> std::optional<StopReason> {
                             if (others_end->raised()) return StopReason::Requested;
                             return std::nullopt;
                         });
                if (reason == StopReason::Error) {
                    other_failed = true;
                    others_end->raise();
                }
            });
        }
    }
    const StopReason reason = pump(running, *running.receivers.front(), spool_mutex, wake_on,
                                   waiter.probe_every(), [&]() -> std::optional<StopReason> {
                                       if (const auto stop = waiter.check()) return stop;
                                       if (other_failed) return StopReason::Error;
                                       return std::nullopt;
                                   });
    if (others_end) others_end->raise();
    for (std::thread& other : others) other.join();
    return reason;
}

}  // namespace

std::string perch_started_line(const PerchStarted& s) {
    return s.zib_id + " up: pid " + std::to_string(s.pid) + ", listening on " + s.address;
}

std::optional<IncomingMessage> message_from_payload(std::string_view payload) {
    auto wire = parse_wire_message(payload);
    // An empty message, or one longer than any message may be, is refused
    // here as send refuses it.
    if (!wire || trim_white_space(wire->text).empty() || wire->text.size() > kMaxMessageBytes) {
        return std::nullopt;
    }
    IncomingMessage message;
    message.from = std::move(wire->from);
    message.text = std::move(wire->text);
    message.reply_to = std::move(wire->reply_to);
    return message;
}

std::optional<std::string> running_perch_pid(const PerchOptions& options) {
    const Perch perch = perch_for(zibery_dir(options.home), options);
    const auto record = read_info_json(perch.dir);
    // Liveness test 1, by the identity rule: a ready marker left by a perch
    // that was killed, whose pid another process has now, is no perch up.
    if (record && path_exists(perch.dir / names::ready) &&
        is_perch_dir_online(perch.dir, *record)) {
        return pid_text(record->pid);
    }
    return std::nullopt;
}

Result<std::string, Error> take_new_perch_id(const Home& home, std::string_view prefix) {
    // Three random bytes a try; a clash with an existing perch only costs
    // another try.
    constexpr std::size_t kRandomBytes = 3;
    constexpr int kAttempts = 32;
    const std::string head = std::string(prefix.empty() ? kNewPerchIdPrefix : prefix) + "-";
    if (!is_usable_perch_id(head + std::string(2 * kRandomBytes, '0'))) {
        return Error{"not a usable perch id prefix: " + std::string(prefix), ErrorCode::Invalid};
    }
    const fs::path zibery = zibery_dir(home);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto digits = random_hex(kRandomBytes);
        if (!digits) return Error{"no random bytes for a new perch id", ErrorCode::Io};
        std::string id = head + *digits;
        const Perch perch = resolve_perch(zibery, id);
        // Making the directory is what takes the id: it fails for every
        // caller but one, and for an id some perch has already (whatever is
        // in its place, a link or a file too).
        auto made = plain_dir_below(zibery, perch.dir, DirWalk::Make);
        if (made.is_ok() && made.value()) return id;
        if (made.is_err() && made.error().kind == DirBlock::Kind::Failed) {
            return Error{"cannot make the perch directory " + path_display(perch.dir) + ": " +
                             made.error().reason,
                         ErrorCode::Io};
        }
    }
    return Error{"no unused perch id found for the prefix " + std::string(head),
                 ErrorCode::Refused};
}

void give_back_new_perch_id(const Home& home, std::string_view id) {
    const fs::path zibery = zibery_dir(home);
    const fs::path dir = resolve_perch(zibery, id).dir;
    if (!is_plain_dir_below(zibery, dir)) return;
    // Removes an empty directory only (a link put in its place would be
    // removed itself, never followed): whatever was put in it stays.
    std::error_code ec;
    (void)fs::remove(dir, ec);
}

Result<RunningPerch, Error> start_perch(const PerchOptions& options) {
    if (!is_usable_perch_id(options.id)) {
        return Error{"not a usable perch id: " + std::string(options.id), ErrorCode::Invalid};
    }
    if (options.parent && !is_usable_perch_id(*options.parent)) {
        return Error{"not a usable parent perch id: " + std::string(*options.parent),
                     ErrorCode::Invalid};
    }
    if (options.parent && !is_form_parent(options.id, *options.parent)) {
        const std::string parent = std::string(*options.parent);
        return Error{"perch " + std::string(options.id) + " cannot be nested under " + parent +
                         ": only a worker (" + parent + "-w1) or psyche (" + parent +
                         "-psyche) id names its parent",
                     ErrorCode::Invalid};
    }
    if (const auto gone = watched_process_gone(options)) return Error{*gone, ErrorCode::NotFound};
    const fs::path zibery = zibery_dir(options.home);
    const Perch perch = perch_for(zibery, options);
    if (const auto pid = running_perch_pid(options)) {
        return Error{
            "perch " + std::string(options.id) + " is already up (pid " + std::string(*pid) + ")",
            ErrorCode::Refused};
    }
    if (auto layout = make_home_layout(options.home); layout.is_err()) {
        return std::move(layout).error();
    }
    if (!is_dir(perch.dir) && !create_directories_below(zibery, perch.dir)) {
        return Error{"cannot make the perch directory " + path_display(perch.dir), ErrorCode::Io};
    }
    // Taken before anything of the perch is written, and held until this
    // process ends: what proves to a stop that this process is the perch's.
    const fs::path lock_file = perch.dir / names::perch_lock;
    auto lock = OwnerLock::take(zibery, lock_file);
    if (lock.is_err()) {
        return Error{"perch " + std::string(options.id) + " cannot be locked (" +
                         path_display(lock_file) + "): " + lock.error().message,
                     lock.error().code};
    }
    // Leftovers of a run that was killed: it is not ready, and a poison
    // marker meant for it must not end this one.
    (void)remove_file_below(zibery, perch.dir / names::ready);
    (void)remove_file_below(zibery, perch.dir / names::poison);
    // One that cannot be removed (a directory of that name) would end the
    // perch as soon as it served.
    if (path_exists(perch.dir / names::poison)) {
        return Error{"cannot remove " + path_display(perch.dir / names::poison) +
                         ": the perch would end at once",
                     ErrorCode::Refused};
    }

    auto spool = open_spool(zibery, perch.dir);
    if (spool.is_err()) {
        return Error{"cannot open the spool: " + spool.error().message, spool.error().code};
    }
    // The perch only appends: a small page cache keeps a long-running
    // perch's memory flat however much it has received.
    (void)spool.value().exec("PRAGMA cache_size = -256");
    auto signals = StopSignals::hold();
    if (signals.is_err())
        return Error{"cannot hold the stop signals: " + signals.error().message,
                     signals.error().code};
    auto loopback = LoopbackReceiver::listen();
    if (loopback.is_err())
        return Error{"cannot listen: " + loopback.error().message, loopback.error().code};

    const std::uint32_t pid = current_pid();
    const std::string started = utc_now_text();
    const std::string address = loopback.value()->address();
    auto claimed = registry_claim(zibery, options.id, address, pid, started,
                                  loopback.value()->proof_key_hex());
    if (claimed.is_err()) {
        return Error{"cannot register the perch: " + claimed.error().message, claimed.error().code};
    }
    if (const auto holder = claimed.value()) {
        return Error{"perch " + std::string(options.id) +
                         " is already registered by the running process " + std::to_string(*holder),
                     ErrorCode::Refused};
    }

    InfoJson record;
    record.zib_id = options.id;
    record.started = started;
    record.mode = options.mode;
    record.pid = pid;
    // What tells this process from any that gets its pid once it has ended:
    // every probe that may lead to a signal or an "up" goes by it.
    record.pid_started = process_start_time(pid);
    record.session_id = options.session;
    record.state = options.state;
    record.parent_pid = options.watch_pid;
    if (options.watch_pid) record.parent_pid_started = process_start_time(*options.watch_pid);
    record.parent_id = options.parent ? options.parent : perch.parent;
    std::error_code ec;
    if (const auto cwd = path_text(fs::current_path(ec)); !ec && cwd) record.cwd = *cwd;
    if (auto written =
            replace_file_below(zibery, info_json_path(perch.dir), info_json_text(record));
        !written) {
        (void)registry_remove_if_pid(zibery, options.id, pid);
        return Error{"cannot write " + path_display(info_json_path(perch.dir)) + ": " +
                         written.error().message,
                     written.error().code};
    }
    if (auto written = write_empty_file_below(zibery, perch.dir / names::ready); !written) {
        (void)registry_remove_if_pid(zibery, options.id, pid);
        return Error{"cannot write " + path_display(perch.dir / names::ready) + ": " +
                         written.error().message,
                     written.error().code};
    }
    PerchStarted up{options.id, pid, address, path_display(perch.dir)};
    std::vector<std::unique_ptr<Receiver>> receivers;
    receivers.push_back(std::move(loopback).value());
    return RunningPerch{std::move(lock).value(), perch,
                        std::move(up),           std::move(signals).value(),
                        std::move(receivers),    std::move(spool).value(),
                        options.watch_pid,       options.notice};
}

StopReason serve_perch(RunningPerch& running, const Wakeup* stop) {
    const Perch& perch = running.perch;
    StopWhen when;
    when.stop_file = perch.dir / names::poison;
    when.watch_pid = running.watch_pid;
    when.request = stop;
    when.signals = &running.signals;
    StopWaiter waiter(when);
    const StopReason reason = receive(running, waiter);
    for (const auto& receiver : running.receivers) receiver->close();
    // Nothing more reaches this perch but through its spool: senders go
    // there.
    (void)registry_remove_if_pid(perch.zibery, perch.id, running.started.pid);
    (void)remove_file_below(perch.zibery, perch.dir / names::ready);
    return reason;
}

}  // namespace zib
