// Choice of the graphics processor through the environment, before any window
// exists: on a hybrid-graphics machine the web views are asked to render on the
// discrete GPU. Never fails; at worst nothing changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelp {

struct GpuProbe {
  std::filesystem::path drm = "/sys/class/drm";
  std::filesystem::path nvidia = "/proc/driver/nvidia/version";
  std::filesystem::path dri = "/dev/dri";
  // Reads a variable: nothing when unset. Bytes as they are (may be invalid UTF-8).
  std::function<std::optional<std::string>(const char*)> get;
  std::function<void(const char*, const char*)> set;
};

// The process environment and the real system paths.
GpuProbe system_gpu_probe();

void select_gpu(const GpuProbe& probe);

// Whether the machine has a GPU render node (/dev/dri/renderD*). Without one every
// GL call runs on the processor through a software rasteriser.
bool has_render_node(const GpuProbe& probe);

// What the pages are told of the GPU. On a software rasteriser, or without a render
// node while that is not known, WebGL would run on the processor, so the screen draws
// no GPU passes; only a test run under automation may let them run there all the
// same (QUELP_TEST_SOFTWARE_GL=1).
struct PageGpu {
  bool render_node = false;
  // Whether our own GL context runs on a software rasteriser; none: not known.
  std::optional<bool> software_gl;
  bool allow_software_gl = false;
};
// Leaves software_gl unknown: that answer comes from gl_renderer.
PageGpu page_gpu(const GpuProbe& probe, bool automation);

// Whether a GL renderer name is one of the rasterisers that run on the processor
// (llvmpipe, softpipe, SwiftShader).
bool software_renderer(std::string_view name);

// The GL_RENDERER of an OpenGL ES context of our own made without any window (EGL's
// surfaceless platform, else its first device that initialises), as a page's WebGL
// would get it; none without EGL or without such a context. Loads the GL driver,
// which the web views load into this process anyway. Any thread but the GUI thread:
// it takes a good part of a second on a software rasteriser.
std::optional<std::string> gl_renderer();

// Without any render node the web views draw through a software GL, where WebKit's
// own CPU painting costs about half as much; ask for it unless the user chose.
void prefer_cpu_painting_without_gpu(const GpuProbe& probe);

}  // namespace quelp
