#include "util/thread.hpp"

#include "log/log.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace kestrun_broadcaster_core::util {
namespace {
const log::Target LOG{"kestrun_broadcaster_core::util"};
}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::finished() const {
  return done_.valid() && done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void JoinHandle::join() {
  if (thread_.joinable()) thread_.join();
}

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::join_for(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return true;
  if (done_.valid() && done_.wait_for(limit) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

Result<JoinHandle, std::string> spawn(std::string name, std::function<void()> body) {
  std::promise<void> done;
  JoinHandle h;
  h.done_ = done.get_future().share();
  try {
    h.thread_ = std::thread([name = std::move(name), body = std::move(body), done = std::move(done)]() mutable {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body();
      } catch (const std::exception& e) {
        LOG.error("thread ended abnormally: {} thread={}", e.what(), name);
      } catch (...) {
        LOG.error("thread ended abnormally thread={}", name);
      }
      done.set_value();
    });
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  }
  return h;
}

bool join_timeout(JoinHandle handle, std::chrono::milliseconds limit) {
  if (handle.join_for(limit)) return true;
  handle.detach();
  return false;
}

}  // namespace kestrun_broadcaster_core::util
