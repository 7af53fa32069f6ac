#include "cloud/completion_thread.h"

#include <mutex>

namespace talvane::cloud {

std::shared_ptr<CompletionThread> CompletionThread::shared() {
  static std::mutex mu;
  static std::weak_ptr<CompletionThread> current;
  std::lock_guard lock(mu);
  auto thread = current.lock();
  if (!thread) {
    thread = std::make_shared<CompletionThread>(Private{});
    current = thread;
  }
  return thread;
}

CompletionThread::CompletionThread(Private) {
  thread_ = std::thread([this] {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) static_cast<Op*>(tag)->done(ok);
  });
}

CompletionThread::~CompletionThread() {
  queue_.Shutdown();
  thread_.join();
}

}  // namespace talvane::cloud
