// A static that is made at its first use and never destroyed, for what threads may still touch
// while the process exits, after the destructors of the other statics have run.
#pragma once

#include <new>
#include <utility>

namespace quelvane {

// Holds a T in its own storage: built there in place and never destroyed, so that a static of
// this type has nothing to run at the exit. Declare it as a function's static, which C++ builds
// once even when threads reach it together.
template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace quelvane
