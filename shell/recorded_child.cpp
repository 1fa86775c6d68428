/*
 * Imitates a web view's navigation, history, messages and evaluations in memory. navigate() and
 * act() both ask the navigation handler first and, if allowed, go through commit(), which reports
 * the load events and updates the address. index_ points at the current history entry and has
 * meaning only while history_ is not empty. Callbacks run synchronously inside these methods, so a
 * handler can call back into the view before the method returns.
 */
#include "shell/recorded_child.h"

#include <utility>

namespace shell {

// bounds and visible are read before request is moved from, which holds because they are declared
// before request_. scripts_ copies from the member, since the parameter is empty-handed by then.
RecordedChild::RecordedChild(std::shared_ptr<WebView> view, ChildViewRequest request)
    : bounds(request.bounds),
      visible(request.visible),
      view_(std::move(view)),
      request_(std::move(request)),
      scripts_(request_.scripts) {}

bool RecordedChild::navigate(const NavigationRequest& navigation) {
  const auto& handler = request_.handlers.navigation;
  if (handler && !handler(navigation)) return false;
  commit(navigation.url, !navigation.history);
  return true;
}

// A new navigation drops the entries ahead of the current one: with a, b, c and index_ 0, going to
// d leaves a, d and index_ 1. History moves pass false and keep the list.
void RecordedChild::commit(const std::string& url, bool replace_forward) {
  const auto& load = request_.handlers.load;
  if (load) load(LoadEvent::started, url);
  if (replace_forward) {
    // Without the test, resizing an empty history to index_ + 1 would insert a blank entry.
    if (!history_.empty()) history_.resize(index_ + 1);
    history_.push_back(url);
    index_ = history_.size() - 1;
  }
  view_->set_url(url);
  title_.clear();
  if (load) load(LoadEvent::committed, url);
  if (load && finish_loads) load(LoadEvent::finished, url);
}

void RecordedChild::detach() {
  scripts_.clear();
  handlers_.clear();
}

bool RecordedChild::post_message(ScriptMessage message) {
  message.view = view_;
  // Name and world must both match, and the first match ends the search. A match with an empty
  // receive function still counts as delivered.
  for (const auto& handler : handlers_)
    if (handler.name == message.handler && handler.world == message.world) {
      // A copy: the handler may detach this view while it runs.
      auto receive = handler.receive;
      if (receive) receive(message);
      return true;
    }
  return false;
}

void RecordedChild::evaluate(const std::string& world, const std::string& script, std::function<void(bool)> done) {
  evaluations_.push_back({world, script});
  // An unset evaluation function answers true; one that returns no value leaves done uncalled,
  // like a script that never finishes.
  std::optional<bool> answer = evaluation ? evaluation(evaluations_.back()) : std::optional<bool>(true);
  if (answer && done) done(*answer);
}

void RecordedChild::act(ViewAction action) {
  if (history_.empty() || action == ViewAction::stop) return;
  std::size_t target = index_;
  if (action == ViewAction::back) {
    if (index_ == 0) return;
    target = index_ - 1;
  } else if (action == ViewAction::forward) {
    if (index_ + 1 >= history_.size()) return;
    target = index_ + 1;
  }
  // The last flag marks a history navigation. Reload keeps target equal to index_, and a refusal
  // by the handler leaves the position unchanged.
  NavigationRequest navigation{history_[target], false, false, true};
  const auto& handler = request_.handlers.navigation;
  if (handler && !handler(navigation)) return;
  // Moved before commit(), so load handlers that take a snapshot already see the target entry.
  index_ = target;
  commit(history_[target], false);
}

void RecordedChild::set_title(std::string title) {
  title_ = std::move(title);
  if (request_.handlers.title) request_.handlers.title(title_);
}

void RecordedChild::request_window(const NavigationRequest& navigation) {
  if (request_.handlers.new_window) request_.handlers.new_window(navigation);
}

ViewSnapshot RecordedChild::snapshot() const {
  ViewSnapshot s;
  if (!history_.empty()) s.url = history_[index_];
  s.title = title_;
  s.can_go_back = !history_.empty() && index_ > 0;
  // Written as an addition so that an empty history gives 1 < 0, which is false, instead of
  // wrapping around as size() - 1 would.
  s.can_go_forward = index_ + 1 < history_.size();
  return s;
}

}  // namespace shell
