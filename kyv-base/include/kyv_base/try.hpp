#pragma once
// Passing a failure on in one line. The error goes up unchanged, or converted where the
// caller's error type converts implicitly from it (as CoreError does from FormatError).
#include <expected>
#include <utility>

#define KYV_TRY_CONCAT_INNER_(a, b) a##b
#define KYV_TRY_CONCAT_(a, b) KYV_TRY_CONCAT_INNER_(a, b)

// Evaluates `expr` (a std::expected); returns its error from the enclosing function.
#define KYV_TRY(expr)                                             \
  do {                                                            \
    if (auto&& kyv_try_r_ = (expr); !kyv_try_r_)                  \
      return std::unexpected(std::move(kyv_try_r_).error());      \
  } while (0)

// Declares `name` holding the value of `expr`, or returns its error.
#define KYV_TRY_LET(name, expr) \
  KYV_TRY_LET_IMPL_(name, expr, KYV_TRY_CONCAT_(kyv_try_let_, __COUNTER__))
#define KYV_TRY_LET_IMPL_(name, expr, tmp)                 \
  auto tmp = (expr);                                       \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  auto name = *std::move(tmp)
