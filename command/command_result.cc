/*
 * Carries a failure's message into the status text and writes the record as JSON.
 */
#include "command/command_result.h"

namespace azd {

void CommandResult::SetText(const Status& err) {
  if (!err.ok()) Text = err.error().message;
}

nlohmann::ordered_json CommandResult::ToJSON() const {
  // The ordered type keeps insertion order, so these assignments fix the key order.
  nlohmann::ordered_json doc;
  doc["status"] = Text;
  if (ExitCode) doc["exitCode"] = *ExitCode;
  doc["output"] = nlohmann::ordered_json(Output);
  doc["stoprefresh"] = StopRefresh;
  return doc;
}

}  // namespace azd
