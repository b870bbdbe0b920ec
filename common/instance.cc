/*
 * Default document bytes: the record's JSON, serialised anew on each call.
 */
#include "common/instance.h"

#include "common/json_writer.h"

namespace azd {

Result<std::string> Instance::Document() const { return MarshalDocument(ToJSON()); }

}  // namespace azd
