#include "util/thread.hpp"

#include "log/log.hpp"

#include <pthread.h>

#include <exception>

namespace kestrun_broadcaster_core::util {
namespace {
const log::Target LOG{"kestrun_broadcaster_core::util"};
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    finished_ = std::move(other.finished_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

void JoinHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

JoinHandle spawn(std::string name, std::function<void()> body) {
  JoinHandle h;
  h.finished_ = std::make_shared<std::atomic<bool>>(false);
  h.thread_ = std::thread([name = std::move(name), body = std::move(body), done = h.finished_] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      body();
    } catch (const std::exception& e) {
      LOG.error("thread ended abnormally: {} thread={}", e.what(), name);
    } catch (...) {
      LOG.error("thread ended abnormally thread={}", name);
    }
    done->store(true, std::memory_order_release);
  });
  return h;
}

bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!handle.finished()) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (handle.finished()) {
    handle.join();
    return true;
  }
  handle.detach();
  return false;
}

}  // namespace kestrun_broadcaster_core::util
