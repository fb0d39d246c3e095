// What the frame server does the same on every platform: the proofs of the
// challenge and response that open a connection.

#include <string_view>
#include <vector>

#include "base/frame_server.h"

namespace zib {
namespace {

// An HMAC of a nonce under a label naming who proves: a proof made for one
// side never passes for the other's.
Sha256Digest labelled_proof(std::string_view label, std::span<const unsigned char> proof_key,
                            std::span<const unsigned char> nonce) {
    std::vector<unsigned char> message(label.begin(), label.end());
    message.insert(message.end(), nonce.begin(), nonce.end());
    return hmac_sha256(proof_key, message);
}

}  // namespace

Sha256Digest frame_listener_proof(std::span<const unsigned char> proof_key,
                                  std::span<const unsigned char> sender_nonce) {
    return labelled_proof("zib listener proof", proof_key, sender_nonce);
}

Sha256Digest frame_sender_proof(std::span<const unsigned char> proof_key,
                                std::span<const unsigned char> listener_nonce) {
    return labelled_proof("zib sender proof", proof_key, listener_nonce);
}

}  // namespace zib
