// The command-line renderer as a user runs it: a frame written by the demo
// generator, rendered through the module into a folder that does not exist yet.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(RenderCommand, MakesTheOutputFolder) {
  char scratch[] = "/tmp/korvane-cli-XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const fs::path root(scratch);
  ASSERT_EQ(run(std::string(KORVANE_MAKE_DEMO_PATH) + " --output " + (root / "in").string() +
                " --frames 1 --width 96 --height 64"),
            0);
  const fs::path output = root / "out" / "depth" / "frame.png";
  EXPECT_EQ(run("LOCALAPPDATA=" + root.string() + " " + KORVANE_RENDER_PATH + " --module " +
                KORVANE_MODULE_PATH + " " + (root / "in" / "frame_0000.png").string() + " -o " +
                output.string() + " -p 'Base Resolution=Small'"),
            0);
  EXPECT_TRUE(fs::is_regular_file(output));
  EXPECT_GT(fs::file_size(output), 0u);
  fs::remove_all(root);
}

}  // namespace
