/*
 * Splits a byte stream into capped lines and writes messages back as single lines. Reading carries
 * an unfinished line from one chunk to the next; writing is serialized by one mutex, and the first
 * failed write stops all later ones.
 */
#include "mcp/framing.h"

#include <utility>
#include <vector>

namespace zib::mcp {

void read_lines(const ReadSome& read_some, const LineSink& sink) {
    std::vector<char> buffer(std::size_t{64} * 1024);
    std::string line;
    bool skipping = false;
    for (;;) {
        const long long n = read_some(buffer.data(), buffer.size());
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            if (!skipping) {
                // A line of exactly the cap plus its "\r" passes here and fits once the "\r" is
                // dropped below; one byte over the cap without a "\r" passes too, and is refused
                // by the second check.
                if (line.size() + piece.size() > kMcpMaxLineBytes + 1) {
                    // (one more byte for a "\r" before the line end)
                    skipping = true;
                    line.clear();
                    line.shrink_to_fit();
                    sink.too_long();
                } else {
                    line.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            chunk.remove_prefix(end + 1);
            if (!skipping) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() > kMcpMaxLineBytes) {
                    sink.too_long();
                } else if (!line.empty()) {
                    sink.line(std::move(line));
                }
                line = std::string();
            }
            // The line end closes an oversized line, so too_long() is told once for it and the
            // next line is read normally.
            skipping = false;
        }
    }
    sink.end();
}

bool LineOutput::send(const OutJson& message, const std::function<bool()>& still_wanted) {
    // Invalid UTF-8 is replaced, where the default handler would throw. The text is built before
    // locking, so a large message does not hold up other writers.
    std::string line = message.dump(-1, ' ', false, OutJson::error_handler_t::replace);
    line += '\n';
    const std::lock_guard lock(mutex_);
    // Asked under the same lock as the write, so a cancel set under mutex() cannot fall between
    // the two.
    if (still_wanted && !still_wanted()) return false;
    if (broken_) return false;
    if (!write_(line)) {
        broken_ = true;
        failed_();
        return false;
    }
    return true;
}

bool LineOutput::send_locked(const OutJson& message) {
    if (broken_) return false;
    std::string line = message.dump(-1, ' ', false, OutJson::error_handler_t::replace);
    line += '\n';
    if (!write_(line)) {
        broken_ = true;
        // Told with the mutex held, so failed_ must not call send() or lock mutex() itself.
        failed_();
        return false;
    }
    return true;
}

}  // namespace zib::mcp
