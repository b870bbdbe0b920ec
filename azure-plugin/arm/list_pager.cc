#include "azure-plugin/arm/list_pager.h"

#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "azure-plugin/arm/pipeline.h"
#include "azure-plugin/arm/url.h"
#include "base/json_parse.h"
#include "base/mutex.h"
#include "base/text_format.h"

namespace azd::arm {

// One page as received and split, or why it is not one.
struct ListPager::Fetched {
  Result<std::string> body;  // the answer, or the request's error
  ListPageSplit split;       // when there is a body: its layout or its fault
  bool loops = false;        // its nextLink leads back to a page already asked for
};

// Asks for the pages in order: on the caller's thread, or, once reading
// ahead, on a thread of its own that stays at most one page ahead of the
// caller. Lives on the heap so that the pager may move while the thread runs.
class ListPager::Source {
 public:
  Source(std::shared_ptr<Pipeline> pipeline, std::string operation, std::string firstUrl)
      : pipeline_(std::move(pipeline)), operation_(std::move(operation)), nextUrl_(std::move(firstUrl)) {}

  ~Source() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }

  void ReadAhead() { readAhead_ = true; }

  Fetched Next() EXCLUDES(mutex_) {
    if (readAhead_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        readAhead_ = false;  // no thread to spare: ask on the caller's thread
      }
    }
    if (!readAhead_) return Fetch();
    MutexLock lock(mutex_);
    while (!ready_) changed_.Wait(mutex_);
    Fetched page = std::move(*ready_);
    ready_.reset();
    lock.Unlock();
    changed_.NotifyAll();
    return page;
  }

 private:
  // Asks for nextUrl_ and moves on to the page's nextLink. Only one thread
  // fetches: the caller's, or the reading-ahead thread once it runs.
  Fetched Fetch() {
    if (asked_ >= pipeline_->MaxListPages()) {
      nextUrl_.clear();
      return Fetched{Fail(Sprintf("%v: more than %v pages", operation_, pipeline_->MaxListPages()), ErrorCode::Remote),
                     {}, false};
    }
    ++asked_;
    seen_.insert(ComparableUrl(nextUrl_));
    Fetched page{pipeline_->GetBody(operation_, nextUrl_, /*ahead=*/true), {}, false};
    nextUrl_.clear();
    if (!page.body) return page;
    page.split = SplitListPage(*page.body);
    if (!page.split.ok) return page;
    nextUrl_ = page.split.layout.nextLink;
    page.loops = !nextUrl_.empty() && seen_.contains(ComparableUrl(nextUrl_));
    return page;
  }

  void Run() EXCLUDES(mutex_) {
    while (true) {
      Fetched page;
      try {
        page = Fetch();
      } catch (const std::exception& e) {
        page = Fetched{Fail(Sprintf("%v: %v", operation_, e.what())), {}, false};
        nextUrl_.clear();
      }
      const bool last = !page.body || !page.split.ok || page.loops || nextUrl_.empty();
      {
        MutexLock lock(mutex_);
        while (ready_ && !stopping_) changed_.Wait(mutex_);
        if (stopping_) return;
        ready_ = std::move(page);
      }
      changed_.NotifyAll();
      if (last) return;
    }
  }

  const std::shared_ptr<Pipeline> pipeline_;
  const std::string operation_;
  bool readAhead_ = false;
  std::string nextUrl_;                   // empty once the last page was asked for
  std::unordered_set<std::string> seen_;  // ComparableUrl of every page asked for
  size_t asked_ = 0;                      // pages asked for, at most the pipeline's MaxListPages

  Mutex mutex_;
  CondVar changed_;
  std::optional<Fetched> ready_ GUARDED_BY(mutex_);  // read ahead, not yet taken
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

ListPager::ListPager(std::shared_ptr<Pipeline> pipeline, std::string operation, std::string firstUrl)
    : operation_(operation), source_(std::make_unique<Source>(std::move(pipeline), std::move(operation), std::move(firstUrl))) {}

ListPager::ListPager(std::string operation, Error error) : operation_(std::move(operation)), error_(std::move(error)) {}

ListPager ListPager::Failing(std::string operation, Error error) { return ListPager(std::move(operation), std::move(error)); }

ListPager::ListPager(ListPager&&) noexcept = default;
ListPager& ListPager::operator=(ListPager&&) noexcept = default;
ListPager::~ListPager() = default;

void ListPager::ReadAhead() {
  if (source_) source_->ReadAhead();
}

bool ListPager::More() const {
  if (failed_) return false;
  if (!started_) return true;
  return more_;
}

Result<ListPageLayout::Value> ListPager::NextPage(const EntryVisitor& visit, const JSONShape* shape) {
  if (!More()) return Fail(Sprintf("%v: there are no more pages", operation_));
  started_ = true;
  if (error_) {
    failed_ = true;
    return std::unexpected(*error_);
  }
  Fetched page = source_->Next();
  if (!page.body) {
    failed_ = true;
    return std::unexpected(page.body.error());
  }
  if (!page.split.ok) {
    failed_ = true;
    if (page.split.fault == ListPageFault::NotObject) {
      return Fail(Sprintf("%v: the answer is not a list page", operation_), ErrorCode::Remote);
    }
    return std::unexpected(NotJSONAnswer(operation_));
  }
  more_ = !page.split.layout.nextLink.empty();
  if (auto fault = VisitListEntries(*page.body, page.split.layout, visit, shape)) {
    failed_ = true;
    if (*fault == ListPageFault::TooDeep) {
      return Fail(Sprintf("%v: the answer is %v", operation_, TooDeepText()), ErrorCode::Remote);
    }
    return std::unexpected(NotJSONAnswer(operation_));
  }
  if (page.loops) {
    failed_ = true;
    return Fail(Sprintf("%v: the answer's nextLink leads back to a page already read", operation_), ErrorCode::Remote);
  }
  return page.split.layout.value;
}

}  // namespace azd::arm
