#include "rpc/concurrent.h"

#include "rpc/dispatch.h"
#include "rpc/transport.h"
#include "service/parallel_http.h"

#include <algorithm>
#include <deque>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace lumaquist::rpc {

namespace {

/// A tool call that waits for its request to be sent, or for its answer.
struct PendingCall {
  std::optional<json::Value> ID;
  std::unique_ptr<tools::PreparedCall> call;
};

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
      : context_(context), maxInFlight_(maxInFlight), out_(STDOUT_FILENO),
        http_(context.client.httpSettings()) {}

  void run() {
    for (;;) {
      while (takesInput()) {
        const std::optional<std::string_view> line = lines_.next();
        if (!line) break;
        handleLine(*line);
      }
      startWaiting();
      out_.flush(); // before anything that waits
      if (http_.idle()) {
        if (!inputOpen_) return;
        readInput(/*block=*/true);
        continue;
      }
      const bool readable = http_.run(takesInput() ? STDIN_FILENO : -1, finished_);
      for (service::ParallelHTTP::Finished &f : finished_)
        answer(f);
      finished_.clear();
      if (readable) readInput(/*block=*/false);
    }
  }

private:
  /// A call whose request is in flight.
  struct Running {
    PendingCall pending;
    service::ParallelHTTP::Ticket ticket;
  };

  /// Input is read while it is open and not too many calls wait for a place.
  bool takesInput() const { return inputOpen_ && waiting_.size() < kMaxWaitingCalls; }

  /// Reads once more; at the end of input, its last line without a line feed is handled.
  void readInput(bool block) {
    switch (lines_.fill(STDIN_FILENO)) {
    case LineReader::Fill::Data:
      return;
    case LineReader::Fill::Wait:
      if (block) waitFor(STDIN_FILENO, POLLIN);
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
      waiting_.push_back({std::move(request.ID), std::move(call)});
    else
      out_.write(answer);
  }

  /// Ends every waiting or running call with the id that `params` names; anything malformed
  /// is ignored, and nothing is answered.
  void cancel(const json::RawJSON &params) {
    cancelledParams cancelled;
    if (json::decode(params.text, cancelled) || !cancelled.RequestID) return;
    const json::Value &id = *cancelled.RequestID;
    const auto hasID = [&id](const PendingCall &p) { return p.ID && *p.ID == id; };
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), hasID), waiting_.end());
    std::erase_if(running_, [&](const Running &r) {
      if (!hasID(r.pending)) return false;
      http_.cancel(r.ticket);
      return true;
    });
  }

  void startWaiting() {
    while (running_.size() < maxInFlight_ && !waiting_.empty()) {
      PendingCall pending = std::move(waiting_.front());
      waiting_.pop_front();
      const service::ParallelHTTP::Ticket ticket = http_.start(pending.call->request);
      running_.push_back({std::move(pending), ticket});
    }
  }

  void answer(service::ParallelHTTP::Finished &finished) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [&](const Running &r) { return r.ticket == finished.ticket; });
    if (it == running_.end()) return;
    Running done = std::move(*it);
    running_.erase(it);
    out_.write(finishCall(std::move(done.pending.ID), *done.pending.call,
                          service::APIClient::answerOf(std::move(finished.result))));
  }

  const Context &context_;
  const std::size_t maxInFlight_;
  LineReader lines_;
  ResponseWriter out_;
  service::ParallelHTTP http_;
  std::deque<PendingCall> waiting_;
  std::vector<Running> running_;
  std::vector<service::ParallelHTTP::Finished> finished_;
  bool inputOpen_ = true;
};

} // namespace

void runStdioConcurrently(const Context &context, std::size_t maxInFlight) {
  prepareStandardStreams();
  ConcurrentLoop(context, maxInFlight).run();
}

} // namespace lumaquist::rpc
