#include "mcp/server.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/memory.h"
#include "base/stop_signals.h"
#include "mcp/events.h"
#include "mcp/framing.h"
#include "mcp/held_perch.h"
#include "mcp/jsonrpc.h"
#include "mcp/notice.h"
#include "mcp/session.h"

namespace zib {
namespace {

// A server lives as long as its session: blocks from this size on go back
// to the system as soon as they are freed.
constexpr std::size_t kLargeBlockBytes = std::size_t{128} * 1024;

}  // namespace

McpEnd serve_mcp(const McpOptions& options, const McpStreams& streams) {
    using mcp::Event;
    McpEnd end;
    // A server lives as long as its session: the texts of its calls (up to
    // a message's cap each, and a request line's) go back to the system
    // when the calls end, rather than staying with the allocator.
    return_large_blocks_when_freed(kLargeBlockBytes);
    auto queue = std::make_shared<mcp::EventQueue>();
    // Heard before anything else starts (every thread after it inherits
    // the blocked signals), and for as long as the server runs, whatever
    // becomes of its perch.
    auto stop_requests = StopRequests::open([queue] {
        queue->push({Event::Kind::StopRequested, {}, StopReason::Signal});
    });
    if (stop_requests.is_err()) {
        end.error = std::move(stop_requests).error();
        return end;
    }
    // Everything the perch's thread and the calls' threads refer to lives
    // below and is released in reverse order: the calls first, then the
    // perch. A server that cannot have its perch still serves: its client
    // (an assistant, which shows its user little of standard error) learns
    // why from each tool call.
    mcp::HeldPerch held;
    std::optional<Perch> perch;
    end.unserved = options.unusable;
    if (!end.unserved) {
        try {
            auto holding = held.hold({options.home, options.id, options.state, options.notice},
                                     [queue](StopReason reason) {
                                         queue->push({Event::Kind::PerchStopped, {}, reason});
                                     });
            if (holding.is_ok()) {
                perch = std::move(holding).value();
            } else {
                end.unserved = std::move(holding).error();
            }
        } catch (const HomeError& e) {
            end.unserved = Error{e.what(), ErrorCode::Home};
        }
    }
    if (end.unserved) mcp::tell(options.notice, end.unserved->message);

    mcp::LineOutput output(streams.write, [queue] {
        queue->push({Event::Kind::OutputFailed, {}, {}});
    });
    // The reader holds only what it owns: it may be left behind.
    const mcp::LineSink sink{[queue](std::string line) {
                                 queue->push({Event::Kind::Line, std::move(line), {}});
                             },
                             [queue] {
                                 queue->push({Event::Kind::TooLong, {}, {}});
                             },
                             [queue] {
                                 queue->push({Event::Kind::End, {}, {}});
                             }};
    std::thread reader([read_some = streams.read_some, sink] { mcp::read_lines(read_some, sink); });
    bool input_ended = false;
    bool stopping = false;
    bool perch_stopped = false;
    {
        mcp::Session session(options.home, perch,
                             end.unserved ? end.unserved->message : std::string(), options.version,
                             options.notice, queue, output);
        // At the end of input the calls that wait end unanswered and the
        // others are answered (a client may close its side and read on); a
        // stop request or an output that failed ends them all.
        while (!stopping && !(input_ended && session.idle())) {
            std::optional<Event> event = queue->pop(/*lines=*/!session.full(), session.next_turn());
            if (!event) {
                session.take_turn();
                continue;
            }
            switch (event->kind) {
                case Event::Kind::Line:
                    session.handle_line(event->text);
                    break;
                case Event::Kind::TooLong:
                    output.send(mcp::error_response(
                        nullptr, mcp::kInvalidRequest,
                        "message longer than " + std::to_string(mcp::kMcpMaxLineBytes) + " bytes"));
                    break;
                case Event::Kind::CallParked:
                    session.call_parked(event->text);
                    break;
                case Event::Kind::CallDone:
                    session.call_done(event->text);
                    break;
                case Event::Kind::End:
                    input_ended = true;
                    session.end_waits(/*all=*/false);
                    break;
                case Event::Kind::OutputFailed:
                    end.error = Error{"cannot write standard output", ErrorCode::Io};
                    stopping = true;
                    break;
                case Event::Kind::StopRequested:
                    stopping = true;
                    break;
                case Event::Kind::PerchStopped:
                    perch_stopped = true;
                    if (event->reason == StopReason::Signal) {
                        stopping = true;
                    } else {
                        mcp::tell(options.notice,
                                  "perch " + options.id +
                                      " stopped; serving on without it (its mail is "
                                      "still read)");
                    }
                    break;
            }
        }
        session.finish(/*cut_waits=*/stopping);
    }
    if (!perch_stopped) held.end_live_state(options.notice);
    held.release();
    // The reader is blocked on input that may never end when the server
    // ends for another reason; it holds only what it owns.
    if (input_ended) {
        reader.join();
    } else {
        reader.detach();
    }
    return end;
}

}  // namespace zib
