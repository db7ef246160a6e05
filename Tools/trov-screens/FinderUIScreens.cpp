// The file manager's action windows and their notice, in fixed states.
#include <memory>

#include "FinderUIWindows.hpp"
#include "Platform/Clipboard.hpp"
#include "Screens.hpp"
#include "Support/FakeTrovAPI.hpp"

namespace trov::screens {
namespace {

// Registers pictures of the notice, share and job windows. Each builder sets up a Stage, fills a
// model with default items, lets the caller's function change it, then shows it in the stage's
// window and grabs that before the stage goes away. The models are set directly instead of through
// a running request, so a state such as working stays as it is for the picture. The clipboard
// refuses all text, so nothing is copied through it.
struct NoClipboard final : Clipboard {
  bool setText(const std::string&) override { return false; }
};

// A window's model with nothing behind it: what a shown window asks of the
// service comes back on a queue that never runs, so what it shows is what
// the picture sets.
struct Stage {
  // The order of these members matters. They are built from the top down, and the queue needs the
  // clock, while the ports need both the queue and the clipboard. They go away in reverse, so the
  // window is gone before what it may lean on.
  ManualClock clock;
  ManualMainQueue queue{clock};
  NoClipboard clipboard;
  FinderUIPorts ports{.queue = queue, .clipboard = clipboard, .group = std::nullopt, .log = {}};
  TrovActions actions{std::make_shared<test::FakeTrovAPI>()};
  FinderUIWindow window{{.cancel = [] {}, .done = [] {}, .ended = {}}};
};

// The list is taken by value so that each name can be moved into its item. The other fields of an
// item keep their defaults.
std::vector<TrovItem> items(std::vector<std::string> names) {
  std::vector<TrovItem> out;
  for (auto& name : names) {
    TrovItem item;
    item.name = std::move(name);
    out.push_back(std::move(item));
  }
  return out;
}

// Callers pick from this list by position: [0] is 24-118 and [1] is 24-121, so a new job belongs
// at the end. The third has no title and the fourth a long one, to show how a row copes with
// either.
std::vector<TrovJob> jobs() {
  return {{.id = 1, .ref = "24-118", .title = "Harbour Lights poster", .client = "Northwind"},
          {.id = 2, .ref = "24-121", .title = "Spring catalogue", .client = "Alder & Finch"},
          {.id = 3, .ref = "24-127", .title = "", .client = "Northwind"},
          {.id = 4,
           .ref = "24-130",
           .title = "Festival trailer, long cut for the cinema release",
           .client = "Bright Lane Pictures"}};
}

QImage notice(const Notice& n) {
  Stage stage;
  stage.window.showNotice(n);
  return grab(stage.window);
}

QImage share(const std::function<void(ShareModel&)>& state) {
  Stage stage;
  auto model = std::make_shared<ShareModel>(stage.ports, stage.actions,
                                            std::vector<std::int64_t>{1, 2, 3}, "Example Films");
  model->items.set(items({"Harbour Lights final.mov", "poster.pdf", "notes.txt"}));
  // The caller's function runs after the default items are set and before the window is shown, so
  // it can replace anything set here, the items included.
  state(*model);
  stage.window.showShare(model);
  return grab(stage.window);
}

QImage job(const std::function<void(JobModel&)>& state) {
  Stage stage;
  // One id goes with the one item set below; share() pairs three ids with three names in the same
  // way.
  auto model = std::make_shared<JobModel>(stage.ports, stage.actions, std::vector<std::int64_t>{1});
  model->items.set(items({"poster.pdf"}));
  state(*model);
  stage.window.showJob(model);
  return grab(stage.window);
}

Registration waiting("finderui-notice-waiting", [] {
  return notice({"Share this", "One moment.", true});
});
Registration signedOut("finderui-notice-signed-out", [] {
  return notice({"Not signed in", "Sign in from Settings in Trov's panel.", false});
});
Registration unreachable("finderui-notice-error", [] {
  return notice({"Cannot reach the trov", "The trov cannot be reached right now.", false});
});

// The empty function changes nothing, so this is the form as the model's own defaults leave it.
Registration shareForm("finderui-share-form", [] { return share([](ShareModel&) {}); });
Registration shareMaking("finderui-share-making", [] {
  return share([](ShareModel& m) {
    m.audience.set(ShareAudience::domain);
    m.expiry.set(ShareExpiry::month);
    m.working.set(true);
  });
});
Registration shareFailed("finderui-share-failed", [] {
  return share([](ShareModel& m) {
    m.problem.set("Could not reach the trov: The connection to the server was lost.");
  });
});
Registration shareLoadFailed("finderui-share-load-failed", [] {
  return share([](ShareModel& m) {
    // share() has already put three items in, so they are emptied here to show the problem with
    // nothing listed.
    m.items.set({});
    m.problem.set("Nothing was chosen.");
  });
});
Registration shareMade("finderui-share-made", [] {
  return share([](ShareModel& m) {
    // The copied flag is set by hand, since the stage's clipboard would turn the text down. The
    // next registration uses the same share and leaves the flag alone, so the two pictures differ
    // only in that.
    m.copied.set(true);
    m.made.set(TrovShare{.url = "https://trov.example.com/s/7Hq2xK9pLm4T",
                         .expires = "on 24 May 2026",
                         .audience = "Everyone at Example Films"});
  });
});
Registration shareNotCopied("finderui-share-not-copied", [] {
  return share([](ShareModel& m) {
    m.made.set(TrovShare{.url = "https://trov.example.com/s/7Hq2xK9pLm4T",
                         .expires = "on 24 May 2026",
                         .audience = "Everyone at Example Films"});
  });
});

Registration jobForm("finderui-job-form", [] {
  return job([](JobModel& m) {
    m.suggestions.set(jobs());
    // The typed text and the chosen job are set separately and have to match: position 1 in jobs()
    // is 24-121.
    m.typed.set("24-121");
    m.chosen.set(jobs()[1]);
  });
});
// No reference in jobs() starts with this text, and the suggestions are left unset, so there is
// nothing to offer.
Registration jobNoMatch("finderui-job-no-match",
                        [] { return job([](JobModel& m) { m.typed.set("99-"); }); });
Registration jobNoBook("finderui-job-no-book", [] {
  return job([](JobModel& m) { m.problem.set("This trov has no job book connected."); });
});
Registration jobFiling("finderui-job-filing", [] {
  // This is the job form with the first job chosen and the work under way. No request is made that
  // could finish and change it.
  return job([](JobModel& m) {
    m.suggestions.set(jobs());
    m.typed.set("24-118");
    m.chosen.set(jobs()[0]);
    m.working.set(true);
  });
});

}  // namespace
}  // namespace trov::screens
