#include "pipes/pipe_notice.h"

#include <exception>
#include <memory>

namespace tarnwick::pipes {

void TNoticePoster::Post(std::vector<TPipeNotice> Batch) {
  if (Batch.empty()) return;
  auto batch = std::make_shared<std::vector<TPipeNotice>>(std::move(Batch));
  loop_.post([&loop = loop_, &sink = sink_, token = token_, batch] {
    std::exception_ptr first;
    for (auto& notice : *batch) {
      // The sink may be destroyed by one of its own handlers.
      if (token.expired()) break;
      try {
        sink.HandleNotice(notice);
      } catch (...) {
        if (!first) {
          first = std::current_exception();
        } else {
          loop.post([e = std::current_exception()] { std::rethrow_exception(e); });
        }
      }
    }
    if (first) std::rethrow_exception(first);
  });
}

}  // namespace tarnwick::pipes
