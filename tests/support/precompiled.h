// The third-party and standard headers most test files include, compiled
// once for all test programs instead of once per file (tests/CMakeLists.txt).
// Only headers that no test configures with a macro of its own belong here
// (cpp-httplib does not: a test defines CPPHTTPLIB_OPENSSL_SUPPORT first).
// Each test file still includes what it uses; this list changes no meaning.
// Declarations only: nothing here has state or threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
