#pragma once
// Forwarding a failure: KEST_TRY(expr) evaluates `expr`, a std::expected; when it holds an
// error, the enclosing function returns that error at once (as std::unexpected, so it converts
// to the function's own std::expected). Otherwise the expression's value is the success value,
// moved out (nothing for std::expected<void, E>):
//
//   const auto header = KEST_TRY(read_header(file));
//   KEST_TRY(file.write_at(0, bytes));
//
// A statement expression, which GCC and Clang accept as an extension; `__extension__` keeps
// pedantic builds quiet about it.

#include <expected>
#include <utility>

#define KEST_TRY(expr)                                                 \
  __extension__({                                                      \
    auto&& kest_try_result_ = (expr);                                  \
    if (!kest_try_result_) {                                           \
      return ::std::unexpected(::std::move(kest_try_result_).error()); \
    }                                                                  \
    *::std::move(kest_try_result_);                                    \
  })
