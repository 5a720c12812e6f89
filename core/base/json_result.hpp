// The result of a JSON reading step: a value or the `JsonError` that stopped it, and the two
// helpers that pass such errors on. Headers that only name results include this one, not the reader.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/error.hpp"

namespace kivo {

// The value of a JSON reading step, or the `JsonError` that stopped it.
template <class T>
class [[nodiscard]] JsonResult {
public:
    JsonResult(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    JsonResult(JsonError error) : data_(std::in_place_index<1>, std::move(error)) {}
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                            !std::is_same_v<std::decay_t<U>, JsonError> &&
                                            !std::is_same_v<std::decay_t<U>, JsonResult>,
                                        int> = 0>
    JsonResult(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const JsonError& error() const& { return std::get<1>(data_); }
    JsonError&& error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, JsonError> data_;
};

template <>
class [[nodiscard]] JsonResult<void> {
public:
    JsonResult() = default;
    JsonResult(JsonError error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const JsonError& error() const& { return *error_; }
    JsonError&& error() && { return std::move(*error_); }

private:
    std::optional<JsonError> error_;
};

using JsonStatus = JsonResult<void>;

// Stores a successful result into `out`, or passes its error on.
template <class T, class U>
JsonStatus assign(JsonResult<T>&& result, U& out) {
    if (!result.ok()) return std::move(result).error();
    out = std::move(result).value();
    return {};
}

}  // namespace kivo

#define KIVO_JSON_TRY(expr)                                                 \
    do {                                                                    \
        auto&& kivo_json_try_ = (expr);                                     \
        if (!kivo_json_try_.ok()) return std::move(kivo_json_try_).error(); \
    } while (0)
