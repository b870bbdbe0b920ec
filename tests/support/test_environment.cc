// Linked into every test program: AZD_SOURCE_DIR and AZD_BINARY_DIR name the
// source tree and the build tree, whether the program runs under ctest or by
// hand. Values already in the environment win.
#include <cstdlib>

namespace {

const bool kTestEnvironmentSet = [] {
  ::setenv("AZD_SOURCE_DIR", AZD_TEST_SOURCE_DIR, 0);
  ::setenv("AZD_BINARY_DIR", AZD_TEST_BINARY_DIR, 0);
  return true;
}();

}  // namespace
