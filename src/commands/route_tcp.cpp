// The loopback TCP route: a perch on this machine that listens on the
// address its registry row gives. It is up while its directory holds
// `ready` and the process its record names lives; a message goes to it
// with the hello, the proof under the key its row advertises, the frame
// and the perch's acknowledgement of its commit.

#include <chrono>

#include "base/net.h"
#include "base/process.h"
#include "commands/route.h"
#include "home/frame.h"
#include "home/liveness.h"
#include "home/registry.h"

namespace zib {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

// The listing's test of a perch that is up (liveness.h, test 2).
bool tcp_online(const PresenceQuery& perch) {
    return is_online_by_pid_or_parent(perch.dir, perch.record);
}

// Send's own test of a live target (liveness.h, test 4).
bool tcp_reaches(const Perch& target) {
    return is_send_target_live(target.dir);
}

// Tries the target's registered listener, looked up once. A listener that
// advertises a proof key gets the message only once it has proved it holds
// that key, so that a message never reaches whatever process listens on a
// stale address now. One that advertises none (a tool that only reads
// frames) proves nothing, so it is written the frame only while the target
// is up: otherwise its address may be anybody's by now. A listener that
// cannot be reached, cannot prove itself or is not tried, and whose process
// is gone, loses its registry row (only while the row still carries that
// dead pid).
Delivery tcp_deliver(const Perch& target, bool reached, const OutgoingMessage& message) {
    const auto listener = registry_listener(target.zibery, target.id);
    if (!listener || !listener->address) return Delivery::Missed;
    const auto address = parse_socket_address(*listener->address);
    if (!address) return Delivery::Missed;
    const auto forget_if_dead = [&] {
        if (listener->pid && !is_pid_alive(*listener->pid)) {
            (void)registry_remove_if_pid(target.zibery, target.id, *listener->pid);
        }
    };
    if (!listener->proof_key && !reached) {
        forget_if_dead();
        return Delivery::Missed;
    }
    auto stream = TcpStream::connect(*address, kConnectTimeout);
    if (stream.is_err()) {
        forget_if_dead();
        return Delivery::Missed;
    }
    if (!listener->proof_key) {
        return send_framed_message(stream.value(), message.sender_id, message.text,
                                   message.reply_to)
                       .is_ok()
                   ? Delivery::Written
                   : Delivery::Missed;
    }
    switch (deliver_with_hello(stream.value(), *listener->proof_key, message.key, message.sender_id,
                               message.text, message.reply_to)) {
        case HelloDelivery::Stored:
            return Delivery::Stored;
        case HelloDelivery::NotProven:
            forget_if_dead();
            return Delivery::Missed;
        case HelloDelivery::NotStored:
            return Delivery::Missed;
    }
    return Delivery::Missed;
}

}  // namespace

Route tcp_route() {
    return {.name = "tcp", .online = tcp_online, .reaches = tcp_reaches, .deliver = tcp_deliver};
}

}  // namespace zib
