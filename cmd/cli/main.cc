#include "common/log.h"

int main(int, char**) {
  azd::LogError("not built yet");
  return 5;
}
