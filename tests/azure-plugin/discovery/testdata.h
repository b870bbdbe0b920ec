// Reads the example Resource Manager answers kept next to the tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace azd::testing {

// The answer body of an example file: responses.200.body.
inline nlohmann::json ExampleBody(const std::string& file) {
  const char* root = std::getenv("AZD_SOURCE_DIR");
  const std::string path =
      std::string(root ? root : ".") + "/tests/azure-plugin/discovery/testdata/" + file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  if (!in.good()) return nullptr;
  return nlohmann::json::parse(in)["responses"]["200"]["body"];
}

}  // namespace azd::testing
