#pragma once
// A small stand-in for std::expected (C++23): a value or an error (by default
// an error text). `Expected<void>` is success or an error.
//
//     common::Expected<int> Parse(std::string_view s);     // return 42; / return common::unexpected("bad");
//     common::Expected<void> Save();                       // return {};  / return common::unexpected("disk
//     full"); common::Expected<void, DbError> Insert(...);         // an error type of its own

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

template <typename E = std::string> struct Unexpected
{
    E error;
};
template <typename E> Unexpected<std::decay_t<E>> unexpected(E&& e)
{
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}
inline Unexpected<std::string> unexpected(const char* e)
{
    return Unexpected<std::string>{e};
}

template <typename T, typename E = std::string> class Expected
{
public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Expected(Unexpected<G> e) : m_v(std::in_place_index<1>, std::move(e.error))
    {
    }
    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(m_v); }
    const T& value() const { return std::get<0>(m_v); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(m_v); }
    T value_or(T fallback) const { return has_value() ? value() : std::move(fallback); }

private:
    std::variant<T, E> m_v;
};

template <typename E> class Expected<void, E>
{
public:
    Expected() = default; // success
    template <typename G, typename = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Expected(Unexpected<G> e) : m_error(std::in_place, std::move(e.error))
    {
    }
    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *m_error; }

private:
    std::optional<E> m_error;
};

} // namespace common
