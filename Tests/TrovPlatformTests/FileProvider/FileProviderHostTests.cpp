/*
 * Tests the host that drives a file provider extension in tests, and the task runner that
 * providers use, with a scripted provider standing behind both. The host calls the provider, whose
 * answers come back through completions or an enumeration observer, and keeps a journal of what
 * arrived. Two tests break the rule of one completion per call on purpose and expect the host to
 * fail the running test for it. Deletions and item look-ups answer from tasks, so the provider has
 * to outlive them.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "Platform/FileProvider/ProviderTasks.hpp"
#include "Support/Eventually.hpp"
#include "Support/FileProviderHost.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// A provider whose deletions answer as told: once, twice or never, and
// whose one container lists two pages.
class ScriptedProvider final : public FileProviderReplicatedExtension {
 public:
  // Read when deleteItem is called, not when its task runs, so it must be set before the call.
  int answers = 1;
  ProviderTasks tasks;

  void invalidate() override {}
  std::shared_ptr<Progress> item(const FileProviderItemIdentifier& id, const FileProviderRequest&,
                                 ItemCompletion done) override {
    auto item = std::make_shared<BasicFileProviderItem>();
    item->identifier = id;
    item->name = "a.txt";
    tasks.start([done, item](std::stop_token) { done(item, std::nullopt); });
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> fetchContents(const FileProviderItemIdentifier&,
                                          const std::optional<FileProviderItemVersion>&,
                                          const FileProviderRequest&,
                                          FetchCompletion done) override {
    // Answered before the Progress is returned: the caller must be ready for a completion that
    // runs inside the call itself.
    done(std::nullopt, nullptr, ProviderError::fileProvider(ProviderError::Code::noSuchItem));
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<FileProviderEnumerator> enumerator(const FileProviderItemIdentifier& container,
                                                     const FileProviderRequest&) override;
  std::shared_ptr<Progress> createItem(const FileProviderItem&, FileProviderItemFields,
                                       std::optional<std::filesystem::path>,
                                       FileProviderCreateItemOptions, const FileProviderRequest&,
                                       ChangeCompletion done) override {
    done(nullptr, FileProviderItemFields::none, false, ProviderError::cancelled());
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> modifyItem(const FileProviderItem&, const FileProviderItemVersion&,
                                       FileProviderItemFields, std::optional<std::filesystem::path>,
                                       FileProviderModifyItemOptions, const FileProviderRequest&,
                                       ChangeCompletion done) override {
    done(nullptr, FileProviderItemFields::none, false, ProviderError::cancelled());
    return std::make_shared<Progress>(1);
  }
  std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier&,
                                       const FileProviderItemVersion&,
                                       FileProviderDeleteItemOptions, const FileProviderRequest&,
                                       ErrorCompletion done) override {
    // The count is copied into the task, so the loop reads nothing from the provider. 0 never
    // answers, 1 keeps the rule of one completion per call and 2 breaks it.
    tasks.start([done, n = answers](std::stop_token) {
      for (int i = 0; i < n; ++i) done(std::nullopt);
    });
    return std::make_shared<Progress>(1);
  }
};

// A listing without state: the page passed in decides what comes. The initial page gives item 1
// and names p2 as the next one; any other page gives item 2 and nullopt, which ends the listing.
class TwoPages final : public FileProviderEnumerator {
 public:
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage page) override {
    auto item = std::make_shared<BasicFileProviderItem>();
    item->identifier = FileProviderItemIdentifier(page.isInitial() ? "1" : "2");
    observer->didEnumerateItems({item});
    observer->finishEnumeratingUpToPage(page.isInitial() ? std::optional(FileProviderPage("p2"))
                                                         : std::nullopt);
  }
};

std::shared_ptr<FileProviderEnumerator> ScriptedProvider::enumerator(
    const FileProviderItemIdentifier& container, const FileProviderRequest&) {
  // Thrown instead of being told to an observer, since there is no enumerator yet to do so; the
  // host has to turn it into the listing's error.
  if (container == FileProviderItemIdentifier::trashContainer())
    throw ProviderError::fileProvider(ProviderError::Code::noSuchItem);
  return std::make_shared<TwoPages>();
}

TEST(FileProviderHost, FollowsPagesToTheEndAndJournalsEveryCall) {
  ScriptedProvider provider;
  test::FileProviderHost host(provider);
  const auto listing = host.list(FileProviderItemIdentifier::rootContainer());
  EXPECT_EQ(listing.pages, 2);
  EXPECT_EQ(listing.items.size(), 2u);
  EXPECT_EQ(host.list(FileProviderItemIdentifier::trashContainer()).error,
            ProviderError::fileProvider(ProviderError::Code::noSuchItem));
  EXPECT_EQ(host.item(FileProviderItemIdentifier("7")).item->filename(), "a.txt");
  // The root listing yields the first four entries, two for each page. The refused trash listing
  // leaves one entry with the error's domain and code, and the item look-up the last, so entries
  // stand in the order of the calls.
  EXPECT_EQ(host.journal(), (std::vector<std::string>{
                                "didEnumerateItems 1", "finishEnumeratingUpToPage p2",
                                "didEnumerateItems 2", "finishEnumeratingUpToPage none",
                                "enumerator NSFileProviderErrorDomain -1005", "item done 7"}));
}

TEST(FileProviderHost, FailsTheTestWhenACompletionComesTwice) {
  // The completion runs from a task, so the failure may be reported on another thread; the macro's
  // plain form looks at the current thread only.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        ScriptedProvider provider;
        provider.answers = 2;
        test::FileProviderHost host(provider);
        host.remove(FileProviderItemIdentifier("7"));
        provider.tasks.waitUntilIdle();
      },
      "deleteItem's completion was called 2 times");
}

TEST(FileProviderHost, FailsTheTestWhenACompletionNeverComes) {
  // With answers at 0 the task ends without calling back. The failure has to be reported by the
  // time host goes out of scope at the end of the block.
  EXPECT_NONFATAL_FAILURE(
      {
        ScriptedProvider provider;
        provider.answers = 0;
        test::FileProviderHost host(provider, nullptr, 0s);
        host.startDelete(FileProviderItemIdentifier("7"));
      },
      "deleteItem's completion was never called");
}

TEST(ProviderTasks, EachTaskStopsAloneAndTheOwnerStopsTheRest) {
  std::atomic<int> ended{0};
  auto untilStopped = [&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so only a stop request ends this wait, and ended counts tasks
    // that were really told to stop.
    cv.wait(lock, stop, [] { return false; });
    ++ended;
  };
  {
    ProviderTasks tasks;
    auto first = tasks.start(untilStopped);
    tasks.start(untilStopped);
    first.request_stop();
    ASSERT_TRUE(test::eventually([&] { return ended.load() == 1; }));
  }
  // Nothing waits here, so the destructor of tasks must both stop the second task and see it
  // finish. ended lives outside the block because the tasks write to it until then.
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace trov
