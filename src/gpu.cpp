/*
 * Steers rendering through environment variables and finds out what kind of GL the process gets.
 * The probe carries the paths and the variable access, so the selection functions work on whatever
 * it supplies; system_gpu_probe binds it to the real environment. Variables must be set before the
 * graphics libraries read them. Separately, gl_renderer builds a throwaway EGL context without a
 * window to read the driver's name, which software_renderer can then classify.
 */
#include "gpu.hpp"

// Our context needs no window, so no X11 types in the EGL headers.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace quelp {
namespace {

// Accepts card0 or card12 but not connector entries such as card0-HDMI-A-1, which sit in the same
// directory and would inflate the count of GPUs.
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
  // Overwrites an existing value, so callers check first what the user has set. setenv is not safe
  // while other threads read the environment.
  p.set = [](const char* name, const char* value) { setenv(name, value, 1); };
  return p;
}

void select_gpu(const GpuProbe& probe) {
  if (auto v = probe.get("QUELP_GPU"); v && g_utf8_validate(v->data(), gssize(v->size()), nullptr) &&
                                        *v == "integrated")
    return;
  // One of these being set, even to an empty string, counts as the user's own choice and leaves
  // all of them alone.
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
  // With a single card there is nothing to offload to. If the walk broke off on an error, the
  // cards counted so far decide.
  if (cards < 2) return;

  // An error from this check reads as false and leads to the DRI_PRIME branch.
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
  // Only the exact value 1 counts, and outside automation the variable is not even read.
  g.allow_software_gl = automation && probe.get("QUELP_TEST_SOFTWARE_GL") == std::optional<std::string>("1");
  return g;
}

bool software_renderer(std::string_view name) {
  std::string lower(name);
  // ASCII lowering does not depend on the locale, so the match stays the same under every language
  // setting.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(g_ascii_tolower(c)); });
  for (std::string_view s : {"llvmpipe", "softpipe", "swiftshader", "software rasterizer", "software rasteriser"})
    if (lower.find(s) != std::string::npos) return true;
  return false;
}

namespace {

// Compares whole space-separated names, since a plain substring search would also hit a longer
// name that contains this one. In "A BC" the tokens are [0,1) and [2,4); then at becomes 5 and the
// loop ends. A null list, as EGL gives on failure, has no extensions.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view all(list);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = std::min(all.find(' ', at), all.size());
    if (all.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// An initialised EGL display that needs no window system, or none.
EGLDisplay windowless_display() {
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
    EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
  }
  // eglGetProcAddress may return a pointer even for an unsupported function, so the extension is
  // checked as well.
  auto devices_of = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  if (has_extension(client, "EGL_EXT_platform_device") && devices_of) {
    EGLDeviceEXT devices[16];
    EGLint n = 0;
    if (devices_of(16, devices, &n))
      for (EGLint i = 0; i < n; ++i) {
        EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
      }
  }
  return EGL_NO_DISPLAY;
}

std::optional<std::string> renderer_of(EGLDisplay d) {
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const char* ext = eglQueryString(d, EGL_EXTENSIONS);
  const bool surfaceless = has_extension(ext, "EGL_KHR_surfaceless_context");
  EGLConfig config = EGL_NO_CONFIG_KHR;
  // A context without a config works only if no surface is needed either, because the pbuffer
  // below must be created from a real config.
  if (!surfaceless || !has_extension(ext, "EGL_KHR_no_config_context")) {
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
    EGLint n = 0;
    if (!eglChooseConfig(d, wanted, &config, 1, &n) || n < 1) return std::nullopt;
  }
  EGLSurface surface = EGL_NO_SURFACE;
  // Without the surfaceless extension a context cannot be made current on its own, so a 1x1
  // pbuffer stands in.
  if (!surfaceless) {
    const EGLint size[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(d, config, size);
    if (surface == EGL_NO_SURFACE) return std::nullopt;
  }
  const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(d, config, EGL_NO_CONTEXT, version);
  std::optional<std::string> name;
  if (context != EGL_NO_CONTEXT && eglMakeCurrent(d, surface, surface, context)) {
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (text && *text) name = text;
    // Unbound before the destruction below, because EGL puts off destroying a context or surface
    // that is still current.
    eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (context != EGL_NO_CONTEXT) eglDestroyContext(d, context);
  if (surface != EGL_NO_SURFACE) eglDestroySurface(d, surface);
  return name;
}

}  // namespace

std::optional<std::string> gl_renderer() {
  EGLDisplay d = windowless_display();
  if (d == EGL_NO_DISPLAY) return std::nullopt;
  auto name = renderer_of(d);
  // Not terminated: a display is one per platform and device, so another part of
  // the process may be using this very one.
  eglReleaseThread();
  return name;
}

void prefer_cpu_painting_without_gpu(const GpuProbe& probe) {
  // Any value already set wins, even one that turns CPU painting off.
  if (probe.get("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
  if (!has_render_node(probe)) probe.set("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
}

}  // namespace quelp
