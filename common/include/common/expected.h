#pragma once
// A small stand-in for std::expected (C++23): a value or an error text.

#include <string>
#include <utility>
#include <variant>

namespace common {

struct Unexpected
{
    std::string error;
};
inline Unexpected unexpected(std::string e)
{
    return Unexpected{std::move(e)};
}

template <typename T> class Expected
{
public:
    Expected(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected e) : m_v(std::in_place_index<1>, std::move(e.error)) {}
    bool has_value() const { return m_v.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& value() { return std::get<0>(m_v); }
    const T& value() const { return std::get<0>(m_v); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const std::string& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, std::string> m_v;
};

} // namespace common
