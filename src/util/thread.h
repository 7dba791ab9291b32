// Background threads of the node: started detached, and a thread that cannot be started ends the
// node with "failed to spawn thread" (a node missing its data plane or API thread is no node).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace vpn {

void spawn_or_die(std::function<void()> body);

// Starts `body` on a detached thread with a stack of `stack_bytes` instead of the default 8 MiB,
// for threads made per connection or stream: the C library caches freed stacks by size, so equal
// small stacks are reused instead of mapped anew. False when the thread could not be created.
template <typename Body>
bool spawn_detached(Body body, size_t stack_bytes) {
  auto* owned = new Body(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<Body> fn(static_cast<Body*>(arg));
        (*fn)();
        return nullptr;
      },
      owned);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete owned;
  return rc == 0;
}

}  // namespace vpn
