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
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "azure-plugin/arm/list_page.h"
#include "common/error.h"

namespace azd::arm {

class Pipeline;  // sign-in, retry, pacing and transport; defined in pipeline.h

// Pages of one list operation, in order. The first NextPage sends the first
// request; each later one follows the previous page's nextLink. A nextLink
// back to any page already read fails the list: a server that loops would
// otherwise keep it going for ever.
//
// A page is never held as one parsed document: its entries are parsed one at
// a time and handed to the caller's visitor, which keeps what it needs and
// lets the entry go. The visitor sees every entry of a page before the page
// is known to be whole; a page that then fails (an entry that is not JSON)
// gives an error, so a caller that must not keep half a page collects the
// entries of the page and keeps them only once NextPage has succeeded.
class ListPager {
 public:
  ListPager(std::shared_ptr<Pipeline> pipeline, std::string operation, std::string firstUrl);
  // A pager whose first NextPage gives error without sending anything (a
  // parameter of the request was missing).
  static ListPager Failing(std::string operation, Error error);
  bool More() const;
  // Reads the next page ({"value": [...], "nextLink": ...}) and hands each
  // entry of its "value" array to visit, in order; gives the form of "value"
  // (an entry of a page whose "value" is not an array is never visited). An
  // error ends the list.
  using EntryVisitor = ListEntryVisitor;
  Result<ListPageLayout::Value> NextPage(const EntryVisitor& visit = {});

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
