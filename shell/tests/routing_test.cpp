/*
 * Exercises how a headless app routes calls from a page. Names the handler accepts go to it, and
 * names it declines come back as not found. Shell-prefixed commands are checked against per-window
 * grants, and application queries are answered from the Context. It also covers event listeners
 * and emits, argument decoding, and the answer-once life of a Call. HeadlessApp::call sends a
 * command as if from a window label ("main" unless one is given) and returns the Reply.
 * shell_commands() and events() record what reached the backend. The helpers fix the name,
 * version, identifier and grants, so payloads can be compared as exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app.hpp"
#include "kest_shell/testing.hpp"

namespace kest_shell {
namespace {

using ::testing::ElementsAre;
using testing::HeadlessApp;

// Gives every listed command the same window pattern. The pattern must be one that
// WindowPattern::parse accepts, since its result is dereferenced.
Grants grants_for(std::initializer_list<std::string_view> commands, std::string_view pattern) {
  std::vector<Grant> grants;
  for (auto command : commands) {
    grants.push_back(Grant{std::string(command), *WindowPattern::parse(pattern)});
  }
  return Grants(std::move(grants));
}

// Starts from the default context and changes only the name, version, identifier and grants. Tests
// compare payloads with these values, for example app_version answering "0.1.0".
Context context_with(Grants grants) {
  Context context = HeadlessApp::default_context();
  context.info.name = "orvo-launcher";
  context.info.version = SemVer{0, 1, 0};
  context.identifier = "com.example.launcher";
  context.grants = std::move(grants);
  return context;
}

// A handler that takes "echo" (answering with its arguments from another thread) and
// "silent" (dropping the call unanswered), and declines everything else. Records every name
// it was offered.
struct Recorder {
  // offered is only touched under this mutex: the handler appends under it and the tests read
  // under it.
  std::mutex mutex;
  std::vector<std::string> offered;
};

// Returning true tells the router the handler took the call. Returning false makes it answer
// "command X not found", as the declined cases below show.
Builder echo_builder(std::shared_ptr<Recorder> recorder) {
  Builder builder;
  builder.invoke_handler([recorder](Call& call) {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->offered.push_back(call.command());
    }
    if (call.command() == "echo") {
      // Moving the call into the thread moves its single answer there, and the original is left
      // answered. app.call still gets the reply, which the thread sends later.
      std::thread([taken = std::move(call)]() mutable {
        taken.resolve_json(
            nlohmann::json{{"args", taken.args()}, {"window", taken.window_label()}});
      }).detach();
      return true;
    }
    if (call.command() == "silent") {
      // The local goes out of scope unanswered, which is what rejects the call with "ended without
      // an answer".
      Call dropped = std::move(call);
      return true;
    }
    return false;
  });
  return builder;
}

TEST(Routing, OwnCommandsGoToTheHandlerAndDeclinedNamesAreNotFound) {
  auto recorder = std::make_shared<Recorder>();
  HeadlessApp app(echo_builder(recorder));

  // The handler adds the calling window's label, "main" when call() is given none.
  Reply echo = app.call("echo", {{"a", 1}});
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.payload, R"({"args":{"a":1},"window":"main"})");

  struct Case {
    std::string name;
    std::string text;
  };
  // Names are compared exactly, so a case change, a trailing space, extra letters and the empty
  // name all miss. The message embeds the raw name, hence the double space for "echo ".
  const Case declined[] = {
      {"Echo", "command Echo not found"},
      {"echo ", "command echo  not found"},
      {"echox", "command echox not found"},
      {"", "command  not found"},
  };
  for (const auto& c : declined) {
    Reply reply = app.call(c.name);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.payload, c.text);
  }
  std::lock_guard lock(recorder->mutex);
  // Every declined name was still offered to the handler first, in call order. None of these plain
  // names reached the shell backend.
  EXPECT_THAT(recorder->offered, ElementsAre("echo", "Echo", "echo ", "echox", ""));
  EXPECT_TRUE(app.shell_commands().empty());
}

TEST(Routing, WithoutAHandlerEveryOwnNameIsNotFound) {
  HeadlessApp app{Builder()};
  // With no invoke handler, any name without the shell prefix is answered as not found.
  Reply reply = app.call("status");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "command status not found");
}

TEST(Routing, ArgumentsThatAreNotAnObjectArriveAsAnEmptyObject) {
  auto recorder = std::make_shared<Recorder>();
  HeadlessApp app(echo_builder(recorder));
  // null, an array, a string and a number are each replaced by {} before the handler sees the
  // arguments.
  for (const nlohmann::json& args :
       {nlohmann::json(), nlohmann::json::array({1}), nlohmann::json("x"), nlohmann::json(3)}) {
    EXPECT_EQ(app.call("echo", args).payload, R"({"args":{},"window":"main"})") << args;
  }
}

TEST(Routing, ACallDroppedUnansweredIsRejected) {
  auto recorder = std::make_shared<Recorder>();
  HeadlessApp app(echo_builder(recorder));
  // The handler moves the call into a local that is destroyed unanswered, so the page gets a
  // rejection.
  Reply reply = app.call("silent");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.payload, "command silent ended without an answer");
}

TEST(Routing, ShellCommandsNeedAGrantForTheCallingWindow) {
  auto recorder = std::make_shared<Recorder>();
  // The grant covers window "main" only. It includes app_name and a menu command besides minimize,
  // but not hide.
  HeadlessApp app(echo_builder(recorder),
                  context_with(grants_for(
                      {command::window_minimize, command::app_name, "shell:menu|new"}, "main")));

  Reply granted = app.call(std::string(command::window_minimize));
  EXPECT_TRUE(granted.ok) << granted.payload;
  // A granted window operation that the backend takes answers null.
  EXPECT_EQ(granted.payload, "null");

  Reply hide = app.call(std::string(command::window_hide));
  EXPECT_FALSE(hide.ok);
  EXPECT_EQ(hide.payload, "shell command shell:window|hide is not allowed in window main");

  // The same granted command fails from window "second", because the pattern "main" has no star
  // and matches only that label.
  Reply other = app.call(std::string(command::window_minimize), {}, "second");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.payload, "shell command shell:window|minimize is not allowed in window second");

  // Granted, but implemented by nobody.
  Reply menu = app.call("shell:menu|new");
  // Granted and routed to the backend, but the backend has no implementation, so the call is
  // rejected as not supported.
  EXPECT_FALSE(menu.ok);
  EXPECT_EQ(menu.payload, "shell command shell:menu|new is not supported");

  // An unknown shell name is never offered to the command handler.
  Reply unknown = app.call("shell:nothing|here");
  EXPECT_FALSE(unknown.ok);
  // An ungranted unknown name gets the same "not allowed" text as an ungranted known one, so the
  // grant check comes first.
  EXPECT_EQ(unknown.payload, "shell command shell:nothing|here is not allowed in window main");

  // The core answers application queries itself; only the window operation and the
  // unimplemented name reached the backend.
  EXPECT_EQ(app.call(std::string(command::app_name)).payload, R"("orvo-launcher")");
  // Rejected calls never reach the backend, and app_name is answered without it. That leaves only
  // the two granted backend names, in call order.
  EXPECT_THAT(app.shell_commands(), ElementsAre("shell:window|minimize", "shell:menu|new"));
  std::lock_guard lock(recorder->mutex);
  // Shell-prefixed names never go to the command handler, whether granted or not.
  EXPECT_TRUE(recorder->offered.empty());
}

TEST(Routing, ApplicationQueriesAnswerFromTheContext) {
  // The pattern "*" grants every window, so calls from the default "main" pass.
  HeadlessApp app{Builder(), context_with(grants_for(
                                 {command::app_name, command::app_version, command::app_identifier,
                                  command::app_shell_version, command::app_bundle_type,
                                  command::app_supports_multiple_windows},
                                 "*"))};
  struct Case {
    std::string_view command;
    std::string_view payload;
  };
  // Each payload is JSON text: strings are quoted, while null and true are bare.
  const Case cases[] = {
      {command::app_name, R"("orvo-launcher")"},
      {command::app_version, R"("0.1.0")"},
      {command::app_identifier, R"("com.example.launcher")"},
      {command::app_shell_version, R"("0.1.0")"},
      {command::app_bundle_type, "null"},
      {command::app_supports_multiple_windows, "true"},
  };
  for (const auto& c : cases) {
    Reply reply = app.call(std::string(c.command));
    EXPECT_TRUE(reply.ok) << c.command;
    EXPECT_EQ(reply.payload, c.payload) << c.command;
  }
}

TEST(Events, ListenAndUnlistenKeepListenersPerWindow) {
  HeadlessApp app{Builder(),
                  context_with(grants_for({command::event_listen, command::event_unlisten}, "*"))};
  Reply first = app.call(std::string(command::event_listen), {{"event", "update://progress"}});
  Reply second = app.call(std::string(command::event_listen), {{"event", "update://progress"}});
  Reply other =
      app.call(std::string(command::event_listen), {{"event", "update://progress"}}, "second");
  ASSERT_TRUE(first.ok && second.ok && other.ok);
  // Each listen returns a new id as JSON text, so two listens to the same event from one window
  // count as two listeners.
  EXPECT_NE(first.payload, second.payload);
  EXPECT_EQ(app.app().listener_count("main", "update://progress"), 2u);
  EXPECT_EQ(app.app().listener_count("second", "update://progress"), 1u);

  // The payload is the id's JSON text, so stoull reads the number back.
  std::uint64_t id = std::stoull(first.payload);
  // Another window cannot remove main's listener.
  EXPECT_TRUE(app.call(std::string(command::event_unlisten),
                       {{"event", "update://progress"}, {"id", id}}, "second")
                  .ok);
  // Unlistening from "second" with main's id still answered ok but removed nothing, because
  // listeners are kept per window.
  EXPECT_EQ(app.app().listener_count("main", "update://progress"), 2u);
  EXPECT_EQ(
      app.call(std::string(command::event_unlisten), {{"event", "update://progress"}, {"id", id}})
          .payload,
      "null");
  EXPECT_EQ(app.app().listener_count("main", "update://progress"), 1u);

  // forget_listeners drops the listeners of the named window only.
  app.app().forget_listeners("main");
  EXPECT_EQ(app.app().listener_count("main", "update://progress"), 0u);
  EXPECT_EQ(app.app().listener_count("second", "update://progress"), 1u);

  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::string_view text;
  };
  // Argument errors share the shape "invalid argument `key` of command `name`: reason". An empty
  // event name is refused even though it is a string.
  const Case bad[] = {
      {command::event_listen, nlohmann::json::object(),
       "invalid argument `event` of command `shell:event|listen`: missing required key event"},
      {command::event_listen,
       {{"event", ""}},
       "invalid argument `event` of command `shell:event|listen`: an event name cannot be empty"},
      {command::event_unlisten,
       {{"event", "x"}, {"id", -1}},
       "invalid argument `id` of command `shell:event|unlisten`: expected a non-negative "
       "integer, found -1"},
  };
  for (const auto& c : bad) {
    Reply reply = app.call(std::string(c.command), c.args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, c.text);
  }
}

TEST(Events, EmitsReachTheBackendInOrderFromAnyThread) {
  HeadlessApp app{Builder(), context_with(grants_for({command::event_emit}, "main"))};
  // Each thread gets its own copy of the AppHandle. emit returns true while the app is alive.
  AppHandle handle = app.handle();
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([handle, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        EXPECT_TRUE(handle.emit("tick", nlohmann::json{{"t", t}, {"i", i}}.dump()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Waits until all 200 events (4 threads × 50) are recorded, since emits from other threads
  // arrive asynchronously.
  ASSERT_TRUE(app.wait_for_event_count(THREADS * PER_THREAD));
  // Each sender's events keep their order.
  std::vector<int> next(THREADS, 0);
  // Threads may interleave, so order is checked per sender: for thread t, the values of i must
  // read 0, 1, 2, … in turn.
  for (const auto& event : app.events()) {
    auto payload = nlohmann::json::parse(event.payload);
    int t = payload["t"];
    EXPECT_EQ(payload["i"], next[static_cast<std::size_t>(t)]++);
  }

  // The page's own emit goes to every window with its payload.
  app.clear_events();
  EXPECT_TRUE(
      app.call(std::string(command::event_emit), {{"event", "page"}, {"payload", {1, 2}}}).ok);
  // An emit with no payload carries null.
  EXPECT_TRUE(app.call(std::string(command::event_emit), {{"event", "bare"}}).ok);
  EXPECT_THAT(app.events(), ElementsAre(testing::RecordedEvent{"page", "[1,2]"},
                                        testing::RecordedEvent{"bare", "null"}));
  // Returns a recorded event with that name whose parsed payload passes the predicate, or nothing
  // if none does.
  auto found = app.wait_for_event("page", [](const nlohmann::json& p) { return p.size() == 2; });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->payload, "[1,2]");
}

TEST(Events, EmitAfterTheBackendIsGoneReportsNoWindow) {
  std::optional<AppHandle> handle;
  {
    HeadlessApp app{Builder()};
    handle = app.handle();
    EXPECT_TRUE(handle->emit("x", "1"));
  }
  // The handle outlives the app, and once the app is destroyed emit returns false.
  EXPECT_FALSE(handle->emit("x", "1"));
}

// Arguments decoded by key: the reader's message inside the shell's text.
TEST(Arguments, DecodingTexts) {
  // Builds a Call with no app and a reply callback that records "ok:" plus the payload, or the
  // bare error text. It then answers the call with whatever the reader decoded.
  auto decode = [](nlohmann::json args, auto read) {
    std::string text;
    Call call(nullptr, "read_log", std::move(args), "main",
              [&](Reply reply) { text = reply.ok ? "ok:" + reply.payload : reply.payload; });
    auto value = read(call);
    if (value) {
      // This branch is chosen at compile time. Optional readers yield a result holding
      // std::optional, which has has_value(), and it resolves to the inner value or null.
      if constexpr (requires { value->has_value(); }) {
        call.resolve_json(value->has_value() ? nlohmann::json(**value) : nlohmann::json());
      } else {
        call.resolve_json(*value);
      }
    } else {
      call.reject(value.error());
    }
    return text;
  };
  auto str = [](const Call& c) { return c.arg<std::string>("name"); };
  auto u64 = [](const Call& c) { return c.arg<std::uint64_t>("maxBytes"); };
  auto opt_u64 = [](const Call& c) { return c.arg<std::optional<std::uint64_t>>("maxBytes"); };
  auto i64 = [](const Call& c) { return c.arg<std::int64_t>("code"); };
  auto flag = [](const Call& c) { return c.arg<bool>("flag"); };
  const std::string prefix_name = "invalid argument `name` of command `read_log`: ";
  const std::string prefix_max = "invalid argument `maxBytes` of command `read_log`: ";
  const std::string prefix_code = "invalid argument `code` of command `read_log`: ";
  const std::string prefix_flag = "invalid argument `flag` of command `read_log`: ";
  using J = nlohmann::json;

  EXPECT_EQ(decode({{"name", "a.log"}}, str), R"(ok:"a.log")");
  EXPECT_EQ(decode(J::object(), str), prefix_name + "missing required key name");
  EXPECT_EQ(decode({{"name", 3}}, str), prefix_name + "expected a string, found number");
  EXPECT_EQ(decode({{"name", nullptr}}, str), prefix_name + "expected a string, found null");

  // The full uint64 range is accepted. Numbers with a fraction or an exponent are refused even
  // when whole, and 1e3 is reported as 1000.0.
  EXPECT_EQ(decode(J::parse(R"({"maxBytes":18446744073709551615})"), u64),
            "ok:18446744073709551615");
  EXPECT_EQ(decode({{"maxBytes", 5}}, u64), "ok:5");
  EXPECT_EQ(decode({{"maxBytes", -5}}, u64),
            prefix_max + "expected a non-negative integer, found -5");
  EXPECT_EQ(decode(J::parse(R"({"maxBytes":1.5})"), u64),
            prefix_max + "expected a non-negative integer, found 1.5");
  EXPECT_EQ(decode(J::parse(R"({"maxBytes":1e3})"), u64),
            prefix_max + "expected a non-negative integer, found 1000.0");
  EXPECT_EQ(decode({{"maxBytes", "5"}}, u64),
            prefix_max + "expected a non-negative integer, found string");
  EXPECT_EQ(decode(J::object(), u64), prefix_max + "missing required key maxBytes");

  // For optional arguments, a missing key and an explicit null both give null, but a wrong type is
  // still an error.
  EXPECT_EQ(decode(J::object(), opt_u64), "ok:null");
  EXPECT_EQ(decode({{"maxBytes", nullptr}}, opt_u64), "ok:null");
  EXPECT_EQ(decode({{"maxBytes", 7}}, opt_u64), "ok:7");
  EXPECT_EQ(decode({{"maxBytes", true}}, opt_u64),
            prefix_max + "expected a non-negative integer, found boolean");

  EXPECT_EQ(decode({{"code", -3}}, i64), "ok:-3");
  // 9223372036854775808 is one past the int64 maximum: valid JSON, but it does not fit, so it is
  // reported as out of range rather than as a type error.
  EXPECT_EQ(decode(J::parse(R"({"code":9223372036854775808})"), i64),
            prefix_code + "integer 9223372036854775808 is out of range");
  EXPECT_EQ(decode({{"code", 0.5}}, i64), prefix_code + "expected an integer, found 0.5");

  EXPECT_EQ(decode({{"flag", false}}, flag), "ok:false");
  // There is no number-to-bool conversion, so 0 is not accepted as false.
  EXPECT_EQ(decode({{"flag", 0}}, flag), prefix_flag + "expected a boolean, found number");
}

TEST(Calls, AResultThatCannotBeWrittenRejectsWithTheWritersMessage) {
  Reply answer;
  {
    Call call(nullptr, "status", {}, "main", [&](Reply reply) { answer = std::move(reply); });
    // "\xff" is not valid UTF-8, so the result cannot be serialised. The call is rejected with the
    // writer's message instead of resolving.
    call.resolve_json(nlohmann::json{{"install_dir", "\xff"}});
  }
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(answer.payload, ::testing::StartsWith("invalid result of command `status`: "));
  EXPECT_THAT(answer.payload, ::testing::HasSubstr("invalid UTF-8 byte"));
}

// A second answer ends the process instead of sending two replies.
TEST(Calls, AnsweringTwiceIsFatal) {
  EXPECT_DEATH(
      {
        Call call(nullptr, "status", {}, "main", [](Reply) {});
        call.resolve("null");
        call.resolve("null");
      },
      "command status was answered twice");
}

TEST(Calls, AMovedCallAnswersOnceFromItsNewOwner) {
  std::vector<Reply> replies;
  {
    Call first(nullptr, "a", {}, "main", [&](Reply reply) { replies.push_back(reply); });
    Call second(nullptr, "b", {}, "main", [&](Reply reply) { replies.push_back(reply); });
    Call moved = std::move(first);
    // The moved-from call counts as answered, so destroying it sends nothing.
    EXPECT_TRUE(first.answered());
    EXPECT_FALSE(moved.answered());
    // Assigning over an unanswered call rejects it first.
    moved = std::move(second);
    // Assigning second over moved first rejected call "a", which gives reply 0. This resolve gives
    // reply 1, and the moved-from second sends nothing.
    moved.resolve("1");
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].payload, "command a ended without an answer");
  EXPECT_TRUE(replies[1].ok);
  EXPECT_EQ(replies[1].payload, "1");
}

struct Settings {
  int value = 0;
};
struct Other {};

TEST(StateStore, OneValuePerTypeFoundFromTheHandle) {
  Builder builder;
  // State is keyed by type: the same shared_ptr comes back, and a type that was never managed
  // gives nullptr.
  auto settings = std::make_shared<Settings>(Settings{42});
  builder.manage(settings);
  HeadlessApp app(std::move(builder));
  EXPECT_EQ(app.handle().state<Settings>(), settings);
  EXPECT_EQ(app.handle().state<Other>(), nullptr);
}

// manage returns the builder, so calls chain. Registering Settings a second time ends the process.
TEST(StateStore, ASecondValueOfATypeIsFatal) {
  EXPECT_DEATH(
      {
        Builder builder;
        builder.manage(std::make_shared<Settings>()).manage(std::make_shared<Other>());
        builder.manage(std::make_shared<Settings>());
      },
      "is already managed");
}

TEST(StateStore, CommandsReachTheStateThroughTheirCall) {
  Builder builder;
  builder.manage(std::make_shared<Settings>(Settings{7}));
  builder.invoke_handler([](Call& call) {
    auto settings = call.app().state<Settings>();
    // A handler reaches managed state through call.app(). The -1 fallback would show up if
    // Settings were not found.
    call.resolve(std::to_string(settings ? settings->value : -1));
    return true;
  });
  HeadlessApp app(std::move(builder));
  EXPECT_EQ(app.call("anything").payload, "7");
}

}  // namespace
}  // namespace kest_shell
