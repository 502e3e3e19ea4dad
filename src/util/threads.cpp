/*
 * Starts named, detached pthreads. The name and body travel in one heap object whose ownership
 * passes to the new thread.
 */
#include "util/threads.hpp"

#include <pthread.h>

#include <memory>
#include <string>

namespace quelp {

void name_this_thread(std::string_view name) {
  // The kernel's limit is 16 bytes with the terminator, and a longer name would be refused, not
  // shortened.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* p) {
  // Takes ownership first, so the object is freed however the body ends.
  std::unique_ptr<Start> s(static_cast<Start*>(p));
  if (!s->name.empty()) name_this_thread(s->name);
  try {
    s->body();
  } catch (...) {
    // A worker's failure never crosses the thread boundary.
  }
  return nullptr;
}
}  // namespace

bool spawn_detached(std::string_view name, std::function<void()> body, std::size_t stack_bytes) {
  auto* s = new Start{std::string(name), std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  int rc = pthread_create(&t, &attr, trampoline, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started, so the object still belongs to this function.
    delete s;
    return false;
  }
  return true;
}

}  // namespace quelp
