#pragma once
// A value together with the lock that guards it. The value is reached only
// through a view that holds the lock for as long as the view lives:
//
//     common::Guarded<Settings> settings;
//     settings.Write()->port = "8090";          // exclusive while the statement runs
//     {
//         auto s = settings.Read();             // shared: other readers go on
//         use(s->port, s->host);                // one consistent state
//     }                                         // released here
//
// Rules the type keeps:
// - no access without a lock: there is no unguarded getter;
// - views cannot be copied or moved, so a lock never outlives its scope;
// - a thread that asks again for a Guarded it already holds (reader or
//   writer) would wait for itself for ever; that is a programming fault and
//   ends the program with a message instead of hanging it.
// Keep views short and call nothing that may come back (logging, other
// modules) while holding one: copy what is needed, let the view go, then call.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace common {

namespace guarded_detail {
// The Guarded objects the current thread holds a view of.
inline std::vector<const void*>& Held()
{
    thread_local std::vector<const void*> held;
    return held;
}
inline void Enter(const void* g)
{
    auto& held = Held();
    if (std::find(held.begin(), held.end(), g) != held.end()) {
        std::fputs("Guarded: this thread already holds this value's lock (a nested Read/Write would wait for "
                   "itself)\n",
                   stderr);
        std::abort();
    }
    held.push_back(g);
}
inline void Leave(const void* g)
{
    auto& held = Held();
    const auto it = std::find(held.rbegin(), held.rend(), g);
    if (it != held.rend())
        held.erase(std::next(it).base());
}
} // namespace guarded_detail

template <typename T> class Guarded final
{
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    class ReadView final
    {
    public:
        const T& operator*() const { return m_g.m_value; }
        const T* operator->() const { return &m_g.m_value; }
        ~ReadView() { guarded_detail::Leave(&m_g); }
        ReadView(const ReadView&) = delete;
        ReadView& operator=(const ReadView&) = delete;

    private:
        friend class Guarded;
        explicit ReadView(const Guarded& g) : m_g((guarded_detail::Enter(&g), g)), m_lock(g.m_lock) {}
        const Guarded& m_g;
        std::shared_lock<std::shared_mutex> m_lock;
    };

    class WriteView final
    {
    public:
        T& operator*() const { return m_g.m_value; }
        T* operator->() const { return &m_g.m_value; }
        ~WriteView() { guarded_detail::Leave(&m_g); }
        WriteView(const WriteView&) = delete;
        WriteView& operator=(const WriteView&) = delete;

    private:
        friend class Guarded;
        explicit WriteView(Guarded& g) : m_g((guarded_detail::Enter(&g), g)), m_lock(g.m_lock) {}
        Guarded& m_g;
        std::unique_lock<std::shared_mutex> m_lock;
    };

    // Shared access; any number of readers at once.
    [[nodiscard]] ReadView Read() const { return ReadView(*this); }
    // Exclusive access.
    [[nodiscard]] WriteView Write() { return WriteView(*this); }
    // A copy taken under a shared lock.
    T Copy() const { return *Read(); }
    // Replaces the value; the old one is destroyed after the lock is released.
    void Set(T value)
    {
        {
            auto w = Write();
            std::swap(*w, value);
        }
    }

private:
    mutable std::shared_mutex m_lock;
    T m_value{};
};

} // namespace common
