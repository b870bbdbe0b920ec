/*
 * Default file bytes of a record, marshalled afresh on each call.
 */
#include "records/instance.h"

#include "base/json_writer.h"

namespace azd {

Result<std::string> Instance::Document() const { return MarshalDocument(ToJSON()); }

}  // namespace azd
