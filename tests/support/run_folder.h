// Test helper: the one folder of a test binary's run. Everything a test binary
// writes to disk (the module's log folder, the simulated host's private module
// copies, scratch folders of files made by the tests) goes there, so that a run
// leaves nothing behind in the system's temporary folder. Used by the test
// fixtures of every subsystem; call it from the test binary's thread.
//
// The folder is made on first use in the system's temporary folder and then
// becomes the temporary folder of the process (TMPDIR), so that code under test
// and programs a test starts put their temporary files there too. It is removed
// when the binary ends, except when a test failed and KORVANE_KEEP_TEST_FILES is
// set to anything but "" or "0": then it stays and its path is printed.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

const std::filesystem::path& runFolder();

// A new empty folder in the run folder, its name starting with `prefix`.
std::filesystem::path scratchFolder(const std::string& prefix);

}  // namespace testsupport
