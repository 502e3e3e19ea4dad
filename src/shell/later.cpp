#include "shell/later.hpp"

#include <exception>

#include "util/log.hpp"

namespace quelp::shell {
namespace {
constexpr auto kTarget = "quelp_lib::shell";
}

void run_later(GMainContext* context, std::function<void()> fn) {
  // An idle source of its own rather than g_main_context_invoke, which runs the
  // work at once on the context's thread and so overtakes work queued earlier
  // from other threads (an older queue view landing after a newer selection).
  // Sources of one priority are dispatched in the order they were attached.
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        try {
          (*f)();
        } catch (const std::exception& e) {
          QLOG_ERROR(kTarget, "zadanie wątku okien zawiodło: {}", e.what());
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, context);
  g_source_unref(source);
}

}  // namespace quelp::shell
