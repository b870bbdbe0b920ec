// The checks of the program's own static tables, made during start-up before
// main: the order in which the start-up values are made, patterns compiled
// once, and the end of the process when a table is found broken. A broken
// table is a defect of the program itself and stops the process before any
// option is parsed.
//
// Thread-safety: everything here is made before main and read-only after.
#pragma once

#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include <re2/re2.h>

namespace azd {

// A defect in the program's own static tables, found at start-up.
class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Exit status of a process stopped by a FatalError during start-up. It is
// none of the driver's statuses (0 to 7), so a caller can tell a broken
// build from a failed run (70 is EX_SOFTWARE, "internal software error").
inline constexpr int kFatalStartupStatus = 70;

// Writes the message to standard error and ends the process at once with
// kFatalStartupStatus.
[[noreturn]] void ExitOnFatalError(const FatalError& err);

// Runs one start-up step and gives its value; a FatalError ends the process
// (ExitOnFatalError) instead of unwinding out of a static initialiser.
template <class Step>
std::invoke_result_t<Step> RunAtStartup(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const FatalError& err) {
    ExitOnFatalError(err);
  }
}

// The start-up values are made before main in this order whichever order the
// linker lays out their objects (GCC's init_priority; values without one come
// after all of these): the version pattern, the action syntaxes (install
// agent, then the VMware ones), the exit-code pattern.
inline constexpr int kStartupOrderVersionPattern = 1000;
inline constexpr int kStartupOrderInstallAgentSyntax = 1100;
inline constexpr int kStartupOrderVMwareSyntaxes = 1101;
inline constexpr int kStartupOrderExitCodePattern = 1200;
#define AZD_STARTUP_ORDER(order) [[gnu::init_priority(order)]]

// A regular expression (RE2 syntax, so \d and \b are ASCII-only) compiled once
// at start-up. Construction raises FatalError when the pattern does not
// compile.
class StartupPattern {
 public:
  explicit StartupPattern(std::string_view source);

  const re2::RE2& operator*() const { return *regex_; }
  const re2::RE2* operator->() const { return regex_.get(); }

 private:
  std::unique_ptr<const re2::RE2> regex_;  // never null once constructed
};

}  // namespace azd
