#include "common/glib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace zt::glib {
namespace {

// A private main context run by a thread of its own, as the GTK thread runs the default one.
class LoopThread {
 public:
  LoopThread() : context_(adopt(g_main_context_new())), loop_(adopt(g_main_loop_new(context_.get(), FALSE))) {
    thread_ = std::thread([this] {
      id_.set_value(std::this_thread::get_id());
      g_main_loop_run(loop_.get());
    });
    thread_id_ = id_.get_future().get();
  }
  ~LoopThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    // Quitting from the loop's own thread: everything posted before this has run.
    invoke_on(context_.get(), [l = loop_.get()] { g_main_loop_quit(l); });
    thread_.join();
  }
  GMainContext* context() const { return context_.get(); }
  std::thread::id id() const { return thread_id_; }

  // Runs `f` on the loop's thread and waits for it.
  void run(std::function<void()> f) {
    std::promise<void> done;
    invoke_on(context(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  Ref<GMainContext> context_;
  Ref<GMainLoop> loop_;
  std::promise<std::thread::id> id_;
  std::thread::id thread_id_;
  std::thread thread_;
};

// What became of a posted function: whether and where it ran, and whether it was freed.
struct Probe {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  std::shared_ptr<int> token = std::make_shared<int>(0);
  std::function<void()> fn() {
    return [this, t = token] { ++runs, ran_on = std::this_thread::get_id(); };
  }
  // The token's only holder is the probe: every copy of the function is gone.
  bool freed() const { return token.use_count() == 1; }
};

TEST(InvokeOn, RunsOnTheThreadThatRunsTheContext) {
  LoopThread loop;
  struct Case {
    const char* name;
    bool from_loop_thread;
  };
  for (const Case& c : {Case{"from another thread", false}, Case{"from the loop's own thread", true}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    bool ran_before_return = false;
    if (c.from_loop_thread) {
      // The owner calls at once, before invoke_on returns.
      loop.run([&] {
        invoke_on(loop.context(), probe.fn());
        ran_before_return = probe.runs == 1;
      });
      EXPECT_TRUE(ran_before_return);
    } else {
      invoke_on(loop.context(), probe.fn());
      loop.run([] {});  // runs after what was posted before it
    }
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.ran_on, loop.id());
    EXPECT_NE(probe.ran_on, std::this_thread::get_id());
    EXPECT_TRUE(probe.freed());
  }
}

TEST(InvokeOn, ContextEndingFirstFreesTheFunctionUnrun) {
  Probe probe;
  {
    // Nobody runs this context, and it is not this thread's: the function waits in it.
    auto context = adopt(g_main_context_new());
    invoke_on(context.get(), probe.fn());
    EXPECT_FALSE(probe.freed());
  }
  EXPECT_EQ(probe.runs, 0);
  EXPECT_TRUE(probe.freed());
}

TEST(Poster, AcceptsOnlyWhileOpen) {
  LoopThread loop;
  struct Case {
    const char* name;
    bool open, close_first;
    bool accepted;
  };
  const Case cases[] = {
      {"never opened", false, false, false},
      {"open", true, false, true},
      {"closed", true, true, false},
      {"closed before it was opened", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    {
      Poster poster;
      if (c.close_first) poster.close();
      if (c.open) poster.open(loop.context());
      EXPECT_EQ(poster.post(probe.fn()), c.accepted);
      loop.run([] {});
    }
    EXPECT_EQ(probe.runs, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(probe.ran_on, loop.id());
    }
    EXPECT_TRUE(probe.freed());
  }
}

// Functions queued when the poster closes: dropped, or run first when the owner closes it.
TEST(Poster, CloseDropsOrRunsWhatIsQueued) {
  struct Case {
    const char* name;
    Poster::Leftovers leftovers;
    bool closer_owns_context;
    int runs;
  };
  const Case cases[] = {
      {"drop, by the owner", Poster::Leftovers::Drop, true, 0},
      {"drop, from another thread", Poster::Leftovers::Drop, false, 0},
      {"run, by the owner", Poster::Leftovers::Run, true, 1},
      // Only the owner can run them: elsewhere they are dropped.
      {"run, from another thread", Poster::Leftovers::Run, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = adopt(g_main_context_new());
    Probe probe;
    Poster poster;
    poster.open(context.get());
    // Posted from a thread that does not own the context, so it is queued.
    std::thread([&] { EXPECT_TRUE(poster.post(probe.fn())); }).join();
    EXPECT_EQ(probe.runs, 0);
    EXPECT_FALSE(probe.freed());

    std::atomic<bool> owned_elsewhere{false}, release{false};
    std::thread owner;
    if (c.closer_owns_context) {
      ASSERT_TRUE(g_main_context_acquire(context.get()));
    } else {
      owner = std::thread([&] {
        g_main_context_acquire(context.get());
        owned_elsewhere = true;
        while (!release) std::this_thread::yield();
        g_main_context_release(context.get());
      });
      while (!owned_elsewhere) std::this_thread::yield();
    }
    poster.close(c.leftovers);
    if (owner.joinable()) {
      release = true;
      owner.join();
      g_main_context_acquire(context.get());
    }
    // Whatever was dropped must not run when the context is run after all.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_release(context.get());
    EXPECT_EQ(probe.runs, c.runs);
    if (c.runs) {
      EXPECT_EQ(probe.ran_on, std::this_thread::get_id());
    }
    EXPECT_TRUE(probe.freed());
  }
}

// A function that is running when another thread closes the poster finishes before close returns:
// after close, nothing of the poster's runs.
TEST(Poster, CloseWaitsForAFunctionRunningOnTheOwner) {
  LoopThread loop;
  Poster poster;
  poster.open(loop.context());
  std::promise<void> entered, go;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(poster.post([&, g = go.get_future().share()] {
    entered.set_value();
    g.wait();
    finished = true;
  }));
  entered.get_future().wait();
  bool finished_when_closed = false;
  std::thread closer([&] {
    poster.close();
    finished_when_closed = finished;
  });
  // Long enough for a close that does not wait to have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go.set_value();
  closer.join();
  EXPECT_TRUE(finished_when_closed);
}

// The tray's way to end: a posted function closes the poster; what was posted after it never runs.
TEST(Poster, CloseFromInsideAPostedFunction) {
  LoopThread loop;
  Poster poster;
  poster.open(loop.context());
  Probe later;
  std::atomic<bool> closed{false};
  loop.run([&] {
    // Both queued behind this function, which holds the loop's thread.
    std::thread([&] {
      EXPECT_TRUE(poster.post([&] {
        poster.close();
        closed = true;
      }));
      EXPECT_TRUE(poster.post(later.fn()));
    }).join();
  });
  loop.run([] {});
  EXPECT_TRUE(closed);
  EXPECT_EQ(later.runs, 0);
  EXPECT_TRUE(later.freed());
  // And from the owner itself, where the function runs inside post.
  Poster direct;
  direct.open(loop.context());
  loop.run([&] { EXPECT_TRUE(direct.post([&] { direct.close(); })); });
  EXPECT_FALSE(direct.post([] {}));
}

// Counts an object's finalisation without touching it afterwards.
struct Watched {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  int finalized = 0;
  Watched() {
    g_object_weak_ref(object, [](gpointer p, GObject*) { ++static_cast<Watched*>(p)->finalized; }, this);
  }
  unsigned refs() const { return finalized ? 0 : g_atomic_int_get(&object->ref_count); }
};

TEST(Ref, GivesBackExactlyTheReferencesItHolds) {
  // Each case starts from an object with one reference of the test's and ends with the references
  // the object should be left with (0: finalised once).
  struct Case {
    const char* name;
    std::function<void(GObject*)> use;
    unsigned refs_after;
  };
  const std::vector<Case> cases = {
      {"adopt takes over the reference", [](GObject* o) { Ref<GObject>::adopt(o); }, 0},
      {"retain takes one of its own", [](GObject* o) { Ref<GObject>::retain(o); }, 1},
      {"moved-from owners give nothing back",
       [](GObject* o) {
         auto a = retain(o);
         Ref<GObject> b(std::move(a));
         Ref<GObject> c;
         c = std::move(b);
         EXPECT_FALSE(a);
         EXPECT_EQ(c.get(), o);
       },
       1},
      {"assigning over an owner gives back the old reference",
       [](GObject* o) {
         auto held = retain(o);
         held = Ref<GObject>();
         EXPECT_EQ(g_atomic_int_get(&o->ref_count), 1);
       },
       1},
      {"self move-assignment keeps it",
       [](GObject* o) {
         auto held = retain(o);
         auto& same = held;
         held = std::move(same);
         EXPECT_EQ(held.get(), o);
       },
       1},
      {"release hands the reference on",
       [](GObject* o) {
         auto held = retain(o);
         g_object_unref(held.release());
       },
       1},
      {"reset gives back and adopts the new one",
       [](GObject* o) {
         auto held = retain(o);
         held.reset(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)));
         EXPECT_EQ(g_atomic_int_get(&o->ref_count), 1);
       },
       1},
      {"empty owners", [](GObject*) { Ref<GObject> none = retain<GObject>(nullptr); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w;
    c.use(w.object);
    EXPECT_LE(w.finalized, 1);
    EXPECT_EQ(w.refs(), c.refs_after);
    if (!w.finalized) g_object_unref(w.object);
  }
}

TEST(Ref, CountedGLibTypesUseTheirOwnCount) {
  // GVariant has a count of its own; g_object_unref on it would be refused or worse.
  GVariant* v = g_variant_ref_sink(g_variant_new_int32(7));
  {
    auto held = retain(v);
    EXPECT_FALSE(g_variant_is_floating(v));
  }
  // The test's reference is still the only one: taking it over frees the value exactly once.
  auto last = adopt(v);
  EXPECT_EQ(g_variant_get_int32(last.get()), 7);
}

TEST(Owned, OutFreesWhatItHeldBeforeLendingTheSlot) {
  OwnedError err;
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "first");
  // A second call through the same owner: the first error is freed, not overwritten (GLib warns
  // and keeps the old one when the slot is not empty).
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "second");
  EXPECT_EQ(message(err), "second");
  OwnedError moved(std::move(err));
  EXPECT_FALSE(err);
  EXPECT_EQ(message(err), "unknown error");
  EXPECT_TRUE(g_error_matches(moved.get(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND));

  OwnedString s(g_strdup("text"));
  EXPECT_EQ(text(s), "text");
  s.reset();
  EXPECT_EQ(text(s), "");
}

}  // namespace
}  // namespace zt::glib
