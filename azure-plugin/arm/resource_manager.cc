/*
 * Turns resource names into Resource Manager read URLs and hands them to the session's shared
 * pipeline. A call checks its parameters for empty values, words the operation for error texts,
 * builds an escaped path, adds the provider's API version, and passes both texts on. Reads of a
 * single machine come in a waiting form that returns a Result and a Start form that reports to a
 * callback, while lists hand back a pager. A missing parameter leaves by the same way as a failed
 * request would: as the Result, through the callback, or inside the pager.
 */
#include "azure-plugin/arm/resource_manager.h"

#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/url.h"
#include "base/progress.h"
#include "base/text_format.h"

namespace azd::arm {

namespace {

// Sent as api-version, one per provider, so the compute reads can move to another version without
// touching the network lists or the resource groups.
constexpr char kResourcesApiVersion[] = "2021-04-01";
constexpr char kComputeApiVersion[] = "2022-03-01";
constexpr char kNetworkApiVersion[] = "2022-01-01";

// The errors of a request that lacks a parameter; nothing is sent.
constexpr char kNoSubscription[] = "parameter client.subscriptionID cannot be empty";
constexpr char kNoResourceGroup[] = "parameter resourceGroupName cannot be empty";
constexpr char kNoVMName[] = "parameter vmName cannot be empty";

// The path must carry no query of its own, since the version is appended with '?':
// "/subscriptions/s1/resourcegroups" ends in "/resourcegroups?api-version=2021-04-01".
std::string RequestUrl(const Pipeline& pipeline, const std::string& path, const char* apiVersion) {
  return JoinUrl(pipeline.Endpoint(), path) + "?api-version=" + apiVersion;
}

// Each name is escaped by itself, before the slashes are put around it, so the path's separators
// are the ones written here.
std::string VirtualMachinesPath(const std::string& subscriptionID, const std::string& resourceGroupName) {
  return "/subscriptions/" + PathEscape(subscriptionID) + "/resourceGroups/" + PathEscape(resourceGroupName) +
         "/providers/Microsoft.Compute/virtualMachines";
}

// The checks run in the order of the Azure SDKs: resource group, machine,
// then subscription.
std::optional<Error> MissingParameter(const std::string& subscriptionID, const std::string* resourceGroupName,
                                      const std::string* vmName) {
  // A null pointer means the call has no such parameter and skips the check; an empty string is
  // the error. With both the group and the subscription empty, the group is the one reported.
  if (resourceGroupName && resourceGroupName->empty()) return Error(kNoResourceGroup, ErrorCode::Input);
  if (vmName && vmName->empty()) return Error(kNoVMName, ErrorCode::Input);
  if (subscriptionID.empty()) return Error(kNoSubscription, ErrorCode::Input);
  return std::nullopt;
}

}  // namespace

// The pipeline must not be null: the methods dereference it without a check as they build the URL.
VirtualMachinesClient::VirtualMachinesClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID)
    : pipeline_(std::move(pipeline)), subscriptionID_(std::move(subscriptionID)) {}

// Has no Result to return, so a missing parameter travels inside the pager. Unlike
// NewListAllPager, it does not ask the pager to read ahead.
ListPager VirtualMachinesClient::NewListPager(const std::string& resourceGroupName) const {
  std::string operation = Sprintf("list virtual machines of resource group '%v'", resourceGroupName);
  if (auto missing = MissingParameter(subscriptionID_, &resourceGroupName, nullptr)) {
    return ListPager::Failing(std::move(operation), *missing);
  }
  return ListPager(pipeline_, std::move(operation),
                   RequestUrl(*pipeline_, VirtualMachinesPath(subscriptionID_, resourceGroupName), kComputeApiVersion));
}

namespace {

// Shared by Get and StartGet, so that both forms name the operation alike in their errors.
std::string GetOperation(const std::string& resourceGroupName, const std::string& vmName) {
  return Sprintf("get virtual machine '%v' of resource group '%v'", vmName, resourceGroupName);
}

// Extends the list's path by one escaped segment: group "g1" and machine "vm1" give
// ".../resourceGroups/g1/providers/Microsoft.Compute/virtualMachines/vm1".
std::string MachinePath(const std::string& subscriptionID, const std::string& resourceGroupName,
                        const std::string& vmName) {
  return VirtualMachinesPath(subscriptionID, resourceGroupName) + "/" + PathEscape(vmName);
}

}  // namespace

Result<nlohmann::json> VirtualMachinesClient::Get(const std::string& resourceGroupName, const std::string& vmName,
                                                  const JSONShape* shape) const {
  // Checked before the URL is built, because an empty machine name would leave a path ending in
  // "virtualMachines/", which names no machine.
  if (auto missing = MissingParameter(subscriptionID_, &resourceGroupName, &vmName)) return std::unexpected(*missing);
  return pipeline_->GetJSON(
      GetOperation(resourceGroupName, vmName),
      RequestUrl(*pipeline_, MachinePath(subscriptionID_, resourceGroupName, vmName), kComputeApiVersion),
      /*ahead=*/false, shape);
}

void VirtualMachinesClient::StartGet(const std::string& resourceGroupName, const std::string& vmName,
                                     const JSONShape* shape, const Pipeline::Poster& post,
                                     Pipeline::JSONCompletion done) const {
  StartMachineRead(GetOperation(resourceGroupName, vmName), resourceGroupName, vmName, "", shape, post,
                   std::move(done));
}

// Common path of StartGet and StartInstanceView. The child is appended as it stands, without
// escaping, so it must be empty or a fixed text that begins with a slash.
void VirtualMachinesClient::StartMachineRead(const std::string& operation, const std::string& resourceGroupName,
                                             const std::string& vmName, const char* child, const JSONShape* shape,
                                             const Pipeline::Poster& post, Pipeline::JSONCompletion done) const {
  if (auto missing = MissingParameter(subscriptionID_, &resourceGroupName, &vmName)) {
    // Here done runs inside the call, on the caller's thread and not by way of post. A caller must
    // therefore be ready for its completion before this method returns, and must not hold a lock
    // that done takes.
    done(std::unexpected(*missing));
    return;
  }
  pipeline_->StartGetJSON(
      operation,
      RequestUrl(*pipeline_, MachinePath(subscriptionID_, resourceGroupName, vmName) + child, kComputeApiVersion),
      shape, post, std::move(done));
}

namespace {

std::string InstanceViewOperation(const std::string& resourceGroupName, const std::string& vmName) {
  return Sprintf("get the instance view of virtual machine '%v' of resource group '%v'", vmName, resourceGroupName);
}

// Serves the waiting form; StartInstanceView reaches the same path through its child argument, so
// the two spellings of "/instanceView" must stay equal.
std::string InstanceViewPath(const std::string& subscriptionID, const std::string& resourceGroupName,
                             const std::string& vmName) {
  return MachinePath(subscriptionID, resourceGroupName, vmName) + "/instanceView";
}

}  // namespace

Result<nlohmann::json> VirtualMachinesClient::InstanceView(const std::string& resourceGroupName,
                                                           const std::string& vmName, const JSONShape* shape) const {
  if (auto missing = MissingParameter(subscriptionID_, &resourceGroupName, &vmName)) return std::unexpected(*missing);
  auto view = pipeline_->GetJSON(
      InstanceViewOperation(resourceGroupName, vmName),
      RequestUrl(*pipeline_, InstanceViewPath(subscriptionID_, resourceGroupName, vmName), kComputeApiVersion),
      /*ahead=*/false, shape);
  // The result is not looked at first, so a read that failed is counted as well. Relaxed order is
  // enough for a count that guards no other data.
  ProcessDiscoveryProgress().instanceViewsRead.fetch_add(1, std::memory_order_relaxed);
  return view;
}

void VirtualMachinesClient::StartInstanceView(const std::string& resourceGroupName, const std::string& vmName,
                                              const JSONShape* shape, const Pipeline::Poster& post,
                                              Pipeline::JSONCompletion done) const {
  // The caller's completion is wrapped so that the count goes up before done runs; a total read
  // from within done already includes this view.
  StartMachineRead(InstanceViewOperation(resourceGroupName, vmName), resourceGroupName, vmName, "/instanceView",
                   shape, post, [done = std::move(done)](Result<nlohmann::json> view) {
                     ProcessDiscoveryProgress().instanceViewsRead.fetch_add(1, std::memory_order_relaxed);
                     done(std::move(view));
                   });
}

NetworkListClient::NetworkListClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID,
                                     std::string resourceType)
    : pipeline_(std::move(pipeline)),
      subscriptionID_(std::move(subscriptionID)),
      resourceType_(std::move(resourceType)) {}

// The resource type does two jobs: it picks the words of the operation and is a segment of the
// URL. A type outside the three known ones still works as a path and is named as it is, so
// "loadBalancers" reads "list loadBalancers".
ListPager NetworkListClient::NewListAllPager() const {
  std::string operation;
  if (resourceType_ == "networkInterfaces") {
    operation = "list network interfaces";
  } else if (resourceType_ == "virtualNetworks") {
    operation = "list virtual networks";
  } else if (resourceType_ == "publicIPAddresses") {
    operation = "list public IP addresses";
  } else {
    operation = "list " + resourceType_;
  }
  // Both pointers are null because the list spans the whole subscription, which leaves the
  // subscription as the one thing to check.
  if (auto missing = MissingParameter(subscriptionID_, nullptr, nullptr)) {
    return ListPager::Failing(std::move(operation), *missing);
  }
  const std::string path = "/subscriptions/" + PathEscape(subscriptionID_) + "/providers/Microsoft.Network/" +
                           PathEscape(resourceType_);
  // Read in full, one page after another, before any machine is looked at.
  ListPager pager(pipeline_, std::move(operation), RequestUrl(*pipeline_, path, kNetworkApiVersion));
  pager.ReadAhead();
  return pager;
}

ResourceGroupsClient::ResourceGroupsClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID)
    : pipeline_(std::move(pipeline)), subscriptionID_(std::move(subscriptionID)) {}

ListPager ResourceGroupsClient::NewListPager() const {
  std::string operation = "list resource groups";
  if (auto missing = MissingParameter(subscriptionID_, nullptr, nullptr)) {
    return ListPager::Failing(std::move(operation), *missing);
  }
  // Resource groups belong directly to the subscription, so the path has no provider part and
  // takes the version of the resources API.
  return ListPager(pipeline_, std::move(operation),
                   RequestUrl(*pipeline_, "/subscriptions/" + PathEscape(subscriptionID_) + "/resourcegroups",
                       kResourcesApiVersion));
}

}  // namespace azd::arm
