#pragma once
// Forwarding a failure: KEST_TRY(expr) evaluates `expr`, a std::expected; when it holds an
// error, the enclosing function returns that error at once (as std::unexpected, so it converts
// to the function's own std::expected). Otherwise the expression's value is the success value
// (nothing for std::expected<void, E>):
//
//   const auto header = KEST_TRY(read_header(file));
//   KEST_TRY(file.write_at(0, bytes));
//
// A temporary is moved from; a named std::expected is copied from and keeps its value. Inside a
// lambda, the lambda needs an explicit return type. Each use names its own variable, so that
// one KEST_TRY may stand inside another.
//
// A statement expression, which GCC and Clang accept as an extension; `__extension__` keeps
// pedantic builds quiet about it.

#include <expected>
#include <utility>

#define KEST_TRY(expr) KEST_TRY_NAMED_(expr, KEST_TRY_JOIN_(kest_try_result_, __COUNTER__))

#define KEST_TRY_JOIN_(a, b) KEST_TRY_JOIN2_(a, b)
#define KEST_TRY_JOIN2_(a, b) a##b

#define KEST_TRY_NAMED_(expr, name)                                           \
  __extension__({                                                             \
    auto&& name = (expr);                                                     \
    if (!name) {                                                              \
      return ::std::unexpected(::std::forward<decltype(name)>(name).error()); \
    }                                                                         \
    *::std::forward<decltype(name)>(name);                                    \
  })
