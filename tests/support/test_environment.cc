// Linked into every test program: AZD_SOURCE_DIR and AZD_BINARY_DIR name the
// source tree and the build tree, whether the program runs under ctest or by
// hand. Values already in the environment win.
#include <cstdlib>

namespace {

// Sets name to value unless it is set already.
void SetDefault(const char* name, const char* value) {
#ifdef _WIN32
  // The C runtime of MinGW has no setenv.
  if (std::getenv(name) == nullptr) ::_putenv_s(name, value);
#else
  ::setenv(name, value, 0);
#endif
}

const bool kTestEnvironmentSet = [] {
  SetDefault("AZD_SOURCE_DIR", AZD_TEST_SOURCE_DIR);
  SetDefault("AZD_BINARY_DIR", AZD_TEST_BINARY_DIR);
  return true;
}();

}  // namespace
