// Answers holding text that is not valid UTF-8 or a lone surrogate escape:
// every kind of answer the program reads takes such text as U+FFFD instead
// of failing as a whole.
#include <gtest/gtest.h>

#include "azure-plugin/arm/credentials.h"
#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/resource_manager.h"
#include "azure-plugin/arm/service_error.h"
#include "tests/azure-plugin/arm/arm_test_support.h"

namespace azd::arm {
namespace {

using testing::Answer;
using testing::FakeTransport;

// The three bytes of U+FFFD in UTF-8. The expectations below put it in once for a lone surrogate
// escape and once for a stray byte.
const std::string kFFFD = "\xEF\xBF\xBD";

// Only the endpoint differs from the public cloud. One try is allowed, so an answer that cannot be
// read shows up as the error of its first request instead of being asked for again.
std::shared_ptr<Pipeline> PipelineOver(std::shared_ptr<Transport> transport, const std::string& subscription) {
  ClientOptions options;
  options.cloud = AzurePublicCloud();
  options.cloud.resourceManagerEndpoint = "https://management.example.com";
  options.transport = std::move(transport);
  options.retry.maxTries = 1;
  auto pipeline = Pipeline::Create(subscription, std::make_shared<testing::StaticCredential>(), options);
  EXPECT_TRUE(pipeline.has_value());
  return *pipeline;
}

TEST(LenientAnswers, ListingAndGetKeepEveryMachine) {
  const std::string odd = R"({"name":"vm-odd","tags":{"a":"caf\ud83d","b":"x)" "\xFF" R"(y"}})";
  auto transport = std::make_shared<FakeTransport>([&](const HttpRequest& request) -> TransportResult {
    // A get has the machine's name directly before the query, which a listing's URL lacks, so one
    // handler serves both calls.
    if (request.url.find("/vm-odd?") != std::string::npos) return Answer(200, odd);
    return Answer(200, R"({"value":[)" + odd + R"(,{"name":"vm-plain"}]})");
  });
  VirtualMachinesClient client(PipelineOver(transport, "sub-lenient"), "sub-lenient");

  std::vector<nlohmann::json> machines;
  auto page = client.NewListPager("rg").NextPage([&](nlohmann::json& vm) { machines.push_back(vm); });
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // Two entries show that the odd machine neither drops out nor takes its plain neighbour with it.
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0]["tags"]["a"], "caf" + kFFFD);
  EXPECT_EQ(machines[0]["tags"]["b"], "x" + kFFFD + "y");
  EXPECT_EQ(machines[1]["name"], "vm-plain");

  auto vm = client.Get("rg", "vm-odd");
  ASSERT_TRUE(vm.has_value()) << vm.error().message;
  EXPECT_EQ((*vm)["tags"]["a"], "caf" + kFFFD);
}

TEST(LenientAnswers, ErrorBodyStillGivesItsCodeAndMessage) {
  // Here it is a low surrogate without a high one before it, in the message itself; the code
  // beside it must come through unchanged.
  const ServiceError error = ParseServiceError(R"({"error":{"code":"Conflict","message":"group \udc00 busy"}})");
  EXPECT_EQ(error.code, "Conflict");
  EXPECT_EQ(error.message, "group " + kFFFD + " busy");
}

TEST(LenientAnswers, SignInAnswerWithOddTextStillGivesItsToken) {
  auto transport = std::make_shared<FakeTransport>([](const HttpRequest&) -> TransportResult {
    // Both faults sit in `note`, a member beside the token, so the sign-in fails only if the body
    // is refused as a whole.
    return Answer(200, R"({"token_type":"Bearer","note":"\ud800 )" "\xC0" R"(","expires_in":3599,"access_token":"tok"})");
  });
  SignInOptions options{"https://login.lenient.example.com", transport, {}};
  options.retry.maxTries = 1;
  ClientSecretCredential credential(options, "tenant", "client", "secret");
  auto token = credential.GetToken("https://management.core.windows.net//.default");
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(token->token, "tok");
}

}  // namespace
}  // namespace azd::arm
