// Reading Azure's error answers and writing the error texts of failed
// requests. Resource Manager wraps its errors ({"error":{"code":..,
// "message":..}}), the sign-in authority uses OAuth's {"error":..,
// "error_description":..}, and some providers answer bare and capitalised
// ({"Code":..,"Message":..}). Anything else (an HTML page of a proxy, an empty
// body) still yields a usable description.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "azure-plugin/arm/http.h"
#include "base/error.h"

namespace azd::arm {

struct ServiceError {
  std::string code;     // may be empty
  std::string message;  // may be empty; white space runs folded to one blank
};

ServiceError ParseServiceError(std::string_view body);

// "status 404 (ResourceNotFound): The Resource ... was not found."
std::string DescribeFailedStatus(long status, std::string_view body);

// The error text of a request that did not end in success: the operation,
// then the status with Azure's code and message (or the transport's failure),
// then why the retries stopped, when they did.
std::string DescribeFailure(const std::string& operation, const TransportResult& result);

// The code of such a failure: NotFound for a 404 (the resource is not
// there), Remote for any other status and for a failed transport.
ErrorCode FailureCode(const TransportResult& result);

// Replaces each secret (and its percent-escaped form) in text. Secrets
// shorter than four characters are left alone: hiding them would garble the
// text and they protect nothing.
std::string RedactSecrets(std::string text, std::initializer_list<std::string_view> secrets);

}  // namespace azd::arm
