/*
 * Checks how the GPU helpers pick a card, a way of painting and the use of software GL. Most tests
 * run them on a Fake: a temporary folder in place of the device listings and a map in place of the
 * environment, both handed over through a probe. Choices can then be read back from the map
 * without changing the real environment. Renderer names are tested as plain text. The GlRenderer
 * tests leave the fake and query the machine's own EGL, so they depend on what is installed there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "gpu.hpp"

namespace fs = std::filesystem;

namespace {

// One made-up machine. `env` holds what get answers, including variables set before the run;
// `set_order` records only what the code under test writes, so a preset variable does not appear
// in it.
struct Fake {
  fs::path root;
  std::map<std::string, std::string> env;
  std::vector<std::string> set_order;

  // Remains of an aborted run are removed first, or old card folders would be counted. Cases need
  // different names because the name is the folder.
  explicit Fake(const std::string& name) : root(fs::temp_directory_path() / ("quelp-gpu-" + name)) {
    fs::remove_all(root);
    fs::create_directories(root / "drm");
  }
  ~Fake() { fs::remove_all(root); }

  void cards(std::initializer_list<const char*> names) {
    for (auto n : names) fs::create_directories(root / "drm" / n);
  }
  void nvidia() { std::ofstream(root / "nvidia-version") << "NVRM"; }

  // The callbacks hold `this`, so the Fake must outlive the probe and stay in place. `dri` is not
  // set here; the tests that depend on it point it into the fake's folder themselves.
  quelp::GpuProbe probe() {
    quelp::GpuProbe p;
    p.drm = root / "drm";
    p.nvidia = root / "nvidia-version";
    p.get = [this](const char* n) -> std::optional<std::string> {
      auto it = env.find(n);
      // Unset and empty must stay apart: the case with an empty DRI_PRIME expects that even an
      // empty value blocks the choice.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    p.set = [this](const char* n, const char* v) {
      env[n] = v;
      set_order.push_back(n);
    };
    return p;
  }
};

}  // namespace

// A second card is needed before anything is set, and only names of "card" plus digits count:
// card12 does, while card0-eDP-1, renderD128 and a bare card do not. With the NVIDIA file present
// three other variables replace DRI_PRIME. Only the exact value "integrated" switches the choice
// off; other spellings are ignored.
TEST(SelectGpu, Rules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<const char*> cards;
    bool nvidia;
    std::vector<std::string> expect_set;
  } cases[] = {
      {"two_cards_mesa", {}, {"card0", "card1"}, false, {"DRI_PRIME"}},
      {"two_cards_nvidia", {}, {"card0", "card1"}, true,
       {"__NV_PRIME_RENDER_OFFLOAD", "__GLX_VENDOR_LIBRARY_NAME", "__VK_LAYER_NV_optimus"}},
      {"one_card_and_connectors", {}, {"card0", "card0-eDP-1", "renderD128", "card"}, false, {}},
      {"integrated_switch", {{"QUELP_GPU", "integrated"}}, {"card0", "card1"}, false, {}},
      {"integrated_case_matters", {{"QUELP_GPU", "Integrated"}}, {"card0", "card1"}, false, {"DRI_PRIME"}},
      {"invalid_text_ignored", {{"QUELP_GPU", "\xff"}}, {"card0", "card1"}, false, {"DRI_PRIME"}},
      {"empty_dri_prime_blocks", {{"DRI_PRIME", ""}}, {"card0", "card1"}, false, {}},
      {"glx_vendor_blocks", {{"__GLX_VENDOR_LIBRARY_NAME", "mesa"}}, {"card0", "card1"}, true, {}},
      {"card_digits_only", {}, {"card0", "card12", "cardX"}, false, {"DRI_PRIME"}},
  };
  for (auto& c : cases) {
    Fake f(c.name);
    f.env = c.env;
    f.cards(std::initializer_list<const char*>{});
    // The folders are made directly because `cards` takes an initializer_list, which cannot be
    // built from a vector.
    for (auto n : c.cards) fs::create_directories(f.root / "drm" / n);
    if (c.nvidia) f.nvidia();
    quelp::select_gpu(f.probe());
    // Comparing vectors checks the order of the writes as well, and an empty list means that
    // nothing was written.
    EXPECT_EQ(f.set_order, c.expect_set) << c.name;
  }
  // The table compares only names, so a fresh machine is used to check the values.
  Fake f("values");
  f.cards({"card0", "card1"});
  f.nvidia();
  quelp::select_gpu(f.probe());
  EXPECT_EQ(f.env["__NV_PRIME_RENDER_OFFLOAD"], "1");
  EXPECT_EQ(f.env["__GLX_VENDOR_LIBRARY_NAME"], "nvidia");
  EXPECT_EQ(f.env["__VK_LAYER_NV_optimus"], "NVIDIA_only");
  // Asked with count, since [] would add the missing variable; for the three above, an added empty
  // string simply fails the comparison.
  EXPECT_EQ(f.env.count("DRI_PRIME"), 0u);
}

TEST(SelectGpu, UnlistableDrmChangesNothing) {
  Fake f("nodrm");
  // The constructor made this folder, so it has to go again for the listing to fail.
  fs::remove_all(f.root / "drm");
  quelp::select_gpu(f.probe());
  EXPECT_TRUE(f.set_order.empty());
}

// CPU painting is requested when no render node exists, whether the folder is missing or holds
// just a card. A value the user has set stays, even "0".
TEST(CpuPainting, AskedForOnlyWithoutARenderNodeAndWithoutTheUsersChoice) {
  struct Case {
    const char* name;
    std::vector<const char*> nodes;
    std::map<std::string, std::string> env;
    bool asked;
  } cases[] = {
      {"no_dri_folder", {}, {}, true},
      {"card_without_render_node", {"card0"}, {}, true},
      {"render_node", {"card0", "renderD128"}, {}, false},
      {"users_choice", {}, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false},
  };
  for (auto& c : cases) {
    Fake f(std::string("cpu-") + c.name);
    f.env = c.env;
    auto probe = f.probe();
    // The folder itself appears only along with its first node, so a case without nodes tests a
    // missing folder, not an empty one.
    probe.dri = f.root / "dri";
    for (auto n : c.nodes) fs::create_directories(probe.dri / n);
    quelp::prefer_cpu_painting_without_gpu(probe);
    // The count comes first so that [] does not insert the variable. In the users_choice case it
    // is present as "0", which makes this false and shows that it was not overwritten.
    EXPECT_EQ(f.env.count("WEBKIT_SKIA_ENABLE_CPU_RENDERING") && f.env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] == "1",
              c.asked)
        << c.name;
    EXPECT_EQ(quelp::has_render_node(probe), std::string(c.name) == "render_node") << c.name;
  }
}

// Software GL needs both automation and the switch at exactly "1"; either one alone, or the value
// "yes", is not enough. The render node is reported independently of that.
TEST(PageGpu, SoftwareGlOnlyForATestRunThatAsks) {
  struct Case {
    const char* name;
    std::vector<const char*> nodes;
    bool automation;
    std::map<std::string, std::string> env;
    bool render_node, allow_software_gl;
  } cases[] = {
      {"no_gpu", {"card0"}, false, {}, false, false},
      {"gpu", {"card0", "renderD128"}, false, {}, true, false},
      {"switch_without_automation", {}, false, {{"QUELP_TEST_SOFTWARE_GL", "1"}}, false, false},
      {"switch_under_automation", {}, true, {{"QUELP_TEST_SOFTWARE_GL", "1"}}, false, true},
      {"switch_other_value", {}, true, {{"QUELP_TEST_SOFTWARE_GL", "yes"}}, false, false},
      {"automation_alone", {}, true, {}, false, false},
  };
  for (auto& c : cases) {
    Fake f(std::string("page-") + c.name);
    f.env = c.env;
    auto probe = f.probe();
    probe.dri = f.root / "dri";
    for (auto n : c.nodes) fs::create_directories(probe.dri / n);
    auto g = quelp::page_gpu(probe, c.automation);
    EXPECT_EQ(g.render_node, c.render_node) << c.name;
    EXPECT_EQ(g.allow_software_gl, c.allow_software_gl) << c.name;
    // That answer is the probe's, never a guess from the folders.
    EXPECT_EQ(g.software_gl, std::nullopt) << c.name;
  }
}

// The match ignores case and finds a name inside a longer one, as with SwiftShader in the ANGLE
// text. "LLVM" alone must not count: the Radeon name contains it too and is hardware. An empty
// name is not software.
TEST(SoftwareRenderer, Names) {
  struct Case {
    const char* name;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero)), SwiftShader driver)", true},
      {"Software Rasterizer", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) UHD Graphics 620)", false},
      {"Apple GPU", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(quelp::software_renderer(c.name), c.software) << c.name;
}

TEST(GlRenderer, TheRealQueryNamesTheRasteriserOfThisMachine) {
  // Asks the real driver, so the test needs a working EGL, for which a software one is enough. The
  // assertion below guards the later reads through the optional.
  const auto name = quelp::gl_renderer();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
  // Without a render node every GL runs on the processor: the name must say so.
  if (!quelp::has_render_node(quelp::system_gpu_probe())) {
    EXPECT_TRUE(quelp::software_renderer(*name)) << *name;
  }
  // Asked again (the display stays): the same answer.
  EXPECT_EQ(quelp::gl_renderer(), name);
}

TEST(GlRenderer, WithoutAnyEglDriverThereIsNoAnswer) {
  // In a process of its own, which has not loaded a driver before the variable is set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the test program afresh for the child, so a driver loaded by the
  // test above is not there. The child exits with 0 when there is no answer and with 1 when there
  // is one; _Exit skips exit handlers and static destructors, leaving that code as the only
  // result.
  EXPECT_EXIT(
      {
        ::setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/no-vendor.json", 1);
        std::_Exit(quelp::gl_renderer().has_value() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}
