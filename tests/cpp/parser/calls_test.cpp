// Call sites: which parts of a function body are walked, callers with class
// scope, callee texts, await and attribute flags.
#include "support.hpp"

namespace parser_test {
namespace {

using qorra_atlas::parser::ParsedCall;

// "caller>callee" texts, with "!" after an awaited call and "@" after an attribute call.
std::vector<std::string> calls_of(const std::string& source) {
  // Builds one text per call in parse order, so tests compare both order and flags.
  std::vector<std::string> out;
  for (const ParsedCall& c : parse_ok(source).calls) {
    out.push_back(c.caller + ">" + c.callee + (c.in_await ? "!" : "") + (c.is_attribute ? "@" : ""));
  }
  return out;
}

// What the cases show. Keyword and starred arguments are not walked. Augmented assignment, assert
// and del add nothing. Bodies of nested def and class are skipped. A for loop's else is skipped,
// but a while loop's else is walked. In try, the except handlers come after else and finally.
// Calls on subscripts and lambdas are ignored. In a chain, only the outermost call is kept.
TEST(Calls, WhatTheWalkFollows) {
  struct Case {
    const char* body;  // statements of `def w():`
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"main()", {"w>main"}},
      {"x = foo().bar", {"w>foo"}},
      {"foo().bar()", {"w>bar@"}},
      {"f(x=g())", {"w>f"}},
      {"f(g())", {"w>f", "w>g"}},
      {"f(*g())", {"w>f"}},
      {"await client.get(url)", {"w>client.get!@"}},
      {"await f(g())", {"w>f!", "w>g"}},
      {"x = (await f()) + g()", {"w>f!", "w>g"}},
      {"obj.method().other()", {"w>other@"}},
      {"a.b.c()", {"w>a.b.c@"}},
      {"handlers[0]()\n    (lambda: 1)()", {}},
      {"[f(x) for x in g()]", {"w>f"}},
      {"{k(): v() for k, v in items}", {"w>k", "w>v"}},
      {"for x in load():\n        process(x)\n    else:\n        skipped()", {"w>load", "w>process"}},
      {"while cond():\n        pass\n    else:\n        done()", {"w>cond", "w>done"}},
      {"try:\n        a()\n    except E:\n        b()\n    else:\n        c()\n    finally:\n        d()",
       {"w>a", "w>c", "w>d", "w>b"}},
      {"with open(p) as fh:\n        read(fh)", {"w>open", "w>read"}},
      {"raise Error(msg) from cause()", {"w>Error"}},
      {"x += f()\n    assert check()\n    del d[k()]", {}},
      {"return a() if b() else c()", {"w>b", "w>a", "w>c"}},
      {"x: int = make()\n    y = {'k': v(), **rest()}", {"w>make", "w>v", "w>rest"}},
      {"def inner():\n        hidden()\n    class K:\n        def m(self):\n            hidden()", {}},
      {"print(not ok(), -neg(), a() and b(), x < cmp())", {"w>print", "w>ok", "w>neg", "w>a", "w>b", "w>cmp"}},
  };
  for (const Case& c : cases) {
    // Wrapping each body in "async def w()" makes await legal. Multi-line bodies carry the deeper
    // indents their own lines need after the first.
    const std::string source = std::string("async def w():\n    ") + c.body + "\n";
    EXPECT_EQ(calls_of(source), c.calls) << source;
  }
}

// Calls at module level, in decorators, in default values and in class bodies have no function
// caller, so none are recorded. Method callers are named with their dotted class path, such as
// "A.B.m".
TEST(Calls, CallersCarryTheirClassScope) {
  EXPECT_EQ(calls_of(dedent(R"(
    main()
    @decorate(arg())
    def f(x=default()):
        g()
    class A:
        setup()
        class B:
            def m(self):
                log_event()
        def n(self):
            self.m()
  )")),
            (std::vector<std::string>{"f>g", "A.B.m>log_event", "A.n>self.m@"}));
}

TEST(Calls, LinesAndOrderWithinAStatement) {
  ParseResult r = parse_ok("class Job:\n    async def run(self):\n        result = await service.fetch(\n            parse(raw))\n");
  ASSERT_EQ(r.calls.size(), 2u);
  // The outer awaited call is listed before the call in its argument. Only the outer call is
  // flagged as awaited; both are compared field by field.
  EXPECT_EQ(r.calls[0], (ParsedCall{"Job.run", "service.fetch", 3, true, true}));
  EXPECT_EQ(r.calls[1], (ParsedCall{"Job.run", "parse", 4, false, false}));
}

}  // namespace
}  // namespace parser_test
