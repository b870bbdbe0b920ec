// Loads one shared library the way a plugin host does, so a test can watch
// what its static initialisers do.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdio>

// The debugger stops here once the library is loaded.
[[gnu::noinline]] void libraryLoaded() { asm volatile(""); }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
#ifdef _WIN32
  if (::LoadLibraryA(argv[1]) == nullptr) {
    std::fprintf(stderr, "LoadLibrary failed: error %lu\n", ::GetLastError());
    return 1;
  }
#else
  if (dlopen(argv[1], RTLD_NOW | RTLD_LOCAL) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
#endif
  libraryLoaded();
  return 0;
}
