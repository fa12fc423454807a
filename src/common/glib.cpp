#include "common/glib.h"

#include <condition_variable>
#include <mutex>

namespace zt::glib {

void invoke_on(GMainContext* context, std::function<void()> fn) {
  if (!fn) return;
  using Fn = std::function<void()>;
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

struct Poster::State {
  std::mutex mu;
  std::condition_variable cv;
  Ref<GMainContext> context;
  bool accepting = false;
  bool opened = false;    // open or closed once: never opened again
  bool dropping = false;  // closed: what is still queued never runs
  int posting = 0;        // posts not yet handed to the context
  int queued = 0;         // accepted, neither started nor freed
  int running = 0;
};

namespace {

// One accepted function. A post counts in `posting` until the context has it (or it started,
// which may happen inside g_main_context_invoke_full itself, and may close the poster), and in
// `queued` until it starts or is freed unrun.
class PosterJob {
 public:
  PosterJob(std::shared_ptr<Poster::State> s, std::function<void()> fn) : s_(std::move(s)), fn_(std::move(fn)) {}
  ~PosterJob() {
    std::lock_guard lk(s_->mu);
    settle();
  }
  PosterJob(const PosterJob&) = delete;
  PosterJob& operator=(const PosterJob&) = delete;

  void handed() {
    std::lock_guard lk(s_->mu);
    if (posting_) {
      posting_ = false;
      --s_->posting;
      s_->cv.notify_all();
    }
  }
  void run() {
    {
      std::lock_guard lk(s_->mu);
      settle();
      if (s_->dropping) return;
      ++s_->running;
    }
    fn_();
    std::lock_guard lk(s_->mu);
    --s_->running;
    s_->cv.notify_all();
  }

 private:
  // Under the lock: leaves both counts once.
  void settle() {
    if (posting_) --s_->posting;
    if (queued_) --s_->queued;
    if (posting_ || queued_) s_->cv.notify_all();
    posting_ = queued_ = false;
  }

  std::shared_ptr<Poster::State> s_;
  std::function<void()> fn_;
  bool posting_ = true, queued_ = true;
};

}  // namespace

Poster::Poster() : state_(std::make_shared<State>()) {}

void Poster::open(GMainContext* context) {
  std::lock_guard lk(state_->mu);
  if (state_->opened) return;
  state_->opened = true;
  state_->accepting = true;
  state_->context = retain(context ? context : g_main_context_default());
}

bool Poster::post(std::function<void()> fn) {
  if (!fn) return false;
  GMainContext* context = nullptr;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->accepting) return false;
    ++state_->posting;
    ++state_->queued;
    context = state_->context.get();
  }
  auto job = std::make_shared<PosterJob>(state_, std::move(fn));
  invoke_on(context, [job] { job->run(); });
  job->handed();
  return true;
}

void Poster::close(Leftovers leftovers) {
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.accepting = false;
  s.opened = true;
  if (!s.context) return;
  // A post under way lands in the queue before it is decided what becomes of the queue.
  s.cv.wait(lk, [&] { return s.posting == 0; });
  GMainContext* context = s.context.get();
  if (leftovers == Leftovers::Run) {
    // Iterating fails at once where another thread owns the context: then the rest is dropped.
    while (s.queued > 0) {
      lk.unlock();
      bool dispatched = g_main_context_iteration(context, FALSE);
      lk.lock();
      if (!dispatched) break;
    }
  }
  s.dropping = true;
  // A function running on this thread is the caller of close itself: it is not waited for.
  if (!g_main_context_is_owner(context)) s.cv.wait(lk, [&] { return s.running == 0; });
}

LoopThread::LoopThread(const char* name)
    : context_(adopt(g_main_context_new())), loop_(adopt(g_main_loop_new(context_.get(), FALSE))) {
  thread_ = g_thread_new(name, +[](gpointer data) -> gpointer {
    auto* self = static_cast<LoopThread*>(data);
    g_main_context_push_thread_default(self->context_.get());
    g_main_loop_run(self->loop_.get());
    g_main_context_pop_thread_default(self->context_.get());
    return nullptr;
  }, this);
}

LoopThread::~LoopThread() {
  run_sync([this] { g_main_loop_quit(loop_.get()); });
  g_thread_join(thread_);
  // What the handlers attached is freed on no other thread now.
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
}

void LoopThread::run_sync(const std::function<void()>& fn) {
  if (g_main_context_is_owner(context_.get())) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  invoke_on(context_.get(), [&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

}  // namespace zt::glib
