// The seven Resource Manager read operations the back end uses, grouped into
// the five clients of a session. Every client of one session shares one
// pipeline (sign-in, retries, pacing, connection pool).
//
// Thread-safety: clients and pagers may be used from several threads at
// once, except that one ListPager is driven by one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/list_pager.h"
#include "azure-plugin/arm/pipeline.h"
#include "base/error.h"
#include "base/json_shape.h"

namespace azd::arm {

class VirtualMachinesClient {
 public:
  VirtualMachinesClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID);
  ListPager NewListPager(const std::string& resourceGroupName) const;
  // Given a shape, the answer holds only what the shape keeps.
  Result<nlohmann::json> Get(const std::string& resourceGroupName, const std::string& vmName,
                             const JSONShape* shape = nullptr) const;
  // As Get, without waiting (Pipeline::StartGetJSON).
  void StartGet(const std::string& resourceGroupName, const std::string& vmName, const JSONShape* shape,
                const Pipeline::Poster& post, Pipeline::JSONCompletion done) const;
  Result<nlohmann::json> InstanceView(const std::string& resourceGroupName, const std::string& vmName,
                                      const JSONShape* shape = nullptr) const;
  // As InstanceView, without waiting (Pipeline::StartGetJSON).
  void StartInstanceView(const std::string& resourceGroupName, const std::string& vmName, const JSONShape* shape,
                         const Pipeline::Poster& post, Pipeline::JSONCompletion done) const;

 private:
  // The machine's Get (child "") or a read below it ("/instanceView"), without waiting.
  void StartMachineRead(const std::string& operation, const std::string& resourceGroupName,
                        const std::string& vmName, const char* child, const JSONShape* shape,
                        const Pipeline::Poster& post, Pipeline::JSONCompletion done) const;

  std::shared_ptr<Pipeline> pipeline_;
  std::string subscriptionID_;
};

// Network interfaces, virtual networks and public IP addresses: list all.
class NetworkListClient {
 public:
  NetworkListClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID, std::string resourceType);
  ListPager NewListAllPager() const;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::string subscriptionID_;
  std::string resourceType_;  // "networkInterfaces", "virtualNetworks" or "publicIPAddresses"
};

class ResourceGroupsClient {
 public:
  ResourceGroupsClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID);
  ListPager NewListPager() const;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::string subscriptionID_;
};

}  // namespace azd::arm
