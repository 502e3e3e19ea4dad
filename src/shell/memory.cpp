/*
 * Sets a one-shot timer on the default main context; its callback trims the heap and removes
 * itself.
 */
#include "shell/memory.hpp"

#include <glib.h>
#include <malloc.h>

namespace quelp::shell {

void release_startup_memory(App&, unsigned delay_ms) {
  g_timeout_add(
      delay_ms,
      [](gpointer) -> gboolean {
        malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace quelp::shell
