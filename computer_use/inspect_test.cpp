// Inspection and the tree over in-memory desktop services.

#include "computer_use/inspect.h"
#include "computer_use/input.h"

#include <gtest/gtest.h>

#include <functional>

#include "computer_use/audit.h"
#include "computer_use/state.h"
#include "computer_use/stop.h"
#include "platform/testing/fake_desktop.h"
#include "tests/support/env.h"

namespace computer_use::mac {
namespace {

using platform::AxRef;
using platform::FakeAxElement;
using platform::RunningApp;
using namespace std::chrono_literals;

constexpr pid_t kApp = 100;
constexpr pid_t kOther = 200;

class Inspection : public testsupport::IsolatedTest {
 public:
  // A fresh world each time: Notes in front with a window, a focused search field and a button.
  void SetUp() override {
    ax = std::make_shared<platform::FakeAccessibility>();
    ws = std::make_shared<platform::FakeWorkspace>();
    windows = std::make_shared<platform::FakeWindowList>();
    cursor = std::make_shared<platform::FakeCursor>();
    app = FakeAxElement::make("app", kApp);
    window = FakeAxElement::make("window", kApp);
    field = FakeAxElement::make("field", kApp);
    button = FakeAxElement::make("button", kApp);
    set_services({.accessibility = ax, .workspace = ws, .windows = windows, .cursor = cursor, .permissions = perms});
    ws->set_frontmost(RunningApp{kApp, "com.example.notes", "Notes"});
    ws->set_running({{kApp, "com.example.notes", "Notes"}, {kOther, "com.example.other", "Other"}});
    app->facts("AXApplication");
    window->facts("AXWindow", "AXStandardWindow", "Notes").frame({10, 20, 800, 600});
    field->facts("AXTextField", "", "Search").frame({20, 40, 200, 24}).set("AXValue", std::string("hello"));
    button->facts("AXButton", "", "OK").frame({400, 80, 30, 20});
    app->add_child(window);
    window->add_child(field).add_child(button);
    app->set("AXFocusedWindow", AxRef(window)).set("AXFocusedUIElement", AxRef(field));
    ax->system()->set("AXFocusedUIElement", AxRef(field));
    ax->add_application(kApp, app);
    ax->add_hit({400, 80, 30, 20}, button);
    ax->add_hit({20, 40, 200, 24}, field);
    stop_now();
    ASSERT_TRUE(grant_trust(epoch()));
  }
  void TearDown() override { stop_now(); }

  std::shared_ptr<platform::FakeAccessibility> ax;
  std::shared_ptr<platform::FakeWorkspace> ws;
  std::shared_ptr<platform::FakeWindowList> windows;
  std::shared_ptr<platform::FakeCursor> cursor;
  std::shared_ptr<platform::FakePermissions> perms = std::make_shared<platform::FakePermissions>();
  std::shared_ptr<FakeAxElement> app, window, field, button;
};

AxAction at(std::string kind, double x, double y) {
  return AxAction{.kind = std::move(kind), .x = x, .y = y};
}

TEST_F(Inspection, ErrorsByKind) {
  struct Case {
    std::string name;
    std::function<void(Inspection&)> arrange;
    AxAction action;
    std::string error;
  };
  auto drag_to = [](double x, double y) {
    auto a = at("drag", 405, 85);
    a.to_x = x;
    a.to_y = y;
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing frontmost", [](auto& t) { t.ws->set_frontmost(std::nullopt); }, AxAction{.kind = "key"},
       kFrontmostUnavailable},
      {"no application element", [](auto& t) { t.ws->set_frontmost(RunningApp{999, "", ""}); },
       AxAction{.kind = "type"}, kElementUnavailable},
      {"no focused window", [](auto& t) { t.app->fail("AXFocusedWindow"); }, AxAction{.kind = "key"},
       kWindowUnavailable},
      {"no system-wide element", [](auto& t) { t.ax->set_system_wide_available(false); }, AxAction{.kind = "key"},
       kElementUnavailable},
      {"no focused element", [](auto& t) { t.ax->system()->unset("AXFocusedUIElement"); }, AxAction{.kind = "key"},
       kFocusedUnavailable},
      {"focused element without pid", [](auto& t) { t.field->set_pid(std::nullopt); }, AxAction{.kind = "key"},
       kCannotIdentifyApp},
      {"focus in another app", [](auto& t) { t.field->set_pid(kOther); }, AxAction{.kind = "key"}, kFocusMismatch},
      {"host frontmost", [](auto& t) { t.ws->set_frontmost(RunningApp{kApp, "com.velmarix.tolvekos", "TolvekOS"}),
                                       t.ws->set_running({{kApp, "com.velmarix.tolvekos", "TolvekOS"}}); },
       at("click", 405, 85), kHostForbidden},
      {"other edition frontmost", [](auto& t) { t.ws->set_running({{kApp, "com.dravik.os", "Dravik"}}); },
       AxAction{.kind = "type"}, kHostForbidden},
      {"failed hit test", [](auto& t) { t.ax->system()->fail_hit_tests(true); }, at("click", 405, 85), kCannotHitTest},
      {"nothing under the point", [](auto&) {}, at("click", 1, 1), kElementUnavailable},
      {"target in another app",
       [](auto& t) { t.ax->add_hit({0, 0, 5, 5}, FakeAxElement::make("elsewhere", kOther)->facts("AXButton").shared_from_this()); },
       at("click", 1, 1), kOutsideFrontmost},
      {"scroll without a pointer source", [](auto& t) { t.cursor->set(std::unexpected(platform::CursorError::no_source)); },
       AxAction{.kind = "scroll", .delta_x = 0, .delta_y = 3}, kNoEventSource},
      {"scroll without a pointer reading",
       [](auto& t) { t.cursor->set(std::unexpected(platform::CursorError::unreadable)); },
       AxAction{.kind = "scroll", .delta_x = 0, .delta_y = 3}, kNoCursor},
      {"target without role", [](auto& t) { t.button->unset("AXRole"); }, at("click", 405, 85), kNoRoles},
      {"focused without role", [](auto& t) { t.field->unset("AXRole"); }, AxAction{.kind = "key"}, kNoRoles},
      {"drag end on nothing", [](auto&) {}, drag_to(1, 1), kElementUnavailable},
      {"drag end hit test fails",
       [](auto& t) { t.ax->system()->fail_hit_tests(true); }, drag_to(1, 1), kCannotHitTest},
      {"drag into the host",
       [](auto& t) { t.ax->add_hit({0, 0, 5, 5}, FakeAxElement::make("own", t.ws->own_pid())->facts("AXButton").shared_from_this()); },
       drag_to(1, 1), kDragIntoHost},
      {"drag end without role",
       [](auto& t) { t.ax->add_hit({0, 0, 5, 5}, FakeAxElement::make("bare", kOther)->shared_from_this()); },
       drag_to(1, 1), kDragRoleUnavailable},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    auto result = inspect(c.action);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(Inspection, ContextOfAClickAndWhichElementsGotTheShortTimeOut) {
  auto c = inspect(at("click", 405, 85));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->pid, kApp);
  EXPECT_TRUE(c->target->same_as(*button));
  EXPECT_TRUE(c->focused->same_as(*field));
  ASSERT_EQ(c->target_chain.size(), 3u);  // button, window, app
  EXPECT_EQ(c->target_chain[0], (Facts{.role = "AXButton", .title = "OK"}));
  EXPECT_EQ(c->target_chain[1].role, "AXWindow");
  EXPECT_EQ(c->facts.size(), 6u);  // then field, window, app
  EXPECT_EQ(c->facts[3].title, "Search");
  EXPECT_EQ(c->frame, (core::Json{{"x", 400.0}, {"y", 80.0}, {"width", 30.0}, {"height", 20.0}}));
  EXPECT_EQ(app->timeout(), kAxTimeout);
  EXPECT_EQ(ax->system()->timeout(), kAxTimeout);
  EXPECT_EQ(button->timeout(), kAxTimeout);
  EXPECT_EQ(window->timeout(), std::nullopt);
  EXPECT_EQ(field->timeout(), std::nullopt);

  // "move" is never hit-tested and has no host check.
  ws->set_running({{kApp, "com.velmarix.tolvekos", "TolvekOS"}});
  auto move = inspect(at("move", 1, 1));
  ASSERT_TRUE(move) << move.error();
  EXPECT_TRUE(move->target->same_as(*field));

  // A hung read waits out the element's own limit.
  window->hang("AXFocusedWindow");
  app->hang("AXFocusedWindow");
  EXPECT_EQ(inspect(AxAction{.kind = "key"}).error(), kWindowUnavailable);
  EXPECT_EQ(app->waited(), (std::vector<std::chrono::milliseconds>{kAxTimeout}));
}

TEST_F(Inspection, ChainsStopAtEightAndDragAddsTheDestination) {
  auto parent = window;
  for (int i = 0; i < 10; ++i) {
    auto g = FakeAxElement::make("g" + std::to_string(i), kApp);
    g->facts("AXGroup");
    parent->add_child(g);
    parent = g;
  }
  EXPECT_EQ(ancestors(parent).size(), kChainLimit);

  auto target = FakeAxElement::make("dest", kOther);
  target->facts("AXList").frame({0, 0, 50, 50});
  ax->add_hit({0, 0, 50, 50}, target);
  auto drag = at("drag", 405, 85);
  drag.to_x = 10;
  drag.to_y = 10;
  auto c = inspect(drag);
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->destination->same_as(*target));
  EXPECT_EQ(c->facts.back().role, "AXList");
  EXPECT_EQ(c->destination_frame["width"], 50.0);
}

TEST_F(Inspection, TypingRevalidatesAfterAValueChangeButAClickDoesNot) {
  auto type = AxAction{.kind = "type", .text = "x"};
  auto typed = inspect(type);
  ASSERT_TRUE(typed);
  auto click = at("click", 25, 45);
  auto clicked = inspect(click);
  ASSERT_TRUE(clicked);
  field->set("AXValue", std::string("changed")).set("AXTitle", std::string("Search: changed"));
  EXPECT_TRUE(revalidate(type, *typed, epoch()));
  EXPECT_EQ(revalidate(click, *clicked, epoch()).error(), kContextChanged);

  field->set("AXSubrole", std::string("AXSecureTextField"));
  EXPECT_EQ(revalidate(type, *typed, epoch()).error(), kContextChanged);
  const auto before = epoch();
  stop_now();
  EXPECT_EQ(revalidate(type, *typed, before).error(), kNotTrusted);
}

TEST_F(Inspection, Summaries) {
  auto c = inspect(at("click", 405, 85));
  ASSERT_TRUE(c);
  auto left = at("click", 412, 88);
  EXPECT_EQ(c->summary(left, kReasonClick),
            "Notes: left-click 1 time(s) on button at (412, 88). Confirm a click on the inspected control.");

  Context menu = *c;
  menu.target_chain = {Facts{.role = "AXMenuItem"}};
  AxAction right{.kind = "click", .x = 10.6, .y = 20.4, .button = "right", .clicks = 2};
  EXPECT_EQ(menu.summary(right, "R"), "Notes: right-click 2 time(s) on menu item at (11, 20). R.");

  Context search = *c;
  search.target_chain = {Facts{.role = "AXSearchField"}};
  AxAction key{.kind = "key", .key = "k", .modifiers = std::vector<std::string>{"CMD", "Shift"}};
  EXPECT_EQ(search.summary(key, "R"), "Notes: press cmd+shift+k in text field. R.");
  AxAction type{.kind = "type", .text = "h\xC3\xA9\xF0\x9F\x98\x80"};
  EXPECT_EQ(search.summary(type, "R"), "Notes: type 3 Unicode characters into text field. R.");
  AxAction drag{.kind = "drag", .x = 1, .y = 2, .to_x = 3.5, .to_y = -4.5};
  EXPECT_EQ(c->summary(drag, "R"), "Notes: drag button from (1, 2) to (4, -5). R.");
  AxAction scroll{.kind = "scroll", .delta_y = -3.7};
  EXPECT_EQ(c->summary(scroll, "R"), "Notes: scroll button by (0, -4) pixels. R.");
  EXPECT_EQ(c->summary(AxAction{.kind = "open_app"}, "R"), "Notes: open_app. R.");

  ws->set_running({{kApp, "", std::string("A\x01pp\xC2\x85") + std::string(70, 'x')}});
  EXPECT_EQ(c->summary(AxAction{.kind = "move"}, "R"), "App" + std::string(61, 'x') + ": move. R.");
  ws->set_running({});
  EXPECT_EQ(c->summary(AxAction{.kind = "move"}, "R"), "App PID 100: move. R.");
}

// The tree below `window` of the fixture.
class Tree : public Inspection {
 public:
  std::shared_ptr<FakeAxElement> child(const std::shared_ptr<FakeAxElement>& parent, std::string role) {
    auto c = FakeAxElement::make("n", kApp);
    c->facts(std::move(role));
    parent->add_child(c);
    return c;
  }
  static int count(const core::Json& node) {
    int n = 1;
    for (const auto& c : node["children"]) n += count(c);
    return n;
  }
  static int deepest(const core::Json& node) {
    int d = 0;
    for (const auto& c : node["children"]) d = std::max(d, 1 + deepest(c));
    return d;
  }
};

TEST_F(Tree, DepthsAndLimits) {
  auto parent = window;
  for (int i = 0; i < 12; ++i) parent = child(parent, "AXGroup");
  struct Case {
    std::uint64_t depth;
    int walked;
  } cases[] = {{kDefaultDepth, 4}, {10, 10}, {0, 0}};
  for (const auto& c : cases) {
    auto t = tree(c.depth, epoch());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(deepest((*t)["window"]), c.walked) << c.depth;
    EXPECT_EQ((*t)["depth"], c.depth);
    EXPECT_EQ((*t)["nodeLimit"], 500);
  }
  auto flat = tree(0, epoch());
  EXPECT_TRUE((*flat)["window"]["children"].empty());
  EXPECT_EQ((*flat)["window"]["truncated"], true);
  EXPECT_EQ((*flat)["pid"], kApp);
  EXPECT_EQ((*flat)["app"], "Notes");
  EXPECT_EQ((*flat)["role"], "AXApplication");
}

TEST_F(Tree, ChildCapAndNodeBudget) {
  auto wide = FakeAxElement::make("wide", kApp);
  wide->facts("AXList");
  window->add_child(wide);
  for (int i = 0; i < 150; ++i) child(wide, "AXCell");
  auto t = tree(2, epoch());
  ASSERT_TRUE(t);
  const auto& list = (*t)["window"]["children"][2];
  EXPECT_EQ(list["children"].size(), 100u);
  EXPECT_EQ(list["truncated"], true);
  EXPECT_EQ((*t)["window"]["truncated"], false);

  // 3 groups of 100 rows of one cell: 604 nodes below depth 3, more than the budget.
  auto big = FakeAxElement::make("big", kApp);
  big->facts("AXWindow");
  for (int i = 0; i < 3; ++i) {
    auto g = child(big, "AXGroup");
    for (int j = 0; j < 100; ++j) child(child(g, "AXRow"), "AXCell");
  }
  app->set("AXFocusedWindow", AxRef(big));
  auto full = tree(3, epoch());
  ASSERT_TRUE(full);
  EXPECT_EQ(count((*full)["window"]), kNodeBudget);
  EXPECT_EQ((*full)["window"]["truncated"], false);  // all three groups made it in
  EXPECT_EQ((*full)["window"]["children"][2]["truncated"], true);
}

TEST_F(Tree, RedactionValuesEmptySlotsAndWindowId) {
  auto secure = child(window, "AXTextField");
  secure->set("AXSubrole", std::string("AXSecureTextField")).set("AXTitle", std::string("Secret"));
  secure->set("AXValue", std::string("hunter2"));
  auto inner = child(secure, "AXStaticText");
  inner->set("AXTitle", std::string("hunter2")).set("AXValue", std::string("hunter2"));
  child(window, "AXSlider")->set("AXValue", 0.25);
  child(window, "AXCheckBox")->set("AXValue", true);
  child(window, "AXImage")->set("AXValue", platform::AxOther{});
  child(window, "AXIncrementor")->set("AXValue", std::numeric_limits<double>::infinity());
  child(window, "AXStaticText")->set("AXValue", std::string(3000, 'v'));
  window->add_empty_child();
  windows->set(std::vector<platform::WindowInfo>{{.id = 7, .owner = kOther, .bounds = platform::Rect{10, 20, 800, 600}},
                                                 {.id = 9, .owner = kApp, .bounds = platform::Rect{11.5, 18.5, 801, 599}}});

  auto t = tree(4, epoch());
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["windowId"], 9);
  const auto& kids = (*t)["window"]["children"];
  ASSERT_EQ(kids.size(), 8u);
  EXPECT_EQ((*t)["window"]["truncated"], true) << "an empty slot";
  EXPECT_EQ(kids[0]["value"], "hello");
  EXPECT_EQ(kids[2]["title"], kRedacted);
  EXPECT_EQ(kids[2]["value"], kRedacted);
  EXPECT_EQ(kids[2]["role"], "AXTextField");
  EXPECT_EQ(kids[2]["secure"], true);
  EXPECT_EQ(kids[2]["children"][0]["title"], kRedacted);
  EXPECT_EQ(kids[2]["children"][0]["secure"], true);
  EXPECT_EQ(kids[3]["value"], 0.25);
  EXPECT_EQ(kids[4]["value"], true);
  EXPECT_TRUE(kids[5]["value"].is_null());
  EXPECT_TRUE(kids[6]["value"].is_null());
  EXPECT_EQ(kids[7]["value"].get<std::string>().size(), kTextLimit);
  EXPECT_EQ(kids[1]["frame"], (core::Json{{"height", 20.0}, {"width", 30.0}, {"x", 400.0}, {"y", 80.0}}));
  EXPECT_TRUE(kids[3]["frame"].is_null());
  EXPECT_EQ(core::dump_compact(kids[3]),
            R"({"children":[],"frame":null,"role":"AXSlider","secure":false,"subrole":"","title":"","truncated":false,"value":0.25})");

  windows->set(std::vector<platform::WindowInfo>{{.id = 9, .owner = kApp, .bounds = platform::Rect{12, 20, 800, 600}}});
  EXPECT_TRUE((*tree(1, epoch()))["windowId"].is_null()) << "2 points off";
  window->unset("AXSize");
  windows->set(std::vector<platform::WindowInfo>{{.id = 9, .owner = kApp, .bounds = platform::Rect{10, 20, 800, 600}}});
  EXPECT_TRUE((*tree(1, epoch()))["windowId"].is_null()) << "no frame";
}

// Reading its role stops computer use, as a press of the Stop shortcut mid-walk would.
class StopsWhenRead final : public platform::AxElement {
 public:
  platform::AxValue attribute(std::string_view name) override {
    if (name == "AXRole") {
      stop_now();
      return std::string("AXButton");
    }
    return std::monostate{};
  }
  std::optional<platform::AxChildren> children(std::size_t) override { return std::nullopt; }
  std::optional<pid_t> pid() override { return kApp; }
  core::Result<AxRef> element_at(platform::Point) override { return AxRef{}; }
  void set_timeout(std::chrono::milliseconds) override {}
  bool same_as(const AxElement& other) const override { return this == &other; }
};

TEST_F(Tree, AStopMidWalkCancelsTheRestAndTheCommandFails) {
  // A window whose second child stops computer use when read.
  struct Window final : platform::AxElement {
    std::vector<AxRef> kids;
    platform::AxValue attribute(std::string_view name) override {
      if (name == "AXRole") return std::string("AXWindow");
      return std::monostate{};
    }
    std::optional<platform::AxChildren> children(std::size_t) override { return platform::AxChildren{kids.size(), kids}; }
    std::optional<pid_t> pid() override { return kApp; }
    core::Result<AxRef> element_at(platform::Point) override { return AxRef{}; }
    void set_timeout(std::chrono::milliseconds) override {}
    bool same_as(const AxElement& other) const override { return this == &other; }
  };
  auto stopping = std::make_shared<Window>();
  stopping->kids = {button, std::make_shared<StopsWhenRead>(), field, button};
  app->set("AXFocusedWindow", AxRef(stopping));
  const auto started = epoch();
  auto walked = tree(4, started);
  ASSERT_TRUE(walked);
  const auto& kids = (*walked)["window"]["children"];
  ASSERT_EQ(kids.size(), 4u);
  EXPECT_EQ(kids[0]["role"], "AXButton");
  EXPECT_EQ(kids[1]["role"], "AXButton");
  EXPECT_EQ(kids[2], (core::Json{{"cancelled", true}}));
  EXPECT_EQ(kids[3], (core::Json{{"cancelled", true}}));
  EXPECT_EQ(check_epoch(started).error(), kNotTrusted);
}

}  // namespace
}  // namespace computer_use::mac
