// SPDX-License-Identifier: MIT
// A session on one EEPROM: fields, blocks, store, commit, transactions and
// the lock, over the C interface, which stays the one implementation.
#pragma once

#include <lensunit_eeprom.h>

#include "block_file.hpp"
#include "error.hpp"
#include "guard.hpp"
#include "messages.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lensunit::eeprom {

enum class access { read_only, read_write };
enum class block_kind : int { dpc = BLOCK_DPC, acc_cal = BLOCK_ACC_CAL, misc = BLOCK_MISC };
enum class lock_mode : int { shared = LENSUNIT_LOCK_SHARED, exclusive = LENSUNIT_LOCK_EXCLUSIVE };

// Flags of session::commit.
inline constexpr unsigned commit_full = LENSUNIT_COMMIT_FULL;
inline constexpr unsigned commit_dry_run = LENSUNIT_COMMIT_DRY_RUN;

struct commit_report {
    uint32_t total_size = 0;
    uint32_t bytes_read = 0;
    uint32_t bytes_written = 0;  // on a dry run: to be written
    uint32_t runs = 0;
    bool snapshot_used = false;
    bool full_copy = false;
    bool verified = false;
};

enum class block_state : int {
    absent = LENSUNIT_BLOCK_ABSENT,
    match = LENSUNIT_BLOCK_MATCH,
    mismatch = LENSUNIT_BLOCK_MISMATCH,
    no_checksum = LENSUNIT_BLOCK_NO_CHECKSUM,
    outside = LENSUNIT_BLOCK_OUTSIDE,
    unreadable = LENSUNIT_BLOCK_UNREADABLE,
};

struct block_verdict {
    block_kind kind = block_kind::dpc;
    block_state state = block_state::absent;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string recorded;  // the header's MD5, "" when none
    std::string computed;  // the MD5 of the image's bytes, "" when not read
};

// A verify's verdicts; the call's result says whether every block matched.
struct verify_report {
    std::array<block_verdict, 3> blocks;  // DPC, acc-cal, misc
    uint32_t checked = 0;
    uint32_t failed = 0;
    uint32_t unreadable = 0;
};

// The MCU's calibration values (zoom1 and zoom2 unset on a basic MCU).
struct mcu_values {
    std::optional<int16_t> calib_temp, focus_offset, zoom_offset, zoom1_offset, zoom2_offset;
};

namespace detail {

inline std::optional<int16_t> word(int16_t value) {
    return value == -1 ? std::nullopt : std::optional<int16_t>(value);
}
inline std::optional<std::string> text(const char *value) {
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}
inline status checked(int32_t rc, errc fallback = errc::io) {
    if (rc < 0) return last_failure(fallback);
    return {};
}

}  // namespace detail

// The EEPROM lock held across several calls (see lensunit_eeprom_lock); given
// back at scope end, unless a forked child holds the object.
class lock {
public:
    lock(lock &&other) noexcept : owner_(std::exchange(other.owner_, 0)) {}
    lock &operator=(lock &&other) noexcept {
        if (this != &other) {
            drop();
            owner_ = std::exchange(other.owner_, 0);
        }
        return *this;
    }
    lock(const lock &) = delete;
    lock &operator=(const lock &) = delete;
    ~lock() { drop(); }

    bool held() const noexcept { return owner_ != 0; }
    status release() {
        if (owner_ == 0) return {};
        pid_t owner = std::exchange(owner_, 0);
        if (status ok = detail::owned_by_this_process(owner, "unlock EEPROM"); !ok) return ok;
        lensunit_eeprom_unlock();
        return {};
    }

private:
    friend class session;
    explicit lock(pid_t owner) noexcept : owner_(owner) {}
    // At scope end: a forked child's copy goes without a word.
    void drop() noexcept {
        if (owner_ == ::getpid()) lensunit_eeprom_unlock();
        owner_ = 0;
    }
    pid_t owner_ = 0;
};

// Several changes as one (see lensunit_eeprom_transaction_begin): aborted at
// scope end unless end() succeeded.  After a failed end() the transaction
// is still open when the library kept it (end() may be tried again) and
// over when it did not.
class transaction {
public:
    transaction(transaction &&other) noexcept : owner_(std::exchange(other.owner_, 0)) {}
    transaction &operator=(transaction &&other) noexcept {
        if (this != &other) {
            drop();
            owner_ = std::exchange(other.owner_, 0);
        }
        return *this;
    }
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction() { drop(); }

    bool open() const noexcept { return owner_ != 0; }
    status end() {
        if (status ok = detail::owned_by_this_process(owner_, "end transaction"); !ok) return ok;
        status ended = detail::checked(lensunit_eeprom_transaction_end(), errc::io);
        if (ended || lensunit_eeprom_transaction_open() == 0) owner_ = 0;
        return ended;
    }
    status abort() {
        if (owner_ == 0) return {};
        pid_t owner = std::exchange(owner_, 0);
        if (status ok = detail::owned_by_this_process(owner, "abort transaction"); !ok) return ok;
        if (lensunit_eeprom_transaction_open() == 0) return {};
        return detail::checked(lensunit_eeprom_transaction_abort(), errc::io);
    }

private:
    friend class session;
    explicit transaction(pid_t owner) noexcept : owner_(owner) {}
    // At scope end: aborted in its own process (the abort's lines, if it
    // fails, are the library's); a forked child's copy goes without a word.
    void drop() noexcept {
        if (owner_ == ::getpid()) (void)abort();
        owner_ = 0;
    }
    pid_t owner_ = 0;
};

// A session on the EEPROM of one bus: opened by open(), released (held
// buffers freed, EIS back on) at scope end or by close().  One per process,
// used from one thread; a forked child gets not_initialised from every call
// on its parent's session and releases nothing of it.
class session {
public:
    // root: a directory standing in for the camera ("" for the camera's own
    // paths).  lock_timeout_ms bounds every lock wait (negative: no bound).
    static result<session> open(int bus, uint32_t size, access mode = access::read_only,
                                std::string_view root = {}, int32_t lock_timeout_ms = -1) {
        if (status ok = detail::may_open(); !ok) return failure{ok.error(), 0};
        std::string root_text(root);
        if (lensunit_eeprom_set_root(root_text.empty() ? nullptr : root_text.c_str()) != 0)
            return last_failure(errc::bad_argument);
        lensunit_eeprom_set_lock_timeout(lock_timeout_ms);
        int32_t rc = mode == access::read_write ? lensunit_eeprom_init(size, bus)
                                                : lensunit_eeprom_init_read_only(size, bus);
        if (rc != 0) return last_failure(errc::io);
        detail::process_session() = {::getpid(), bus, mode == access::read_write};
        return session(::getpid(), bus, size, mode);
    }

    session(session &&other) noexcept
        : owner_(std::exchange(other.owner_, 0)), bus_(other.bus_), size_(other.size_),
          mode_(other.mode_) {}
    session &operator=(session &&other) noexcept {
        if (this != &other) {
            (void)close();
            owner_ = std::exchange(other.owner_, 0);
            bus_ = other.bus_;
            size_ = other.size_;
            mode_ = other.mode_;
        }
        return *this;
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;
    ~session() { (void)close(); }

    // Frees the held block buffers and switches EIS back on; the mirror and
    // its changes stay.  Another session can be opened afterwards.
    status close() {
        if (owner_ == 0) return {};
        pid_t owner = std::exchange(owner_, 0);
        if (owner != ::getpid()) return {};  // the parent's, in a forked child
        detail::process_session() = {};
        return detail::checked(lensunit_eeprom_free(), errc::io);
    }

    bool is_open() const noexcept { return owner_ != 0; }
    int bus() const noexcept { return bus_; }
    uint32_t size() const noexcept { return size_; }
    bool writable() const noexcept { return mode_ == access::read_write; }

    // ---- fields: 16-bit (unset, and -1, read as nullopt) ----
#define LENSUNIT_EEPROM_WORD_FIELD(name)                                                     \
    result<std::optional<int16_t>> name() const {                                            \
        if (status ok = usable("get " #name); !ok) return failure{ok.error(), 0};            \
        return detail::word(lensunit_eeprom_get_##name());                                   \
    }                                                                                        \
    status set_##name(std::optional<int16_t> value) {                                        \
        if (!value) return unset(#name);                                                     \
        if (status ok = usable("set " #name); !ok) return ok;                                \
        return detail::checked(lensunit_eeprom_set_##name(*value), errc::bad_argument);      \
    }
    LENSUNIT_EEPROM_WORD_FIELD(calib_temp)
    LENSUNIT_EEPROM_WORD_FIELD(focus_offset)
    LENSUNIT_EEPROM_WORD_FIELD(zoom_offset)
    LENSUNIT_EEPROM_WORD_FIELD(zoom1_offset)
    LENSUNIT_EEPROM_WORD_FIELD(zoom2_offset)
    LENSUNIT_EEPROM_WORD_FIELD(image_center_x)
    LENSUNIT_EEPROM_WORD_FIELD(image_center_y)
#undef LENSUNIT_EEPROM_WORD_FIELD

    // ---- fields: strings ----
#define LENSUNIT_EEPROM_TEXT_FIELD(name)                                                     \
    result<std::optional<std::string>> name() const {                                        \
        if (status ok = usable("get " #name); !ok) return failure{ok.error(), 0};            \
        return detail::text(lensunit_eeprom_get_##name());                                   \
    }                                                                                        \
    status set_##name(std::optional<std::string_view> value) {                               \
        if (!value) return unset(#name);                                                     \
        if (status ok = usable("set " #name); !ok) return ok;                                \
        std::string copy(*value);                                                            \
        return detail::checked(lensunit_eeprom_set_##name(copy.c_str()), errc::bad_argument); \
    }
    LENSUNIT_EEPROM_TEXT_FIELD(serialnumber)
    LENSUNIT_EEPROM_TEXT_FIELD(front_serialnumber)
    LENSUNIT_EEPROM_TEXT_FIELD(site_id)
#undef LENSUNIT_EEPROM_TEXT_FIELD

    // ---- fields: format bytes (unset reads as nullopt) ----
#define LENSUNIT_EEPROM_FORMAT_FIELD(name)                                                   \
    result<std::optional<uint8_t>> name() const {                                            \
        if (status ok = usable("get " #name); !ok) return failure{ok.error(), 0};            \
        uint8_t value = lensunit_eeprom_get_##name();                                        \
        return value == 0xFF ? std::nullopt : std::optional<uint8_t>(value);                 \
    }                                                                                        \
    status set_##name(std::optional<uint8_t> value) {                                        \
        if (!value) return unset(#name);                                                     \
        if (status ok = usable("set " #name); !ok) return ok;                                \
        return detail::checked(lensunit_eeprom_set_##name(*value), errc::bad_argument);      \
    }
    LENSUNIT_EEPROM_FORMAT_FIELD(dpc_data_format)
    LENSUNIT_EEPROM_FORMAT_FIELD(misc_data_format)
#undef LENSUNIT_EEPROM_FORMAT_FIELD

    // ---- fields: optics, by name or by index into the optics table ----
    result<std::optional<std::string>> optics() const {
        if (status ok = usable("get optics"); !ok) return failure{ok.error(), 0};
        return detail::text(lensunit_eeprom_get_optics());
    }
    result<std::optional<int>> optics_index() const {
        if (status ok = usable("get optics"); !ok) return failure{ok.error(), 0};
        const char *name = lensunit_eeprom_get_optics();
        return name != nullptr ? std::optional<int>(get_optics_number(name)) : std::nullopt;
    }
    status set_optics(std::optional<std::string_view> name) {
        if (!name) return unset("optics");
        if (status ok = usable("set optics"); !ok) return ok;
        std::string copy(*name);
        return detail::checked(lensunit_eeprom_set_optics(copy.c_str()), errc::bad_argument);
    }
    status set_optics_index(int index) {
        const char *name = get_optics_name(index);
        if (name == nullptr || index < 0) {
            detail::report("Failed to set optics: index " + std::to_string(index) +
                           " is not in the optics table");
            return failure{make_error_code(errc::bad_argument), 0};
        }
        return set_optics(std::string_view(name));
    }
    // The MCU layout marker (MCU_LAYOUT_BASIC or _EXTENDED; nullopt unset).
    result<std::optional<uint16_t>> mcu_layout() const {
        if (status ok = usable("get mcu_layout"); !ok) return failure{ok.error(), 0};
        uint16_t marker = lensunit_eeprom_get_mcu_layout();
        return marker == 0xFFFF ? std::nullopt : std::optional<uint16_t>(marker);
    }
    status set_mcu_layout(std::optional<uint16_t> marker) {
        if (status ok = usable("set MCU layout"); !ok) return ok;
        return detail::checked(lensunit_eeprom_set_mcu_layout(marker.value_or(0xFFFF)),
                               errc::bad_argument);
    }
    // Makes a field unset by its name (see lensunit_eeprom_unset_field).
    status unset(std::string_view field) {
        if (status ok = usable("unset field"); !ok) return ok;
        std::string name(field);
        return detail::checked(lensunit_eeprom_unset_field(name.c_str()), errc::bad_argument);
    }

    // ---- blocks ----
    // Imports bytes as the block of kind: the bytes imported (0 for none);
    // block_present when the block exists already (nothing changes).
    result<std::size_t> import_block(block_kind kind, std::span<const std::byte> bytes) {
        return through_file(kind, bytes, [kind](FILE *file) {
            return read_block_file(kind, file);
        }, "import block");
    }
    // Replaces the block of kind (or imports it when absent).
    result<std::size_t> replace_block(block_kind kind, std::span<const std::byte> bytes) {
        return through_file(kind, bytes, [kind](FILE *file) {
            return lensunit_eeprom_replace_block(static_cast<int>(kind), file);
        }, "replace block");
    }
    status remove_block(block_kind kind) {
        if (status ok = usable("remove block"); !ok) return ok;
        return detail::checked(lensunit_eeprom_remove_block(static_cast<int>(kind)));
    }
    // The block's bytes as the image holds them (empty when absent).
    result<std::vector<std::byte>> export_block(block_kind kind) {
        if (status ok = usable("export block"); !ok) return failure{ok.error(), 0};
        detail::anonymous_file file;
        if (!file) return file.why();
        int32_t n = write_block_to_file(static_cast<int>(kind), &file.stream());
        if (n < 0) return last_failure(errc::io);
        std::vector<std::byte> bytes;
        if (!file.read(bytes, static_cast<std::size_t>(n))) return detail::io_failure("read");
        return bytes;
    }
    // The MD5 the header records for the block (32 hex digits); "" after
    // format until one is imported, nullopt while erased.
    result<std::optional<std::string>> checksum(block_kind kind) const {
        if (status ok = usable("get checksum"); !ok) return failure{ok.error(), 0};
        switch (kind) {
        case block_kind::dpc: return detail::text(lensunit_eeprom_get_dpc_checksum());
        case block_kind::acc_cal: return detail::text(lensunit_eeprom_get_acc_cal_checksum());
        default: return detail::text(lensunit_eeprom_get_misc_checksum());
        }
    }
    // Each recorded block's image bytes against its MD5.  The report comes
    // back whatever the verdict; the call fails (verify_mismatch, io) when a
    // block does not match, with the report in *out when given.
    result<verify_report> verify_blocks(verify_report *out = nullptr) {
        if (status ok = usable("verify blocks"); !ok) return failure{ok.error(), 0};
        lensunit_verify_report raw{};
        int32_t rc = lensunit_eeprom_verify_blocks(&raw);
        failure why = rc < 0 ? last_failure(errc::verify_mismatch) : failure{};
        verify_report report;
        for (std::size_t i = 0; i < report.blocks.size(); ++i) {
            const lensunit_block_verdict &v = raw.blocks[i];
            report.blocks[i] = {static_cast<block_kind>(BLOCK_DPC + static_cast<int>(i)),
                                static_cast<block_state>(v.state), v.offset, v.size, v.recorded,
                                v.computed};
        }
        report.checked = raw.checked;
        report.failed = raw.failed;
        report.unreadable = raw.unreadable;
        if (out != nullptr) *out = report;
        if (rc < 0) return why;
        return report;
    }

    // ---- the image ----
    // Writes the in-memory copies to the mirror (or the transaction's image).
    status store() {
        if (status ok = usable("store EEPROM"); !ok) return ok;
        return detail::checked(lensunit_eeprom_store());
    }
    status format() {
        if (status ok = usable("format EEPROM"); !ok) return ok;
        return detail::checked(lensunit_eeprom_format());
    }
    status erase() {
        if (status ok = usable("erase EEPROM"); !ok) return ok;
        return detail::checked(lensunit_eeprom_erase());
    }
    status discard(bool forced = false) {
        if (status ok = usable("discard EEPROM changes"); !ok) return ok;
        return detail::checked(forced ? lensunit_eeprom_discard_forced(bus_)
                                      : lensunit_eeprom_discard(bus_));
    }
    // Commits the mirror to the EEPROM (flags: commit_full, commit_dry_run).
    // Changes not stored yet are not part of it: store() first.
    result<commit_report> commit(unsigned flags = 0) {
        if (status ok = usable("write back EEPROM"); !ok) return failure{ok.error(), 0};
        lensunit_commit_report raw{};
        if (lensunit_eeprom_commit(bus_, flags, &raw) != 0) return last_failure(errc::io);
        return commit_report{raw.total_size, raw.bytes_read, raw.bytes_written, raw.runs,
                             raw.snapshot_used != 0, raw.full_copy != 0, raw.verified != 0};
    }
    // Whether an interrupted commit's record lies beside the mirror.
    result<bool> commit_interrupted() const {
        if (status ok = usable("check for an interrupted commit"); !ok) return failure{ok.error(), 0};
        return lensunit_eeprom_commit_interrupted() == 1;
    }
    // The header's version field (0x0102 after format, 0xFFFF erased).
    result<uint16_t> header_version() const {
        if (status ok = usable("get version"); !ok) return failure{ok.error(), 0};
        return lensunit_eeprom_get_version();
    }

    result<transaction> begin_transaction() {
        if (status ok = usable("begin transaction"); !ok) return failure{ok.error(), 0};
        if (lensunit_eeprom_transaction_begin() != 0) return last_failure(errc::io);
        return transaction(owner_);
    }
    result<class lock> take_lock(lock_mode mode) {
        if (status ok = usable("lock EEPROM"); !ok) return failure{ok.error(), 0};
        if (lensunit_eeprom_lock(bus_, static_cast<int>(mode)) != 0) return last_failure(errc::io);
        return eeprom::lock(owner_);
    }

    // ---- the lens MCU ----
    // Brings MCU dev in step with the in-memory calibration values.
    status mcu_write(int16_t dev) {
        if (status ok = usable("write MCU"); !ok) return ok;
        return detail::checked(lensunit_eeprom_write_mcu_eeprom(dev), errc::mcu);
    }
    result<mcu_values> mcu_read(int16_t dev) const {
        if (status ok = usable("read MCU"); !ok) return failure{ok.error(), 0};
        int16_t t = -1, f = -1, z = -1, z1 = -1, z2 = -1;
        if (lensunit_eeprom_read_mcu_eeprom(&t, &f, &z, &z1, &z2, dev) != 0)
            return last_failure(errc::mcu);
        return mcu_values{detail::word(t), detail::word(f), detail::word(z), detail::word(z1),
                          detail::word(z2)};
    }

private:
    session(pid_t owner, int bus, uint32_t size, access mode) noexcept
        : owner_(owner), bus_(bus), size_(size), mode_(mode) {}

    status usable(const char *what) const { return detail::owned_by_this_process(owner_, what); }

    static int32_t read_block_file(block_kind kind, FILE *file) {
        switch (kind) {
        case block_kind::dpc: return lensunit_eeprom_set_dpc_data(file);
        case block_kind::acc_cal: return lensunit_eeprom_set_acc_cal_data(file);
        default: return lensunit_eeprom_set_misc_data(file);
        }
    }

    template <class Call>
    result<std::size_t> through_file(block_kind, std::span<const std::byte> bytes, Call call,
                                     const char *what) {
        if (status ok = usable(what); !ok) return failure{ok.error(), 0};
        detail::anonymous_file file;
        if (!file) return file.why();
        if (!file.fill(bytes)) return detail::io_failure("write");
        int32_t n = call(file.stream());
        if (n < 0) return last_failure(errc::io);
        // An import that finds its block present gives 0 for bytes that are
        // not empty: the library's own word for it is block_present.
        if (n == 0 && !bytes.empty()) return failure{make_error_code(errc::block_present), 0};
        return static_cast<std::size_t>(n);
    }

    pid_t owner_ = 0;
    int bus_ = 0;
    uint32_t size_ = 0;
    access mode_ = access::read_only;
};

}  // namespace lensunit::eeprom
