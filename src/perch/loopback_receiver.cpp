#include "perch/loopback_receiver.h"

#include <utility>

#include "home/frame.h"

namespace zib {

Result<std::unique_ptr<LoopbackReceiver>, Error> LoopbackReceiver::listen() {
    // No frame longer than the longest message needs.
    FrameServerLimits limits;
    limits.max_frame_bytes = FRAME_PAYLOAD_MAX_BYTES;
    auto server = FrameServer::bind_loopback(limits);
    if (server.is_err()) return std::move(server).error();
    return std::make_unique<LoopbackReceiver>(std::move(server).value());
}

Result<std::vector<ReceivedPayload>, Error> LoopbackReceiver::next_batch(
    const std::vector<NativeWaitable>& wake_on, std::optional<std::chrono::milliseconds> at_most) {
    auto frames = server_.next_batch(wake_on, at_most);
    if (frames.is_err()) return std::move(frames).error();
    std::vector<ReceivedPayload> batch;
    batch.reserve(frames.value().size());
    for (ReceivedFrame& frame : frames.value()) {
        // The sender waits for the word from its hello on, and no longer
        // than the window.
        batch.push_back(
            {std::move(frame.payload), std::move(frame.key), frame.hello_at + FRAME_STORE_WINDOW});
    }
    return batch;
}

void LoopbackReceiver::acknowledge(const std::vector<bool>& stored) {
    server_.acknowledge(stored);
}

void LoopbackReceiver::close() {
    server_.close();
}

}  // namespace zib
