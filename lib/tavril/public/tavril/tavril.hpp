/* tavril.hpp: a header-only C++17 interface over <tavril/tavril.h>.
 *
 *   tavril::file         owns a policy handle and closes it (RAII, move-only)
 *   tavril::file_view    a handle it does not own; tavril::default_file is the
 *                        NULL handle of the C calls (the default handle, or a
 *                        temporary one on the default path)
 *   tavril::permission   a permission handle; the library never frees them, so
 *                        it is a plain copyable value
 *   tavril::category()   the std::error_category of the library's error
 *                        numbers, whose messages come from tavril_strerror
 *
 * Every call that can fail comes in two forms:
 *   - f(args, std::error_code &ec) noexcept: clears ec and returns the result
 *     (std::optional<T> or void) on success; sets ec and returns std::nullopt
 *     on failure;
 *   - f(args): returns the result or throws std::system_error carrying the
 *     same error code (left out when exceptions are off).
 * Names are taken as std::string_view and passed on NUL-terminated; a name
 * holding a NUL byte is refused with EINVAL rather than cut short at it.
 * Error codes compare equal to std::errc values: ec == std::errc::no_such_file_or_directory.
 *
 * permission::check is the per-message call: noexcept, inline, exactly one
 * call of tavril_check_permission.
 */
#ifndef TAVRIL_TAVRIL_HPP
#define TAVRIL_TAVRIL_HPP

#include <tavril/tavril.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tavril {

namespace detail {

class error_category_impl final : public std::error_category {
public:
    const char *name() const noexcept override { return "tavril"; }
    std::string message(int errnum) const override { return tavril_strerror(errnum); }
    // The numbers are errno values, so they mean what std::errc says they do.
    std::error_condition default_error_condition(int errnum) const noexcept override {
        return std::error_condition(errnum, std::generic_category());
    }
};

}  // namespace detail

/* The category of the library's error numbers. */
inline const std::error_category &category() noexcept {
    static const detail::error_category_impl s_category;
    return s_category;
}

/* An error code of the library's category. */
inline std::error_code make_error_code(int errnum) noexcept { return {errnum, category()}; }

namespace detail {

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

inline std::error_code last_error() noexcept { return make_error_code(errno); }

/* A NUL-terminated copy of a name, on the stack when it is short. Never
 * throws: a name that cannot be passed on leaves error() set instead. */
class c_string {
public:
    explicit c_string(std::string_view text) noexcept {
        if (text.find('\0') != std::string_view::npos) {
            error_ = EINVAL;
            return;
        }
        char *target = small_;
        if (text.size() >= sizeof small_) {
            heap_.reset(static_cast<char *>(std::malloc(text.size() + 1)));
            if (!heap_) {
                error_ = ENOMEM;
                return;
            }
            target = heap_.get();
        }
        if (!text.empty()) std::memcpy(target, text.data(), text.size());
        target[text.size()] = '\0';
        text_ = target;
    }
    c_string(const c_string &) = delete;
    c_string &operator=(const c_string &) = delete;

    const char *get() const noexcept { return text_; }
    int error() const noexcept { return error_; }

private:
    char small_[128];
    std::unique_ptr<char, free_deleter> heap_;
    const char *text_ = nullptr;
    int error_ = 0;
};

/* An optional name: NULL for the C call when absent. */
class optional_c_string {
public:
    explicit optional_c_string(std::optional<std::string_view> text) noexcept {
        if (text) name_.emplace(*text);
    }
    const char *get() const noexcept { return name_ ? name_->get() : nullptr; }
    int error() const noexcept { return name_ ? name_->error() : 0; }

private:
    std::optional<c_string> name_;
};

/* Sets ec from a name that could not be converted; true when it was. */
template <class Name>
bool refuse_name(const Name &name, std::error_code &ec) noexcept {
    if (name.error() == 0) return false;
    ec = make_error_code(name.error());
    return true;
}

#if defined(__cpp_exceptions)
template <class T>
T value_or_throw(std::optional<T> &&value, const std::error_code &ec, const char *what) {
    if (!value) throw std::system_error(ec, what);
    return std::move(*value);
}

inline void throw_if(const std::error_code &ec, const char *what) {
    if (ec) throw std::system_error(ec, what);
}
#endif

}  // namespace detail

/* One blob of the policy file: its descriptor and a malloc'd copy of its
 * bytes, freed with the blob. */
struct blob {
    tavril_blob_t info{};
    std::unique_ptr<unsigned char, detail::free_deleter> data;

    const unsigned char *bytes() const noexcept { return data.get(); }
    std::size_t size() const noexcept { return info.size; }
};

/* A permission handle from file_view::get_permission. Checking it is the
 * library's per-message call, with nothing added. A default-constructed
 * permission is the C interface's NULL permission: it refuses everyone. */
class permission {
public:
    constexpr permission() noexcept = default;
    constexpr explicit permission(const tavril_permission_t *native) noexcept : native_(native) {}

    /* True when the sender of a received message holds the permission on
     * object_type; false (errno EPERM) when refused. */
    bool check(const sender_info &sender, uint32_t object_type) const noexcept {
        return tavril_check_permission(&sender, object_type, native_) == 0;
    }

    constexpr const tavril_permission_t *native() const noexcept { return native_; }

private:
    const tavril_permission_t *native_ = nullptr;
};

/* A policy handle that this object does not own. Every call reads the
 * policy through it as the C call of the same name does with the handle. */
class file_view {
public:
    constexpr file_view() noexcept = default;
    constexpr explicit file_view(tavril_file_t *native) noexcept : native_(native) {}

    constexpr tavril_file_t *native() const noexcept { return native_; }

    /* tavril_find_blob: the first blob with tag (TAVRIL_BLOB_NEXT: the next
     * one of the handle's iteration), with its bytes. */
    std::optional<blob> find_blob(uint32_t tag, std::error_code &ec) const noexcept {
        blob found;
        void *data = nullptr;
        if (tavril_find_blob(native_, tag, &found.info, &data) != 0) return fail<blob>(ec);
        found.data.reset(static_cast<unsigned char *>(data));
        ec.clear();
        return found;
    }

    /* tavril_find_custom_blob: the custom class blob listed under name. */
    std::optional<blob> find_custom_blob(std::string_view name,
                                         std::error_code &ec) const noexcept {
        const detail::c_string c_name(name);
        if (detail::refuse_name(c_name, ec)) return std::nullopt;
        blob found;
        void *data = nullptr;
        if (tavril_find_custom_blob(native_, c_name.get(), &found.info, &data) != 0)
            return fail<blob>(ec);
        found.data.reset(static_cast<unsigned char *>(data));
        ec.clear();
        return found;
    }

    /* tavril_get_type_id: the id of a type name. */
    std::optional<uint32_t> type_id(std::string_view name, std::error_code &ec) const noexcept {
        const detail::c_string c_name(name);
        if (detail::refuse_name(c_name, ec)) return std::nullopt;
        return type_result(tavril_get_type_id(native_, c_name.get()), ec);
    }

    /* tavril_get_type_name: the name of a type id, valid while the handle
     * is open. */
    std::optional<std::string_view> type_name(uint32_t id, std::error_code &ec) const noexcept {
        const char *name = tavril_get_type_name(native_, id);
        if (!name) return fail<std::string_view>(ec);
        ec.clear();
        return std::string_view(name);
    }

    /* tavril_resolve_name: a derived name for the own type, or with
     * TAVRIL_TYPE_NAME a plain type name. */
    std::optional<uint32_t> resolve_name(std::string_view name, uint32_t flags,
                                         std::error_code &ec) const noexcept {
        const detail::c_string c_name(name);
        if (detail::refuse_name(c_name, ec)) return std::nullopt;
        return type_result(tavril_resolve_name(native_, c_name.get(), flags), ec);
    }

    /* tavril_transition_type: moves the calling process to the type name
     * resolves to (no name: the derived name "run"). */
    void transition_type(std::optional<std::string_view> name, uint32_t flags,
                         std::error_code &ec) const noexcept {
        const detail::optional_c_string c_name(name);
        if (detail::refuse_name(c_name, ec)) return;
        status_result(tavril_transition_type(native_, c_name.get(), flags), ec);
    }

    /* tavril_posix_spawnattr_settypeid: a child spawned with attr starts as
     * the type name resolves to (no name: the derived name "child"). */
    void set_spawn_type(posix_spawnattr_t &attr, std::optional<std::string_view> name,
                        uint32_t flags, std::error_code &ec) const noexcept {
        const detail::optional_c_string c_name(name);
        if (detail::refuse_name(c_name, ec)) return;
        status_result(tavril_posix_spawnattr_settypeid(native_, &attr, c_name.get(), flags), ec);
    }

    /* tavril_get_permission: the handle to check messages with. Without
     * TAVRIL_PERM_STRICT a permission that does not resolve still gives a
     * (fallback) permission; ec is then set only when the library reported an
     * error together with it (ENOMEM). std::nullopt only when it gave none. */
    std::optional<permission> get_permission(std::string_view class_name,
                                             std::string_view permission_name, uint32_t flags,
                                             std::error_code &ec) const noexcept {
        const detail::c_string c_class(class_name);
        const detail::c_string c_permission(permission_name);
        if (detail::refuse_name(c_class, ec) || detail::refuse_name(c_permission, ec))
            return std::nullopt;
        // The call leaves errno alone unless it reports an error, also when it
        // reports one together with a handle; a clear errno tells them apart.
        errno = 0;
        const tavril_permission_t *found =
            tavril_get_permission(native_, c_class.get(), c_permission.get(), flags);
        ec = errno != 0 ? detail::last_error() : std::error_code();
        if (!found) return std::nullopt;
        return permission(found);
    }

#if defined(__cpp_exceptions)
    blob find_blob(uint32_t tag) const {
        std::error_code ec;
        return detail::value_or_throw(find_blob(tag, ec), ec, "tavril_find_blob");
    }
    blob find_custom_blob(std::string_view name) const {
        std::error_code ec;
        return detail::value_or_throw(find_custom_blob(name, ec), ec, "tavril_find_custom_blob");
    }
    uint32_t type_id(std::string_view name) const {
        std::error_code ec;
        return detail::value_or_throw(type_id(name, ec), ec, "tavril_get_type_id");
    }
    std::string_view type_name(uint32_t id) const {
        std::error_code ec;
        return detail::value_or_throw(type_name(id, ec), ec, "tavril_get_type_name");
    }
    uint32_t resolve_name(std::string_view name, uint32_t flags = 0) const {
        std::error_code ec;
        return detail::value_or_throw(resolve_name(name, flags, ec), ec, "tavril_resolve_name");
    }
    void transition_type(std::optional<std::string_view> name = std::nullopt,
                         uint32_t flags = 0) const {
        std::error_code ec;
        transition_type(name, flags, ec);
        detail::throw_if(ec, "tavril_transition_type");
    }
    void set_spawn_type(posix_spawnattr_t &attr,
                        std::optional<std::string_view> name = std::nullopt,
                        uint32_t flags = 0) const {
        std::error_code ec;
        set_spawn_type(attr, name, flags, ec);
        detail::throw_if(ec, "tavril_posix_spawnattr_settypeid");
    }
    /* Throws only when no permission came back (strict lookups, or no
     * handle could be acquired). */
    permission get_permission(std::string_view class_name, std::string_view permission_name,
                              uint32_t flags = 0) const {
        std::error_code ec;
        return detail::value_or_throw(get_permission(class_name, permission_name, flags, ec), ec,
                                      "tavril_get_permission");
    }
#endif

private:
    template <class T>
    static std::optional<T> fail(std::error_code &ec) noexcept {
        ec = detail::last_error();
        return std::nullopt;
    }
    static std::optional<uint32_t> type_result(uint32_t id, std::error_code &ec) noexcept {
        if (id == TAVRIL_NO_TYPE) return fail<uint32_t>(ec);
        ec.clear();
        return id;
    }
    static void status_result(int status, std::error_code &ec) noexcept {
        if (status != 0)
            ec = detail::last_error();
        else
            ec.clear();
    }

    tavril_file_t *native_ = nullptr;
};

/* The C interface's NULL handle: the default handle when one is set, else a
 * temporary handle on the default policy file for each call. */
inline constexpr file_view default_file{};

/* An open policy file, closed when the object goes. A file opened with
 * TAVRIL_USE_AS_DEFAULT is the default handle until it is closed. */
class file : public file_view {
public:
    file() noexcept = default;
    explicit file(tavril_file_t *native) noexcept : file_view(native) {}
    file(file &&other) noexcept : file_view(other.release()) {}
    file &operator=(file &&other) noexcept {
        if (this != &other) {
            close();
            static_cast<file_view &>(*this) = file_view(other.release());
        }
        return *this;
    }
    file(const file &) = delete;
    file &operator=(const file &) = delete;
    ~file() { close(); }

    /* tavril_open on path. */
    static std::optional<file> open(std::string_view path, uint32_t flags,
                                    std::error_code &ec) noexcept {
        const detail::c_string c_path(path);
        if (detail::refuse_name(c_path, ec)) return std::nullopt;
        return adopt(tavril_open(c_path.get(), flags), ec);
    }

    /* tavril_open on the default policy path fixed when the library was built. */
    static std::optional<file> open_default_path(uint32_t flags, std::error_code &ec) noexcept {
        return adopt(tavril_open(nullptr, flags), ec);
    }

#if defined(__cpp_exceptions)
    static file open(std::string_view path, uint32_t flags = 0) {
        std::error_code ec;
        return detail::value_or_throw(open(path, flags, ec), ec, "tavril_open");
    }
    static file open_default_path(uint32_t flags = 0) {
        std::error_code ec;
        return detail::value_or_throw(open_default_path(flags, ec), ec, "tavril_open");
    }
#endif

    /* tavril_reset: the handle's iteration starts again. */
    void reset() noexcept {
        if (native()) tavril_reset(native());
    }

    /* Gives the handle up without closing it. */
    tavril_file_t *release() noexcept {
        tavril_file_t *native_handle = native();
        static_cast<file_view &>(*this) = file_view();
        return native_handle;
    }

    /* Closes the handle now (tavril_close); the object is then empty. */
    void close() noexcept {
        if (tavril_file_t *native_handle = release()) tavril_close(native_handle);
    }

private:
    static std::optional<file> adopt(tavril_file_t *native, std::error_code &ec) noexcept {
        if (!native) {
            ec = detail::last_error();
            return std::nullopt;
        }
        ec.clear();
        return file(native);
    }
};

/* tavril_type_id: the calling process's type id, when the host can tell. */
inline std::optional<uint32_t> own_type_id() noexcept {
    const uint32_t id = tavril_type_id();
    if (id == TAVRIL_NO_TYPE) return std::nullopt;
    return id;
}

/* tavril_get_policy_id: the policy in force (0: none). */
inline std::optional<uint32_t> policy_id(std::error_code &ec) noexcept {
    uint32_t id = 0;
    if (tavril_get_policy_id(&id) != 0) {
        ec = detail::last_error();
        return std::nullopt;
    }
    ec.clear();
    return id;
}

#if defined(__cpp_exceptions)
inline uint32_t policy_id() {
    std::error_code ec;
    return detail::value_or_throw(policy_id(ec), ec, "tavril_get_policy_id");
}
#endif

}  // namespace tavril

#endif /* TAVRIL_TAVRIL_HPP */
