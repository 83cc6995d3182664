// GMime as the parser and the builder use it: started once per process, its
// objects owned by smart pointers.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace halvrin::mail {

inline void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace halvrin::mail
