// SPDX-License-Identifier: MIT
// The library's failure kinds as std::error_code values of their own
// category, one for one with the LENSUNIT_ERROR_* codes, and the result type
// every call of the C++ interface returns.
#pragma once

#include <lensunit_eeprom.h>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace lensunit::eeprom {

enum class errc : int {
    io = LENSUNIT_ERROR_IO,
    not_initialised = LENSUNIT_ERROR_NOT_INITIALISED,
    read_only = LENSUNIT_ERROR_READ_ONLY,
    conflict = LENSUNIT_ERROR_CONFLICT,
    interrupted_commit = LENSUNIT_ERROR_INTERRUPTED_COMMIT,
    link_refused = LENSUNIT_ERROR_LINK_REFUSED,
    not_formatted = LENSUNIT_ERROR_NOT_FORMATTED,
    corrupt = LENSUNIT_ERROR_CORRUPT,
    no_such_block = LENSUNIT_ERROR_NO_SUCH_BLOCK,
    block_present = LENSUNIT_ERROR_BLOCK_PRESENT,
    too_large = LENSUNIT_ERROR_TOO_LARGE,
    bad_argument = LENSUNIT_ERROR_BAD_ARGUMENT,
    busy = LENSUNIT_ERROR_BUSY,
    verify_mismatch = LENSUNIT_ERROR_VERIFY_MISMATCH,
    mcu = LENSUNIT_ERROR_MCU,
    no_memory = LENSUNIT_ERROR_NO_MEMORY,
};

namespace detail {

class error_category final : public std::error_category {
public:
    const char *name() const noexcept override { return "lensunit::eeprom"; }
    // The library's stable name of the code: "busy", "conflict", ...
    std::string message(int code) const override {
        const char *text = lensunit_eeprom_error_name(code);
        return text != nullptr ? text : "unknown (" + std::to_string(code) + ")";
    }
};

}  // namespace detail

inline const std::error_category &category() noexcept {
    static const detail::error_category instance;
    return instance;
}

inline std::error_code make_error_code(errc code) noexcept {
    return {static_cast<int>(code), category()};
}

// Why a call failed: the library's kind and the system error (errno value)
// behind it, 0 when there is none.
struct failure {
    std::error_code code;
    int system_errno = 0;
};

// The failure the library recorded for the call that just failed; fallback
// where a call fails without recording a kind of its own.
inline failure last_failure(errc fallback = errc::io) noexcept {
    int32_t code = lensunit_eeprom_last_error();
    if (code == LENSUNIT_ERROR_NONE) return {make_error_code(fallback), 0};
    return {std::error_code(code, category()), lensunit_eeprom_last_errno()};
}

// A value or the failure that stopped the call; no exceptions.  value() of a
// failed result, like error() of a successful one, is a programming error.
template <class T>
class [[nodiscard]] result {
public:
    result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    result(failure why) : state_(std::in_place_index<1>, why) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    T &value() & { return std::get<0>(state_); }
    const T &value() const & { return std::get<0>(state_); }
    T &&value() && { return std::get<0>(std::move(state_)); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }

    std::error_code error() const noexcept {
        return has_value() ? std::error_code() : std::get<1>(state_).code;
    }
    int system_errno() const noexcept { return has_value() ? 0 : std::get<1>(state_).system_errno; }

private:
    std::variant<T, failure> state_;
};

// The result of a call that gives nothing back but success.
template <>
class [[nodiscard]] result<void> {
public:
    result() noexcept = default;
    result(failure why) noexcept : failed_(true), why_(why) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    std::error_code error() const noexcept { return why_.code; }
    int system_errno() const noexcept { return why_.system_errno; }

private:
    bool failed_ = false;
    failure why_{};
};

using status = result<void>;

}  // namespace lensunit::eeprom

template <>
struct std::is_error_code_enum<lensunit::eeprom::errc> : std::true_type {};
