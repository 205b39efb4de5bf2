/*
 * Implements the derived, immutable Context. Each With* call copies the parent's State (a shallow
 * copy that shares span and cancel node) and changes one field, so parents never see their
 * children's changes. Cancellation is a tree of CancelNodes: a child holds its parent strongly and
 * registers a callback that reaches the child only through a weak pointer, so cancelling a parent
 * walks down to live children while dropped children release themselves. OnCancel and Registration
 * put caller callbacks on the same nodes.
 */
#include "orvex/lib/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvex {

namespace {

// The cancellation of one WithCancel context and of everything derived from it.
class CancelNode {
 public:
  // Removing the entry keeps a parent's callback map from growing with dead children; Unregister
  // also waits if the parent is running this entry on another thread.
  ~CancelNode() {
    if (parent_) parent_->Unregister(parent_id_);
  }

  // Links this node under parent: cancelling the parent cancels this node.
  void Link(const std::shared_ptr<CancelNode>& parent, const std::shared_ptr<CancelNode>& self) {
    // The parent gets only a weak reference, so it never keeps a child alive.
    std::weak_ptr<CancelNode> weak = self;
    const uint64_t id = parent->Register([weak] {
      if (auto n = weak.lock()) n->Cancel();
    });
    // An id of 0 means the parent was already cancelled and the callback has cancelled this node,
    // so there is nothing to unlink later.
    if (id != 0) {
      parent_ = parent;
      parent_id_ = id;
    }
  }

  // 0 when f already ran because the node is cancelled.
  uint64_t Register(std::function<void()> f) {
    {
      std::lock_guard lk(mu_);
      if (!done_) {
        const uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(f));
        return id;
      }
    }
    // f runs outside the lock because the mutex is not recursive, and f may call back into this
    // node.
    f();
    return 0;
  }

  void Unregister(uint64_t id) {
    std::unique_lock lk(mu_);
    // If Cancel has already taken the entry, this erase does nothing and the wait below covers a
    // run in progress.
    callbacks_.erase(id);
    // A callback being run by Cancel on another thread must end before we return.
    if (running_ == id && runner_ != std::this_thread::get_id()) {
      cv_.wait(lk, [&] { return running_ != id; });
    }
  }

  void Cancel() {
    std::unique_lock lk(mu_);
    if (done_) return;
    // Set before the callbacks run, so a Register that arrives meanwhile runs its function itself
    // and a second Cancel returns at once.
    done_ = true;
    while (!callbacks_.empty()) {
      auto it = callbacks_.begin();
      const uint64_t id = it->first;
      std::function<void()> f = std::move(it->second);
      callbacks_.erase(it);
      running_ = id;
      runner_ = std::this_thread::get_id();
      // The lock is dropped while f runs so f may Unregister or cancel other nodes; callbacks run
      // one at a time in id order.
      lk.unlock();
      f();
      lk.lock();
      running_ = 0;
      cv_.notify_all();
    }
  }

  bool Done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
  uint64_t running_ = 0;
  std::thread::id runner_;
  std::shared_ptr<CancelNode> parent_;
  uint64_t parent_id_ = 0;
};

}  // namespace

class Context::State {
 public:
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<opentracing::Span> span;
  Metadata metadata;
  std::shared_ptr<CancelNode> cancel;  // the nearest cancellable ancestor (or self)
};

namespace {
const std::shared_ptr<opentracing::Span> kNoSpan;
const Context::Metadata kNoMetadata;
}  // namespace

Context Context::WithDeadline(Clock::time_point d) const {
  auto s = s_ ? std::make_shared<State>(*s_) : std::make_shared<State>();
  // The earlier deadline wins: a parent due in 10s and d in 20s gives a child still due in 10s.
  s->deadline = s->deadline ? std::min(*s->deadline, d) : d;
  return Context(std::move(s));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = s_ ? std::make_shared<State>(*s_) : std::make_shared<State>();
  auto node = std::make_shared<CancelNode>();
  // Linking to the nearest cancellable ancestor is enough, because that ancestor is itself linked
  // further up.
  if (s->cancel) node->Link(s->cancel, node);
  s->cancel = node;
  // The cancel function holds a weak pointer, so calling it after every context using the node is
  // gone does nothing.
  std::weak_ptr<CancelNode> weak = node;
  return {Context(std::move(s)), [weak] {
            if (auto n = weak.lock()) n->Cancel();
          }};
}

Context Context::WithSpan(std::shared_ptr<opentracing::Span> span) const {
  auto s = s_ ? std::make_shared<State>(*s_) : std::make_shared<State>();
  s->span = std::move(span);
  return Context(std::move(s));
}

Context Context::WithOutgoingMetadata(std::string key, std::string value) const {
  auto s = s_ ? std::make_shared<State>(*s_) : std::make_shared<State>();
  // Only ASCII A-Z is lowered; other bytes pass unchanged. A repeated key is appended again, never
  // replaced.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  s->metadata.emplace_back(std::move(key), std::move(value));
  return Context(std::move(s));
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

Context::DoneReason Context::Done() const {
  if (!s_) return DoneReason::None;
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports Canceled.
  if (s_->cancel && s_->cancel->Done()) return DoneReason::Canceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return DoneReason::DeadlineExceeded;
  return DoneReason::None;
}

// Background contexts return the static empty value so that the returned reference stays valid.
const std::shared_ptr<opentracing::Span>& Context::Span() const { return s_ ? s_->span : kNoSpan; }

const Context::Metadata& Context::OutgoingMetadata() const { return s_ ? s_->metadata : kNoMetadata; }

Context::Registration Context::OnCancel(std::function<void()> f) const {
  Registration r;
  if (!s_ || !s_->cancel) return r;  // never cancelled
  const uint64_t id = s_->cancel->Register(std::move(f));
  // An id of 0 means f has already run, so an empty handle is returned.
  if (id != 0) {
    // The registration keeps the node alive; it holds no reference back to us.
    r.state_ = std::const_pointer_cast<State>(s_);
    r.id_ = id;
  }
  return r;
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  // Zeroing the source's id keeps its destructor from unregistering the moved callback.
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // The handle being overwritten gives up its own callback first.
    if (state_ && id_ != 0) state_->cancel->Unregister(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (state_ && id_ != 0) state_->cancel->Unregister(id_);
}

}  // namespace orvex
