#pragma once

// What a pipe thread tells its component, carried to the main thread by a post.

#include <cstdint>
#include <vector>

#include "pipes/pipe_types.h"
#include "platform/main_loop.h"

namespace tarnwick::pipes {

enum class TNoticeKind : std::uint8_t { Connected, ListenError, WorkerError, Written, Received };

struct TPipeNotice {
  TNoticeKind Kind;
  PipeHandle Pipe = kInvalidPipe;
  // The errno value of an error, or the byte count of a write.
  std::int64_t Value = 0;
  // The bytes of a received message.
  std::vector<std::uint8_t> Data;
};

// Implemented by the components; called on the main thread only.
class TPipeNoticeSink {
 public:
  virtual ~TPipeNoticeSink() = default;
  virtual void HandleNotice(TPipeNotice& Notice) = 0;
};

// Posts notices to a sink. Notices reach the sink in the order posted; a sink destroyed before
// (or while) a batch runs gets nothing more of it. An exception from the sink does not cost the
// rest of the batch: the first one is rethrown once the batch is done, later ones are posted on
// to the loop's error handling.
class TNoticePoster {
 public:
  TNoticePoster(platform::MainLoop& Loop, TPipeNoticeSink& Sink, platform::ReceiverToken Token)
      : loop_(Loop), sink_(Sink), token_(std::move(Token)) {}
  void Post(std::vector<TPipeNotice> Batch);
  platform::MainLoop& Loop() const { return loop_; }
  const platform::ReceiverToken& Token() const { return token_; }

 private:
  platform::MainLoop& loop_;
  TPipeNoticeSink& sink_;
  platform::ReceiverToken token_;
};

}  // namespace tarnwick::pipes
