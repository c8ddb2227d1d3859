#include "rpc/concurrent.h"

#include "rpc/call_queue.h"
#include "rpc/dispatch.h"
#include "rpc/queued_writer.h"
#include "rpc/transport.h"
#include "service/parallel_http.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <span>
#include <unistd.h>
#include <vector>

namespace lumaquist::rpc {

namespace {

/// Params of "notifications/cancelled"; a reason, if any, is not read.
struct cancelledParams {
  std::optional<json::Value> RequestID; ///< "requestId": the id of the request to end
};
Error fromJSON(json::Reader &in, cancelledParams &out) {
  return in.readRecord({{"requestid", json::into(out.RequestID)}});
}

class ConcurrentLoop {
public:
  ConcurrentLoop(const Context &context, std::size_t maxInFlight)
      : context_(context), out_(STDOUT_FILENO), http_(context.client.httpSettings()),
        calls_(context, http_, maxInFlight) {}

  void run() {
    for (;;) {
      while (takesInput()) {
        const std::optional<std::string_view> line = lines_.next();
        if (!line) break;
        handleLine(*line);
      }
      calls_.startWaiting();
      out_.flush(); // before anything that waits
      if (context_.log) context_.log->flush();
      if (http_.idle() && !inputOpen_) {
        out_.finish();
        return;
      }
      const bool readable = waitAndAdvance();
      for (service::ParallelHTTP::Finished &f : finished_)
        answer(f);
      finished_.clear();
      if (readable) readInput();
    }
  }

private:
  /// Waits until a transfer can move on, libcurl's next timeout comes, standard input (while
  /// it is taken) has something to read or is closed, or standard output takes more of what
  /// waits for it; then moves the transfers and the output on. True when standard input is
  /// ready to read.
  bool waitAndAdvance() {
    watched_.clear();
    const int timeoutMs = http_.watch(watched_);
    const std::size_t sockets = watched_.size();
    const bool watchOutput = out_.backlogged();
    if (watchOutput) watched_.push_back({STDOUT_FILENO, POLLOUT, 0});
    const bool watchInput = takesInput();
    if (watchInput) watched_.push_back({STDIN_FILENO, POLLIN, 0});
    const int ready = ::poll(watched_.data(), watched_.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) http_.failAll(Error("cannot wait for the service's answers"));
    http_.advance(std::span(watched_.data(), ready > 0 ? sockets : 0), finished_);
    if (ready > 0 && watchOutput && watched_[sockets].revents != 0) out_.drain();
    return ready > 0 && watchInput && watched_.back().revents != 0;
  }

  /// Input is read while it is open and not too many calls wait for a place.
  bool takesInput() const {
    return inputOpen_ && calls_.waiting() < kMaxWaitingCalls && !out_.full();
  }

  /// Reads once more; at the end of input, its last line without a line feed is handled.
  void readInput() {
    switch (lines_.fill(STDIN_FILENO)) {
    case LineReader::Fill::Data:
    case LineReader::Fill::Wait: // nothing yet: the next wait watches the input again
      return;
    case LineReader::Fill::End:
      inputOpen_ = false;
      if (const std::optional<std::string_view> last = lines_.rest()) handleLine(*last);
      return;
    case LineReader::Fill::Failed:
    case LineReader::Fill::TooLong:
      inputOpen_ = false;
      return;
    }
  }

  void handleLine(std::string_view line) {
    rpcRequest request;
    switch (decodeLine(line, request)) {
    case LineKind::Blank:
      return;
    case LineKind::Undecodable:
      return out_.write(undecodableLineResponse());
    case LineKind::Request:
      break;
    }
    if (request.Method == "notifications/cancelled" && !request.ID) return cancel(request.Params);
    rpcResponse answer;
    if (std::unique_ptr<tools::PreparedCall> call = beginRequest(context_, request, answer))
      calls_.push({.id = std::move(request.ID), .call = std::move(call)});
    else
      out_.write(answer);
  }

  /// Ends every waiting or running call with the id that `params` names; anything malformed
  /// is ignored, and nothing is answered.
  void cancel(const json::RawJSON &params) {
    cancelledParams cancelled;
    if (json::decode(params.text, cancelled).failed() || !cancelled.RequestID) return;
    const json::Value &id = *cancelled.RequestID;
    calls_.cancelIf([&id](const CallQueue::Entry &e) { return e.id && *e.id == id; });
  }

  void answer(service::ParallelHTTP::Finished &finished) {
    std::optional<CallQueue::Entry> done = calls_.finished(finished.ticket);
    if (!done) return;
    out_.write(finishCall(context_, std::move(done->id), *done->call,
                          service::APIClient::answerOf(std::move(finished.result))));
  }

  const Context &context_;
  LineReader lines_;
  QueuedResponseWriter out_;
  service::ParallelHTTP http_;
  CallQueue calls_;
  std::vector<service::ParallelHTTP::Finished> finished_;
  std::vector<pollfd> watched_; ///< the descriptors of one wait, kept for its memory
  bool inputOpen_ = true;
};

} // namespace

void runStdioConcurrently(const Context &context, std::size_t maxInFlight) {
  prepareStandardStreams();
  ConcurrentLoop(context, maxInFlight).run();
}

} // namespace lumaquist::rpc
