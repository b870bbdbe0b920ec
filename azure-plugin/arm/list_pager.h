// ListPager: the pages of one Resource Manager list operation, in order.
//
// The first NextPage sends the first request; each later one follows the
// previous page's nextLink. A nextLink back to any page already read fails
// the list: a server that loops would otherwise keep it going for ever; so
// does a link past the pipeline's MaxListPages ("more than N pages"), which
// is not asked for.
//
// A page is never held as one parsed document: its entries are parsed one at
// a time and handed to the caller's visitor, which keeps what it needs and
// lets the entry go. The visitor sees every entry of a page before the page
// is known to be whole; a page that then fails (an entry that is not JSON)
// gives an error, so a caller that must not keep half a page collects the
// entries of the page and keeps them only once NextPage has succeeded.
//
// Thread-safety: one ListPager is driven by one thread at a time. A pager
// that reads ahead runs one thread of its own, which it stops and joins when
// destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "azure-plugin/arm/list_page.h"
#include "base/error.h"

namespace azd::arm {

class Pipeline;  // sign-in, retry, pacing and transport; defined in pipeline.h

class ListPager {
 public:
  ListPager(std::shared_ptr<Pipeline> pipeline, std::string operation, std::string firstUrl);
  // A pager whose first NextPage gives error without sending anything (a
  // parameter of the request was missing).
  static ListPager Failing(std::string operation, Error error);
  ListPager(ListPager&&) noexcept;
  ListPager& operator=(ListPager&&) noexcept;
  ~ListPager();

  bool More() const;
  // Reads the next page ({"value": [...], "nextLink": ...}) and hands each
  // entry of its "value" array to visit, in order; gives the form of "value"
  // (an entry of a page whose "value" is not an array is never visited). An
  // error ends the list. Given a shape, each entry holds only what the shape
  // keeps.
  using EntryVisitor = ListEntryVisitor;
  Result<ListPageLayout::Value> NextPage(const EntryVisitor& visit = {}, const JSONShape* shape = nullptr);

  // For a listing that is read to its end: from the first NextPage on, a
  // thread of the pager asks for each page as soon as the previous page's
  // nextLink is known, so a long listing's round trips follow one another
  // without waiting for the caller's work on each page. It holds at most one
  // page the caller has not taken yet (besides the one in flight). A page
  // asked for ahead is the one the next NextPage would ask for; it is wasted
  // only when the caller stops early or an entry of the page before turns out
  // not to be JSON. Call before the first NextPage.
  void ReadAhead();

 private:
  struct Fetched;
  class Source;

  ListPager(std::string operation, Error error);  // Failing

  std::string operation_;
  std::unique_ptr<Source> source_;  // null for a Failing pager, which has error_
  bool started_ = false;
  bool failed_ = false;
  bool more_ = false;           // the last page read had a nextLink
  std::optional<Error> error_;  // given by the first NextPage of a Failing pager
};

}  // namespace azd::arm
