#include "commands/send.h"

#include <chrono>

#include "base/fs_util.h"
#include "base/net.h"
#include "base/process.h"
#include "base/utf8.h"
#include "home/frame.h"
#include "home/layout.h"
#include "home/liveness.h"
#include "home/perch_path.h"
#include "home/registry.h"
#include "home/spool.h"

namespace zib {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// Tries the target's registered listener. True when the frame was written
// in full. A listener that cannot be reached and whose process is gone loses
// its registry row (only while the row still carries that dead pid).
bool deliver_over_tcp(const Perch& target, std::string_view sender_id, std::string_view text) {
    const auto& zibery = target.zibery;
    const std::string_view target_id = target.id;
    const auto address_text = registry_address(zibery, target_id);
    if (!address_text) return false;
    const auto address = parse_socket_address(*address_text);
    if (!address) return false;
    auto stream = TcpStream::connect(*address, kConnectTimeout);
    if (stream.is_ok()) return send_framed_message(stream.value(), sender_id, text).is_ok();
    if (const auto pid = registry_pid(zibery, target_id); pid && !is_pid_alive(*pid)) {
        (void)registry_remove_if_pid(zibery, target_id, *pid);
    }
    return false;
}

}  // namespace

Result<SendOutcome, CommandError> send_result(std::string_view target_id,
                                              std::string_view sender_id, std::string_view body) {
    const SendOutcome no_perch{std::string(target_id), SendStatus::NoPerch, false};
    // An id that is not one plain directory name never reaches the file system.
    if (!is_usable_perch_id(target_id)) return no_perch;

    const Perch target = resolve_perch(target_id);
    // Send's own test of a live target (liveness.h, test 4).
    const bool live = is_send_target_live(target.dir);
    // Only a directory is a perch: the registry or any other file in the
    // zibery is never taken for one.
    if (!live && !is_dir(target.dir)) return no_perch;

    const std::string_view text = trim_white_space(body);
    if (text.empty()) return SendOutcome{std::string(target_id), SendStatus::EmptyMessage, false};

    if (!deliver_over_tcp(target, sender_id, text)) {
        // A message that could not be stored is reported as lost, never as sent.
        auto queued = spool_enqueue(target, sender_id, text);
        if (queued.is_err()) {
            return CommandError{"failed to queue the message for " + std::string(target_id) + ": " +
                                queued.error().message};
        }
    }
    if (live) return SendOutcome{std::string(target_id), SendStatus::Sent, false};
    return SendOutcome{std::string(target_id), SendStatus::Queued, true};
}

}  // namespace zib
