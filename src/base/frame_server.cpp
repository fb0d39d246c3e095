// What the frame server does the same on every platform: the proof that
// answers a hello, and serving frames without acknowledgements.

#include <string_view>
#include <utility>

#include "base/frame_server.h"

namespace zib {

Sha256Digest frame_hello_proof(std::span<const unsigned char> proof_key,
                               std::span<const unsigned char> nonce) {
    constexpr std::string_view kLabel = "zib proof";
    std::vector<unsigned char> message(kLabel.begin(), kLabel.end());
    message.insert(message.end(), nonce.begin(), nonce.end());
    return hmac_sha256(proof_key, message);
}

StopReason FrameServer::run(const FrameServerStops& stops,
                            const std::function<void(std::vector<std::string>&&)>& on_frames,
                            const FrameServerLimits& limits) {
    return serve(
        stops,
        [&](std::vector<ReceivedFrame>& frames) {
            std::vector<std::string> payloads;
            payloads.reserve(frames.size());
            for (ReceivedFrame& frame : frames) payloads.push_back(std::move(frame.payload));
            on_frames(std::move(payloads));
            return std::vector<bool>(frames.size(), false);
        },
        limits);
}

}  // namespace zib
