#include "gpu.hpp"

#include <glib.h>

#include <cstdlib>
#include <system_error>

namespace quelp {
namespace {

bool is_card(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  for (std::size_t i = 4; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

GpuProbe system_gpu_probe() {
  GpuProbe p;
  p.get = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  p.set = [](const char* name, const char* value) { setenv(name, value, 1); };
  return p;
}

void select_gpu(const GpuProbe& probe) {
  if (auto v = probe.get("QUELP_GPU"); v && g_utf8_validate(v->data(), gssize(v->size()), nullptr) &&
                                        *v == "integrated")
    return;
  for (const char* name : {"DRI_PRIME", "__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME"})
    if (probe.get(name)) return;

  std::error_code ec;
  std::filesystem::directory_iterator it(probe.drm, ec);
  if (ec) return;
  int cards = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_card(it->path().filename().string())) ++cards;
  }
  if (cards < 2) return;

  if (std::filesystem::exists(probe.nvidia, ec)) {
    probe.set("__NV_PRIME_RENDER_OFFLOAD", "1");
    probe.set("__GLX_VENDOR_LIBRARY_NAME", "nvidia");
    probe.set("__VK_LAYER_NV_optimus", "NVIDIA_only");
  } else {
    probe.set("DRI_PRIME", "1");
  }
}

bool has_render_node(const GpuProbe& probe) {
  std::error_code ec;
  std::filesystem::directory_iterator it(probe.dri, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

PageGpu page_gpu(const GpuProbe& probe, bool automation) {
  PageGpu g;
  g.render_node = has_render_node(probe);
  g.software_gl = automation && probe.get("QUELP_TEST_SOFTWARE_GL") == std::optional<std::string>("1");
  return g;
}

void prefer_cpu_painting_without_gpu(const GpuProbe& probe) {
  if (probe.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (!has_render_node(probe)) probe.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

}  // namespace quelp
