// Result<T>: the value of a fallible operation, or the AppError that stopped it.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/base/error.hpp"

namespace kivo {

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // This and the next constructor are implicit on purpose of use: a function can return either a
    // plain T or an AppError. Index 0 is the value and index 1 the error throughout.
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(AppError error) : data_(std::in_place_index<1>, std::move(error)) {}
    // Lets a function return something T can be built from, such as a string literal for
    // Result<std::string>. The exclusions leave T, AppError and Result itself to their own
    // constructors.
    template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                            !std::is_same_v<std::decay_t<U>, AppError> &&
                                            !std::is_same_v<std::decay_t<U>, Result>,
                                        int> = 0>
    Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // Check ok() first. With assertions compiled out, std::get throws std::bad_variant_access on a
    // failed result.
    T& value() & {
        assert(ok());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(data_);
    }
    // Returns a reference into this object, not a new T, so it must be moved from or used before
    // the Result goes away.
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(data_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const AppError& error() const& {
        assert(!ok());
        return std::get<1>(data_);
    }
    AppError& error() & {
        assert(!ok());
        return std::get<1>(data_);
    }
    AppError&& error() && {
        assert(!ok());
        return std::get<1>(std::move(data_));
    }

    // Copies the stored value, as the Result is const here. The fallback is evaluated by the
    // caller even when it is not needed.
    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(data_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    std::variant<T, AppError> data_;
};

// A variant cannot hold void, so success is a flag beside an error slot.
template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(AppError error) : error_(std::move(error)), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }

    const AppError& error() const& {
        assert(failed_);
        return error_;
    }
    AppError& error() & {
        assert(failed_);
        return error_;
    }
    AppError&& error() && {
        assert(failed_);
        return std::move(error_);
    }

private:
    // Only a placeholder until failed_ is set; it does not mean that a successful result was
    // cancelled.
    AppError error_{AppError::cancelled()};
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kivo

// Propagate the error of a Result<...> expression out of a function that returns a Result.
#define KIVO_TRY(expr)                                                          \
    do {                                                                        \
        auto&& kivo_try_result_ = (expr);                                       \
        if (!kivo_try_result_.ok()) return std::move(kivo_try_result_).error(); \
    } while (0)

// Two steps are needed because ## does not expand its operands: the outer macro first turns
// __LINE__ into, say, 12, giving kivo_result_12.
#define KIVO_CONCAT_INNER_(a, b) a##b
#define KIVO_CONCAT_(a, b) KIVO_CONCAT_INNER_(a, b)
// Bind the value of a Result<T> expression to `decl`, or return its error.
#define KIVO_ASSIGN_OR_RETURN(decl, expr) KIVO_ASSIGN_OR_RETURN_IMPL_(KIVO_CONCAT_(kivo_result_, __LINE__), decl, expr)
// Expands to several statements so that `decl` stays visible afterwards. It therefore needs a
// braced block, and two uses on one line would clash over the temporary's name.
#define KIVO_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
    auto tmp = (expr);                               \
    if (!tmp.ok()) return std::move(tmp).error();    \
    decl = std::move(tmp).value()
