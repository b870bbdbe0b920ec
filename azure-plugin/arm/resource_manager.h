// The seven Resource Manager read operations the back end uses, grouped into
// the five clients of a session. Every client of one session shares one
// pipeline (sign-in, retries, pacing, connection pool).
//
// Thread-safety: clients and pagers may be used from several threads at
// once, except that one ListPager is driven by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace azd::arm {

class Pipeline;  // sign-in, retry, pacing and transport; defined in pipeline.h

// Pages of one list operation, in order. The first NextPage sends the first
// request; each later one follows the previous page's nextLink. A nextLink
// back to any page already read fails the list: a server that loops would
// otherwise keep it going for ever.
class ListPager {
 public:
  ListPager(std::shared_ptr<Pipeline> pipeline, std::string operation, std::string firstUrl);
  // A pager whose first NextPage gives error without sending anything (a
  // parameter of the request was missing).
  static ListPager Failing(std::string operation, Error error);
  bool More() const;
  // The page body as returned ({"value": [...], "nextLink": ...}); an error
  // ends the list.
  Result<nlohmann::json> NextPage();

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::string operation_;
  std::string nextUrl_;  // empty once the last page was read
  std::unordered_set<std::string> seen_;  // ComparableUrl of every page asked for
  bool started_ = false;
  bool failed_ = false;
  std::optional<Error> error_;  // given by the first NextPage of a Failing pager
};

class VirtualMachinesClient {
 public:
  VirtualMachinesClient(std::shared_ptr<Pipeline> pipeline, std::string subscriptionID);
  ListPager NewListPager(const std::string& resourceGroupName) const;
  Result<nlohmann::json> Get(const std::string& resourceGroupName, const std::string& vmName) const;
  Result<nlohmann::json> InstanceView(const std::string& resourceGroupName, const std::string& vmName) const;

 private:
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
