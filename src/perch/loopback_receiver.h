#pragma once
// The perch's listener on the loopback network (base/frame_server.h) as a
// receiver: every frame a sender that holds the perch's proof key delivers.

#include <memory>
#include <string>
#include <vector>

#include "base/frame_server.h"
#include "base/result.h"
#include "perch/receiver.h"

namespace zib {

class LoopbackReceiver final : public Receiver {
  public:
    // Listens on 127.0.0.1 at a port the system chooses, taking frames up to
    // the longest message.
    static Result<std::unique_ptr<LoopbackReceiver>, Error> listen();

    // What the registry row gives senders: "127.0.0.1:<port>", and the key
    // they prove themselves with, as hex.
    std::string address() const { return server_.address(); }
    std::string proof_key_hex() const { return server_.proof_key_hex(); }

    Result<std::vector<ReceivedPayload>, Error> next_batch(
        const std::vector<NativeWaitable>& wake_on,
        std::optional<std::chrono::milliseconds> at_most) override;
    void acknowledge(const std::vector<bool>& stored) override;
    void close() override;

    explicit LoopbackReceiver(FrameServer server) : server_(std::move(server)) {}

  private:
    FrameServer server_;
};

}  // namespace zib
