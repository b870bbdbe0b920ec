// Linked into every test program: AZD_SOURCE_DIR and AZD_BINARY_DIR name the
// source tree and the build tree, whether the program runs under ctest or by
// hand. Values already in the environment win.
#include <cstdlib>

namespace {

void SetUnlessSet(const char* name, const char* value) {
#ifdef _WIN32
  // The C runtime's _putenv_s sets the process's environment too, where the
  // program under test reads it.
  if (std::getenv(name) == nullptr) ::_putenv_s(name, value);
#else
  ::setenv(name, value, 0);
#endif
}

const bool kTestEnvironmentSet = [] {
  SetUnlessSet("AZD_SOURCE_DIR", AZD_TEST_SOURCE_DIR);
  SetUnlessSet("AZD_BINARY_DIR", AZD_TEST_BINARY_DIR);
  return true;
}();

}  // namespace
